// Where a path really leads: made absolute, cleaned, symbolic links resolved, and judged against
// the project directory and the program's data directory.
//
// Thread safety: pure functions over the file system; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace orvex::safety {

struct Place {
  std::string Path;          // absolute and lexically clean, as the call names it
  std::string Resolved;      // every existing component's symbolic links resolved; the rest as named
  bool Symlink = false;      // the path itself is a symbolic link
  bool Inside = false;       // Resolved lies in the project directory (or is it)
  bool DataDir = false;      // Path or Resolved lies in the program's data directory
  bool ProcEnviron = false;  // a process environment under /proc
  bool GitDir = false;       // Resolved passes through a ".git" directory
};

// base: the directory relative paths start from (empty: the current directory). A leading "~"
// or "~/" means $HOME. projectDir must already be resolved (Scope::ProjectDir); empty means no
// path is inside.
Place Locate(std::string_view path, const std::string& base, const std::string& projectDir);

// path made absolute the way Locate reads it ("~" is $HOME, a relative path starts from base, or
// from the current directory when base is empty), and not cleaned: "link/.." still goes through
// the link when the system follows it, as a shell would.
std::string Absolute(std::string_view path, const std::string& base);

// path lies in dir or is dir (both absolute and clean).
bool Within(std::string_view path, std::string_view dir);

// Resolves every existing leading component's symbolic links (realpath of the longest existing
// prefix, then the rest appended and cleaned); a lexically cleaned path when nothing exists.
std::string ResolvePath(const std::string& absolute);

// "a/../b" -> "b"; absolute input stays absolute; no trailing slash.
std::string CleanPath(std::string_view absolute);

}  // namespace orvex::safety
