/*
 * Implements Env with direct POSIX calls and hands out one process-wide instance through
 * DefaultEnv. The methods turn a -1 result into the errno value right after the call, before other
 * code can overwrite it, and pass results back through reference parameters. Nothing is retried
 * here: EINTR reaches the caller, and the read and write loops built on Env handle it.
 */
#include "fs/env.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

namespace orvex::fs {
namespace {

// errno of a call that returned -1, 0 otherwise.
int check(long rc) { return rc < 0 ? errno : 0; }

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

class PosixEnv final : public Env {
 public:
  int Open(const std::string& path, int flags, mode_t mode, int& fd) override {
    fd = ::open(path.c_str(), flags, mode);
    return check(fd);
  }
  int Read(int fd, char* buf, size_t size, size_t& got) override {
    ssize_t n = ::read(fd, buf, size);
    // A failed read also yields 0, so the returned code must be checked before 0 is taken as end
    // of file.
    got = n > 0 ? static_cast<size_t>(n) : 0;
    return check(n);
  }
  int Write(int fd, const char* data, size_t size, size_t& wrote) override {
    ssize_t n = ::write(fd, data, size);
    wrote = n > 0 ? static_cast<size_t>(n) : 0;
    return check(n);
  }
  int Fsync(int fd) override { return check(::fsync(fd)); }
  int Close(int fd) override { return check(::close(fd)); }
  int Fstat(int fd, struct stat& st) override { return check(::fstat(fd, &st)); }
  int Stat(const std::string& path, struct stat& st) override { return check(::stat(path.c_str(), &st)); }
  int Lstat(const std::string& path, struct stat& st) override { return check(::lstat(path.c_str(), &st)); }
  int ReadLink(const std::string& path, std::string& target) override {
    // The link's own size is only a hint (it may change, and some file systems report 0), so
    // the buffer grows until the text fits with room to spare.
    std::string buf(256, '\0');
    for (;;) {
      ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
      if (n < 0) return errno;
      // readlink cuts long text silently and adds no terminator, so a completely full buffer may
      // be truncated: a 256-byte target fills the first buffer and is accepted at 512.
      if (static_cast<size_t>(n) < buf.size()) {
        buf.resize(static_cast<size_t>(n));
        target = std::move(buf);
        return 0;
      }
      buf.resize(buf.size() * 2);
    }
  }
  int Fchmod(int fd, mode_t mode) override { return check(::fchmod(fd, mode)); }
  int Fchown(int fd, uid_t uid, gid_t gid) override { return check(::fchown(fd, uid, gid)); }
  int Rename(const std::string& from, const std::string& to) override {
    return check(::rename(from.c_str(), to.c_str()));
  }
  int Unlink(const std::string& path) override { return check(::unlink(path.c_str())); }
  int Mkdir(const std::string& path, mode_t mode) override { return check(::mkdir(path.c_str(), mode)); }
  int Chmod(const std::string& path, mode_t mode) override { return check(::chmod(path.c_str(), mode)); }
  int Rmdir(const std::string& path) override { return check(::rmdir(path.c_str())); }
  int ReadDir(const std::string& path, std::vector<DirEntry>& entries) override {
    std::unique_ptr<DIR, DirCloser> d(::opendir(path.c_str()));
    if (!d) return errno;
    for (;;) {
      // readdir returns null both at the end and on failure; clearing errno before the call tells
      // them apart.
      errno = 0;
      const dirent* e = ::readdir(d.get());
      // Gives 0 at the end. After a failure, entries keeps what was already appended.
      if (e == nullptr) return errno;
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // The name is copied because the next readdir may overwrite the entry.
      entries.push_back({std::string(name), e->d_type});
    }
  }
};

}  // namespace

Env& DefaultEnv() {
  static PosixEnv env;
  return env;
}

}  // namespace orvex::fs
