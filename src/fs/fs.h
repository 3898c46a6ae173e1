// Files: descriptor ownership, system errors as Error values, capped reads of regular files,
// atomic replacement, and directories (create, list, remove).
//
// Errors of a system call read "<op> <path>: <system error text>" and carry an OsError, so a
// caller can tell a missing file (IsNotExist) from other failures. Every function takes the
// Env it works through; tests pass one that fails chosen steps.
//
// Thread safety: every function may run on any thread at once. Two ReplaceFile calls on one
// file each leave it complete; the later rename wins.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "fs/env.h"

namespace orvex::fs {

// Owns one descriptor and closes it when destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Closes what is held and takes fd instead.
  void Reset(int fd = -1);
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// The system's text for an errno value: "No such file or directory".
std::string ErrnoText(int err);

// A failed system call. Text: "<op> <path>: <system text>", or "<op>: <system text>" without a
// path.
struct OsError {
  std::string Op;
  std::string Path;
  int Errno = 0;
  std::string Text() const;
};

// The one way errno becomes an Error (an OsError).
Error SysError(std::string_view op, std::string_view path, int err);

// True when err (anywhere in its chain) is a system failure for a missing path (ENOENT).
bool IsNotExist(const Error& err);

// The error of ReadWholeRegularFile for a file over its limit. Size is 0 when the file's status
// showed it within the limit but reading found more (it grew, or it is a /proc file).
struct FileTooLarge {
  std::string Path;
  uint64_t Size = 0;
  uint64_t Limit = 0;
  // "<path> is N bytes, over the limit of M bytes"; without the size when it is 0.
  std::string Text() const;
};

// Runs on the open descriptor of a regular file before anything is read; an error refuses it.
using FileCheck = std::function<Result<void>(int fd)>;

// The first maxBytes bytes of a regular file; the rest is never read. Named pipes, devices and
// sockets are refused ("read <path>: not a regular file") instead of read: the open never blocks
// on them. Errors: "open <path>: ...", "stat <path>: ...", "read <path>: ...".
Result<std::string> ReadRegularFile(const std::string& path, size_t maxBytes, const FileCheck& check = {},
                                    Env& env = DefaultEnv());

// A regular file whole, as ReadRegularFile, but a file of more than limit bytes is refused with
// a FileTooLarge error before anything is read; memory stays within the limit even when the file
// grows meanwhile.
Result<std::string> ReadWholeRegularFile(const std::string& path, size_t limit, const FileCheck& check = {},
                                         Env& env = DefaultEnv());

struct ReplaceOptions {
  // The file's permission bits, exactly (the umask does not apply), from the moment the
  // temporary file exists. Unset: an existing file keeps its bits, a new file gets 0644 less
  // the umask. An existing file keeps its owner where the system allows.
  std::optional<mode_t> Mode;
};

// Replaces path's content so that a crash, a full disk or any failed step leaves the complete old
// content or the complete new content: a temporary file with a unique name in the same directory
// is written, flushed and renamed over the target, then the directory is flushed. A symbolic
// link is followed to the file it names, so the link stays a link. Directories, pipes and
// devices are refused. On failure the temporary file is gone and the error names the step
// ("open", "chmod", "write", "fsync", "close", "rename") and path; a failed flush of the
// directory ("fsync <dir>") is reported although the new content is in place.
Result<void> ReplaceFile(const std::string& path, std::string_view content, const ReplaceOptions& options = {},
                         Env& env = DefaultEnv());

// Creates dir and its missing ancestors. Unset mode: 0755 less the umask; set: exactly that mode
// for every directory created. Existing directories are left as they are. Error:
// "mkdir <prefix>: ..." naming the component that failed.
Result<void> MakeDirs(const std::string& dir, std::optional<mode_t> mode = std::nullopt, Env& env = DefaultEnv());

// The entries of a directory but "." and "..", sorted by name. Error: "open <dir>: ...".
Result<std::vector<DirEntry>> ListDir(const std::string& dir, Env& env = DefaultEnv());

// Removes a file, a link or an empty directory. Error: "remove <path>: ..." (IsNotExist when it
// was not there).
Result<void> Remove(const std::string& path, Env& env = DefaultEnv());

// Removes path and, for a directory, everything below it; links are removed, not followed. A
// missing path is no error.
Result<void> RemoveAll(const std::string& path, Env& env = DefaultEnv());

}  // namespace orvex::fs
