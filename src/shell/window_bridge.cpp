/*
 * Turns addresses, call messages and events into decisions and text that need no toolkit.
 * Navigation is judged by the same parser that yields asset paths, so an address counts as the
 * app's own exactly when it has an asset path. Events pass through a mutex-guarded queue: adding
 * one may ask the caller for a flush, and the flush or the switch to ready takes what has
 * gathered.
 */
#include "shell/window_bridge.h"

#include <algorithm>
#include <cctype>

#include "core/json.h"
#include "shell/bindings.h"

namespace orvex::shell::detail {

namespace {

// WebKit hands us normalised addresses, so the scheme is already lower case; compare without
// case anyway so a hand-written address cannot slip past.
std::string lowerScheme(std::string_view uri) {
  size_t colon = uri.find(':');
  if (colon == std::string_view::npos) return "";
  std::string scheme(uri.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

}  // namespace

bool IsAppURI(std::string_view uri) { return AppAssetPath(uri).has_value(); }

std::optional<std::string_view> AppAssetPath(std::string_view uri) {
  if (lowerScheme(uri) != kAppScheme) return std::nullopt;
  std::string_view rest = uri.substr(kAppScheme.size() + 1);
  constexpr std::string_view kHost = "//app/";
  if (rest.size() < kHost.size()) return std::nullopt;
  for (size_t i = 0; i < kHost.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(rest[i])) != kHost[i]) return std::nullopt;
  }
  return rest.substr(kHost.size());
}

Navigation ClassifyNavigation(std::string_view uri) {
  if (IsAppURI(uri)) return Navigation::App;
  std::string scheme = lowerScheme(uri);
  if (scheme == "http" || scheme == "https" || scheme == "mailto") return Navigation::External;
  return Navigation::Refused;
}

Result<CallMessage> ParseCallMessage(std::string_view jsonText) {
  auto parsed = ParseJSON(jsonText);
  if (!parsed) return Fail(Wrap("call message", parsed.error()));
  const nlohmann::json& msg = *parsed;
  if (!msg.is_object()) return Fail(Error::New("call message: not an object"));
  auto method = msg.find("method");
  if (method == msg.end() || !method->is_string() || method->get_ref<const std::string&>().empty()) {
    return Fail(Error::New("call message: method must be a non-empty string"));
  }
  // The empty array stands when args is missing or null.
  CallMessage call{method->get<std::string>(), nlohmann::json::array()};
  auto args = msg.find("args");
  if (args != msg.end() && !args->is_null()) {
    if (!args->is_array()) return Fail(Error::New("call message: args must be an array"));
    call.Args = *args;
  }
  return call;
}

std::string ReplyText(const Result<nlohmann::json>& result) { return DumpJSON(CallReply(result)); }

// Writing the name as JSON escapes its quotes, so a name cannot end the string literal early.
std::string EmitScript(std::string_view name, const nlohmann::json& payload) {
  std::string n = DumpJSON(nlohmann::json(std::string(name)));
  std::string script = "window.__orvex && window.__orvex.emit(";
  script += n;
  script += ", ";
  script += DumpJSON(payload);
  script += ")";
  return script;
}

EventQueue::Pushed EventQueue::Add(OutEventPtr event, const nlohmann::json& payload) {
  std::lock_guard lock(mu_);
  Pushed out;
  if (closed_) return out;
  out.Outbox = outbox_.Add(std::move(event), payload);
  // A merge or a resync leaves a queue that already had a flush due.
  if (ready_ && !flushDue_ && !outbox_.Empty()) {
    // Later adds see the flag and ask for no second flush until this one is taken.
    flushDue_ = true;
    out.NeedFlush = true;
  }
  return out;
}

std::vector<OutEventPtr> EventQueue::SetReady(bool ready) {
  std::lock_guard lock(mu_);
  // Once closed, a late ready signal cannot reopen the queue.
  ready_ = ready && !closed_;
  if (!ready_) return {};
  flushDue_ = false;
  return outbox_.Take();
}

std::vector<OutEventPtr> EventQueue::TakeForFlush() {
  std::lock_guard lock(mu_);
  // Cleared even when not ready; left set, it would keep later adds from asking for a flush.
  flushDue_ = false;
  if (!ready_) return {};
  return outbox_.Take();
}

void EventQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  ready_ = false;
  // The taken events are dropped here, so a flush still pending finds nothing.
  outbox_.Take();
}

}  // namespace orvex::shell::detail
