#include "agent/tool/list/list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "agent/tool/args.h"
#include "agent/tool/files.h"
#include "safety/scope.h"

namespace orvex::tool::list {
namespace {

constexpr int64_t kDefaultDepth = 3;

constexpr std::string_view kDescription =
    "List directory contents. Each entry is prefixed with [dir] or [file] marker. Files include size and type "
    "(e.g. Go, Markdown, JSON).\n"
    "\n"
    "Use recursive: true for nested structures, max_depth to limit depth. Use this tool to explore project "
    "structure, find files, or discover scope before planning.\n";

constexpr std::string_view kParameters =
    R"j({"type":"object","properties":{)j"
    R"j("path":{"type":"string","description":"Absolute or relative path to a directory"},)j"
    R"j("recursive":{"type":"boolean","description":"If true, list contents recursively (default: false)"},)j"
    R"j("max_depth":{"type":"integer","description":"Maximum recursion depth (default: 3, only used with recursive=true)"}},)j"
    R"j("required":["path"]})j";

struct Entry {
  std::string name;
  unsigned char type;
};

// One open directory of the walk: its entries in name order and the next one to visit.
struct Level {
  std::unique_ptr<DIR, int (*)(DIR*)> dir;
  std::vector<Entry> entries;
  size_t next = 0;
  size_t relStart = 0;  // the walk's path text before this directory's name was appended
};

// Opens the directory behind fd (taking ownership of it) and reads its visible entries. An
// error number when it cannot be read; the level is filled as far as reading got.
int openLevel(int fd, Level& level) {
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return err;
  }
  level.dir.reset(d);
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;  // also "." and ".."
    level.entries.push_back({e->d_name, e->d_type});
  }
  int err = errno;
  std::sort(level.entries.begin(), level.entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return err;
}

// Appends "rel/name  size[  label]" for every file below the root, depth first in name order.
// A loop over an explicit stack, not recursion: a tree can be nested deeper than a thread's stack
// allows. Each open level holds one descriptor; a directory that cannot be opened is left out.
// Returns the error number of reading the root itself, 0 when it was read.
int walk(int rootFd, int64_t limit, std::string& out) {
  std::vector<Level> stack;
  std::string rel;  // the current directory below the root, with a trailing slash
  stack.push_back(Level{{nullptr, ::closedir}, {}, 0, 0});
  const int rootErr = openLevel(rootFd, stack.back());
  if (!stack.back().dir) return rootErr;
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next == top.entries.size()) {
      rel.resize(top.relStart);
      stack.pop_back();
      continue;
    }
    const Entry& e = top.entries[top.next++];
    const int64_t depth = static_cast<int64_t>(stack.size()) - 1;
    const int fd = ::dirfd(top.dir.get());
    struct stat st;
    bool haveStat = false;
    bool isDir = e.type == DT_DIR;
    if (e.type == DT_UNKNOWN) {
      if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      haveStat = true;
      isDir = S_ISDIR(st.st_mode);
    }
    if (isDir) {
      if (depth + 1 >= limit) continue;
      // O_NOFOLLOW: a directory swapped for a link meanwhile is not walked into.
      int child = ::openat(fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) continue;
      const size_t relStart = rel.size();
      rel += e.name;
      rel += '/';
      // top and e are not used past this point: the push may move them.
      stack.push_back(Level{{nullptr, ::closedir}, {}, 0, relStart});
      if (openLevel(child, stack.back()) != 0 && !stack.back().dir) {
        rel.resize(relStart);
        stack.pop_back();
      }
      continue;
    }
    if (!haveStat && ::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    auto label = TypeLabel(e.name, LabelTable::List);
    auto size = SizeText(static_cast<uint64_t>(st.st_size));
    if (label.empty()) {
      fmt::format_to(std::back_inserter(out), "{}{}  {}\n", rel, e.name, size);
    } else {
      fmt::format_to(std::back_inserter(out), "{}{}  {}  {}\n", rel, e.name, size, label);
    }
  }
  return rootErr;
}

}  // namespace

std::string Tool::Description() const { return std::string(kDescription); }
std::string Tool::Parameters() const { return std::string(kParameters); }

std::string Tool::FormatCall(std::string_view arguments) const {
  std::string path;
  bool recursive = false;
  int64_t maxDepth = 0;
  if (DecodeParams(arguments, {{"path", &path}, {"recursive", &recursive}, {"max_depth", &maxDepth}}) || path.empty()) {
    return "list";
  }
  return "list (path=" + path + ")";
}

Verdict Tool::Check(const Context& ctx, std::string_view arguments) const {
  std::string path;
  if (DecodeParams(arguments, {{"path", &path}}) || path.empty()) return RunVerdict();
  return CheckReadPath(ctx, path, "list " + path);
}

Result<Output> Tool::Execute(const Context& ctx, std::string_view arguments) {
  std::string path;
  bool recursive = false;
  int64_t maxDepth = 0;
  if (Error e = DecodeParams(arguments, {{"path", &path}, {"recursive", &recursive}, {"max_depth", &maxDepth}})) {
    return ErrorOutput("invalid parameters: " + e.Text());
  }
  if (path.empty()) return ErrorOutput("path is required");
  auto abs = AbsPath(path, safety::WorkDir(ctx));
  if (!abs) return ErrorOutput("invalid path: " + abs.error().Text());
  if (auto why = ForbiddenPath(safety::Locate(*abs, "", ""))) return ErrorOutput(*why);
  struct stat st;
  if (::stat(abs->c_str(), &st) != 0) return ErrorOutput("stat error: " + fs::SysError("stat", *abs, errno).Text());
  if (!S_ISDIR(st.st_mode)) return ErrorOutput(*abs + " is not a directory");

  if (!recursive) {
    auto listing = FlatListing(*abs, LabelTable::List);
    if (!listing) return ErrorOutput("readdir error: " + listing.error().Text());
    return Output{std::move(*listing)};
  }
  int root = ::open(abs->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return ErrorOutput("walk error: " + fs::SysError("open", *abs, errno).Text());
  std::string out;
  int err = walk(root, maxDepth > 0 ? maxDepth : kDefaultDepth, out);
  if (err != 0 && out.empty()) return ErrorOutput("walk error: " + fs::SysError("readdirent", *abs, err).Text());
  return Output{std::move(out)};
}

}  // namespace orvex::tool::list
