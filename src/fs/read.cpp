#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "fs/fs.h"

namespace orvex::fs {
namespace {

// Opens path for reading and refuses anything but a regular file; st is the open file's status.
Result<UniqueFd> openRegular(const std::string& path, struct stat& st, const FileCheck& check, Env& env) {
  // O_NONBLOCK: a path swapped for a named pipe after the caller's stat must not block open().
  int raw = -1;
  if (int err = env.Open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0, raw)) return Fail(SysError("open", path, err));
  UniqueFd fd(raw);
  if (int err = env.Fstat(fd.Get(), st)) return Fail(SysError("stat", path, err));
  if (S_ISDIR(st.st_mode)) return Fail(SysError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail(Error::Format("read {}: not a regular file", path));
  if (check) {
    if (auto r = check(fd.Get()); !r) return Fail(r.error());
  }
  return fd;
}

// Reads fd to its end or to cap bytes, whichever comes first. The size is only a hint (files
// grow, /proc files report 0), so the buffer grows as needed but never past cap.
Result<std::string> readAtMost(int fd, const std::string& path, uint64_t sizeHint, size_t cap, Env& env) {
  std::string out;
  // A spare byte past the expected end lets the read that finds the end need no regrowth.
  out.resize(std::min<uint64_t>(cap, std::max<uint64_t>(sizeHint + 1, 4096)));
  size_t have = 0;
  while (have < cap) {
    if (have == out.size()) out.resize(std::min<uint64_t>(cap, static_cast<uint64_t>(out.size()) * 2));
    size_t got = 0;
    int err = env.Read(fd, out.data() + have, out.size() - have, got);
    if (err == EINTR) continue;
    if (err != 0) return Fail(SysError("read", path, err));
    if (got == 0) break;
    have += got;
  }
  out.resize(have);
  return out;
}

}  // namespace

std::string FileTooLarge::Text() const {
  if (Size == 0) return fmt::format("{} is over the limit of {} bytes", Path, Limit);
  return fmt::format("{} is {} bytes, over the limit of {} bytes", Path, Size, Limit);
}

Result<std::string> ReadRegularFile(const std::string& path, size_t maxBytes, const FileCheck& check, Env& env) {
  struct stat st;
  auto fd = openRegular(path, st, check, env);
  if (!fd) return Fail(fd.error());
  return readAtMost(fd->Get(), path, static_cast<uint64_t>(st.st_size), maxBytes, env);
}

Result<std::string> ReadWholeRegularFile(const std::string& path, size_t limit, const FileCheck& check, Env& env) {
  struct stat st;
  auto fd = openRegular(path, st, check, env);
  if (!fd) return Fail(fd.error());
  // Decided on the open descriptor, so a file swapped in after a stat of the path cannot slip by.
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > limit) return Fail(Error::Of(FileTooLarge{path, size, limit}));
  // One byte over the limit tells a file that grew meanwhile from one that ends exactly there.
  const size_t cap = limit == SIZE_MAX ? limit : limit + 1;
  auto text = readAtMost(fd->Get(), path, size, cap, env);
  if (text && text->size() > limit) return Fail(Error::Of(FileTooLarge{path, 0, limit}));
  return text;
}

}  // namespace orvex::fs
