// The desktop window: GTK 3 + WebKitGTK showing the embedded front end through the "orvex" URI
// scheme, serving the bindings through a script message handler and sending events as
// window.__orvex.emit(name, payload). Only the app's own pages are shown: other navigation is
// refused and links open in the user's browser. Events sent before the page has made its first
// call (its script is not running yet) wait for that call, in order, up to a bound past which they
// fall back to a resync (event_outbox.h), as they do for a page that lags.
//
// Thread safety: RunWindow owns the GTK main thread until the window closes. Bound methods run on
// worker threads, never on the main thread; Host methods may be called from any thread.
#pragma once
#include <memory>
#include <string>

#include "core/error.h"
#include "shell/bindings.h"

namespace orvex::shell {

struct WindowOptions {
  std::string Title;
  int MinWidth = 0, MinHeight = 0;
  unsigned char R = 0, G = 0, B = 0, A = 255;
};

// A window whose page is loading while nothing is served yet.
struct OpenedWindow;
struct OpenedWindowDeleter {
  void operator()(OpenedWindow* w) const;
};
using OpenedWindowPtr = std::unique_ptr<OpenedWindow, OpenedWindowDeleter>;

// The first half of RunWindow, for a program with its own start-up to do: opens the display and
// starts loading the page, so that WebKit's processes come up while the program builds what the
// calls need. Call it before the program starts threads of its own: to keep the GL driver out of
// this process it changes the environment for a moment (see window.cpp). Dropping the result
// closes the window. An error when the toolkit cannot start (no display).
Result<OpenedWindowPtr> OpenWindow(const WindowOptions& options);

// Serves an opened window, as RunWindow below does.
Result<void> RunWindow(OpenedWindowPtr window, const Bindings& bindings, const Hooks& hooks);

// Runs until the window closes or SIGINT/SIGTERM arrives; Hooks.Startup runs on the main thread
// while the page loads, before the first call is served, Hooks.Shutdown after the window is gone.
// An error when the toolkit cannot start (no display).
Result<void> RunWindow(const WindowOptions& options, const Bindings& bindings, const Hooks& hooks);

}  // namespace orvex::shell
