// The desktop window: GTK 3 + WebKitGTK showing the embedded front end through the "orvex" URI
// scheme, serving the bindings through a script message handler and sending events as
// window.__orvex.emit(name, payload). Only the app's own pages are shown: other navigation is
// refused and links open in the user's browser. Events sent before the page has made its first
// call (its script is not running yet) wait for that call, in order, up to a bound.
//
// Thread safety: RunWindow owns the GTK main thread until the window closes. Bound methods run on
// worker threads, never on the main thread; Host methods may be called from any thread.
#pragma once
#include <string>

#include "core/error.h"
#include "shell/bindings.h"

namespace orvex::shell {

struct WindowOptions {
  std::string Title;
  int MinWidth = 0, MinHeight = 0;
  unsigned char R = 0, G = 0, B = 0, A = 255;
};

// Runs until the window closes or SIGINT/SIGTERM arrives; Hooks.Startup runs on the main thread
// while the page loads, before the first call is served, Hooks.Shutdown after the window is gone. An error when the toolkit cannot start (no
// display).
Result<void> RunWindow(const WindowOptions& options, const Bindings& bindings, const Hooks& hooks);

}  // namespace orvex::shell
