#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "fs/fs.h"

namespace orvex::fs {
namespace {

// The kernel's own limit on links followed in one lookup.
constexpr int kMaxLinkHops = 40;
// A stale temporary file of an earlier process may hold a name; the next one is tried.
constexpr int kMaxNameTries = 100;

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The path with every symbolic link of its last component followed (dangling ends included).
// A relative link is joined to the link's directory and left to the kernel to resolve, which
// also gets ".." right below a linked directory.
Result<std::string> resolveLinks(const std::string& path, Env& env) {
  std::string cur = path;
  for (int hops = 0; hops < kMaxLinkHops; ++hops) {
    struct stat st;
    if (env.Lstat(cur, st) != 0 || !S_ISLNK(st.st_mode)) return cur;
    std::string target;
    if (int err = env.ReadLink(cur, target)) return Fail(SysError("readlink", path, err));
    if (target.empty()) return Fail(SysError("readlink", path, ENOENT));
    cur = target[0] == '/' ? target : dirOf(cur) + "/" + target;
  }
  return Fail(SysError("open", path, ELOOP));
}

std::string uniqueSuffix() {
  static std::atomic<uint64_t> counter{0};
  return fmt::format("{}-{}", ::getpid(), counter.fetch_add(1));
}

// Creates a new temporary file beside target: a hidden name of its own, never one another
// writer (or an earlier crash) could be using.
Result<UniqueFd> createTemp(const std::string& target, const std::string& path, mode_t mode, Env& env,
                            std::string& tmp) {
  const std::string dir = dirOf(target);
  const std::string base = target.substr(target.rfind('/') + 1);
  for (int i = 0;; ++i) {
    tmp = fmt::format("{}/.{}.{}.tmp", dir, base, uniqueSuffix());
    int fd = -1;
    int err = env.Open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode, fd);
    if (err == 0) return UniqueFd(fd);
    if (err != EEXIST || i + 1 == kMaxNameTries) {
      tmp.clear();
      return Fail(SysError("open", path, err));
    }
  }
}

Result<void> writeAll(int fd, std::string_view content, const std::string& path, Env& env) {
  size_t done = 0;
  while (done < content.size()) {
    size_t n = 0;
    int err = env.Write(fd, content.data() + done, content.size() - done, n);
    if (err == EINTR) continue;
    // A write that makes no progress would loop for ever.
    if (err == 0 && n == 0) err = EIO;
    if (err != 0) return Fail(SysError("write", path, err));
    done += n;
  }
  return Ok();
}

// Makes the rename itself durable. A directory we may write into but not open (mode -wx) or a
// file system that cannot flush directories gives no durability to wait for: not a failure.
Result<void> syncDir(const std::string& dir, Env& env) {
  int raw = -1;
  if (env.Open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, raw) != 0) return Ok();
  UniqueFd fd(raw);
  int err = env.Fsync(fd.Get());
  if (err == 0 || err == EINVAL || err == EOPNOTSUPP) return Ok();
  return Fail(SysError("fsync", dir, err));
}

}  // namespace

Result<void> ReplaceFile(const std::string& path, std::string_view content, const ReplaceOptions& options, Env& env) {
  auto target = resolveLinks(path, env);
  if (!target) return Fail(target.error());

  std::optional<struct stat> existing;
  if (struct stat st; env.Stat(*target, st) == 0) {
    if (S_ISDIR(st.st_mode)) return Fail(SysError("open", path, EISDIR));
    // Renaming over a pipe or a device would replace the node itself.
    if (!S_ISREG(st.st_mode)) return Fail(Error::Format("open {}: not a regular file", path));
    existing = st;
  }

  // The temporary file never has more permission bits than the result will.
  std::optional<mode_t> exact = options.Mode;
  if (!exact && existing) exact = existing->st_mode & 07777;
  std::string tmp;
  auto fd = createTemp(*target, path, exact ? *exact & 0777 : 0644, env, tmp);
  if (!fd) return Fail(fd.error());

  auto fail = [&](Error e) {
    fd->Reset();
    env.Unlink(tmp);
    return Fail(std::move(e));
  };
  // The umask may have taken bits the file must have.
  if (exact) {
    if (int err = env.Fchmod(fd->Get(), *exact)) return fail(SysError("chmod", path, err));
  }
  // Only root can give a file away; for others this is a no-op or refused, both fine.
  if (existing && (existing->st_uid != ::geteuid() || existing->st_gid != ::getegid())) {
    env.Fchown(fd->Get(), existing->st_uid, existing->st_gid);
  }
  if (auto r = writeAll(fd->Get(), content, path, env); !r) return fail(r.error());
  if (int err = env.Fsync(fd->Get())) return fail(SysError("fsync", path, err));
  // Closed here, not by the guard: on some file systems a failed write shows up only now.
  if (int err = env.Close(fd->Release())) return fail(SysError("close", path, err));
  if (int err = env.Rename(tmp, *target)) return fail(SysError("rename", path, err));
  return syncDir(dirOf(*target), env);
}

}  // namespace orvex::fs
