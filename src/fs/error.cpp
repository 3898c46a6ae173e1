#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "fs/fs.h"

namespace orvex::fs {

void UniqueFd::Reset(int fd) {
  // close() releases the descriptor even when it reports an error, so there is nothing to retry.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string ErrnoText(int err) {
  // The GNU strerror_r: thread-safe, and the same texts as strerror.
  char buf[128];
  return ::strerror_r(err, buf, sizeof buf);
}

std::string OsError::Text() const {
  if (Path.empty()) return fmt::format("{}: {}", Op, ErrnoText(Errno));
  return fmt::format("{} {}: {}", Op, Path, ErrnoText(Errno));
}

Error SysError(std::string_view op, std::string_view path, int err) {
  return Error::Of(OsError{std::string(op), std::string(path), err});
}

bool IsNotExist(const Error& err) {
  const OsError* os = As<OsError>(err);
  return os != nullptr && os->Errno == ENOENT;
}

}  // namespace orvex::fs
