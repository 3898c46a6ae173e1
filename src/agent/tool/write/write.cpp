/*
 * Lets a model create a file or replace one whole, in two stages that each decode the arguments
 * and look at the disk for themselves. Check decides whether a call can run at once, is refused or
 * needs approval, and fills in what the approval shows. Execute repeats the tests, makes the
 * parent directories and puts the new content in place. The object keeps nothing between the two:
 * an approval reaches Execute through ctx and is held against the file as it is by then.
 */
#include "agent/tool/write/write.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "agent/tool/args.h"
#include "agent/tool/files.h"
#include "safety/scope.h"

namespace orvex::tool::write {
namespace {

// Files larger than this are not hashed for the approval check (nor shown): a replaced file
// that big is compared by its path alone.
constexpr size_t kMaxCompared = 64u << 20;

constexpr std::string_view kDescription =
    "Create a new file or overwrite an existing one. Creates parent directories automatically unless create_dirs is "
    "false. If the file already exists, you MUST set overwrite: true — otherwise the call will fail. For partial "
    "changes use edit instead.\n";

constexpr std::string_view kParameters =
    R"j({"type":"object","properties":{)j"
    R"j("path":{"type":"string","description":"Absolute or relative path to the file"},)j"
    R"j("content":{"type":"string","description":"Content to write to the file"},)j"
    R"j("create_dirs":{"type":"boolean","description":"Create parent directories if they don't exist (default: true)"},)j"
    R"j("overwrite":{"type":"boolean","description":"Set to true to overwrite an existing file (default: false). )j"
    R"j(The call will fail if the file exists and this is not set."}},)j"
    R"j("required":["path","content"]})j";

}  // namespace

std::string Tool::Description() const { return std::string(kDescription); }
std::string Tool::Parameters() const { return std::string(kParameters); }

std::string Tool::FormatCall(std::string_view arguments) const {
  auto args = DecodeArguments(arguments);
  auto path = args ? ExtractStringParam(*args, "path") : std::nullopt;
  return path ? "write " + *path : "write";
}

Verdict Tool::Check(const Context& ctx, std::string_view arguments) const {
  std::string path, content;
  std::optional<bool> createDirs, overwrite;
  if (DecodeParams(arguments,
                   {{"path", &path}, {"content", &content}, {"create_dirs", &createDirs}, {"overwrite", &overwrite}}) ||
      path.empty() || path.find('\0') != std::string::npos) {
    return RunVerdict();  // the call fails on its own, before touching anything
  }
  safety::Place place = LocateForRun(ctx, path);
  if (auto why = ForbiddenPath(place)) return RefuseVerdict(*why);
  struct stat st;
  bool exists = ::stat(place.Path.c_str(), &st) == 0;
  // An unset optional also differs from true, so a missing overwrite counts as false. Execute
  // turns the same call down, so nobody is asked to approve a call that cannot succeed.
  if (exists && overwrite != true) return RunVerdict();  // refused by the tool: nothing is overwritten

  std::optional<std::string> current;
  if (exists) {
    // A failed read leaves current empty, the same value as for a new file; the "overwrite"
    // warning below still tells the two apart.
    auto text = ReadWholeRegularFile(place.Path, kMaxCompared);
    if (text) current = std::move(*text);
  }
  Approval a = ChangeApproval(place, "write " + path, current);
  if (exists) a.Warnings.push_back("overwrite");
  a.Detail = ContentPreview(content);
  // Writes inside the project may be let through for the rest of the conversation; writes
  // elsewhere, or into a repository's own directory, are asked about each time.
  a.OfferRemember = place.Inside && !place.GitDir;
  // The key names the tool and no path, so a remembered answer is not tied to this one file.
  if (a.OfferRemember) a.RememberKey = "tool\nwrite";
  return AskVerdict(std::move(a));
}

Result<Output> Tool::Execute(const Context& ctx, std::string_view arguments) {
  std::string path, content;
  std::optional<bool> createDirs, overwrite;
  if (Error e = DecodeParams(
          arguments,
          {{"path", &path}, {"content", &content}, {"create_dirs", &createDirs}, {"overwrite", &overwrite}})) {
    return ErrorOutput("invalid parameters: " + e.Text());
  }
  if (path.empty()) return ErrorOutput("path is required");
  auto abs = AbsPath(path, safety::WorkDir(ctx));
  if (!abs) return ErrorOutput("invalid path: " + abs.error().Text());
  safety::Place place = LocateForRun(ctx, *abs);
  if (auto why = ForbiddenPath(place)) return ErrorOutput(*why);

  struct stat st;
  bool exists = ::stat(abs->c_str(), &st) == 0;
  if (exists && overwrite != true) {
    return ErrorOutput(fmt::format("file already exists ({} bytes, {}). To overwrite, set overwrite: true",
                                   static_cast<int64_t>(st.st_size), *abs));
  }
  // Only a call that carries an approval is compared. The read uses the same size limit as Check;
  // with two limits, a file between them would have content on one side and none on the other.
  if (ApprovedCall(ctx) != nullptr) {
    std::optional<std::string> current;
    if (exists) {
      auto text = ReadWholeRegularFile(*abs, kMaxCompared);
      if (text) current = std::move(*text);
    }
    if (auto stale = StaleApproval(ctx, place, current)) return ErrorOutput(*stale);
  }
  // An unset create_dirs is not equal to false, so directories are made by default.
  if (createDirs != false) {
    std::string parent = abs->substr(0, abs->rfind('/'));
    // For "/a.txt" the last slash is at 0 and the cut leaves an empty text, which stands for the
    // root.
    if (parent.empty()) parent = "/";
    if (auto r = fs::MakeDirs(parent); !r) return ErrorOutput("mkdir error: " + r.error().Text());
  }
  if (auto r = fs::ReplaceFile(*abs, content); !r) return ErrorOutput("write error: " + r.error().Text());
  return Output{fmt::format("wrote {} bytes to {}", content.size(), *abs)};
}

}  // namespace orvex::tool::write
