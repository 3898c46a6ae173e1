// The overrides were each checked against git 2.39 in a throw-away repository: with them a
// planted core.fsmonitor, hook (also through core.hooksPath), signature program, pager or editor
// no longer starts. What they cannot reach is left to the scan:
//   - diff.external: git has no value that means "none" (an empty one makes "git diff" fail
//     trying to run ""), so a repository that sets it is asked about;
//   - drivers (filter.<name>.*, diff.<name>.*, merge.<name>.*) are picked by .gitattributes and
//     can only be overridden by name;
//   - a submodule's own configuration: "git status" and "git diff" start git in every populated
//     submodule (also without .gitmodules, and diff.ignoreSubmodules loses to a per-submodule
//     "ignore" in .gitmodules); the child inherits our environment but reads its own filters.
//     Submodules are found as git finds them, through the gitlinks of the index (versions 2 to 4,
//     split or not), so the index is read too: about 30 ms for 200,000 entries.
//
// The configuration reader follows git's own grammar character by character (its class of
// spaces is " \t\r\n", letters and digits are ASCII, "\r\n" reads as "\n"), so a name is read
// the same way by both, and anything git would refuse is refused here too.
#include "agent/tool/exec/git_guard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fs/fs.h"

namespace orvex::tool::exec::detail {
namespace {

// ---- configuration syntax ----

bool gitSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool gitAlpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool gitKeyChar(int c) { return gitAlpha(c) || (c >= '0' && c <= '9') || c == '-'; }
char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); }

class ConfigReader {
 public:
  explicit ConfigReader(std::string_view text) : s_(text) {}

  Result<std::vector<GitConfigEntry>> Read() {
    size_t nul = s_.find('\0');
    if (nul != std::string_view::npos) {
      int line = 1 + static_cast<int>(std::count(s_.begin(), s_.begin() + static_cast<ptrdiff_t>(nul), '\n'));
      return Fail(Error::Format("line {} holds a NUL byte", line));
    }
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;
    std::string var;
    size_t baseLen = 0;
    bool comment = false;
    for (;;) {
      int c = next();
      if (c == '\n') {
        if (eof_) return std::move(entries_);
        comment = false;
        continue;
      }
      if (comment || gitSpace(c)) continue;
      if (c == '#' || c == ';') {
        comment = true;
        continue;
      }
      if (c == '[') {
        var.clear();
        if (!sectionName(var) || var.empty()) return bad();
        var += '.';
        baseLen = var.size();
        continue;
      }
      if (!gitAlpha(c)) return bad();
      var.resize(baseLen);
      var += lower(c);
      if (!setting(var)) return bad();
    }
  }

 private:
  // git's reading of one character: "\r\n" is "\n", and the end reads as "\n" with eof_ set.
  int next() {
    if (i_ >= s_.size()) {
      eof_ = true;
      return '\n';
    }
    int c = static_cast<unsigned char>(s_[i_++]);
    if (c == '\r' && i_ < s_.size() && s_[i_] == '\n') {
      c = '\n';
      ++i_;
    }
    if (c == '\n') ++line_;
    return c;
  }

  tl::unexpected<Error> bad() const {
    return Fail(Error::Format("line {} is not valid git configuration", errLine_ > 0 ? errLine_ : line_));
  }

  // After "[": "name]", "name.sub]" or "name "sub"]".
  bool sectionName(std::string& var) {
    for (;;) {
      int c = next();
      if (eof_) return false;
      if (c == ']') return true;
      if (gitSpace(c)) return subsectionName(var, c);
      if (!gitKeyChar(c) && c != '.') return false;
      var += lower(c);
    }
  }

  bool subsectionName(std::string& var, int c) {
    do {
      if (c == '\n') return false;
      c = next();
    } while (gitSpace(c));
    if (c != '"') return false;
    var += '.';
    for (;;) {
      c = next();
      if (c == '\n') return false;
      if (c == '"') break;
      if (c == '\\') {
        c = next();
        if (c == '\n') return false;
      }
      var += static_cast<char>(c);
    }
    return next() == ']';
  }

  // The rest of a key whose first letter is in var, then "= value" or the end of the line.
  bool setting(std::string& var) {
    int line = line_;
    int c;
    for (;;) {
      c = next();
      if (eof_ || !gitKeyChar(c)) break;
      var += lower(c);
    }
    while (c == ' ' || c == '\t') c = next();
    std::optional<std::string> value;
    if (c != '\n') {
      if (c != '=') return false;
      value = this->value();
      if (!value) return false;
    }
    entries_.push_back(GitConfigEntry{var, std::move(value), line});
    return true;
  }

  std::optional<std::string> value() {
    std::string v;
    bool quote = false;
    bool comment = false;
    size_t spaces = 0;
    for (;;) {
      int c = next();
      if (c == '\n') {
        if (!quote) return v;
        errLine_ = eof_ ? line_ : line_ - 1;  // the line the quote was left open on
        return std::nullopt;
      }
      if (comment) continue;
      if (gitSpace(c) && !quote) {
        if (!v.empty()) ++spaces;
        continue;
      }
      if (!quote && (c == ';' || c == '#')) {
        comment = true;
        continue;
      }
      v.append(spaces, ' ');
      spaces = 0;
      if (c == '\\') {
        c = next();
        switch (c) {
          case '\n':
            continue;
          case 't':
            c = '\t';
            break;
          case 'b':
            c = '\b';
            break;
          case 'n':
            c = '\n';
            break;
          case '\\':
          case '"':
            break;
          default:
            return std::nullopt;
        }
        v += static_cast<char>(c);
        continue;
      }
      if (c == '"') {
        quote = !quote;
        continue;
      }
      v += static_cast<char>(c);
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  int line_ = 1;
  int errLine_ = 0;
  bool eof_ = false;
  std::vector<GitConfigEntry> entries_;
};

// ---- keys ----

constexpr std::string_view kRunsProgram = "runs a program";

struct ProgramKey {
  std::string_view section;  // lower case, before the first dot
  std::string_view key;      // lower case, after the last dot
  std::string_view what;
};

// Keys naming a program or another file that GitOverrideEnv() does not neutralise, whatever the
// subsection. Some are only run by commands exec never approves unasked (merging, fetching,
// prompting for credentials); they are here because the repository should not name programs at
// all for a command to run unasked. Editors, pagers, core.fsmonitor, hooks and signature
// programs are overridden instead.
constexpr ProgramKey kProgramKeys[] = {
    {"include", "path", "includes another file, whose settings cannot be vetted"},
    {"includeif", "path", "includes another file, whose settings cannot be vetted"},
    {"filter", "clean", kRunsProgram},
    {"filter", "smudge", kRunsProgram},
    {"filter", "process", kRunsProgram},
    {"diff", "external", kRunsProgram},
    {"diff", "command", kRunsProgram},
    {"diff", "textconv", kRunsProgram},
    {"merge", "driver", kRunsProgram},
    {"interactive", "difffilter", kRunsProgram},
    {"core", "askpass", kRunsProgram},
    {"core", "gitproxy", kRunsProgram},
    {"core", "alternaterefscommand", kRunsProgram},
    {"credential", "helper", kRunsProgram},
    {"remote", "uploadpack", kRunsProgram},
    {"remote", "receivepack", kRunsProgram},
    {"remote", "vcs", "runs a remote helper program"},
    {"uploadpack", "packobjectshook", kRunsProgram},
    // Hooks set in configuration (newer git), which core.hooksPath does not govern.
    {"hook", "command", kRunsProgram},
};

// ---- file system ----

constexpr size_t kMaxConfigBytes = 4 << 20;
constexpr size_t kMaxGitFileBytes = 64 << 10;
constexpr size_t kMaxIndexBytes = size_t{256} << 20;
constexpr int kMaxRepositories = 256;
constexpr int kMaxDepth = 16;
constexpr int kMaxModuleDirs = 4096;
constexpr size_t kMaxShownBytes = 160;

std::string join(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// relative taken from base unless absolute.
std::string resolve(const std::string& base, std::string_view relative) {
  if (!relative.empty() && relative[0] == '/') return std::string(relative);
  return join(base, relative);
}

// A name or path as it may appear in a reason: control bytes shown as "?", long ones cut on a
// character boundary.
std::string shown(std::string_view text) {
  std::string out;
  size_t n = text.size();
  if (n > kMaxShownBytes) {
    n = kMaxShownBytes;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  for (size_t k = 0; k < n; ++k) {
    auto u = static_cast<unsigned char>(text[k]);
    out += (u < 0x20 || u == 0x7f) ? '?' : text[k];
  }
  if (n < text.size()) out += "...";
  return out;
}

// Where the shared part of a repository lives: the directory a linked worktree's "commondir"
// file names, else the repository itself.
std::string commonDir(const std::string& gitDir) {
  auto text = fs::ReadRegularFile(join(gitDir, "commondir"), kMaxGitFileBytes);
  if (!text) return gitDir;
  std::string_view c = *text;
  while (!c.empty() && (c.back() == '\n' || c.back() == '\r')) c.remove_suffix(1);
  return resolve(gitDir, c);
}

// git's test for a repository directory: a HEAD that is a "refs/..." link, a "ref: refs/..."
// file or an object name, and objects and refs directories (in the common directory of a
// linked worktree).
bool isGitDir(const std::string& dir) {
  std::string head = join(dir, "HEAD");
  struct stat st {};
  if (::lstat(head.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    char target[256];
    ssize_t n = ::readlink(head.c_str(), target, sizeof target - 1);
    if (n < 5 || std::string_view(target, 5) != "refs/") return false;
  } else {
    // Only regular files are opened: git would block on a named pipe, we answer "no".
    auto text = fs::ReadRegularFile(head, 255);
    if (!text) return false;
    std::string_view t = *text;
    bool ok = false;
    if (t.substr(0, 4) == "ref:") {
      t.remove_prefix(4);
      while (!t.empty() && gitSpace(static_cast<unsigned char>(t[0]))) t.remove_prefix(1);
      ok = t.substr(0, 5) == "refs/";
    } else {
      ok = t.size() >= 40 && std::all_of(t.begin(), t.begin() + 40, [](char c) {
             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
    }
    if (!ok) return false;
  }
  std::string common = commonDir(dir);
  return ::access(join(common, "objects").c_str(), X_OK) == 0 && ::access(join(common, "refs").c_str(), X_OK) == 0;
}

class Scanner {
 public:
  std::optional<std::string> FromWorkingDir(const std::string& workingDir) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::canonical(workingDir, ec);
    if (ec) p = std::filesystem::absolute(workingDir, ec).lexically_normal();
    if (ec) return "the working directory " + shown(workingDir) + " cannot be resolved";
    for (;;) {
      std::string dir = p.string();
      std::string dotGit = join(dir, ".git");
      struct stat st {};
      if (::stat(dotGit.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode)) {
          auto gitDir = gitFileTarget(dotGit);
          if (!gitDir) return gitDir.error().Text();
          return repository(*gitDir, dir, 0);
        }
        if (S_ISDIR(st.st_mode)) {
          if (isGitDir(dotGit)) return repository(dotGit, dir, 0);
          // Not a repository to git, which goes on upwards; its settings are read all the same.
          if (auto r = configFile(join(dotGit, "config"))) return r;
        }
      } else if (int err = errno; err != ENOENT && err != ENOTDIR) {
        return shown(dotGit) + " cannot be examined: " + fs::ErrnoText(err);
      }
      if (isGitDir(dir)) return repository(dir, std::nullopt, 0);  // a bare repository
      if (!p.has_relative_path()) return std::nullopt;
      p = p.parent_path();
    }
  }

 private:
  // The directory a ".git" file names, which must be a repository.
  Result<std::string> gitFileTarget(const std::string& path) {
    auto text = fs::ReadWholeRegularFile(path, kMaxGitFileBytes);
    if (!text) return Fail(Error::New("the .git file " + shown(path) + " cannot be read: " + text.error().Text()));
    std::string_view t = *text;
    if (t.substr(0, 8) != "gitdir: ") {
      return Fail(Error::New("the .git file " + shown(path) + " does not name a repository"));
    }
    t.remove_prefix(8);
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
    std::string dir = resolve(dirOf(path), t);
    if (t.empty() || t.find('\0') != std::string_view::npos || !isGitDir(dir)) {
      return Fail(
          Error::New("the .git file " + shown(path) + " names " + shown(dir) + ", which is not a readable repository"));
    }
    return dir;
  }

  // Reads one configuration file; nullopt also when it does not exist.
  std::optional<std::string> configFile(const std::string& path, std::vector<GitConfigEntry>* keep = nullptr) {
    auto text = fs::ReadWholeRegularFile(path, kMaxConfigBytes);
    if (!text) {
      if (fs::IsNotExist(text.error())) return std::nullopt;
      return "the git configuration " + shown(path) + " cannot be read: " + text.error().Text();
    }
    auto entries = ParseGitConfig(*text);
    if (!entries) return "the git configuration " + shown(path) + " cannot be read: " + entries.error().Text();
    for (const GitConfigEntry& e : *entries) {
      if (auto what = GitKeyRunsProgram(e.Name)) {
        return "the git configuration " + shown(path) + " sets " + shown(e.Name) + ", which " + *what;
      }
    }
    if (keep != nullptr) keep->insert(keep->end(), entries->begin(), entries->end());
    return std::nullopt;
  }

  std::optional<std::string> repository(const std::string& gitDir, const std::optional<std::string>& workTree,
                                        int depth) {
    std::error_code ec;
    std::string key = std::filesystem::weakly_canonical(gitDir, ec).string();
    if (ec) key = gitDir;
    if (!visited_.insert(key).second) return std::nullopt;
    if (++repositories_ > kMaxRepositories || depth > kMaxDepth) {
      return "the repository holds more submodules than can be vetted";
    }

    std::string common = commonDir(gitDir);
    std::vector<GitConfigEntry> settings;
    if (auto r = configFile(join(common, "config"), &settings)) return r;
    if (auto r = configFile(join(gitDir, "config.worktree"), &settings)) return r;

    size_t hashLen = 20;
    std::vector<std::string> workTrees;
    if (workTree) workTrees.push_back(*workTree);
    for (const GitConfigEntry& e : settings) {
      if (e.Name == "extensions.objectformat" && e.Value) {
        if (*e.Value == "sha1") {
          hashLen = 20;
        } else if (*e.Value == "sha256") {
          hashLen = 32;
        } else {
          return "the repository at " + shown(gitDir) + " uses an unknown object format";
        }
      }
      if (e.Name == "core.worktree" && e.Value) workTrees.push_back(resolve(gitDir, *e.Value));
    }

    if (!workTrees.empty()) {
      auto links = gitlinks(join(gitDir, "index"), hashLen);
      if (!links) return "the git index of " + shown(gitDir) + " cannot be read: " + links.error().Text();
      for (const std::string& tree : workTrees) {
        for (const std::string& link : *links) {
          if (auto r = submodule(join(tree, link), depth)) return r;
        }
      }
    }
    // Submodule repositories kept inside this one, checked out or not.
    return modules(join(common, "modules"), depth, 0);
  }

  // The checked-out submodule at dir, if it is one.
  std::optional<std::string> submodule(const std::string& dir, int depth) {
    std::string dotGit = join(dir, ".git");
    struct stat st {};
    if (::stat(dotGit.c_str(), &st) != 0) return std::nullopt;  // not checked out: git skips it
    if (S_ISREG(st.st_mode)) {
      auto gitDir = gitFileTarget(dotGit);
      if (!gitDir) return gitDir.error().Text();
      return repository(*gitDir, dir, depth + 1);
    }
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    if (isGitDir(dotGit)) return repository(dotGit, dir, depth + 1);
    return configFile(join(dotGit, "config"));
  }

  std::optional<std::string> modules(const std::string& dir, int depth, int level) {
    auto entries = fs::ListDir(dir);
    if (!entries) {
      if (fs::IsNotExist(entries.error())) return std::nullopt;
      struct stat st {};
      if (::stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return std::nullopt;
      return "the submodule directory " + shown(dir) + " cannot be listed: " + entries.error().Text();
    }
    for (const fs::DirEntry& e : *entries) {
      std::string sub = join(dir, e.name);
      struct stat st {};
      if (::stat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (++moduleDirs_ > kMaxModuleDirs || level > kMaxDepth) {
        return "the repository holds more submodules than can be vetted";
      }
      // A submodule's name may hold slashes: modules/a/b is the repository of "a/b".
      auto r = isGitDir(sub) ? repository(sub, std::nullopt, depth + 1) : modules(sub, depth, level + 1);
      if (r) return r;
    }
    return std::nullopt;
  }

  // Paths of the gitlinks (submodule commits) an index records; none when there is no index.
  Result<std::vector<std::string>> gitlinks(const std::string& path, size_t hashLen, bool shared = false) {
    auto data = fs::ReadWholeRegularFile(path, kMaxIndexBytes);
    if (!data) {
      if (fs::IsNotExist(data.error())) return std::vector<std::string>{};
      return Fail(data.error());
    }
    std::string_view d = *data;
    auto u32 = [&](size_t at) {
      return (uint32_t{static_cast<unsigned char>(d[at])} << 24) |
             (uint32_t{static_cast<unsigned char>(d[at + 1])} << 16) |
             (uint32_t{static_cast<unsigned char>(d[at + 2])} << 8) | uint32_t{static_cast<unsigned char>(d[at + 3])};
    };
    auto broken = [&] { return Fail(Error::New(shown(path) + " is not an index git can read")); };
    if (d.size() < 12 + hashLen || d.substr(0, 4) != "DIRC") return broken();
    uint32_t version = u32(4);
    uint32_t count = u32(8);
    if (version < 2 || version > 4) return broken();
    const size_t end = d.size() - hashLen;  // the trailing checksum
    const size_t fixed = 40 + hashLen + 2;  // stat data and mode, object name, flags

    std::set<std::string> links;
    bool hiddenLink = false;
    std::string name;  // the previous entry's, for version 4
    size_t at = 12;
    for (uint32_t k = 0; k < count; ++k) {
      if (end - at < fixed) return broken();
      uint32_t mode = u32(at + 24);
      unsigned flags = (unsigned{static_cast<unsigned char>(d[at + fixed - 2])} << 8) |
                       static_cast<unsigned char>(d[at + fixed - 1]);
      size_t nameAt = at + fixed;
      if (flags & 0x4000) {
        if (version < 3) return broken();
        nameAt += 2;
      }
      if (nameAt > end) return broken();
      size_t len = flags & 0xFFF;
      if (version == 4) {
        // The name is the previous one less `strip` bytes, then a NUL-terminated suffix.
        uint64_t strip = 0;
        size_t p = nameAt;
        if (p >= end) return broken();
        unsigned char c = static_cast<unsigned char>(d[p++]);
        strip = c & 127;
        while (c & 128) {
          if (p >= end || strip >= (uint64_t{1} << 50)) return broken();
          c = static_cast<unsigned char>(d[p++]);
          strip = ((strip + 1) << 7) + (c & 127);
        }
        if (strip > name.size()) return broken();
        size_t keep = name.size() - static_cast<size_t>(strip);
        size_t nul = d.find('\0', p);
        if (nul == std::string_view::npos || nul >= end) return broken();
        if (len != 0xFFF && len < keep) return broken();
        size_t suffix = len == 0xFFF ? nul - p : len - keep;
        if (p + suffix >= end) return broken();
        name.resize(keep);
        name.append(d.substr(p, suffix));
        at = p + suffix + 1;
      } else {
        if (len == 0xFFF) {
          size_t nul = d.find('\0', nameAt);
          if (nul == std::string_view::npos || nul >= end) return broken();
          len = nul - nameAt;
        }
        size_t size = (nameAt - at + len + 8) & ~size_t{7};
        if (end - at < size) return broken();
        if ((mode & 0170000) == 0160000) name.assign(d.substr(nameAt, len));  // only gitlinks' names matter
        at += size;
      }
      if ((mode & 0170000) == 0160000) {
        std::string p = name.substr(0, name.find('\0'));  // git stops at a NUL, as a C string
        if (p.empty()) {
          hiddenLink = true;
        } else {
          links.insert(std::move(p));
        }
      }
    }

    // Extensions: a split index keeps most entries in a shared file.
    bool split = false;
    while (end - at >= 8) {
      std::string_view sig = d.substr(at, 4);
      uint32_t size = u32(at + 4);
      at += 8;
      if (end - at < size) return broken();
      if (sig == "link") {
        if (shared || size < hashLen) return broken();
        std::string_view hash = d.substr(at, hashLen);
        if (std::any_of(hash.begin(), hash.end(), [](char c) { return c != 0; })) {
          static constexpr char kHex[] = "0123456789abcdef";
          std::string file = "sharedindex.";
          for (char c : hash) {
            file += kHex[static_cast<unsigned char>(c) >> 4];
            file += kHex[static_cast<unsigned char>(c) & 15];
          }
          auto base = gitlinks(join(dirOf(path), file), hashLen, true);
          if (!base) return Fail(base.error());
          links.insert(base->begin(), base->end());
          split = true;
        }
      }
      at += size;
    }
    // A replacing entry of a split index may leave its name to the shared entry it replaces.
    if (hiddenLink && split) return Fail(Error::New(shown(path) + " hides a submodule path in its split index"));
    return std::vector<std::string>(links.begin(), links.end());
  }

  std::set<std::string> visited_;
  int repositories_ = 0;
  int moduleDirs_ = 0;
};

}  // namespace

std::vector<std::string> GitOverrideEnv() {
  static constexpr std::pair<std::string_view, std::string_view> kSettings[] = {
      {"core.fsmonitor", "false"},      {"core.hooksPath", "/dev/null"},
      {"log.showSignature", "false"},   {"gpg.program", "false"},
      {"gpg.openpgp.program", "false"}, {"gpg.ssh.program", "false"},
      {"gpg.x509.program", "false"},    {"core.pager", "cat"},
      {"core.sshCommand", "false"},     {"core.editor", "false"},
      {"sequence.editor", "false"},
  };
  std::vector<std::string> env;
  env.push_back("GIT_CONFIG_COUNT=" + std::to_string(std::size(kSettings)));
  for (size_t k = 0; k < std::size(kSettings); ++k) {
    env.push_back("GIT_CONFIG_KEY_" + std::to_string(k) + "=" + std::string(kSettings[k].first));
    env.push_back("GIT_CONFIG_VALUE_" + std::to_string(k) + "=" + std::string(kSettings[k].second));
  }
  env.emplace_back("GIT_PAGER=cat");
  env.emplace_back("PAGER=cat");
  env.emplace_back("GIT_OPTIONAL_LOCKS=0");
  return env;
}

bool IsGitControlEnv(std::string_view name) { return name.substr(0, 4) == "GIT_" || name == "PAGER"; }

Result<std::vector<GitConfigEntry>> ParseGitConfig(std::string_view text) {
  try {
    return ConfigReader(text).Read();
  } catch (const std::exception& e) {  // only allocation can throw
    return Fail(Error::New(std::string("cannot read the configuration: ") + e.what()));
  }
}

std::optional<std::string> GitKeyRunsProgram(std::string_view name) {
  size_t first = name.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view section = name.substr(0, first);
  std::string_view key = name.substr(name.rfind('.') + 1);
  for (const ProgramKey& k : kProgramKeys) {
    if (k.section == section && k.key == key) return std::string(k.what);
  }
  return std::nullopt;
}

std::optional<std::string> RepoConfigRunsPrograms(const std::string& workingDir) {
  try {
    return Scanner().FromWorkingDir(workingDir);
  } catch (const std::exception& e) {
    return std::string("the repository could not be vetted: ") + e.what();
  }
}

}  // namespace orvex::tool::exec::detail
