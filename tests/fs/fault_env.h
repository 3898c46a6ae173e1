// An Env over the real file system that fails chosen operations, shortens writes and reads,
// and runs out of space, for tests of what a failure leaves on disk.
#pragma once

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fs/env.h"

namespace orvex::fs::testing {

// FsyncDir is an fsync of a descriptor opened with O_DIRECTORY.
enum class Op {
  Open,
  Read,
  Write,
  Fsync,
  FsyncDir,
  Close,
  Fstat,
  Rename,
  Fchmod,
  Mkdir,
  Chmod,
  Unlink,
  Rmdir,
  ReadDir
};

class FaultEnv : public EnvWrapper {
 public:
  FaultEnv() : EnvWrapper(DefaultEnv()) {}

  // The nth call (from 1) of op fails with err; the others go through.
  void Fail(Op op, int err, int nth = 1) { faults_[op] = {nth, err}; }

  // Each write takes at most this many bytes; each read returns at most this many.
  size_t MaxWrite = SIZE_MAX;
  size_t MaxRead = SIZE_MAX;
  // Bytes the disk still takes: a write past them writes what fits, the next one gets ENOSPC.
  std::optional<size_t> SpaceLeft;
  // The modes of the files Open created.
  std::vector<mode_t> CreateModes;

  int Open(const std::string& path, int flags, mode_t mode, int& fd) override {
    if (int err = fault(Op::Open)) return err;
    int err = EnvWrapper::Open(path, flags, mode, fd);
    if (err != 0) return err;
    if (flags & O_CREAT) CreateModes.push_back(mode);
    // A descriptor number comes back after it was closed, so each open says what it now is.
    if (flags & O_DIRECTORY) {
      dirFds_.insert(fd);
    } else {
      dirFds_.erase(fd);
    }
    return 0;
  }
  int Read(int fd, char* buf, size_t size, size_t& got) override {
    if (int err = fault(Op::Read)) return err;
    return EnvWrapper::Read(fd, buf, std::min(size, MaxRead), got);
  }
  int Write(int fd, const char* data, size_t size, size_t& wrote) override {
    if (int err = fault(Op::Write)) return err;
    size = std::min(size, MaxWrite);
    if (SpaceLeft) {
      if (*SpaceLeft == 0) return ENOSPC;
      size = std::min(size, *SpaceLeft);
    }
    int err = EnvWrapper::Write(fd, data, size, wrote);
    if (SpaceLeft) *SpaceLeft -= wrote;
    return err;
  }
  int Fsync(int fd) override {
    if (int err = fault(dirFds_.count(fd) ? Op::FsyncDir : Op::Fsync)) return err;
    return EnvWrapper::Fsync(fd);
  }
  int Close(int fd) override {
    // The descriptor is gone even when close reports an error, as with the real call.
    int err = EnvWrapper::Close(fd);
    if (int f = fault(Op::Close)) return f;
    return err;
  }
  int Fstat(int fd, struct stat& st) override {
    if (int err = fault(Op::Fstat)) return err;
    return EnvWrapper::Fstat(fd, st);
  }
  int Rename(const std::string& from, const std::string& to) override {
    if (int err = fault(Op::Rename)) return err;
    return EnvWrapper::Rename(from, to);
  }
  int Fchmod(int fd, mode_t mode) override {
    if (int err = fault(Op::Fchmod)) return err;
    return EnvWrapper::Fchmod(fd, mode);
  }
  int Mkdir(const std::string& path, mode_t mode) override {
    if (int err = fault(Op::Mkdir)) return err;
    return EnvWrapper::Mkdir(path, mode);
  }
  int Chmod(const std::string& path, mode_t mode) override {
    if (int err = fault(Op::Chmod)) return err;
    return EnvWrapper::Chmod(path, mode);
  }
  int Unlink(const std::string& path) override {
    if (int err = fault(Op::Unlink)) return err;
    return EnvWrapper::Unlink(path);
  }
  int Rmdir(const std::string& path) override {
    if (int err = fault(Op::Rmdir)) return err;
    return EnvWrapper::Rmdir(path);
  }
  int ReadDir(const std::string& path, std::vector<DirEntry>& entries) override {
    if (int err = fault(Op::ReadDir)) return err;
    return EnvWrapper::ReadDir(path, entries);
  }

 private:
  struct Fault {
    int nth = 0;
    int err = 0;
  };

  int fault(Op op) {
    int n = ++calls_[op];
    auto it = faults_.find(op);
    return it != faults_.end() && it->second.nth == n ? it->second.err : 0;
  }

  std::map<Op, Fault> faults_;
  std::map<Op, int> calls_;
  std::set<int> dirFds_;
};

}  // namespace orvex::fs::testing
