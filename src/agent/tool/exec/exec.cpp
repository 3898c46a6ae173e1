#include "agent/tool/exec/exec.h"

#include <array>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "agent/tool/args.h"
#include "agent/tool/exec/safe_command.h"
#include "core/json.h"
#include "core/secret_env.h"
#include "core/text.h"
#include "proc/proc.h"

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

constexpr std::string_view kParameters = R"j({"type":"object","properties":{)j"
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

  proc::Options opts;
  opts.Program = "sh";
  opts.Args = {"-c", command};
  opts.Dir = workingDir;
  // Commands must not see the model-service keys.
  opts.Env = EnvironWithoutSecrets();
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
