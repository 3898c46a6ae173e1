// The window's rules that need no toolkit: which addresses are the app's own, what a navigation
// may do, how a call message is read and answered, and how an event becomes a script. Kept apart
// from the GTK code so they can be tested without a display.
//
// Thread safety: plain functions; EventQueue is safe from any thread.
#pragma once
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "shell/event_outbox.h"

namespace orvex::shell::detail {

inline constexpr std::string_view kAppScheme = "orvex";
inline constexpr std::string_view kAppOrigin = "orvex://app/";
inline constexpr std::string_view kAppIndex = "orvex://app/index.html";

// True for orvex://app/... (the page the window was made to show).
bool IsAppURI(std::string_view uri);

// The asset path of an app address ("assets/x.js" for orvex://app/assets/x.js, "" for the
// root); nullopt for any other address.
std::optional<std::string_view> AppAssetPath(std::string_view uri);

enum class Navigation {
  App,       // shown in the window
  External,  // handed to the user's browser or mail program
  Refused,   // neither
};
Navigation ClassifyNavigation(std::string_view uri);

struct CallMessage {
  std::string Method;
  nlohmann::json Args;  // always an array
};
// A message posted by the page: the JSON object {"method": NAME, "args": [...]}; args may be
// left out for none.
Result<CallMessage> ParseCallMessage(std::string_view jsonText);

// The reply text the page receives: {"result": ...} or {"error": "text"}. Invalid UTF-8 in
// either becomes U+FFFD.
std::string ReplyText(const Result<nlohmann::json>& result);

// window.__orvex && window.__orvex.emit(NAME, PAYLOAD), both written as JSON.
std::string EmitScript(std::string_view name, const nlohmann::json& payload);

// Events waiting for the main thread, each with its script as its wire form (an event the queue
// merged or made carries none: the main thread writes it with EmitScript). Held back while the
// page is not ready and bounded either way, as event_outbox.h describes: a page that never loads
// must not make the process grow, and one that lags gets merged pieces or a resync.
class EventQueue {
 public:
  explicit EventQueue(OutboxLimits limits) : outbox_(limits) {}

  struct Pushed {
    bool NeedFlush = false;  // the caller must arrange one flush on the main thread
    EventOutbox::Added Outbox;
  };
  // payload: the event's, read only if it merges. Nothing happens once closed.
  Pushed Add(OutEventPtr event, const nlohmann::json& payload);

  // Ready: from now on pushes ask for flushes. Returns the events held back so far (the caller
  // runs them now).
  std::vector<OutEventPtr> SetReady(bool ready);
  // The events due now, ending the pending flush; empty while not ready.
  std::vector<OutEventPtr> TakeForFlush();
  // Refuses everything from now on and forgets what is queued.
  void Close();

 private:
  std::mutex mu_;
  EventOutbox outbox_;
  bool ready_ = false;
  bool flushDue_ = false;
  bool closed_ = false;
};

}  // namespace orvex::shell::detail
