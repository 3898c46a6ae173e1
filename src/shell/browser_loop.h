// The connection machinery of browser mode: one thread owns the listening socket and every
// connection (non-blocking, epoll). It reads request heads within ServeLimits, answers at once what
// needs no application code (assets, refusals), keeps the event streams and writes their frames,
// and hands only calls, with their whole body, to a few worker threads whose answers it writes
// back. So neither a stream, nor an idle or slow client, nor a large body holds a thread that a
// call needs.
//
// What a request means (Host check, token, paths) is the router's business: LoopServer knows only
// the three ways to go on once a head has arrived.
//
// Thread safety: Start and Stop from one owning thread; Broadcast, Readers and Connections from any
// thread. The router runs on the loop thread and must not block; the call handler runs on a worker
// thread.
#pragma once
#include <sys/socket.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "shell/browser_http.h"
#include "shell/event_outbox.h"

namespace orvex::shell::detail {

struct Reply {
  int Status = 200;
  std::string ContentType;
  std::string Body;
  // Sent instead of Body when not empty: data that outlives the server (the embedded assets).
  std::string_view StaticBody;
  std::vector<std::pair<std::string, std::string>> Headers;
};

struct Route {
  enum class Kind {
    Answer,  // reply with Answer now; a body the request declared is never read
    Call,    // read the body (within MaxBody) and pass the request to the call handler
    Events,  // an event stream: every Broadcast frame until either side closes
  };
  Kind What = Kind::Answer;
  Reply Answer;
};

// The frame of one event on the stream: "event: NAME\ndata: JSON\n\n".
std::string EventFrame(std::string_view name, const nlohmann::json& payload);

class LoopServer {
 public:
  using Router = std::function<Route(const RequestHead&)>;
  using CallHandler = std::function<Reply(const RequestHead&, std::string body)>;

  // Binds addr and listens; connections wait in the backlog until Start. Errors carry the system's
  // text ("Address already in use").
  static Result<std::unique_ptr<LoopServer>> Listen(const sockaddr_storage& addr, const ServeLimits& limits,
                                                    Router route, CallHandler call);
  ~LoopServer();
  LoopServer(const LoopServer&) = delete;
  LoopServer& operator=(const LoopServer&) = delete;

  int Port() const;

  // Starts the loop thread. Stop closes the listening socket and every connection (streams end),
  // then waits for the calls in progress; calls not yet started are dropped. Both idempotent.
  void Start();
  void Stop();

  // Queues the event (payload: its own, read for merges) for every event reader, each in its own
  // outbox (event_outbox.h) bounded by ServeLimits' ReaderFrames and ReaderBytes. Dropped: emitted
  // events this took out of the readers' queues (into a resync, or past the hard bound);
  // FirstDrops and FirstLosses: the readers whose queue began to overflow, or to lose kept events.
  struct Delivery {
    size_t Dropped = 0;
    size_t FirstDrops = 0;
    size_t FirstLosses = 0;
  };
  Delivery Broadcast(const OutEventPtr& event, const nlohmann::json& payload);

  size_t Readers() const;
  size_t Connections() const;

  struct Impl;

 private:
  LoopServer();
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvex::shell::detail
