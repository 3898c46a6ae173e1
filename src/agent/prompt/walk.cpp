/*
 * Reads a directory tree with a group of threads that share one queue of directories. WalkTree
 * checks the root and passes its stat result to Walker::Run, which seeds the queue, starts helpers
 * and works alongside them. A worker takes a directory, reads it without holding the lock, queues
 * subdirectories not seen before and hands other entries to the visitor. One mutex guards the
 * queue, the busy count and the set of seen directories.
 */
#include "agent/prompt/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/log.h"
#include "fs/fs.h"

namespace orvex::prompt::detail {

namespace {

// Inode numbers are unique only within one device, so the identity needs both.
struct DirKey {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirKey&) const = default;
};

struct DirKeyHash {
  size_t operator()(const DirKey& k) const noexcept {
    return std::hash<unsigned long long>()(static_cast<unsigned long long>(k.ino) * 1000003u ^
                                           static_cast<unsigned long long>(k.dev));
  }
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

void logWalkError(const std::string& path, int err) {
  log::Debug("skill walk error", {{"path", path}, {"error", fs::ErrnoText(err)}});
}

std::string join(const std::string& dir, std::string_view name) {
  std::string p;
  p.reserve(dir.size() + 1 + name.size());
  p += dir;
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

class Walker {
 public:
  explicit Walker(const WalkVisitor& visit) : visit_(visit) {}

  // workers must be at least 1, since workers - 1 is reserved. The set and the queue are filled
  // without the lock because no helper runs yet.
  void Run(const std::string& root, const struct stat& rootStat, int workers) {
    visited_.insert(DirKey{rootStat.st_dev, rootStat.st_ino});
    queue_.push_back(root);
    std::vector<std::jthread> helpers;
    helpers.reserve(workers - 1);
    for (int i = 1; i < workers; ++i) {
      try {
        helpers.emplace_back([this] { work(); });
      } catch (const std::system_error& e) {
        // Fewer workers only make the walk slower.
        log::Debug("skill walk: no more workers", {{"error", e.what()}});
        break;
      }
    }
    // The calling thread works too, so the walk finishes even if no helper could start. The
    // helpers are joined when their vector is destroyed.
    work();
  }

 private:
  void work() {
    for (;;) {
      std::string dir;
      {
        std::unique_lock lk(mu_);
        // An empty queue alone does not end the walk: a busy worker may still add directories to
        // it.
        cv_.wait(lk, [this] { return !queue_.empty() || busy_ == 0; });
        if (queue_.empty()) return;
        dir = std::move(queue_.front());
        queue_.pop_front();
        // Raised under the same lock that took the directory; otherwise a waiting worker could see
        // an empty queue with nobody busy and leave too early.
        ++busy_;
      }
      readDir(dir);
      std::lock_guard lk(mu_);
      if (--busy_ == 0 && queue_.empty()) cv_.notify_all();
    }
  }

  // Queues a directory unless its real identity was seen already: this is what ends link cycles.
  void enqueue(std::string path, const struct stat& st) {
    std::lock_guard lk(mu_);
    if (!visited_.insert(DirKey{st.st_dev, st.st_ino}).second) return;
    queue_.push_back(std::move(path));
    cv_.notify_one();
  }

  void readDir(const std::string& dir) {
    fs::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid()) {
      logWalkError(dir, errno);
      return;
    }
    std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd.Get()));
    if (!d) {
      logWalkError(dir, errno);
      return;
    }
    fd.Release();  // the stream owns it now
    for (;;) {
      // A null from readdir means either the end or an error, and only errno tells them apart, so
      // it is cleared before each call.
      errno = 0;
      const dirent* e = ::readdir(d.get());
      if (e == nullptr) {
        if (errno != 0) logWalkError(dir, errno);
        break;
      }
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      std::string path = join(dir, name);
      // Plain files need no stat; links and unknown types are resolved, and directories are
      // stat'ed for their identity.
      if (e->d_type == DT_DIR || e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(::dirfd(d.get()), e->d_name, &st, 0) != 0) {
          logWalkError(path, errno);
          continue;
        }
        if (S_ISDIR(st.st_mode)) {
          enqueue(std::move(path), st);
          continue;
        }
      }
      // name points into the stream's entry, which the next readdir may overwrite, so a visitor
      // must copy what it keeps.
      visit_(path, name);
    }
  }

  const WalkVisitor& visit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  size_t busy_ = 0;
  std::unordered_set<DirKey, DirKeyHash> visited_;
};

int defaultWorkers() {
  unsigned n = std::thread::hardware_concurrency();
  // An unknown processor count is reported as 0 and becomes 2 workers; 16 processors give 8.
  return static_cast<int>(std::clamp(n, 2u, 8u));
}

}  // namespace

void WalkTree(const std::string& root, const WalkVisitor& visit, WalkOptions options) {
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) {
    // Most configured skill directories simply do not exist; that is not worth a line.
    if (errno != ENOENT) logWalkError(root, errno);
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    logWalkError(root, ENOTDIR);
    return;
  }
  int workers = options.Workers > 0 ? options.Workers : defaultWorkers();
  Walker(visit).Run(root, st, workers);
}

}  // namespace orvex::prompt::detail
