#include "agent/tool/list/list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "agent/tool/read/files.h"
#include "agent/tool/read/params.h"

namespace orvex::tool {
namespace {

constexpr int64_t kDefaultDepth = 3;

constexpr std::string_view kDescription =
    "List directory contents. Each entry is prefixed with [dir] or [file] marker. Files include size and type "
    "(e.g. Go, Markdown, JSON).\n"
    "\n"
    "Use recursive: true for nested structures, max_depth to limit depth. Use this tool to explore project "
    "structure, find files, or discover scope before planning.\n";

constexpr std::string_view kParameters = R"j({"type":"object","properties":{)j"
    R"j("path":{"type":"string","description":"Absolute or relative path to a directory"},)j"
    R"j("recursive":{"type":"boolean","description":"If true, list contents recursively (default: false)"},)j"
    R"j("max_depth":{"type":"integer","description":"Maximum recursion depth (default: 3, only used with recursive=true)"}},)j"
    R"j("required":["path"]})j";

struct Walker {
  int64_t limit;
  std::string out;

  // Reads dirfd's entries (taking ownership of it); rel is the directory's path below the root
  // with a trailing slash ("" at the root). False when the directory cannot be read.
  bool Walk(int dirFd, const std::string& rel, int64_t depth) {
    DIR* d = ::fdopendir(dirFd);
    if (!d) {
      ::close(dirFd);
      return false;
    }
    struct Entry {
      std::string name;
      unsigned char type;
    };
    std::vector<Entry> entries;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;  // also "." and ".."
      entries.push_back({e->d_name, e->d_type});
    }
    bool ok = errno == 0;
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    int fd = ::dirfd(d);
    for (const auto& e : entries) {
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
        if (child >= 0) Walk(child, rel + e.name + "/", depth + 1);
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
    ::closedir(d);
    return ok;
  }
};

}  // namespace

std::string ListTool::Description() const { return std::string(kDescription); }
std::string ListTool::Parameters() const { return std::string(kParameters); }

std::string ListTool::FormatCall(std::string_view arguments) const {
  std::string path;
  bool recursive = false;
  int64_t maxDepth = 0;
  if (DecodeParams(arguments, {{"path", &path}, {"recursive", &recursive}, {"max_depth", &maxDepth}}) || path.empty()) {
    return "list";
  }
  return "list (path=" + path + ")";
}

orvex::Result<Result> ListTool::Execute(const Context&, std::string_view arguments) {
  std::string path;
  bool recursive = false;
  int64_t maxDepth = 0;
  if (Error e = DecodeParams(arguments, {{"path", &path}, {"recursive", &recursive}, {"max_depth", &maxDepth}})) {
    return ErrorResult("invalid parameters: " + e.Text());
  }
  if (path.empty()) return ErrorResult("path is required");
  auto abs = AbsPath(path);
  if (!abs) return ErrorResult("invalid path: " + abs.error().Text());
  struct stat st;
  if (::stat(abs->c_str(), &st) != 0) return ErrorResult("stat error: " + PathError("stat", *abs, errno));
  if (!S_ISDIR(st.st_mode)) return ErrorResult(*abs + " is not a directory");

  if (!recursive) {
    auto listing = FlatListing(*abs, LabelTable::List);
    if (!listing) return ErrorResult("readdir error: " + listing.error().Text());
    return Result{std::move(*listing)};
  }
  Walker w{maxDepth > 0 ? maxDepth : kDefaultDepth, {}};
  int root = ::open(abs->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return ErrorResult("walk error: " + PathError("open", *abs, errno));
  if (!w.Walk(root, "", 0) && w.out.empty()) return ErrorResult("walk error: " + PathError("readdirent", *abs, errno));
  return Result{std::move(w.out)};
}

}  // namespace orvex::tool
