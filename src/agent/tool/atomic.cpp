#include "agent/tool/atomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "agent/tool/files.h"

namespace orvex::tool {
namespace {

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The path with every symbolic link of its last component followed (dangling ends included).
Result<std::string> resolveLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return Fail(Error::New(PathError("readlink", path, errno)));
    target.resize(static_cast<size_t>(n));
    if (target.empty() || target[0] != '/') target = dirOf(path) + "/" + target;
    auto abs = AbsPath(target);
    if (!abs) return Fail(abs.error());
    path = std::move(*abs);
  }
  return Fail(Error::New(PathError("open", path, ELOOP)));
}

std::string randomSuffix() {
  static std::atomic<uint64_t> counter{0};
  return fmt::format("{}-{}", ::getpid(), counter.fetch_add(1));
}

}  // namespace

Result<void> WriteFileAtomic(const std::string& path, std::string_view content) {
  auto target = resolveLinks(path);
  if (!target) return Fail(target.error());

  struct stat old;
  std::optional<struct stat> existing;
  if (::stat(target->c_str(), &old) == 0) {
    if (S_ISDIR(old.st_mode)) return Fail(Error::New(PathError("open", path, EISDIR)));
    // Renaming over a pipe or a device would replace the node itself.
    if (!S_ISREG(old.st_mode)) return Fail(Error::New(fmt::format("open {}: not a regular file", path)));
    existing = old;
  }

  std::string dir = dirOf(*target);
  std::string base = target->substr(target->rfind('/') + 1);
  std::string tmp = fmt::format("{}/.{}.{}.tmp", dir, base, randomSuffix());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Error::New(PathError("open", path, errno)));

  auto failWith = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(Error::New(PathError(op, path, err)));
  };
  if (existing) {
    if (::fchmod(fd, existing->st_mode & 07777) != 0) return failWith("chmod", errno);
    // Only root can give a file away; for others this is a no-op or refused, both fine.
    if (existing->st_uid != ::geteuid() || existing->st_gid != ::getegid()) {
      [[maybe_unused]] int rc = ::fchown(fd, existing->st_uid, existing->st_gid);
    }
  }
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failWith("write", errno);
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return failWith("write", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::New(PathError("write", path, err)));
  }
  if (::rename(tmp.c_str(), target->c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::New(PathError("rename", path, err)));
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

Result<void> MakeDirs(const std::string& dir) {
  // Walk up to the deepest directory that exists, then create downwards. A loop, not recursion:
  // the path comes from the model and may have any number of components.
  std::vector<size_t> missing;  // lengths of the missing prefixes, deepest first
  size_t end = dir.size();
  while (end > 0) {
    std::string prefix = dir.substr(0, end);
    struct stat st;
    if (::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) break;
      return Fail(Error::New(PathError("mkdir", prefix, ENOTDIR)));
    }
    // Missing, or below a file (found further up). Anything else (a name too long, no search
    // permission) is where creating would fail too.
    if (errno != ENOENT && errno != ENOTDIR) return Fail(Error::New(PathError("mkdir", prefix, errno)));
    missing.push_back(end);
    size_t slash = dir.rfind('/', end - 1);
    if (slash == std::string::npos || slash == 0) break;  // the root always exists
    end = slash;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::string prefix = dir.substr(0, *it);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(Error::New(PathError("mkdir", prefix, errno)));
    }
  }
  return Ok();
}

}  // namespace orvex::tool
