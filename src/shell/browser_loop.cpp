#include "shell/browser_loop.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "core/json.h"
#include "core/log.h"

namespace orvex::shell::detail {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint64_t kListenerTag = 0;
constexpr uint64_t kWakeTag = 1;
constexpr size_t kReadChunk = 64 * 1024;
// Read per readiness report before serving the other connections; epoll reports the rest again.
constexpr size_t kReadBudget = 1024 * 1024;
constexpr int kAcceptBurst = 64;
// Pieces of output per write: a reader's batch of events is one piece per frame.
constexpr size_t kWriteSegments = 64;
// After an answer that closes the connection: how long what the client still sends is read and
// thrown away, so that closing with unread data (which resets the connection) does not destroy the
// answer before the client has read it.
constexpr auto kLinger = 1s;
// Accepting pauses this long when the process is out of descriptors and nothing can make room.
constexpr auto kAcceptPause = 100ms;
constexpr std::string_view kEventsHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kPing = ": ping\n\n";

enum class State {
  Head,       // waiting for a request head
  Body,       // reading a call's body
  Working,    // a worker has the call
  Answering,  // writing an answer
  Events,     // an event stream
  Lingering,  // answer written and write side shut: discarding input until the client closes
};

bool reads(State s) { return s == State::Head || s == State::Body || s == State::Events || s == State::Lingering; }

// A piece of output: owned bytes, an event whose frame every reader shares, or a view of data that
// outlives the server.
struct Segment {
  std::string owned;
  std::string_view view;
  OutEventPtr event;
  std::string_view data() const {
    if (event) return event->Encoded;
    return owned.empty() ? view : std::string_view(owned);
  }
  static Segment Owned(std::string s) { return {std::move(s), {}, nullptr}; }
  static Segment View(std::string_view v) { return {{}, v, nullptr}; }
  static Segment Event(OutEventPtr e) { return {{}, {}, std::move(e)}; }
};

// An event reader's events not yet taken for writing; shared with Broadcast under streamsMu.
struct Queue {
  Queue(uint64_t c, const OutboxLimits& limits) : conn(c), outbox(limits) {}
  uint64_t conn;
  EventOutbox outbox;
};

struct Conn {
  uint64_t id = 0;
  int fd = -1;
  State state = State::Head;
  uint32_t watching = 0;
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point waitingSince;  // when it began waiting for a head: the oldest makes room
  std::string in;                  // read, not yet consumed
  size_t scanned = 0;              // of in, searched for the end of a head
  std::deque<Segment> out;
  size_t outOffset = 0;  // into out.front()
  bool closeAfter = false;
  bool advancing = false;  // inside advance
  // A call's request while its body arrives.
  RequestHead head;
  uint64_t bodyLeft = 0;
  std::optional<ChunkedBody> chunked;
  std::string body;
  std::shared_ptr<Queue> queue;  // State::Events
  uint64_t discarded = 0;        // State::Lingering
};

struct Job {
  uint64_t conn;
  RequestHead head;
  std::string body;
};

struct Done {
  uint64_t conn;
  Reply reply;
};

Reply jsonError(int status, std::string_view text) {
  Reply r;
  r.Status = status;
  r.ContentType = "application/json";
  r.Body = DumpJSON(json{{"error", text}});
  return r;
}

}  // namespace

struct LoopServer::Impl {
  ServeLimits limits;
  Router route;
  CallHandler call;
  int listenFd = -1;
  int epollFd = -1;
  int wakeFd = -1;
  int port = 0;
  size_t maxConns = 0;
  std::thread loop;
  bool started = false;
  bool stopped = false;
  std::atomic<bool> stopping{false};
  std::atomic<bool> wakeSent{false};
  std::atomic<size_t> open{0};

  // The loop thread's own.
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;
  uint64_t nextId = 2;
  Clock::time_point nextDue = Clock::time_point::max();
  bool listening = true;  // the listener is watched
  Clock::time_point acceptPausedUntil;
  std::vector<char> readBuf = std::vector<char>(kReadChunk);
  std::vector<std::thread> workers;  // started by the loop thread, joined by Stop after it ended

  mutable std::mutex streamsMu;
  std::vector<std::shared_ptr<Queue>> queues;

  std::mutex workMu;
  std::condition_variable workCv;
  std::deque<Job> jobs;
  std::vector<Done> done;
  size_t idleWorkers = 0;
  bool quit = false;

  ~Impl() {
    for (int fd : {listenFd, epollFd, wakeFd}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void wake() {
    if (wakeSent.exchange(true)) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
  }

  // ---- the loop ----

  void run() {
    std::vector<epoll_event> events(256);
    while (!stopping.load()) {
      int n = ::epoll_wait(epollFd, events.data(), static_cast<int>(events.size()), timeoutMs());
      if (n < 0) {
        if (errno == EINTR) continue;
        log::Error("browser: waiting for connections failed", {{"error", std::strerror(errno)}});
        break;
      }
      bool woken = false;
      for (int i = 0; i < n; ++i) {
        uint64_t tag = events[i].data.u64;
        if (tag == kListenerTag) {
          acceptAll();
        } else if (tag == kWakeTag) {
          woken = true;
        } else if (auto it = conns.find(tag); it != conns.end()) {
          onReady(*it->second, events[i].events);
        }
      }
      if (woken) {
        // The counter is drained first and the flag cleared after, before the work is taken:
        // work handed over after the clearing writes the counter again, and work handed over
        // before it is taken below. (Cleared first, a write drained here could leave the flag set
        // with nothing to wake the loop.)
        uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(wakeFd, &count, sizeof count);
        wakeSent.store(false);
        takeAnswers();
        feedReaders();
      }
      if (Clock::now() >= nextDue) sweep();
    }
    closeAll();
  }

  int timeoutMs() const {
    if (nextDue == Clock::time_point::max()) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(nextDue - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, 60'000));
  }

  void setDeadline(Conn& c, Clock::time_point t) {
    c.deadline = t;
    nextDue = std::min(nextDue, t);
  }

  void acceptAll() {
    for (int i = 0; i < kAcceptBurst; ++i) {
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors or memory: make room, or stop accepting for a moment rather than be
        // woken again and again by a backlog that cannot be taken.
        if (!evictOne()) pauseAccepting();
        return;
      }
      if (conns.size() >= maxConns && !evictOne()) {
        ::close(fd);  // nothing may make room: every connection is busy
        continue;
      }
      int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      auto c = std::make_unique<Conn>();
      c->id = nextId++;
      c->fd = fd;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = c->id;
      if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        ::close(fd);
        continue;
      }
      c->watching = EPOLLIN;
      auto now = Clock::now();
      c->waitingSince = now;
      setDeadline(*c, now + limits.HeadTime);
      conns.emplace(c->id, std::move(c));
      open.fetch_add(1);
    }
  }

  void pauseAccepting() {
    if (!listening) return;
    epoll_event ev{};
    ev.data.u64 = kListenerTag;
    ::epoll_ctl(epollFd, EPOLL_CTL_MOD, listenFd, &ev);
    listening = false;
    acceptPausedUntil = Clock::now() + kAcceptPause;
    nextDue = std::min(nextDue, acceptPausedUntil);
  }

  void resumeAccepting() {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenerTag;
    ::epoll_ctl(epollFd, EPOLL_CTL_MOD, listenFd, &ev);
    listening = true;
  }

  // Closes the connection that has waited longest for a request head (a new or idle one, or one
  // trickling its head); false when there is none.
  bool evictOne() {
    Conn* oldest = nullptr;
    for (auto& [id, c] : conns) {
      if (c->state == State::Head && (oldest == nullptr || c->waitingSince < oldest->waitingSince)) oldest = c.get();
    }
    if (oldest == nullptr) return false;
    release(*oldest);
    return true;
  }

  // Closes the connection and forgets it; c is gone afterwards.
  void release(Conn& c) {
    if (c.queue) {
      std::lock_guard lk(streamsMu);
      std::erase(queues, c.queue);
    }
    ::close(c.fd);  // also leaves the epoll set
    open.fetch_sub(1);
    const uint64_t id = c.id;
    conns.erase(id);
  }

  void closeAll() {
    {
      std::lock_guard lk(streamsMu);
      queues.clear();
    }
    for (auto& [id, c] : conns) ::close(c->fd);
    open.fetch_sub(conns.size());
    conns.clear();
    ::close(listenFd);
    listenFd = -1;
  }

  void watch(Conn& c) {
    uint32_t want = (reads(c.state) ? EPOLLIN : 0u) | (c.out.empty() ? 0u : EPOLLOUT);
    if (want == c.watching) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = c.id;
    ::epoll_ctl(epollFd, EPOLL_CTL_MOD, c.fd, &ev);
    c.watching = want;
  }

  void onReady(Conn& c, uint32_t events) {
    if (events & (EPOLLERR | EPOLLHUP)) return release(c);
    if ((events & EPOLLOUT) && !flush(c)) return;
    if (events & EPOLLIN) onReadable(c);
  }

  // Reads what the budget allows, moving the connection on after every read so that nothing past a
  // refused head is read. False when the connection was closed.
  bool onReadable(Conn& c) {
    for (size_t total = 0; total < kReadBudget && reads(c.state);) {
      ssize_t n = ::recv(c.fd, readBuf.data(), readBuf.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        release(c);
        return false;
      }
      if (n == 0) {
        // The client is gone (or sends no more): a stream is released at once, and a head or
        // body that cannot be completed any more is given up.
        release(c);
        return false;
      }
      total += static_cast<size_t>(n);
      if (c.state == State::Events) continue;  // a reader has nothing to say
      if (c.state == State::Lingering) {
        if ((c.discarded += static_cast<uint64_t>(n)) > limits.MaxBody) {
          release(c);
          return false;
        }
        continue;
      }
      c.in.append(readBuf.data(), static_cast<size_t>(n));
      if (c.state == State::Body) setDeadline(c, Clock::now() + limits.IdleTime);
      if (!advance(c)) return false;
    }
    return true;
  }

  // Moves a reading connection on with what it has read. False when it was closed. An answer
  // finished inside (kept alive) comes back here through the loop, not by recursion, however many
  // requests a client pipelines.
  bool advance(Conn& c) {
    c.advancing = true;
    bool alive = advanceLoop(c);
    if (alive) c.advancing = false;
    return alive;
  }

  bool advanceLoop(Conn& c) {
    for (;;) {
      if (c.state == State::Head) {
        size_t blank = c.in.find_first_not_of("\r\n");  // stray line ends between requests
        c.in.erase(0, blank == std::string::npos ? c.in.size() : blank);
        size_t end = FindHeadEnd(c.in, c.scanned);
        if (end == 0) {
          c.scanned = c.in.size();
          if (c.in.size() > limits.MaxHead) return refuse(c, 431, "request head too large");
          return true;
        }
        if (end > limits.MaxHead) return refuse(c, 431, "request head too large");
        auto parsed = ParseRequestHead(std::string_view(c.in).substr(0, end));
        if (!parsed) return refuse(c, parsed.error().Status, parsed.error().Text);
        c.in.erase(0, end);
        c.scanned = 0;
        c.head = std::move(*parsed);
        if (!dispatchHead(c)) return false;
        if (c.state == State::Head) continue;  // answered and kept alive: the next request
      }
      if (c.state != State::Body) return true;
      if (c.head.Body == BodyKind::Length) {
        size_t take = static_cast<size_t>(std::min<uint64_t>(c.bodyLeft, c.in.size()));
        c.body.append(c.in, 0, take);
        c.in.erase(0, take);
        c.bodyLeft -= take;
        if (c.bodyLeft > 0) return true;
      } else if (c.head.Body == BodyKind::Chunked) {
        std::string_view rest = c.in;
        auto status = c.chunked->Feed(rest, c.body);
        c.in.erase(0, c.in.size() - rest.size());
        if (status == ChunkedBody::Status::More) return true;
        if (status == ChunkedBody::Status::TooLarge) return refuse(c, 413, tooLarge());
        if (status == ChunkedBody::Status::Malformed) return refuse(c, 400, "malformed chunked body");
      }
      startCall(c);
      return true;
    }
  }

  std::string tooLarge() const {
    return "request body too large: the limit is " + std::to_string(limits.MaxBody / (1024 * 1024)) + " MiB";
  }

  // Routes a parsed head. False when the connection was closed.
  bool dispatchHead(Conn& c) {
    Route r;
    try {
      r = route(c.head);
    } catch (...) {
      log::Error("browser: routing a request failed");
      r.What = Route::Kind::Answer;
      r.Answer = jsonError(500, "internal error");
    }
    switch (r.What) {
      case Route::Kind::Answer:
        // A body the request declared is never read: the connection ends after the answer.
        c.closeAfter = !c.head.KeepAlive || c.head.Body != BodyKind::None;
        return answer(c, std::move(r.Answer), c.head.Method == "HEAD");
      case Route::Kind::Events:
        return openEvents(c);
      case Route::Kind::Call:
        break;
    }
    if (c.head.Body == BodyKind::Length && c.head.ContentLength > limits.MaxBody) return refuse(c, 413, tooLarge());
    c.state = State::Body;
    c.body.clear();
    c.chunked.reset();
    if (c.head.Body == BodyKind::Length) {
      c.bodyLeft = c.head.ContentLength;
      // Untouched pages of a large reservation cost no memory until the body fills them.
      c.body.reserve(static_cast<size_t>(c.head.ContentLength));
    } else if (c.head.Body == BodyKind::Chunked) {
      c.chunked.emplace(limits.MaxBody);
    }
    setDeadline(c, Clock::now() + limits.IdleTime);
    if (c.head.ExpectContinue && c.head.Body != BodyKind::None) {
      c.out.push_back(Segment::View(kContinue));
      return flush(c);
    }
    watch(c);
    return true;
  }

  bool refuse(Conn& c, int status, std::string_view text) {
    c.closeAfter = true;
    return answer(c, jsonError(status, text), false);
  }

  bool answer(Conn& c, Reply reply, bool headOnly) {
    std::string_view body = reply.StaticBody.empty() ? std::string_view(reply.Body) : reply.StaticBody;
    c.out.push_back(
        Segment::Owned(ResponseHead(reply.Status, reply.ContentType, body.size(), c.closeAfter, reply.Headers)));
    if (!headOnly && !body.empty()) {
      if (reply.StaticBody.empty()) {
        c.out.push_back(Segment::Owned(std::move(reply.Body)));
      } else {
        c.out.push_back(Segment::View(reply.StaticBody));
      }
    }
    c.state = State::Answering;
    c.body = std::string();
    c.chunked.reset();
    setDeadline(c, Clock::now() + limits.IdleTime);
    return flush(c);
  }

  bool openEvents(Conn& c) {
    c.queue = std::make_shared<Queue>(c.id, OutboxLimits{limits.ReaderFrames, limits.ReaderBytes});
    {
      std::lock_guard lk(streamsMu);
      queues.push_back(c.queue);
    }
    c.state = State::Events;
    c.in.clear();
    c.out.push_back(Segment::View(kEventsHead));
    setDeadline(c, Clock::now() + limits.PingEvery);
    return flush(c);
  }

  void startCall(Conn& c) {
    c.state = State::Working;
    c.closeAfter = !c.head.KeepAlive;
    c.deadline = Clock::time_point::max();
    watch(c);
    bool needWorker = false;
    {
      std::lock_guard lk(workMu);
      jobs.push_back({c.id, std::move(c.head), std::move(c.body)});
      needWorker = idleWorkers < jobs.size() && workers.size() < static_cast<size_t>(std::max(limits.Workers, 1));
    }
    c.head = RequestHead();
    c.body = std::string();
    if (needWorker) {
      try {
        workers.emplace_back([this] { work(); });
      } catch (const std::system_error& e) {
        log::Error("browser: cannot start a call thread", {{"error", e.what()}});
        if (workers.empty()) {
          {
            std::lock_guard lk(workMu);
            jobs.clear();
            done.push_back({c.id, jsonError(503, "cannot run calls: no thread could be started")});
          }
          wake();
        }
      }
    }
    workCv.notify_one();
  }

  // Writes what the socket takes. False when the connection was closed.
  bool flush(Conn& c) {
    bool progress = false;
    for (;;) {
      while (!c.out.empty()) {
        iovec iov[kWriteSegments];
        size_t count = 0;
        for (size_t i = 0; i < c.out.size() && count < kWriteSegments; ++i) {
          std::string_view d = c.out[i].data();
          if (i == 0) d.remove_prefix(c.outOffset);
          iov[count++] = {const_cast<char*>(d.data()), d.size()};
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = count;
        ssize_t n = ::sendmsg(c.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          release(c);
          return false;
        }
        progress = true;
        for (auto left = static_cast<size_t>(n); !c.out.empty();) {
          size_t rest = c.out.front().data().size() - c.outOffset;
          if (left < rest) {
            c.outOffset += left;
            break;
          }
          left -= rest;
          c.out.pop_front();
          c.outOffset = 0;
        }
      }
      if (!c.out.empty()) break;
      if (c.state == State::Events) {
        if (takeFrames(c)) continue;
        break;
      }
      if (c.state == State::Answering) return finishAnswer(c);
      break;
    }
    if (progress) {
      auto now = Clock::now();
      if (c.state == State::Answering) setDeadline(c, now + limits.IdleTime);
      if (c.state == State::Events) setDeadline(c, now + limits.PingEvery);
    }
    watch(c);
    return true;
  }

  bool finishAnswer(Conn& c) {
    if (c.closeAfter) {
      ::shutdown(c.fd, SHUT_WR);
      c.state = State::Lingering;
      c.in.clear();
      c.discarded = 0;
      setDeadline(c, Clock::now() + kLinger);
      watch(c);
      return true;
    }
    // Kept alive: on to the next request, which may already be here.
    auto now = Clock::now();
    c.state = State::Head;
    c.waitingSince = now;
    setDeadline(c, now + limits.HeadTime);
    watch(c);
    if (c.in.empty() || c.advancing) return true;
    return advance(c);
  }

  // Moves the reader's queued events into its output, their frames shared, not copied: a stalled
  // reader holds pointers to frames every reader holds. Only what its own queue merged or made is
  // written here, outside the lock. False when there were none.
  bool takeFrames(Conn& c) {
    std::vector<OutEventPtr> events;
    {
      std::lock_guard lk(streamsMu);
      events = c.queue->outbox.Take();
    }
    if (events.empty()) return false;
    for (auto& ev : events) {
      if (ev->Encoded.empty()) {
        c.out.push_back(Segment::Owned(EventFrame(ev->Name, ev->Payload)));
      } else {
        c.out.push_back(Segment::Event(std::move(ev)));
      }
    }
    return true;
  }

  void takeAnswers() {
    std::vector<Done> answers;
    {
      std::lock_guard lk(workMu);
      answers.swap(done);
    }
    for (auto& d : answers) {
      auto it = conns.find(d.conn);
      if (it == conns.end() || it->second->state != State::Working) continue;  // the client left
      answer(*it->second, std::move(d.reply), false);
    }
  }

  // Writes to every idle reader whose queue has frames.
  void feedReaders() {
    std::vector<uint64_t> ready;
    {
      std::lock_guard lk(streamsMu);
      for (const auto& q : queues) {
        if (!q->outbox.Empty()) ready.push_back(q->conn);
      }
    }
    for (uint64_t id : ready) {
      auto it = conns.find(id);
      if (it != conns.end() && it->second->out.empty()) flush(*it->second);
    }
  }

  void sweep() {
    auto now = Clock::now();
    nextDue = Clock::time_point::max();
    if (!listening) {
      if (now >= acceptPausedUntil) {
        resumeAccepting();
      } else {
        nextDue = acceptPausedUntil;
      }
    }
    std::vector<uint64_t> due;
    for (auto& [id, c] : conns) {
      if (c->deadline <= now) {
        due.push_back(id);
      } else {
        nextDue = std::min(nextDue, c->deadline);
      }
    }
    for (uint64_t id : due) {
      auto it = conns.find(id);
      if (it == conns.end()) continue;
      Conn& c = *it->second;
      if (c.state != State::Events) {
        // A head, a body or an answer that made no progress in time, or a lingering close.
        release(c);
        continue;
      }
      setDeadline(c, now + limits.PingEvery);
      if (c.out.empty()) {
        c.out.push_back(Segment::View(kPing));
        flush(c);
      }
    }
  }

  // ---- the call threads ----

  void work() {
    std::unique_lock lk(workMu);
    for (;;) {
      ++idleWorkers;
      workCv.wait(lk, [&] { return quit || !jobs.empty(); });
      --idleWorkers;
      if (quit) return;
      Job job = std::move(jobs.front());
      jobs.pop_front();
      lk.unlock();
      Reply reply;
      try {
        reply = call(job.head, std::move(job.body));
      } catch (...) {
        log::Error("browser: a call failed", {{"path", job.head.Path}});
        reply = jsonError(500, "internal error");
      }
      lk.lock();
      done.push_back({job.conn, std::move(reply)});
      lk.unlock();
      wake();
      lk.lock();
    }
  }
};

LoopServer::LoopServer() = default;

LoopServer::~LoopServer() { Stop(); }

Result<std::unique_ptr<LoopServer>> LoopServer::Listen(const sockaddr_storage& addr, const ServeLimits& limits,
                                                       Router route, CallHandler call) {
  std::unique_ptr<LoopServer> self(new LoopServer());
  self->impl_ = std::make_unique<Impl>();
  Impl& m = *self->impl_;
  m.limits = limits;
  m.route = std::move(route);
  m.call = std::move(call);
  auto systemError = [] { return Fail(Error::New(std::strerror(errno))); };

  m.listenFd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (m.listenFd < 0) return systemError();
  // Not SO_REUSEPORT: a second server must fail on a taken port, not share it.
  int yes = 1;
  ::setsockopt(m.listenFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  socklen_t len = addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (::bind(m.listenFd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) return systemError();
  if (::listen(m.listenFd, SOMAXCONN) != 0) return systemError();
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  if (::getsockname(m.listenFd, reinterpret_cast<sockaddr*>(&bound), &boundLen) != 0) return systemError();
  m.port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                             : reinterpret_cast<sockaddr_in&>(bound).sin_port);

  m.epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  if (m.epollFd < 0) return systemError();
  m.wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m.wakeFd < 0) return systemError();
  for (auto [fd, tag] : {std::pair{m.listenFd, kListenerTag}, std::pair{m.wakeFd, kWakeTag}}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    if (::epoll_ctl(m.epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) return systemError();
  }

  // Half the descriptors stay for the rest of the program (files, the model service, children).
  rlimit files{};
  size_t fileBound = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    fileBound = static_cast<size_t>(files.rlim_cur);
  } else if (files.rlim_cur == RLIM_INFINITY) {
    fileBound = limits.MaxConnections * 2;
  }
  m.maxConns = std::max<size_t>(std::min(limits.MaxConnections, fileBound / 2), 1);
  return self;
}

int LoopServer::Port() const { return impl_->port; }

void LoopServer::Start() {
  Impl& m = *impl_;
  if (m.started || m.stopped) return;
  m.started = true;
  m.loop = std::thread([&m] { m.run(); });
}

void LoopServer::Stop() {
  Impl& m = *impl_;
  if (m.stopped) return;
  m.stopped = true;
  if (!m.started) {
    ::close(m.listenFd);
    m.listenFd = -1;
    return;
  }
  m.stopping.store(true);
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(m.wakeFd, &one, sizeof one);
  m.loop.join();
  {
    std::lock_guard lk(m.workMu);
    m.quit = true;
    m.jobs.clear();
  }
  m.workCv.notify_all();
  for (auto& t : m.workers) t.join();
  m.workers.clear();
}

LoopServer::Delivery LoopServer::Broadcast(const OutEventPtr& event, const json& payload) {
  Impl& m = *impl_;
  Delivery d;
  bool wake = false;
  {
    std::lock_guard lk(m.streamsMu);
    for (const auto& q : m.queues) {
      // A queue that already held events has had its wake-up: the loop takes them once the reader's
      // connection has written what it has.
      wake = wake || q->outbox.Empty();
      EventOutbox::Added added = q->outbox.Add(event, payload);
      d.Dropped += added.Dropped + added.Lost;
      if (added.OverflowBegan) ++d.FirstDrops;
      if (added.LossBegan) ++d.FirstLosses;
    }
  }
  if (wake) m.wake();
  return d;
}

std::string EventFrame(std::string_view name, const json& payload) {
  std::string frame = "event: ";
  frame += name;
  frame += "\ndata: ";
  frame += DumpJSON(payload);
  frame += "\n\n";
  return frame;
}

size_t LoopServer::Readers() const {
  std::lock_guard lk(impl_->streamsMu);
  return impl_->queues.size();
}

size_t LoopServer::Connections() const { return impl_->open.load(); }

}  // namespace orvex::shell::detail
