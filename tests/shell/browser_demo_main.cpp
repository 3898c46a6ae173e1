// Serves the embedded page in browser mode with fixed projects, to look at it by hand:
//   orvex-browser-demo [ADDR] [--fail]
// ADDR defaults to 127.0.0.1:0; --fail makes ListProjects answer an error. Stops on Ctrl-C.
#include <cstdlib>
#include <iostream>
#include <string>

#include "core/json.h"
#include "shell/browser.h"

int main(int argc, char** argv) {
  using orvex::json;
  using orvex::Result;
  // Comes before anything that could start a thread: on POSIX a new thread inherits its creator's
  // signal mask.
  orvex::shell::BlockStopSignals();
  std::string addr = "127.0.0.1:0";
  bool fail = false;
  // Every argument other than --fail is taken as the address and the last one wins, so a mistyped
  // option ends up as an address too.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--fail") {
      fail = true;
    } else {
      addr = arg;
    }
  }
  const json projects = json::array({
      {{"id", "default"}, {"name", "Общее"}, {"created_at", 1700000000000}, {"updated_at", 1700000000000}},
      {{"id", "0b5e3c52-3f1a-4a51-9a36-1c2d0c1e9b7a"},
       {"name", "orvex"},
       {"directory", "/home/user/src/orvex"},
       {"created_at", 1700000000000},
       {"updated_at", 1700000000000}},
      {{"id", "6f0f5b9e-8e0e-4d7e-a1c4-3b0b7c2d4e5f"},
       {"name", "Заметки"},
       {"directory", "/home/user/notes"},
       {"created_at", 1700000000000},
       {"updated_at", 1700000000000}},
  });
  orvex::shell::Bindings bindings;
  // The lambdas hold references to fail and projects, which are declared before bindings and live
  // until main returns.
  bindings.Add("ListProjects", [&](const json&) -> Result<json> {
    if (fail) return orvex::Fail(orvex::Error::New("load projects: permission denied"));
    return projects;
  });
  bindings.Add("GetActiveProject", [&](const json&) -> Result<json> { return projects[1]; });
  const char* token = std::getenv("ORVEX_BROWSER_TOKEN");
  // getenv returns null for an unset variable, and a string must not be built from null, so an
  // empty token is passed instead.
  auto result = orvex::shell::RunBrowser(addr, token ? token : "", bindings, {});
  if (!result) {
    std::cerr << "orvex-browser-demo: " << result.error().Text() << "\n";
    return 1;
  }
  return 0;
}
