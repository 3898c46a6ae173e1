/*
 * Turns paths from tool calls into listings, guarded reads, verdicts and approval texts.
 * CheckReadPath resolves a path, refuses forbidden places first, and then lets the call run or
 * builds a question for the user. For a change, ChangeApproval records the resolved target and a
 * hash of the current content, and StaleApproval later compares both with what is found at
 * execution. ContentPreview and UnifiedDiff build the text shown for a change, both on top of
 * SplitLines. Nothing is kept between calls; the label tables are constant.
 */
#include "agent/tool/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/text.h"
#include "safety/scope.h"
#include "safety/shown.h"

namespace orvex::tool {
namespace {

// One row of a label table. Keys match exactly; extension keys carry their dot and must be lower
// case, because TypeLabel lower-cases the extension before the lookup. A row with inRead false
// exists for LabelTable::List alone.
struct Label {
  std::string_view key;
  std::string_view label;
  bool inRead;
};

constexpr Label kWholeNames[] = {
    {"Makefile", "Makefile", true}, {"Dockerfile", "Dockerfile", true}, {"README", "Markdown", true},
    {"LICENSE", "License", true},   {"CHANGELOG", "Changelog", false},
};

constexpr Label kExtensions[] = {
    {".go", "Go", true},         {".mod", "Go module", true},  {".sum", "Go checksum", true},
    {".md", "Markdown", true},   {".json", "JSON", true},      {".yaml", "YAML", true},
    {".yml", "YAML", true},      {".toml", "TOML", true},      {".xml", "XML", true},
    {".html", "HTML", true},     {".css", "CSS", true},        {".js", "JavaScript", true},
    {".ts", "TypeScript", true}, {".py", "Python", true},      {".rs", "Rust", true},
    {".sh", "Shell", true},      {".bash", "Shell", false},    {".zsh", "Shell", false},
    {".sql", "SQL", true},       {".proto", "Protobuf", true}, {".dockerfile", "Dockerfile", true},
    {".env", "Env", true},       {".gitignore", "Git", false}, {".txt", "Text", true},
    {".csv", "CSV", false},      {".log", "Log", false},
};

// First matching row wins. The returned view points at a string literal, so callers may keep it;
// an empty view means no label.
std::string_view lookup(std::span<const Label> table, std::string_view key, LabelTable which) {
  for (const auto& l : table) {
    if (l.key == key && (which == LabelTable::List || l.inRead)) return l.label;
  }
  return {};
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// /proc/<pid>/environ holds the environment a process started with, keys included. Judged on the
// open descriptor, so a link with another name that points there is caught too.
bool isProcessEnvironment(int fd) {
  // The file system type is tested first, so an ordinary file on disk that happens to be called
  // "environ" can still be read.
  struct statfs vfs;
  if (::fstatfs(fd, &vfs) != 0 || vfs.f_type != PROC_SUPER_MAGIC) return false;
  char target[PATH_MAX];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink writes no terminating NUL, hence the view built from n rather than from a C string.
  ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return true;  // cannot tell which file it is: do not read it
  std::string_view name(target, static_cast<size_t>(n));
  // "/environ" has 8 characters. The size test comes first because substr would throw on a start
  // position past the end. Matching the suffix also covers the per-thread copies under
  // /proc/<pid>/task.
  return name.size() >= 8 && name.substr(name.size() - 8) == "/environ";
}

// Refuses a process environment once the file is open, before anything is read.
fs::FileCheck refuseProcessEnvironment(const std::string& path) {
  // The lambda holds path by reference, so it must not outlive the caller's string. Both users
  // below pass it straight into the read call, during which path stays alive.
  return [&path](int fd) -> Result<void> {
    if (!isProcessEnvironment(fd)) return Ok();
    return Fail(Error::Format("read {}: a process environment is not read (it may hold keys)", path));
  };
}

}  // namespace

Result<std::string> AbsPath(std::string_view path, const std::string& base) {
  // Checked before any system call: the C boundary would end the path at the NUL, so
  // "a.txt\0.bak" would act on "a.txt".
  if (path.find('\0') != std::string_view::npos) return Fail(Error::New("path contains a NUL byte"));
  std::string full;
  // An absolute path ignores base altogether.
  if (!path.empty() && path[0] == '/') {
    full = path;
  } else if (!base.empty()) {
    full = base + "/" + std::string(path);
  } else {
    std::vector<char> buf(4096);
    // getcwd reports ERANGE when the buffer is too small, so the buffer doubles until the
    // directory fits; another error ends the attempt.
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
      if (errno != ERANGE) return Fail(fs::SysError("getwd", "", errno));
      buf.resize(buf.size() * 2);
    }
    full = std::string(buf.data()) + "/" + std::string(path);
  }
  return safety::CleanPath(full);
}

std::string SizeText(uint64_t n) {
  // The bounds are tested on the integer, before rounding: 1048575 still prints as "1024.0K" and
  // 1048576 as "1.0M". There is no larger unit, so 5 GiB prints as "5120.0M".
  if (n > 1048575) return fmt::format("{:.1f}M", static_cast<double>(n) / 1048576.0);
  if (n < 1024) return fmt::format("{}B", n);
  return fmt::format("{:.1f}K", static_cast<double>(n) / 1024.0);
}

std::string_view TypeLabel(std::string_view name, LabelTable table) {
  // Whole names are case-sensitive and come before extensions: "Makefile" is labelled here,
  // "makefile" is not.
  if (auto l = lookup(kWholeNames, name, table); !l.empty()) return l;
  // Searching for either character finds whichever comes last, so the dot in "conf.d/hosts" is not
  // taken for an extension. "a.tar.gz" gives ".gz", and ".gitignore" is its own extension.
  size_t dot = name.find_last_of("./");
  if (dot == std::string_view::npos || name[dot] != '.') return {};
  std::string ext(name.substr(dot));
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes of
  // a UTF-8 name can be where char is signed.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return lookup(kExtensions, ext, table);
}

Result<std::string> FlatListing(const std::string& dir, LabelTable table) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return Fail(fs::SysError("open", dir, errno));
  struct Entry {
    std::string name;
    unsigned char type;
  };
  std::vector<Entry> entries;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it has to
  // be cleared before the loop.
  errno = 0;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    entries.push_back({std::string(n), e->d_type});
  }
  if (errno != 0) return Fail(fs::SysError("readdirent", dir, errno));
  // Byte order, not alphabetical order of a locale: "Zoo" sorts before "apple".
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

  // The descriptor belongs to d and is closed with it, so it must not be closed here. Stats
  // relative to it stay in the opened directory even if its path is renamed meanwhile.
  int dfd = ::dirfd(d.get());
  std::string out;
  for (const auto& e : entries) {
    struct stat st;
    bool haveStat = false;
    unsigned char type = e.type;
    // Some file systems do not report a type in the directory entry, so it is taken from fstatat
    // instead. An entry whose stat fails, for instance because it was just deleted, is left out
    // rather than failing the listing.
    if (type == DT_UNKNOWN) {
      if (::fstatat(dfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      haveStat = true;
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_DIR) {
      fmt::format_to(std::back_inserter(out), "[dir]   {}/\n", e.name);
      continue;
    }
    // Skips the second stat when the type lookup has already filled st. For a symbolic link,
    // st_size is the length of the link's own target text.
    if (!haveStat && ::fstatat(dfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    auto label = TypeLabel(e.name, table);
    if (label.empty()) {
      fmt::format_to(std::back_inserter(out), "[file]  {}  {}\n", e.name, SizeText(static_cast<uint64_t>(st.st_size)));
    } else {
      fmt::format_to(std::back_inserter(out), "[file]  {}  {}  {}\n", e.name,
                     SizeText(static_cast<uint64_t>(st.st_size)), label);
    }
  }
  return out;
}

void AppendNumberedLine(std::string& out, size_t number, std::string_view line) {
  // Six is a minimum width: 42 becomes "    42|", while 1234567 takes seven columns and nothing is
  // cut.
  fmt::format_to(std::back_inserter(out), "{:6d}|{}\n", number, line);
}

Result<std::string> ReadRegularFile(const std::string& path, size_t maxBytes) {
  return fs::ReadRegularFile(path, maxBytes, refuseProcessEnvironment(path));
}

Result<std::string> ReadWholeRegularFile(const std::string& path, size_t limit) {
  return fs::ReadWholeRegularFile(path, limit, refuseProcessEnvironment(path));
}

}  // namespace orvex::tool

namespace orvex::tool {
namespace {

constexpr size_t kPreviewLines = 40;
constexpr size_t kPreviewBytes = 4096;
// Counts every row of the diff, including the two file headers and the "@@" row.
constexpr size_t kDiffLines = 500;
constexpr size_t kDiffContext = 3;

// Called once for the label and once for the target, so a mark already present is not added again.
void addWarnings(Approval& a, const safety::Shown& shown) {
  auto add = [&a](const char* w) {
    if (std::find(a.Warnings.begin(), a.Warnings.end(), w) == a.Warnings.end()) a.Warnings.push_back(w);
  };
  if (shown.Escaped) add("escaped");
  if (shown.LookAlike) add("lookalike");
}

}  // namespace

std::optional<std::string> ForbiddenPath(const safety::Place& place) {
  if (place.DataDir) {
    return "refused: " + place.Path +
           " is in the program's data directory, which holds keys and is never read or written by tools";
  }
  if (place.ProcEnviron) return "refused: a process environment is never read (it may hold keys)";
  return std::nullopt;
}

safety::Place LocateForRun(const Context& ctx, std::string_view path) {
  const safety::Scope* scope = safety::ScopeOf(ctx);
  // Without a scope the project is passed as an empty string; the path is still resolved against
  // the run's directory.
  return safety::Locate(path, safety::WorkDir(ctx), scope != nullptr ? scope->ProjectDir : std::string());
}

Verdict CheckReadPath(const Context& ctx, std::string_view path, std::string_view label) {
  if (path.find('\0') != std::string_view::npos) return RunVerdict();  // the tool refuses it itself
  safety::Place place = LocateForRun(ctx, path.empty() ? std::string_view(".") : path);
  // Comes before the scope test, so the refusal holds without a scope too and no granted folder
  // can override it.
  if (auto why = ForbiddenPath(place)) return RefuseVerdict(*why);
  const safety::Scope* scope = safety::ScopeOf(ctx);
  // The null test must stay first, since the last operand dereferences scope. Grants are looked up
  // by the resolved path, so a link inside an allowed folder does not carry the permission to its
  // target.
  if (scope == nullptr || place.Inside || scope->Grants->FolderAllowed(place.Resolved)) return RunVerdict();

  Approval a;
  safety::Shown text = safety::ShowText(label);
  safety::Shown target = safety::ShowText(place.Resolved);
  a.Text = text.Text;
  a.Target = target.Text;
  a.Outside = true;
  a.Warnings.push_back("outside");
  if (place.Symlink) a.Warnings.push_back("symlink");
  addWarnings(a, text);
  addWarnings(a, target);
  struct stat st;
  // When stat fails, the path is treated as a file and its parent is offered.
  bool dir = ::stat(place.Resolved.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  // "/srv/a.txt" offers "/srv"; "/a.txt" leaves an empty string, which the next line turns into
  // "/".
  std::string folder = dir ? place.Resolved : place.Resolved.substr(0, place.Resolved.find_last_of('/'));
  a.OfferFolder = folder.empty() ? "/" : folder;
  return AskVerdict(std::move(a));
}

// The views point into text, which must outlive them. The result has at least one element: ""
// gives one empty line, "a\nb\n" gives "a", "b" and "".
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

Approval ChangeApproval(const safety::Place& place, std::string_view label, const std::optional<std::string>& current) {
  Approval a;
  safety::Shown text = safety::ShowText(label);
  safety::Shown target = safety::ShowText(place.Resolved);
  a.Text = text.Text;
  a.Target = target.Text;
  a.Outside = !place.Inside;
  if (a.Outside) a.Warnings.push_back("outside");
  if (place.Symlink) a.Warnings.push_back("symlink");
  if (place.GitDir) a.Warnings.push_back("gitdir");
  addWarnings(a, text);
  addWarnings(a, target);
  // The raw resolved path, not the display form in Target, because StaleApproval compares it with
  // place.Resolved.
  a.ExpectTarget = place.Resolved;
  if (current) a.ExpectSHA256 = SHA256Hex(*current);
  return a;
}

std::optional<std::string> StaleApproval(const Context& ctx, const safety::Place& place,
                                         const std::optional<std::string>& current) {
  const Approval* a = ApprovedCall(ctx);
  if (a == nullptr) return std::nullopt;
  // The target is checked before the content, so a redirected link is reported as such even if
  // both files hold the same bytes.
  if (!a->ExpectTarget.empty() && place.Resolved != a->ExpectTarget) {
    return "refused: " + place.Path + " now leads to " + place.Resolved + ", not to the approved " + a->ExpectTarget +
           "; nothing was written";
  }
  // Absent content stands as an empty hash on both sides. A file that appeared since the approval
  // therefore counts as changed, and an empty file, whose digest is 64 hex digits, differs from a
  // missing one.
  std::string now = current ? SHA256Hex(*current) : std::string();
  if (now != a->ExpectSHA256) {
    return "refused: " + place.Path +
           " changed after the change was shown for approval; nothing was written. Read it again and retry.";
  }
  return std::nullopt;
}

Detail ContentPreview(std::string_view content) {
  Detail d;
  d.Kind = "content";
  d.Bytes = content.size();
  auto all = SplitLines(content);
  // The empty piece after a final line feed is not counted: "a\nb\n" and "a\nb" both give 2.
  d.Lines = content.empty() ? 0 : all.size() - (content.back() == '\n' ? 1 : 0);
  std::string head;
  for (size_t i = 0; i < all.size() && i < kPreviewLines; ++i) {
    if (head.size() + all[i].size() > kPreviewBytes) {
      // head can be one byte over the limit: a line filling it to 4096 is followed by a line feed,
      // making 4097. The comparison keeps the unsigned subtraction from wrapping around.
      head.append(CutBytes(all[i], kPreviewBytes > head.size() ? kPreviewBytes - head.size() : 0));
      d.Truncated = true;
      break;
    }
    head.append(all[i]);
    if (i + 1 < all.size()) head.push_back('\n');
  }
  if (all.size() > kPreviewLines) d.Truncated = true;
  d.Text = safety::ShowLines(head).Text;
  return d;
}

Detail UnifiedDiff(std::string_view path, std::string_view before, std::string_view after) {
  auto a = SplitLines(before);
  auto b = SplitLines(after);
  size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  size_t suffix = 0;
  // Limited to the lines the prefix left over. From "x" to "x\nx" the prefix takes the only old
  // line, so suffix stays 0; otherwise that line would be counted twice.
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) {
    ++suffix;
  }
  // With 9 lines on each side and only the fifth changed, prefix and suffix are 4, from is 1 and
  // both ends are 8, which gives "@@ -2,7 +2,7 @@".
  size_t from = prefix > kDiffContext ? prefix - kDiffContext : 0;
  size_t aEnd = std::min(a.size(), a.size() - suffix + kDiffContext);
  size_t bEnd = std::min(b.size(), b.size() - suffix + kDiffContext);

  Detail d;
  d.Kind = "diff";
  d.Bytes = after.size();
  std::vector<std::string> out;
  out.push_back("--- a/" + std::string(path));
  out.push_back("+++ b/" + std::string(path));
  // Empty ranges start at the line before them, as diff tools write it.
  auto range = [](size_t start, size_t len) { return fmt::format("{},{}", len == 0 ? start : start + 1, len); };
  out.push_back(fmt::format("@@ -{} +{} @@", range(from, aEnd - from), range(from, bEnd - from)));
  for (size_t i = from; i < prefix; ++i) out.push_back(" " + std::string(a[i]));
  for (size_t i = prefix; i < a.size() - suffix; ++i) out.push_back("-" + std::string(a[i]));
  for (size_t i = prefix; i < b.size() - suffix; ++i) out.push_back("+" + std::string(b[i]));
  // Trailing context comes from the old text; these lines are equal in both.
  for (size_t i = a.size() - suffix; i < aEnd; ++i) out.push_back(" " + std::string(a[i]));
  // Taken before the cut, so Lines tells the full length of a truncated diff.
  d.Lines = out.size();
  if (out.size() > kDiffLines) {
    out.resize(kDiffLines);
    d.Truncated = true;
  }
  std::string text;
  for (const auto& l : out) {
    // Escaping runs per row and after the cut, and covers the path in the headers as well.
    text += safety::ShowText(l).Text;
    text += '\n';
  }
  if (!text.empty()) text.pop_back();
  d.Text = std::move(text);
  return d;
}

}  // namespace orvex::tool
