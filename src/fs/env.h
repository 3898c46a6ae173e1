// The file-system seam: every system call the fs functions make goes through an Env, so tests
// can fail a chosen step (a full disk, a failed fsync or rename, short writes) and check what
// is left on disk.
//
// Each operation mirrors the system call of the same name and returns 0 or the errno value of
// its failure; nothing reads or writes errno. Descriptors are the system's own: UniqueFd and
// ::close work on what Open returns.
//
// Thread safety: DefaultEnv() is stateless and may be used from any thread at once; a custom Env
// must be as safe as the callers sharing it need.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace orvex::fs {

// One directory entry; type is the dirent d_type (DT_REG, DT_DIR, DT_LNK, DT_UNKNOWN, ...).
struct DirEntry {
  std::string name;
  unsigned char type = 0;
  bool operator==(const DirEntry&) const = default;
};

class Env {
 public:
  virtual ~Env() = default;

  virtual int Open(const std::string& path, int flags, mode_t mode, int& fd) = 0;
  // got is 0 at the end of the file.
  virtual int Read(int fd, char* buf, size_t size, size_t& got) = 0;
  // May write fewer bytes than asked, as write(2) may.
  virtual int Write(int fd, const char* data, size_t size, size_t& wrote) = 0;
  virtual int Fsync(int fd) = 0;
  virtual int Close(int fd) = 0;
  virtual int Fstat(int fd, struct stat& st) = 0;
  virtual int Stat(const std::string& path, struct stat& st) = 0;
  virtual int Lstat(const std::string& path, struct stat& st) = 0;
  virtual int ReadLink(const std::string& path, std::string& target) = 0;
  virtual int Fchmod(int fd, mode_t mode) = 0;
  virtual int Fchown(int fd, uid_t uid, gid_t gid) = 0;
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  virtual int Unlink(const std::string& path) = 0;
  virtual int Mkdir(const std::string& path, mode_t mode) = 0;
  virtual int Chmod(const std::string& path, mode_t mode) = 0;
  virtual int Rmdir(const std::string& path) = 0;
  // Every entry but "." and "..", in the order the system gives them.
  virtual int ReadDir(const std::string& path, std::vector<DirEntry>& entries) = 0;
};

// The real file system.
Env& DefaultEnv();

// Forwards every operation to another Env; a test Env overrides only what it fails.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env& target) : target_(target) {}

  int Open(const std::string& path, int flags, mode_t mode, int& fd) override {
    return target_.Open(path, flags, mode, fd);
  }
  int Read(int fd, char* buf, size_t size, size_t& got) override { return target_.Read(fd, buf, size, got); }
  int Write(int fd, const char* data, size_t size, size_t& wrote) override {
    return target_.Write(fd, data, size, wrote);
  }
  int Fsync(int fd) override { return target_.Fsync(fd); }
  int Close(int fd) override { return target_.Close(fd); }
  int Fstat(int fd, struct stat& st) override { return target_.Fstat(fd, st); }
  int Stat(const std::string& path, struct stat& st) override { return target_.Stat(path, st); }
  int Lstat(const std::string& path, struct stat& st) override { return target_.Lstat(path, st); }
  int ReadLink(const std::string& path, std::string& target) override { return target_.ReadLink(path, target); }
  int Fchmod(int fd, mode_t mode) override { return target_.Fchmod(fd, mode); }
  int Fchown(int fd, uid_t uid, gid_t gid) override { return target_.Fchown(fd, uid, gid); }
  int Rename(const std::string& from, const std::string& to) override { return target_.Rename(from, to); }
  int Unlink(const std::string& path) override { return target_.Unlink(path); }
  int Mkdir(const std::string& path, mode_t mode) override { return target_.Mkdir(path, mode); }
  int Chmod(const std::string& path, mode_t mode) override { return target_.Chmod(path, mode); }
  int Rmdir(const std::string& path) override { return target_.Rmdir(path); }
  int ReadDir(const std::string& path, std::vector<DirEntry>& entries) override {
    return target_.ReadDir(path, entries);
  }

 private:
  Env& target_;
};

}  // namespace orvex::fs
