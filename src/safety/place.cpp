#include "safety/place.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "safety/scope.h"

namespace orvex::safety {
namespace {

std::string homeDir() {
  const char* h = std::getenv("HOME");
  return h != nullptr ? std::string(h) : std::string();
}

std::string currentDir() {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return "/";
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

std::string realPath(const std::string& p) {
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(p.c_str(), nullptr), &std::free);
  return r ? std::string(r.get()) : std::string();
}

bool isProcEnviron(std::string_view resolved) {
  if (!Within(resolved, "/proc")) return false;
  size_t slash = resolved.rfind('/');
  return resolved.substr(slash + 1) == "environ";
}

bool passesGitDir(std::string_view resolved) {
  size_t pos = 0;
  while ((pos = resolved.find("/.git", pos)) != std::string_view::npos) {
    size_t end = pos + 5;
    if (end == resolved.size() || resolved[end] == '/') return true;
    pos = end;
  }
  return false;
}

}  // namespace

std::string CleanPath(std::string_view absolute) {
  std::vector<std::string_view> parts;
  std::string_view rest = absolute;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? std::string("/") : out;
}

bool Within(std::string_view path, std::string_view dir) {
  if (dir.empty() || path.size() < dir.size() || path.substr(0, dir.size()) != dir) return false;
  return path.size() == dir.size() || dir == "/" || path[dir.size()] == '/';
}

std::string ResolvePath(const std::string& absolute) {
  // The longest existing prefix is resolved by the kernel's own rules ("link/.." is the parent
  // of the link's target, not the link's directory); what does not exist yet is cleaned as text.
  // Past the system's limit nothing can be opened: walking up a component at a time would only
  // cost time (quadratic in the length).
  if (absolute.size() >= PATH_MAX) return CleanPath(absolute);
  std::string head = absolute;
  std::string tail;
  for (;;) {
    std::string r = realPath(head.empty() ? "/" : head);
    if (!r.empty()) return CleanPath(tail.empty() ? r : r + "/" + tail);
    size_t slash = head.find_last_of('/');
    if (slash == std::string::npos) return CleanPath(absolute);
    std::string last = head.substr(slash + 1);
    if (!last.empty()) tail = tail.empty() ? last : last + "/" + tail;
    head.resize(slash);
  }
}

std::string Absolute(std::string_view path, const std::string& base) {
  if (path == "~" || path.substr(0, 2) == "~/") return homeDir() + std::string(path.substr(1));
  if (!path.empty() && path[0] == '/') return std::string(path);
  return (base.empty() ? currentDir() : base) + "/" + std::string(path);
}

Place Locate(std::string_view path, const std::string& base, const std::string& projectDir) {
  const std::string raw = Absolute(path, base);
  Place p;
  p.Path = CleanPath(raw);
  // Tools act on the cleaned path; resolving the cleaned path judges what they will open.
  p.Resolved = ResolvePath(p.Path);
  // A shell resolves "link/.." through the link: judge that reading too, and take the outer one.
  std::string physical = ResolvePath(raw);
  struct stat st;
  p.Symlink = ::lstat(p.Path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  bool insideClean = !projectDir.empty() && Within(p.Resolved, projectDir);
  bool insidePhysical = !projectDir.empty() && Within(physical, projectDir);
  p.Inside = insideClean && insidePhysical;
  if (insideClean && !insidePhysical) p.Resolved = physical;

  std::string data = DataDir();
  if (!data.empty()) {
    std::string dataResolved = ResolvePath(data);
    p.DataDir = Within(p.Path, data) || Within(p.Resolved, dataResolved) || Within(physical, dataResolved);
  }
  p.ProcEnviron = isProcEnviron(p.Resolved) || isProcEnviron(physical) || isProcEnviron(p.Path);
  p.GitDir = passesGitDir(p.Resolved);
  return p;
}

}  // namespace orvex::safety
