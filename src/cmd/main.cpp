/*
 * Starts the program: it answers a help or version request at once, or else builds the application
 * and runs it in a desktop window or, when ORVEX_BROWSER_ADDR is non-empty, through a browser.
 * Both modes share the same options, application, bindings and hooks. A step that fails prints its
 * error to stderr and ends the process with exit code 1.
 */
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/app.h"
#include "shell/bindings.h"
#include "shell/browser.h"
#include "shell/window.h"
#include "version/version.h"

namespace {

constexpr std::string_view kWindowTitle = "Орвекс - домашняя версия";

int fail(const orvex::Error& err) {
  std::fprintf(stderr, "Error: %s\n", err.Text().c_str());
  return 1;
}

int failWindow(const orvex::Error& err) {
  int code = fail(err);
  std::fputs("Without a display: ORVEX_BROWSER_ADDR=127.0.0.1:8765 serves the same window to a browser.\n", stderr);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // Only the first argument is examined; an unrecognised one is ignored and start-up goes on.
  if (argc > 1) {
    std::string_view arg = argv[1];
    if (arg == "-h" || arg == "--help" || arg == "help") {
      std::string_view program = argv[0];
      // Keeps what follows the last slash, so "/opt/bin/app" becomes "app"; a name without a slash
      // stays whole.
      if (auto slash = program.rfind('/'); slash != std::string_view::npos) program.remove_prefix(slash + 1);
      std::fputs(orvex::version::Help(program).c_str(), stderr);
      return 0;
    }
    if (arg == "-v" || arg == "--version" || arg == "version") {
      std::fputs(orvex::version::Banner().c_str(), stderr);
      return 0;
    }
  }

  const char* browserAddr = std::getenv("ORVEX_BROWSER_ADDR");
  // A variable that is set but empty counts as unset, so the window opens.
  const bool browser = browserAddr && *browserAddr;
  // In browser mode one thread waits for SIGINT/SIGTERM: every thread started from here on must
  // leave them blocked. The window takes them through GLib's own handler instead.
  if (browser) orvex::shell::BlockStopSignals();

  // The window opens first, before the application starts any thread: WebKit's processes start
  // while the application is built.
  orvex::shell::OpenedWindowPtr window;
  if (!browser) {
    auto opened = orvex::shell::OpenWindow(
        {.Title = std::string(kWindowTitle), .MinWidth = 1024, .MinHeight = 768, .R = 23, .G = 23, .B = 28, .A = 255});
    if (!opened) return failWindow(opened.error());
    window = std::move(*opened);
  }

  auto opts = orvex::desktop::DefaultOptions();
  if (!opts) return fail(opts.error());
  auto app = orvex::desktop::NewApp(std::move(*opts));
  if (!app) return fail(app.error());

  orvex::shell::Bindings bindings;
  orvex::desktop::Bind(**app, bindings);
  // Both hooks hold a reference to the local app, so they must not be called after main returns.
  orvex::shell::Hooks hooks{
      .Startup = [&app](orvex::shell::Host& host) { (*app)->Startup(host); },
      .Shutdown = [&app] { (*app)->Shutdown(); },
  };

  orvex::Result<void> ran;
  if (browser) {
    const char* token = std::getenv("ORVEX_BROWSER_TOKEN");
    ran = orvex::shell::RunBrowser(browserAddr, token ? token : "", bindings, hooks);
  } else {
    // Ownership of the window passes to the call; main must not use it afterwards.
    ran = orvex::shell::RunWindow(std::move(window), bindings, hooks);
  }
  if (!ran) return fail(ran.error());
  return 0;
}
