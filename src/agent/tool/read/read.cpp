/*
 * Turns a path into text for the model: a directory becomes a flat listing, anything else is read
 * as a file and shown as a window of numbered lines with a hint for continuing. Execute decodes
 * the arguments, makes the path absolute against the run's directory and refuses forbidden places
 * before stat chooses between the two. Failures go back as error outputs with a message, not as a
 * failed Result.
 */
#include "agent/tool/read/read.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "agent/tool/args.h"
#include "agent/tool/files.h"
#include "safety/scope.h"

namespace orvex::tool::read {
namespace {

constexpr size_t kMaxBytes = 262144;
// Both default and ceiling: a missing, zero or negative limit gives this many lines, and a larger
// one is cut down to it.
constexpr int64_t kMaxLines = 250;

constexpr std::string_view kDescription =
    "Read file contents or list directory entries.\n"
    "- For files: returns text content with line numbers (max 250 lines per call).\n"
    "- For directories: returns entries with [dir]/[file] markers, sizes and types.\n"
    "- Use offset and limit for large files. If truncated, the output shows how to continue.\n"
    "\n"
    "For files > 500 lines, prefer search to find specific code. Read the structure first (list), then targeted "
    "fragments (read with offset). Do NOT read entire large files unless absolutely necessary.\n";

constexpr std::string_view kParameters =
    R"j({"type":"object","properties":{)j"
    R"j("path":{"type":"string","description":"Absolute or relative path to a file or directory"},)j"
    R"j("offset":{"type":"integer","description":"Line number to start reading from (1-based, default: 1)"},)j"
    R"j("limit":{"type":"integer","description":"Maximum number of lines to read (default and max: 250)"}},)j"
    R"j("required":["path"]})j";

std::string window(std::string_view text, int64_t offset, int64_t limit) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      // What follows the last line feed counts as a line even when empty, so "a\nb\n" has three
      // lines and an empty text has one.
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  const uint64_t total = lines.size();
  uint64_t from = offset > 1 ? static_cast<uint64_t>(offset - 1) : 0;
  // An offset past the end makes from and to both equal total: the result is then an empty string
  // without a footer.
  from = std::min(from, total);
  uint64_t to = total;
  if (limit > 0) to = std::min(total, from + static_cast<uint64_t>(std::min(limit, kMaxLines)));
  // Caps the case without a positive limit, where to still stands at the end of the text.
  to = std::min(to, from + static_cast<uint64_t>(kMaxLines));

  std::string out;
  for (uint64_t i = from; i < to; ++i) AppendNumberedLine(out, i + 1, lines[i]);
  if (to < total) {
    fmt::format_to(std::back_inserter(out), "\n[Lines {}-{} of {}. Use offset={} to continue reading.]", from + 1, to,
                   total, to + 1);
  }
  return out;
}

}  // namespace

std::string Tool::Description() const { return std::string(kDescription); }
std::string Tool::Parameters() const { return std::string(kParameters); }

std::string Tool::FormatCall(std::string_view arguments) const {
  auto args = DecodeArguments(arguments);
  auto path = args ? ExtractStringParam(*args, "path") : std::nullopt;
  return path ? "read " + *path : "read";
}

// Arguments that do not decode or have no path hold nothing to judge, so they may run: Execute
// answers them with an error before it reaches a file.
Verdict Tool::Check(const Context& ctx, std::string_view arguments) const {
  std::string path;
  if (DecodeParams(arguments, {{"path", &path}}) || path.empty()) return RunVerdict();
  return CheckReadPath(ctx, path, "read " + path);
}

Result<Output> Tool::Execute(const Context& ctx, std::string_view arguments) {
  std::string path;
  int64_t offset = 0, limit = 0;
  if (Error e = DecodeParams(arguments, {{"path", &path}, {"offset", &offset}, {"limit", &limit}})) {
    return ErrorOutput("invalid parameters: " + e.Text());
  }
  if (path.empty()) return ErrorOutput("path is required");
  auto abs = AbsPath(path, safety::WorkDir(ctx));
  if (!abs) return ErrorOutput("invalid path: " + abs.error().Text());
  // Execute makes this test itself and does not rely on Check; it must stay ahead of the calls
  // that list or read the path.
  if (auto why = ForbiddenPath(safety::Locate(*abs, "", ""))) return ErrorOutput(*why);

  struct stat st;
  // stat follows symbolic links, so a link to a directory is listed like the directory itself.
  if (::stat(abs->c_str(), &st) != 0) return ErrorOutput("stat error: " + fs::SysError("stat", *abs, errno).Text());
  if (S_ISDIR(st.st_mode)) {
    auto listing = FlatListing(*abs, LabelTable::Read);
    if (!listing) return ErrorOutput("readdir error: " + listing.error().Text());
    return Output{std::move(*listing)};
  }
  // Only the kept prefix is read: a huge file costs what a small one does.
  auto text = ReadRegularFile(*abs, kMaxBytes);
  if (!text) return ErrorOutput("read error: " + text.error().Text());
  return Output{window(*text, offset, limit)};
}

}  // namespace orvex::tool::read
