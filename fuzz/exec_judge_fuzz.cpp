// The exec tool's judgement of a call on arbitrary command lines, inside a project scope: never a
// crash, and a line that runs unasked is one the read-only check approves (so no line break, no
// substitution, nothing that writes), unless the tool itself refuses it as dangerous.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/tool/exec/exec.h"
#include "agent/tool/exec/safe_command.h"
#include "core/json.h"
#include "safety/place.h"
#include "safety/scope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static orvex::tool::exec::Tool tool;
  static const orvex::Context ctx = [] {
    // The current directory is the project, as in the application (the corpus paths stay valid).
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) std::abort();
    orvex::safety::Scope scope;
    scope.ProjectDir = orvex::safety::ResolvePath(cwd);
    return orvex::WithValue(orvex::Context::Background(), orvex::safety::ScopeKey, scope);
  }();
  std::string line(reinterpret_cast<const char*>(data), size);
  std::string args = orvex::DumpJSON(orvex::json{{"command", line}});
  // What the tool decodes: invalid UTF-8 has become U+FFFD on the way.
  line = orvex::json::parse(args)["command"].get<std::string>();
  orvex::tool::Verdict v = tool.Check(ctx, args);
  (void)orvex::tool::exec::detail::SplitCommands(line);
  if (v.Decision == orvex::tool::Verdict::Kind::Run && !line.empty()) {
    bool refusedByTool = !orvex::tool::exec::detail::CheckDangerous(line).empty();
    if (!refusedByTool && !orvex::tool::exec::detail::IsSafeCommand(line)) std::abort();
  }
  return 0;
}
