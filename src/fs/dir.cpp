#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "fs/fs.h"

namespace orvex::fs {

Result<void> MakeDirs(const std::string& dir, std::optional<mode_t> mode, Env& env) {
  // Walk up to the deepest directory that exists, then create downwards. A loop, not recursion:
  // the path may come from a model and have any number of components.
  std::vector<size_t> missing;  // lengths of the missing prefixes, deepest first
  size_t end = dir.size();
  while (end > 0) {
    std::string prefix = dir.substr(0, end);
    struct stat st;
    int err = env.Stat(prefix, st);
    if (err == 0) {
      if (S_ISDIR(st.st_mode)) break;
      return Fail(SysError("mkdir", prefix, ENOTDIR));
    }
    // Missing, or below a file (found further up). Anything else (a name too long, no search
    // permission) is where creating would fail too.
    if (err != ENOENT && err != ENOTDIR) return Fail(SysError("mkdir", prefix, err));
    missing.push_back(end);
    size_t slash = dir.rfind('/', end - 1);
    if (slash == std::string::npos || slash == 0) break;  // the root always exists
    end = slash;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::string prefix = dir.substr(0, *it);
    int err = env.Mkdir(prefix, mode.value_or(0755));
    if (err == EEXIST) continue;  // made meanwhile by someone else: theirs to set up
    if (err != 0) return Fail(SysError("mkdir", prefix, err));
    if (mode) {
      if (int e = env.Chmod(prefix, *mode)) return Fail(SysError("chmod", prefix, e));
    }
  }
  return Ok();
}

Result<std::vector<DirEntry>> ListDir(const std::string& dir, Env& env) {
  std::vector<DirEntry> entries;
  if (int err = env.ReadDir(dir, entries)) return Fail(SysError("open", dir, err));
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Result<void> Remove(const std::string& path, Env& env) {
  int err = env.Unlink(path);
  // Linux says EISDIR for a directory; POSIX allows EPERM.
  if (err == EISDIR || err == EPERM) {
    struct stat st;
    if (env.Lstat(path, st) == 0 && S_ISDIR(st.st_mode)) err = env.Rmdir(path);
  }
  if (err != 0) return Fail(SysError("remove", path, err));
  return Ok();
}

Result<void> RemoveAll(const std::string& path, Env& env) {
  struct stat st;
  if (int err = env.Lstat(path, st)) {
    if (err == ENOENT) return Ok();
    return Fail(SysError("remove", path, err));
  }
  if (S_ISDIR(st.st_mode)) {
    auto entries = ListDir(path, env);
    if (!entries) return Fail(entries.error());
    for (const auto& e : *entries) {
      if (auto r = RemoveAll(path + "/" + e.name, env); !r) return r;
    }
    if (int err = env.Rmdir(path); err != 0 && err != ENOENT) return Fail(SysError("remove", path, err));
    return Ok();
  }
  if (int err = env.Unlink(path); err != 0 && err != ENOENT) return Fail(SysError("remove", path, err));
  return Ok();
}

}  // namespace orvex::fs
