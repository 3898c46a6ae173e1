/*
 * Runs a JSON-RPC client session with an MCP server over a transport that may answer on another
 * thread. A call registers a waiting entry under a fresh id, sends its message and sleeps until a
 * transport callback fills the entry, its context ends or the session closes. mu_ guards the
 * waiting entries, the closing error and the renewal state. Connect has to finish the handshake
 * before the session is handed out, and a session the server has let expire is opened again during
 * the call that notices it. Replies and cancellation notices go out through a queue with its own
 * thread.
 */
#include "mcp/client.h"

#include <condition_variable>
#include <deque>
#include <set>
#include <thread>

#include "core/log.h"
#include "core/text.h"

namespace orvex::mcp {
namespace {

// Answers to server requests and cancellation notices are sent by the outbox; one that cannot
// be delivered in this long is dropped.
constexpr auto kOutboxSendLimit = std::chrono::seconds(2);
// Upper bound on the tools/list requests of one listing, whatever cursors the server returns.
constexpr size_t kMaxPages = 100;
constexpr size_t kMaxErrorText = 500;

const std::set<std::string> kKnownVersions = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};

// Cuts first and sanitises second, so whatever the cut leaves at the end is sanitised too.
std::string serverText(std::string_view s) { return SanitizeUTF8(Truncate(s, kMaxErrorText, "...")); }

}  // namespace

// One call waiting for its answer, shared by the caller and pending_ so that it outlives its
// removal from the map. done and result are written under mu_ by whoever takes the entry out of
// the map to complete it, so an entry is completed at most once.
struct Session::Pending {
  std::condition_variable cv;
  bool done = false;
  Result<json> result = json();
};

// Sends, in order and off the callers' threads, what the client says without waiting for an
// answer: replies to server requests (the reader thread must never block on a write) and
// cancellation notices (a cancelled call must return at once).
struct Session::Outbox {
  Outbox() : life(WithCancel(Context::Background())) {}
  // Parent context of each outbox send; request() also ties its calls to it, so cancelling it ends
  // both.
  std::pair<Context, CancelFunc> life;
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<std::string> queue;
  std::jthread thread;
};

// transportType_ is read through transport_, not the moved-from parameter, so transport_ must be
// declared before it in the class.
Session::Session(std::unique_ptr<Transport> transport, ClientOptions opts)
    : opts_(std::move(opts)),
      transport_(std::move(transport)),
      transportType_(transport_->Type()),
      outbox_(std::make_unique<Outbox>()) {}

Session::~Session() { (void)Close(); }

Result<std::shared_ptr<Session>> Session::Connect(const Context& ctx, std::unique_ptr<Transport> transport,
                                                  ClientOptions opts) {
  std::shared_ptr<Session> s(new Session(std::move(transport), std::move(opts)));
  // The callbacks and the thread hold a plain pointer. A shared_ptr held by the transport or the
  // outbox, both owned by the session, would be a cycle and the destructor would never run.
  Session* self = s.get();
  Sink sink{
      [self](Message&& m) { self->onMessage(std::move(m)); },
      [self](std::optional<int64_t> id, size_t bytes) { self->onOversize(id, bytes); },
      [self](const Error& e) { self->onClosed(e); },
      [self](std::optional<int64_t> id, const Error& why) { self->onRefused(id, why); },
  };
  Outbox* ob = s->outbox_.get();
  ob->thread = std::jthread([self, ob](std::stop_token st) {
    for (;;) {
      std::string msg;
      {
        std::unique_lock lk(ob->mu);
        // After a stop request the wait still returns true while messages are queued. Those are
        // taken out and tried with contexts derived from the cancelled life, and the thread
        // returns once the queue is empty.
        if (!ob->cv.wait(lk, st, [&] { return !ob->queue.empty(); })) return;
        msg = std::move(ob->queue.front());
        ob->queue.pop_front();
      }
      auto [ctx, cancel] = WithTimeout(ob->life.first, kOutboxSendLimit);
      if (auto r = self->transport_->Send(ctx, msg, std::nullopt); !r) {
        log::Debug("mcp: could not send a message", {{"error", r.error()}});
      }
      cancel();
    }
  });
  if (auto r = s->transport_->Start(std::move(sink)); !r) {
    (void)s->Close();
    return Fail(r.error());
  }
  if (auto r = s->handshake(ctx); !r) {
    (void)s->Close();
    return Fail(r.error());
  }
  return s;
}

std::string Session::ProtocolVersion() const {
  // Locked because a renewal can rewrite version_ while other threads read it.
  std::lock_guard lk(mu_);
  return version_;
}

// Opens the protocol session, for Connect and again for renewSession. The server may choose a
// version other than the one offered, as long as it is in kKnownVersions.
Result<void> Session::handshake(const Context& ctx) {
  json params = {{"protocolVersion", kProtocolVersion},
                 {"capabilities", json::object()},
                 {"clientInfo", {{"name", opts_.Name}, {"version", opts_.Version}}}};
  auto res = request(ctx, "initialize", std::move(params), opts_.ConnectTimeout);
  if (!res) return Fail(res.error());
  std::string version;
  if (res->is_object()) {
    if (auto v = res->find("protocolVersion"); v != res->end() && v->is_string()) version = v->get<std::string>();
  }
  if (version.empty()) return Fail(Error::New("initialize: no protocol version in the answer"));
  if (kKnownVersions.count(version) == 0) {
    return Fail(Error::New("initialize: unsupported protocol version " + Quote(version)));
  }
  {
    std::lock_guard lk(mu_);
    version_ = version;
  }
  // Set before the notification below, so that message already goes out under the agreed version.
  transport_->SetProtocolVersion(version);
  return notify(ctx, "notifications/initialized", nullptr);
}

// Sends one request and blocks until its outcome is known. The limit is a single deadline over the
// first send, a possible session renewal, the second send and the wait.
Result<json> Session::request(const Context& ctx, const std::string& method, json params, Clock::duration limit) {
  auto p = std::make_shared<Pending>();
  int64_t id;
  uint64_t gen;
  {
    std::lock_guard lk(mu_);
    // Checked under the same lock as the insertion: an entry added after Close or onClosed had
    // emptied pending_ would have nobody left to complete it.
    if (closedErr_) return Fail(closedErr_);
    id = nextId_++;
    // Registered before the send, because the answer can arrive before the send returns and
    // onMessage drops ids it does not find.
    pending_[id] = p;
    gen = sessionGen_;
  }
  json msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) msg["params"] = std::move(params);

  auto timed = WithTimeout(ctx, limit);
  const Context& cctx = timed.first;
  const CancelFunc& cancel = timed.second;
  // Close ends every call in flight, HTTP requests included.
  DoneRegistration onClose = outbox_->life.first.OnDone(cancel);
  // Settles the call in order of preference: an answer that made it in, then the session's closing
  // error, then the caller's own context error, and last the time-out text. Erasing the id makes a
  // later answer fall away in onMessage.
  auto finish = [&](bool answered) -> Result<json> {
    // The wake callback below takes mu_, so this runs before the lock is held.
    cancel();
    std::unique_lock lk(mu_);
    pending_.erase(id);
    if (answered || p->done) return std::move(p->result);
    if (closedErr_) return Fail(closedErr_);
    lk.unlock();
    // The server may stop working on it; initialize must never be cancelled.
    if (method != "initialize") {
      json note = {{"jsonrpc", "2.0"},
                   {"method", "notifications/cancelled"},
                   {"params", {{"requestId", id}, {"reason", ctx.Done() ? "cancelled" : "timed out"}}}};
      enqueue(DumpJSON(note));
    }
    // Asks the caller's context, not the timed one, to tell a cancellation by the caller from the
    // limit running out.
    if (Error e = ctx.Err()) return Fail(e);
    return Fail(Error::New("no answer to " + method + " within " + FormatDuration(std::chrono::round<std::chrono::milliseconds>(limit))));
  };

  const bool opening = method == "initialize";
  const std::string text = DumpJSON(msg);
  auto sent = opening ? transport_->StartSession(cctx, text, id) : transport_->Send(cctx, text, id);
  if (!sent && !opening && As<SessionExpired>(sent.error()) && !cctx.Done()) {
    // The server never saw this request, so sending it again in the new session is safe.
    if (auto r = renewSession(cctx, gen); !r) {
      sent = Fail(r.error());
    } else {
      // Same text and same id: the entry in pending_ is still waiting for it.
      sent = transport_->Send(cctx, text, id);
    }
  }
  if (!sent) {
    std::unique_lock lk(mu_);
    // A send can report failure although the answer has already come in; the answer then wins.
    // When the context or session ended, finish() gives that cause instead of the send's error.
    bool answered = p->done;
    bool stopped = cctx.Done() || closedErr_;
    lk.unlock();
    if (answered || stopped) return finish(answered);
    std::lock_guard relock(mu_);
    pending_.erase(id);
    return Fail(sent.error());
  }
  // Taking mu_ for a moment before notifying closes the gap between the waiter's test and its
  // sleep; without it the wake-up could fall into that gap and be lost.
  DoneRegistration wake = cctx.OnDone([this, p] {
    { std::lock_guard lk(mu_); }
    p->cv.notify_all();
  });
  {
    std::unique_lock lk(mu_);
    p->cv.wait(lk, [&] { return p->done || cctx.Done(); });
  }
  // finish() reads done again under the lock, so an answer that arrives just as the wait ends is
  // still returned.
  return finish(false);
}

// Lets one caller at a time open a new session while others wait. seen is the generation the
// failed request was registered under. Two calls of generation 0 both find the session expired:
// the first shakes hands and makes it 1, the second sees 1 instead of 0 and takes over that
// result. A request registered later carries 1 and can start a renewal of its own.
Result<void> Session::renewSession(const Context& ctx, uint64_t seen) {
  DoneRegistration wake = ctx.OnDone([this] {
    { std::lock_guard lk(mu_); }
    renewCv_.notify_all();
  });
  std::unique_lock lk(mu_);
  renewCv_.wait(lk, [&] { return !renewing_ || ctx.Done() || closedErr_; });
  if (closedErr_) return Fail(closedErr_);
  if (Error e = ctx.Err()) return Fail(e);
  if (sessionGen_ != seen) {
    // Another call has already tried since this one was sent: share its outcome.
    if (renewErr_) return Fail(renewErr_);
    return Ok();
  }
  renewing_ = true;
  // The handshake goes through request(), which locks mu_; renewing_ keeps other callers out
  // meanwhile.
  lk.unlock();
  log::Debug("mcp: starting a new session", {{"transport", transportType_}});
  auto r = handshake(ctx);
  Error err = r ? Error() : Wrap("new session", r.error());
  lk.lock();
  renewing_ = false;
  // A handshake cut short by this caller's own context says nothing about the server: the
  // next caller tries again instead of taking the cancellation as its answer.
  if (r || !ctx.Done()) {
    ++sessionGen_;
    renewErr_ = err;
  }
  lk.unlock();
  renewCv_.notify_all();
  if (!r) return Fail(err);
  return Ok();
}

Result<void> Session::notify(const Context& ctx, const std::string& method, json params) {
  json msg = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) msg["params"] = std::move(params);
  return transport_->Send(ctx, DumpJSON(msg), std::nullopt);
}

// Only queues the message, so callers on the transport's callbacks or in a cancelled call do not
// wait for a send.
void Session::enqueue(std::string message) {
  {
    std::lock_guard lk(outbox_->mu);
    outbox_->queue.push_back(std::move(message));
  }
  outbox_->cv.notify_one();
}

void Session::onMessage(Message&& m) {
  switch (m.kind) {
    case Message::Kind::Response: {
      if (!m.id) return;
      std::shared_ptr<Pending> p;
      {
        std::lock_guard lk(mu_);
        auto it = pending_.find(*m.id);
        // No entry under this id: the call has already ended, for example by timing out, or the id
        // was never ours.
        if (it == pending_.end()) return;
        p = it->second;
        pending_.erase(it);
        if (m.isError) {
          // Code -32602 with the message "bad" becomes "mcp error -32602: bad".
          p->result = Fail(Error::New("mcp error " + std::to_string(m.errorCode) + ": " + serverText(m.errorMessage)));
        } else {
          p->result = std::move(m.result);
        }
        p->done = true;
      }
      p->cv.notify_all();
      return;
    }
    case Message::Kind::Request: {
      // The id is returned as it was received. Only ping gets a result; any other method is
      // answered with an error, so the server is not left waiting.
      json reply = {{"jsonrpc", "2.0"}, {"id", m.rawId}};
      if (m.method == "ping") {
        reply["result"] = json::object();
      } else {
        reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
      }
      enqueue(DumpJSON(reply));
      return;
    }
    case Message::Kind::Notification:
      return;
  }
}

// Without an id the loss is only logged; with one, the waiting call fails now instead of running
// into its limit.
void Session::onOversize(std::optional<int64_t> id, size_t bytes) {
  log::Warn("mcp: dropped a message over the size limit", {{"bytes", bytes}});
  failPending(id, Error::New("answer of " + std::to_string(bytes) + " bytes exceeds the limit"));
}

void Session::onRefused(std::optional<int64_t> id, const Error& why) {
  log::Warn("mcp: refused a message", {{"error", why}});
  failPending(id, Wrap("decode answer", why));
}

// Completes a waiting call with an error. A missing or unknown id is ignored, as is a call that
// has already been completed.
void Session::failPending(std::optional<int64_t> id, Error err) {
  if (!id) return;
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(*id);
    if (it == pending_.end()) return;
    p = it->second;
    pending_.erase(it);
    p->result = Fail(std::move(err));
    p->done = true;
  }
  p->cv.notify_all();
}

// Handles the end of the connection as the transport reports it. The first closing error stays, so
// a report that follows Close changes nothing. closed_ is left alone, because Close must still
// stop the outbox and the transport.
void Session::onClosed(const Error& err) {
  std::map<int64_t, std::shared_ptr<Pending>> failed;
  {
    std::lock_guard lk(mu_);
    if (closedErr_) return;
    closedErr_ = Wrap("connection closed", err);
    // Emptying the map under the lock leaves each entry to one finisher; the waiters are notified
    // after the lock is released.
    failed.swap(pending_);
    for (auto& [id, p] : failed) {
      p->result = Fail(closedErr_);
      p->done = true;
    }
  }
  for (auto& [id, p] : failed) p->cv.notify_all();
  renewCv_.notify_all();
}

// Ends the session; repeated calls return at once. Waiting calls get their error first, so they
// report the closing rather than a cancelled context.
Result<void> Session::Close() {
  std::map<int64_t, std::shared_ptr<Pending>> failed;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Ok();
    closed_ = true;
    if (!closedErr_) closedErr_ = Error::New("session closed");
    failed.swap(pending_);
    for (auto& [id, p] : failed) {
      p->result = Fail(closedErr_);
      p->done = true;
    }
  }
  for (auto& [id, p] : failed) p->cv.notify_all();
  renewCv_.notify_all();
  // Cancelling life cuts short a send in progress, which the join below would otherwise wait for.
  // The transport is closed after the join, when the outbox thread can no longer use it.
  outbox_->life.second();
  outbox_->thread.request_stop();
  if (outbox_->thread.joinable()) outbox_->thread.join();
  transport_->Close();
  return Ok();
}

// Collects the tools page by page, each page with its own ListTimeout. A failed or malformed page
// fails the whole listing, while a single entry without a usable name is skipped. A repeated
// cursor or the page limit ends the listing with what has been gathered: cursors "a", "b", "a"
// make three requests.
Result<std::vector<ToolInfo>> Session::ListTools(const Context& ctx) {
  std::vector<ToolInfo> tools;
  std::set<std::string> seenCursors;
  json params = json::object();
  for (size_t page = 0; page < kMaxPages; ++page) {
    auto res = request(ctx, "tools/list", params, opts_.ListTimeout);
    if (!res) return Fail(res.error());
    if (!res->is_object()) return Fail(Error::New("malformed tools/list answer"));
    auto list = res->find("tools");
    if (list == res->end() || !list->is_array()) return Fail(Error::New("malformed tools/list answer: no tools"));
    for (auto& t : *list) {
      if (!t.is_object()) continue;
      auto name = t.find("name");
      if (name == t.end() || !name->is_string() || name->get<std::string>().empty()) continue;
      ToolInfo info;
      info.Name = name->get<std::string>();
      if (auto d = t.find("description"); d != t.end() && d->is_string()) info.Description = d->get<std::string>();
      // Taken whatever its type; checking the schema is left to whoever uses it.
      if (auto s = t.find("inputSchema"); s != t.end()) info.InputSchema = std::move(*s);
      if (auto a = t.find("annotations"); a != t.end() && a->is_object()) info.Annotations = std::move(*a);
      tools.push_back(std::move(info));
    }
    auto next = res->find("nextCursor");
    if (next == res->end() || !next->is_string() || next->get<std::string>().empty()) return tools;
    // A server that hands out the same cursor again would keep us here for ever.
    if (!seenCursors.insert(next->get<std::string>()).second) return tools;
    params = {{"cursor", next->get<std::string>()}};
  }
  return tools;
}

// Fails when there is no answer or it is not an object. An error reported by the tool is a
// successful result with IsError set, and missing content gives an empty list.
Result<CallToolResult> Session::CallTool(const Context& ctx, const std::string& name, const json& arguments) {
  auto res = request(ctx, "tools/call", {{"name", name}, {"arguments", arguments}}, opts_.CallTimeout);
  if (!res) return Fail(res.error());
  if (!res->is_object()) return Fail(Error::New("malformed tools/call answer"));
  CallToolResult out;
  if (auto e = res->find("isError"); e != res->end() && e->is_boolean()) out.IsError = e->get<bool>();
  if (auto c = res->find("content"); c != res->end() && c->is_array()) {
    for (auto& item : *c) {
      if (!item.is_object()) continue;
      ContentItem ct;
      if (auto t = item.find("type"); t != item.end() && t->is_string()) ct.Type = t->get<std::string>();
      if (auto t = item.find("text"); t != item.end() && t->is_string()) ct.Text = t->get<std::string>();
      out.Content.push_back(std::move(ct));
    }
  }
  return out;
}

}  // namespace orvex::mcp
