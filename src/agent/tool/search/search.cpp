/*
 * Runs ripgrep or grep as a child process and condenses its output while it arrives. Execute
 * validates the arguments, refuses forbidden places, lets command build the argument list and adds
 * an exclusion when the searched tree holds the data directory. proc::Run then passes stdout in
 * chunks to a MatchFormatter, which counts lines and keeps the first ones. How the process ended
 * picks the answer: Finish's text on success, "No matches found." on exit code 1, otherwise an
 * error.
 */
#include "agent/tool/search/search.h"

#include <fmt/format.h>

#include "agent/tool/args.h"
#include "agent/tool/files.h"
#include "core/secret_env.h"
#include "core/text.h"
#include "proc/proc.h"
#include "safety/scope.h"

namespace orvex::tool::search {
namespace {

// Used when max_results is missing, zero or negative; a larger request is taken as it is.
constexpr int64_t kDefaultMax = 50;
constexpr auto kTimeLimit = std::chrono::seconds(30);
constexpr size_t kMaxStderr = 64 * 1024;

constexpr std::string_view kDescription =
    "Search file contents by pattern using ripgrep (rg) or grep. Returns matching lines with file paths and line "
    "numbers. Respects .gitignore when using ripgrep. Results are limited to avoid flooding the context window.\n"
    "\n"
    "Use search to find specific symbols, patterns, or keywords instead of reading entire files. Prefer search over "
    "exec + grep — it is structured, safe, and token-efficient.\n";

constexpr std::string_view kParameters =
    R"j({"type":"object","properties":{)j"
    R"j("pattern":{"type":"string","description":"Search pattern (regex by default, literal with fixed_strings=true)"},)j"
    R"j("path":{"type":"string","description":"Directory or file to search in (default: current directory)"},)j"
    R"j("include":{"type":"string","description":"File glob filter, e.g. \"*.go\", \"*.ts\""},)j"
    R"j("fixed_strings":{"type":"boolean","description":"Treat pattern as literal string, not regex (default: false)"},)j"
    R"j("context_lines":{"type":"integer","description":"Lines of context before and after each match (default: 0)"},)j"
    R"j("max_results":{"type":"integer","description":"Maximum number of matching lines to return (default: 50)"}},)j"
    R"j("required":["pattern"]})j";

struct Params {
  std::string pattern, path, include;
  bool fixedStrings = false;
  int64_t contextLines = 0, maxResults = 0;
};

// The pattern goes after -e and the path after --, so neither can be read as an option
// (a pattern like --pre=sh would make ripgrep run a program on every file). --no-config keeps a
// RIPGREP_CONFIG_PATH from the environment from adding options of its own.
proc::Options command(const Params& p) {
  proc::Options o;
  // Looked up on each call, so the choice follows the search path as it is then. The grep branch
  // has no counterpart to ripgrep's .gitignore handling and searches ignored files too.
  if (auto rg = proc::LookPath("rg")) {
    o.Program = *rg;
    // --no-heading puts the path on the matching line instead of above a group when a directory is
    // searched; MatchFormatter takes file names from the text before the first colon.
    // --color=never keeps escape codes out of that text.
    o.Args = {"--no-config", "--no-heading", "--line-number", "--color=never"};
    if (p.fixedStrings) o.Args.push_back("-F");
    if (!p.include.empty()) o.Args.insert(o.Args.end(), {"-g", p.include});
  } else {
    o.Program = "grep";
    o.Args = {"-rn", "--color=never"};
    if (p.fixedStrings) o.Args.push_back("-F");
    if (!p.include.empty()) o.Args.push_back("--include=" + p.include);
  }
  if (p.contextLines > 0) o.Args.insert(o.Args.end(), {"-C", std::to_string(p.contextLines)});
  // These four must stay the last arguments: Execute finds the place for its exclusion by counting
  // back from the end.
  o.Args.insert(o.Args.end(), {"-e", p.pattern, "--", p.path});
  // The programs have no business with the model services' keys.
  o.Env = EnvironWithoutSecrets();
  return o;
}

}  // namespace

// A chunk may end anywhere in a line. Lines complete within one chunk are passed on as views
// without a copy; only a line that crosses a border is gathered in partial_. After "a:1:x\nb:" and
// then "2:y\n", the first call delivers "a:1:x" and keeps "b:", and the second delivers "b:2:y".
void detail::MatchFormatter::Feed(std::string_view chunk) {
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      partial_ += chunk;
      return;
    }
    if (partial_.empty()) {
      line(chunk.substr(0, nl));
    } else {
      partial_ += chunk.substr(0, nl);
      line(partial_);
      partial_.clear();
    }
    chunk.remove_prefix(nl + 1);
  }
}

// An empty line is only counted at first, because it is not yet known whether it is a trailing
// one. The next non-empty line releases the held ones ahead of itself, so the order is preserved.
void detail::MatchFormatter::line(std::string_view l) {
  if (l.empty()) {
    ++pendingEmpty_;
    return;
  }
  for (; pendingEmpty_ > 0; --pendingEmpty_) emit({});
  emit(l);
}

void detail::MatchFormatter::emit(std::string_view l) {
  bool separator = l == "--";
  // The counts are updated before the cut_ test below, so they go on growing after the text is
  // full and the header and footer can give totals. A "--" separator is not counted and names no
  // file.
  if (!separator) {
    ++counted_;
    size_t colon = l.find(':');
    if (colon != std::string_view::npos && colon > 0) files_.emplace(l.substr(0, colon));
  }
  if (cut_) return;
  // any_ is needed because kept_ can still be empty after a line was kept: an empty first line
  // must be followed by a line feed too.
  if (any_) kept_ += '\n';
  kept_ += l;
  any_ = true;
  if (!separator && counted_ == max_) cut_ = true;
}

// Call once, after the last Feed. An output of nothing but empty lines gives "No matches found.",
// since held empty lines are never released.
std::string detail::MatchFormatter::Finish() {
  // A last line without a line feed; empty lines at the very end are dropped.
  if (!partial_.empty()) line(partial_);
  partial_.clear();
  if (!any_) return "No matches found.";
  std::string out = fmt::format("Found {} matches in {} files\n\n", counted_, files_.size());
  out += kept_;
  // Exactly max_ lines set cut_ but lose nothing, so the footer depends on the count: 50 of 50 has
  // none, 51 has one.
  if (counted_ > max_)
    fmt::format_to(std::back_inserter(out), "\n\n[output limited to {} matches, {} total]", max_, counted_);
  return out;
}

std::string Tool::Description() const { return std::string(kDescription); }
std::string Tool::Parameters() const { return std::string(kParameters); }

std::string Tool::FormatCall(std::string_view arguments) const {
  auto args = DecodeArguments(arguments);
  auto pattern = args ? ExtractStringParam(*args, "pattern") : std::nullopt;
  return pattern ? "search " + ShortenChars(*pattern, 60) : "search";
}

// An empty path is judged as ".", the directory Execute will search in that case. A missing
// pattern is not refused here; Execute reports it.
Verdict Tool::Check(const Context& ctx, std::string_view arguments) const {
  std::string pattern, path;
  if (DecodeParams(arguments, {{"pattern", &pattern}, {"path", &path}})) return RunVerdict();
  if (path.empty()) path = ".";
  return CheckReadPath(ctx, path, "search " + pattern + " in " + path);
}

Result<Output> Tool::Execute(const Context& ctx, std::string_view arguments) {
  Params p;
  if (Error e = DecodeParams(arguments, {{"pattern", &p.pattern},
                                         {"path", &p.path},
                                         {"include", &p.include},
                                         {"fixed_strings", &p.fixedStrings},
                                         {"context_lines", &p.contextLines},
                                         {"max_results", &p.maxResults}})) {
    return ErrorOutput("invalid parameters: " + e.Text());
  }
  if (p.pattern.empty()) return ErrorOutput("pattern is required");
  // An argument ends at its first NUL byte: "a\0b" would search for "a", and "\0" for the empty
  // pattern, which matches every line.
  if (p.pattern.find('\0') != std::string::npos) return ErrorOutput("pattern must not contain a NUL byte");
  if (p.path.find('\0') != std::string::npos) return ErrorOutput("path must not contain a NUL byte");
  if (p.include.find('\0') != std::string::npos) return ErrorOutput("include must not contain a NUL byte");
  if (p.maxResults <= 0) p.maxResults = kDefaultMax;
  if (p.path.empty()) p.path = ".";
  // The path and the program's output are relative to the run's directory, where rg or grep starts.
  const std::string workDir = safety::WorkDir(ctx);
  safety::Place place = safety::Locate(p.path, workDir, "");
  if (auto why = ForbiddenPath(place)) return ErrorOutput(*why);

  detail::MatchFormatter formatter(p.maxResults);
  proc::Options opts = command(p);
  // A tree that holds the program's data directory (a project in the home directory) is searched
  // without it.
  std::string data = safety::DataDir();
  if (!data.empty() && safety::Within(safety::ResolvePath(data), place.Resolved)) {
    // The exclusion goes by the last path component: "/x/y/.data" gives ".data". Other directories
    // of that name within the tree are therefore skipped too.
    std::string name = data.substr(data.find_last_of('/') + 1);
    auto at = opts.Args.end() - 4;  // before "-e PATTERN -- PATH"
    if (opts.Program == "grep") {
      opts.Args.insert(at, "--exclude-dir=" + name);
    } else {
      opts.Args.insert(at, {"-g", "!" + name});
    }
  }
  opts.Dir = workDir;
  opts.Timeout = kTimeLimit;
  opts.MaxStderr = kMaxStderr;
  // The callback holds a reference to the local formatter, so it must not be called after this
  // function returns.
  opts.OnStdout = [&formatter](std::string_view chunk) { formatter.Feed(chunk); };
  auto run = proc::Run(ctx, opts);
  // Two limits can stop the search: the tool's own 30 seconds, reported in the result, and a
  // deadline on ctx, which may also show up as a failed run. The model gets the same message for
  // both.
  auto timedOut = [&] { return (run && run->TimedOut) || Is(ctx.Err(), ErrDeadlineExceeded); };
  if (!run) {
    if (timedOut()) return ErrorOutput("search timed out");
    return ErrorOutput("search error: " + run.error().Text());
  }
  // Tested before the time limits, so a search that completed is still answered when the deadline
  // passes just afterwards.
  if (run->Success()) return Output{formatter.Finish()};
  // Both rg and grep exit with 1 when nothing matched; higher codes mean an error.
  if (run->Exited && run->ExitCode == 1) return Output{"No matches found."};
  if (timedOut()) return ErrorOutput("search timed out");
  std::string_view stderrText = TrimSpace(run->Stderr);
  return ErrorOutput("search error: " + (stderrText.empty() ? run->Text() : std::string(stderrText)));
}

}  // namespace orvex::tool::search
