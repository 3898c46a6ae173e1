#include "agent/tool/exec/exec.h"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "agent/tool/args.h"
#include "agent/tool/exec/git_guard.h"
#include "agent/tool/exec/safe_command.h"
#include "core/json.h"
#include "core/secret_env.h"
#include "core/text.h"
#include "proc/proc.h"
#include "safety/place.h"
#include "safety/scope.h"
#include "safety/shown.h"

namespace orvex::tool::exec {
namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(30);
constexpr size_t kMaxStream = 65536;
constexpr std::string_view kTruncated = "\n[output truncated]";

constexpr std::string_view kDescription =
    "Execute a shell command and return its output. The command runs via sh -c, so pipes and redirects work. "
    "Returns stdout, stderr and exit code.\n"
    "\n"
    "Use working_dir for specific directory, timeout_seconds for long commands (default: 30s). Dangerous commands "
    "(rm -rf, dd, find -delete, etc.) require confirmed=true. Dangerous commands are blocked automatically — if "
    "blocked, explain the risk and ask the user.\n"
    "\n"
    "Do NOT use exec to invoke tools by name or to run grep — use search instead.\n";

constexpr std::string_view kParameters =
    R"j({"type":"object","properties":{)j"
    R"j("command":{"type":"string","description":"Shell command to execute"},)j"
    R"j("working_dir":{"type":"string","description":"Working directory for the command (optional)"},)j"
    R"j("timeout_seconds":{"type":"integer","description":"Timeout in seconds (default: 30)"},)j"
    R"j("confirmed":{"type":"boolean","description":"Set to true after user explicitly confirms a dangerous command"}},)j"
    R"j("required":["command"]})j";

struct Pattern {
  const char* expr;
  const char* reason;
};

constexpr Pattern kDangerous[] = {
    {R"j(\brm\s+(-[a-zA-Z]*[rRf]|--recursive|--force))j", "recursive or forced file deletion"},
    {R"j(\bfind\b.*(-delete|--delete|-exec\s+rm))j", "find with delete action"},
    {R"j(\brmdir\b)j", "directory removal"},
    {R"j(\bdd\b)j", "raw disk write (dd)"},
    {R"j(\bmkfs\b)j", "filesystem creation (mkfs)"},
    {R"j(>\s*/dev/)j", "write to block device"},
    {R"j(\b(shutdown|reboot|halt|poweroff)\b)j", "system shutdown/reboot"},
    {R"j(\bsystemctl\s+(stop|disable|mask)\b)j", "stopping/disabling system service"},
    {R"j(\bchmod\s+(-[a-zA-Z]*R|--recursive))j", "recursive permission change"},
    {R"j(\bchown\s+(-[a-zA-Z]*R|--recursive))j", "recursive ownership change"},
    {R"j(\biptables\s+-F\b)j", "flushing firewall rules"},
    {R"j((curl|wget)\s.*\|\s*(sh|bash|zsh))j", "remote code execution via pipe"},
    {R"j(\bgit\s+push\s.*--force\b)j", "git force push"},
    {R"j(\bgit\s+reset\s+--hard\b)j", "git hard reset"},
    {R"j(\bkill\s+-9\b)j", "forceful process kill (SIGKILL)"},
    {R"j(\bkillall\b)j", "killing all processes by name"},
    {R"j(\bsed\s+(-[a-zA-Z]*i|--in-place))j", "in-place file editing via sed (use edit tool instead)"},
    {R"j(\bperl\s+(-[a-zA-Z]*i|--inplace))j", "in-place file editing via perl (use edit tool instead)"},
    {R"j(>\s*[^/\s&|>])j", "file overwrite via redirect (use write tool instead)"},
    {R"j(\btee\s+[^-])j", "file overwrite via tee (use write tool instead)"},
};

// Compiled once, on first use, and shared by every call.
const std::vector<std::unique_ptr<RE2>>& dangerousPatterns() {
  static const auto* compiled = [] {
    auto* v = new std::vector<std::unique_ptr<RE2>>();
    RE2::Options opts;
    opts.set_log_errors(false);
    for (const auto& p : kDangerous) v->push_back(std::make_unique<RE2>(p.expr, opts));
    return v;
  }();
  return *compiled;
}

constexpr std::string_view kSecretRefusal =
    "refused: the command carries a configured key or token, which never leaves this machine";

struct Judged {
  safety::Place dir;          // the working directory
  bool forbidden = false;     // a word leads into the data directory or a process environment
  bool readsOutside = false;  // a word may lead outside the project
  bool git = false;
};

// A glob whose segment could match ".." ("." followed by a pattern, or a bracket first) climbs
// out of the directory it seems to stay in.
bool globMayClimb(std::string_view word) {
  size_t start = 0;
  while (start <= word.size()) {
    size_t slash = word.find('/', start);
    std::string_view seg = word.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!seg.empty() && (seg[0] == '[' || (seg[0] == '.' && seg.find_first_of("*?[") != std::string_view::npos))) {
      return true;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

// The part of a word that may name a file: the whole operand, the value after "=" of an option,
// or, in an option with the value attached, everything from its first "/" or "~".
std::string_view pathPart(std::string_view word) {
  if (word.size() < 2 || word[0] != '-') return word;
  if (size_t eq = word.find('='); eq != std::string_view::npos) return word.substr(eq + 1);
  size_t at = word.find_first_of("/~");
  return at == std::string_view::npos ? std::string_view() : word.substr(at);
}

Judged judge(const Context& ctx, std::string_view command, const std::string& workingDir) {
  const safety::Scope* scope = safety::ScopeOf(ctx);
  const std::string project = scope != nullptr ? scope->ProjectDir : std::string();
  Judged j;
  j.dir = safety::Locate(workingDir.empty() ? std::string_view(".") : std::string_view(workingDir),
                         safety::WorkDir(ctx), project);
  j.forbidden = j.dir.DataDir || j.dir.ProcEnviron;
  auto commands = detail::SplitCommands(command);
  if (!commands) {
    // Not read word by word: only the plain spellings of the data directory are caught here.
    std::string data = safety::DataDir();
    if ((!data.empty() && command.find(data) != std::string_view::npos) ||
        command.find("~/.orvex") != std::string_view::npos) {
      j.forbidden = true;
    }
    j.readsOutside = true;
    return j;
  }
  for (const auto& words : *commands) {
    if (!words.empty() && words[0].Text == "git") j.git = true;
    for (size_t i = 1; i < words.size(); ++i) {
      std::string_view part = pathPart(words[i].Text);
      if (part.empty() || part == "/dev/null") continue;
      if (part[0] == '~' && part != "~" && part.substr(0, 2) != "~/") {
        j.readsOutside = true;  // another user's home
        continue;
      }
      if (words[i].Glob) {
        if (globMayClimb(part)) j.readsOutside = true;
        part = part.substr(0, part.find_first_of("*?["));
        part = part.substr(0, part.rfind('/') == std::string_view::npos ? 0 : part.rfind('/') + 1);
        if (part.empty()) part = ".";
      }
      safety::Place place = safety::Locate(part, j.dir.Path, project);
      if (place.DataDir || place.ProcEnviron) j.forbidden = true;
      if (!place.Inside) j.readsOutside = true;
    }
  }
  return j;
}

// Runs without asking: a read-only line, in the project, naming nothing outside it, and for git a
// repository whose own configuration names no program (the sandbox cannot stop a program from
// reading, and git would start it).
bool runsUnasked(const Context& ctx, std::string_view command, const Judged& j) {
  if (!detail::IsSafeCommand(command)) return false;
  if (safety::ScopeOf(ctx) == nullptr) return true;
  if (j.forbidden || j.readsOutside || !j.dir.Inside) return false;
  if (j.git && (!proc::SandboxAvailable() || detail::RepoConfigRunsPrograms(j.dir.Resolved))) return false;
  return true;
}

std::string cutStream(const std::string& s, uint64_t total) {
  if (total <= kMaxStream && s.size() <= kMaxStream) return s;
  return std::string(CutBytes(s, kMaxStream)) + std::string(kTruncated);
}

}  // namespace

std::string detail::CheckDangerous(std::string_view command) {
  // A redirection into /dev/null discards output; it is not a write to a device, and without this
  // "ls 2>/dev/null" would need the user's confirmation. The target is renamed so that neither the
  // device pattern nor the overwrite pattern (which skips targets starting with "/") sees it.
  static const RE2 devNull(R"re((>\s*)/dev/null(\s|$|[;&|)]))re");
  std::string line(command);
  RE2::GlobalReplace(&line, devNull, "\\1/dev-null\\2");
  const auto& patterns = dangerousPatterns();
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (RE2::PartialMatch(line, *patterns[i])) return kDangerous[i].reason;
  }
  return "";
}

std::string Tool::Description() const { return std::string(kDescription); }
std::string Tool::Parameters() const { return std::string(kParameters); }

std::string Tool::FormatCall(std::string_view arguments) const {
  auto args = DecodeArguments(arguments);
  auto command = args ? ExtractStringParam(*args, "command") : std::nullopt;
  return command ? "exec " + ShortenChars(*command, 60) : "exec";
}

std::string Tool::ConfirmText(std::string_view arguments) const {
  std::string command, workingDir;
  if (DecodeParams(arguments, {{"command", &command}, {"working_dir", &workingDir}}) || command.empty()) return "exec";
  std::string text = "exec " + command;
  if (!workingDir.empty()) text += "\nworking_dir: " + workingDir;
  return text;
}

bool Tool::CanAutoApprove(std::string_view arguments) const {
  try {
    std::string command, workingDir;
    if (DecodeParams(arguments, {{"command", &command}, {"working_dir", &workingDir}})) return false;
    // git in another directory reads that repository's configuration, which can name programs to
    // run (core.fsmonitor, diff.external): the same reason -C is refused.
    static const RE2 gitWord(R"re((^|[^A-Za-z0-9_.-])git($|[^A-Za-z0-9_.-]))re");
    if (!workingDir.empty() && RE2::PartialMatch(command, gitWord)) return false;
    return detail::IsSafeCommand(command);
  } catch (const std::exception&) {
    return false;
  }
}

Verdict Tool::Check(const Context& ctx, std::string_view arguments) const {
  std::string command, workingDir;
  bool confirmed = false;
  if (DecodeParams(arguments, {{"command", &command}, {"working_dir", &workingDir}, {"confirmed", &confirmed}}) ||
      command.empty()) {
    return RunVerdict();  // the call fails on its own
  }
  if (ContainsSecretValue(command) || ContainsSecretValue(workingDir))
    return RefuseVerdict(std::string(kSecretRefusal));
  std::string danger = detail::CheckDangerous(command);
  // Refused by the tool itself until the model says the user agreed: nothing to ask yet.
  if (!confirmed && !danger.empty()) return RunVerdict();
  Judged j = judge(ctx, command, workingDir);
  if (j.forbidden) {
    return RefuseVerdict(
        "refused: the command reaches the program's data directory or a process environment, which hold keys and "
        "are never read by tools");
  }
  if (runsUnasked(ctx, command, j)) return RunVerdict();

  const safety::Scope* scope = safety::ScopeOf(ctx);
  safety::Shown shownCommand = safety::ShowText(command);
  safety::Shown shownDir = safety::ShowText(j.dir.Resolved);
  Approval a;
  a.Text = "exec " + shownCommand.Text + "\nworking_dir: " + shownDir.Text;
  a.Outside = scope != nullptr && !j.dir.Inside;
  if (a.Outside) a.Warnings.push_back("outside");
  if (!danger.empty()) a.Warnings.push_back("dangerous");
  for (const auto* shown : {&shownCommand, &shownDir}) {
    if (shown->Escaped && std::find(a.Warnings.begin(), a.Warnings.end(), "escaped") == a.Warnings.end()) {
      a.Warnings.push_back("escaped");
    }
    if (shown->LookAlike && std::find(a.Warnings.begin(), a.Warnings.end(), "lookalike") == a.Warnings.end()) {
      a.Warnings.push_back("lookalike");
    }
  }
  a.Sandbox = scope != nullptr && scope->IsolateApproved && proc::SandboxAvailable() ? "isolated" : "none";
  // "Don't ask again" covers this exact line in this directory, and never a dangerous one.
  a.OfferRemember = danger.empty();
  if (a.OfferRemember) a.RememberKey = "exec\n" + command + "\n" + j.dir.Resolved;
  return AskVerdict(std::move(a));
}

Result<Output> Tool::Execute(const Context& ctx, std::string_view arguments) {
  std::string command, workingDir;
  int64_t timeoutSeconds = 0;
  bool confirmed = false;
  if (Error e = DecodeParams(arguments, {{"command", &command},
                                         {"working_dir", &workingDir},
                                         {"timeout_seconds", &timeoutSeconds},
                                         {"confirmed", &confirmed}})) {
    return ErrorOutput("invalid parameters: " + e.Text());
  }
  if (command.empty()) return ErrorOutput("command is required");
  if (!confirmed) {
    if (auto reason = detail::CheckDangerous(command); !reason.empty()) {
      return ErrorOutput(fmt::format(
          "DANGEROUS COMMAND DETECTED: {}\n\nCommand: {}\n\nDescribe this action to the user and ask for confirmation. "
          "If confirmed, retry with confirmed=true.",
          reason, command));
    }
  }

  if (ContainsSecretValue(command) || ContainsSecretValue(workingDir)) return ErrorOutput(std::string(kSecretRefusal));

  proc::Options opts;
  opts.Program = "sh";
  opts.Args = {"-c", command};
  // Where the judgement looked: the run's directory, or working_dir read from there.
  opts.Dir = workingDir.empty() ? safety::WorkDir(ctx) : safety::Absolute(workingDir, safety::WorkDir(ctx));
  // Commands must not see the model-service keys.
  opts.Env = EnvironWithoutSecrets();
  const safety::Scope* scope = safety::ScopeOf(ctx);
  if (ApprovedCall(ctx) != nullptr) {
    // The user saw the command: it runs with their rights, isolated when the project says so.
    if (scope != nullptr && scope->IsolateApproved && proc::SandboxAvailable()) {
      opts.Sandbox = proc::Sandbox::WritableDir;
      opts.WritableDir = scope->ProjectDir;
    }
  } else if (scope != nullptr) {
    Judged j = judge(ctx, command, workingDir);
    if (j.forbidden)
      return ErrorOutput("refused: the command reaches the program's data directory or a process environment");
    if (!runsUnasked(ctx, command, j)) return ErrorOutput("refused: the command was not approved");
    // Unasked: nothing written, nothing sent, and no program that repository settings name.
    if (proc::SandboxAvailable()) opts.Sandbox = proc::Sandbox::ReadOnly;
    std::vector<std::string> env;
    for (auto& e : *opts.Env) {
      if (!detail::IsGitControlEnv(std::string_view(e).substr(0, e.find('=')))) env.push_back(std::move(e));
    }
    for (auto& e : detail::GitOverrideEnv()) env.push_back(std::move(e));
    opts.Env = std::move(env);
  }
  // Seconds beyond what a steady clock can add are as good as no limit.
  constexpr int64_t kMaxSeconds = int64_t{1} << 32;
  opts.Timeout = timeoutSeconds > 0 ? std::chrono::seconds(std::min(timeoutSeconds, kMaxSeconds))
                                    : std::chrono::duration_cast<std::chrono::seconds>(kDefaultTimeout);
  // One byte more than is shown tells whether the cut note is due.
  opts.MaxStdout = kMaxStream + 1;
  opts.MaxStderr = kMaxStream + 1;

  ordered_json out;
  auto run = proc::Run(ctx, opts);
  if (!run) {
    if (!Is(run.error(), ErrDeadlineExceeded)) return ErrorOutput("exec error: " + run.error().Text());
    out["exit_code"] = -1;
    out["stdout"] = "";
    out["stderr"] = cutStream("\n[timeout exceeded]", 0);
    return Output{DumpJSONHTMLSafe(out)};
  }
  // "<", ">" and "&" are escaped: command output is untrusted text that ends up in stored
  // conversations and on the chat page, and escaped it can never open markup anywhere it is pasted.
  out["exit_code"] = run->Exited ? run->ExitCode : -1;
  out["stdout"] = cutStream(run->Stdout, run->StdoutBytes);
  out["stderr"] = cutStream(run->Stderr, run->StderrBytes);
  return Output{DumpJSONHTMLSafe(out)};
}

}  // namespace orvex::tool::exec
