/*
 * Contexts are chains of immutable nodes; a node that can end points to a DoneState, which holds
 * the error, the callbacks and the deadline. Cancel sets the error once and then runs the
 * callbacks, and because a child registers its own Cancel with its parent, an end travels down the
 * tree. Deadlines go to one timer thread that calls the same Cancel. Timers and callbacks refer to
 * a child's state weakly, so they do not keep it alive. The timer service's mutex and a state's
 * mutex are never held together.
 */
#include "core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace orvex {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace detail {

class TimerService;

// The cancellation state of one cancellable context; value contexts share their parent's.
struct DoneState : std::enable_shared_from_this<DoneState> {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextID = 1;
  uint64_t runningID = 0;
  std::thread::id runningThread;
  std::optional<Clock::time_point> deadline;

  // Our callback in the parent's state; dropped when we end or die.
  DoneRegistration parentLink;
  // Our entry in the timer service, when we have a deadline of our own.
  uint64_t timerID = 0;

  ~DoneState();
  void Cancel(const Error& why);
  uint64_t Add(std::function<void()> fn);
  void Remove(uint64_t id);
};

// One process-wide thread that ends contexts at their deadlines. It is created on first use and
// lives until the process exits: contexts may be destroyed during static destruction, so the
// service is never torn down under them.
class TimerService {
 public:
  static TimerService& Get() {
    static TimerService* s = new TimerService();
    return *s;
  }

  uint64_t Add(Clock::time_point at, std::weak_ptr<DoneState> st) {
    std::lock_guard lk(mu_);
    uint64_t id = nextID_++;
    byID_[id] = timers_.emplace(at, Entry{id, std::move(st)});
    // The thread may be asleep until a later deadline, so it must look at the first entry again.
    // Remove needs no wake-up: the thread wakes at the old time, finds nothing due and waits
    // again.
    cv_.notify_one();
    return id;
  }

  void Remove(uint64_t id) {
    std::lock_guard lk(mu_);
    auto it = byID_.find(id);
    if (it == byID_.end()) return;
    timers_.erase(it->second);
    byID_.erase(it);
  }

 private:
  struct Entry {
    uint64_t id;
    std::weak_ptr<DoneState> state;
  };

  TimerService() : thread_([this] { run(); }) { thread_.detach(); }

  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = timers_.begin();
      // A copy: the entry may be removed while this thread waits.
      const Clock::time_point at = first->first;
      if (Clock::now() < at) {
        cv_.wait_until(lk, at);
        continue;
      }
      std::weak_ptr<DoneState> st = std::move(first->second.state);
      byID_.erase(first->second.id);
      timers_.erase(first);
      // Cancel, and ~DoneState when s is the last owner, may call Remove, which takes mu_; keeping
      // it locked here would deadlock.
      lk.unlock();
      if (auto s = st.lock()) s->Cancel(ErrDeadlineExceeded);
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, Entry> timers_;
  std::map<uint64_t, std::multimap<Clock::time_point, Entry>::iterator> byID_;
  uint64_t nextID_ = 1;
  // Declared last because members are initialised in this order: run() may start at once and needs
  // the mutex, condition variable and maps ready.
  std::thread thread_;
};

DoneState::~DoneState() {
  if (timerID != 0) TimerService::Get().Remove(timerID);
}

void DoneState::Cancel(const Error& why) {
  uint64_t timer = 0;
  {
    std::lock_guard lk(mu);
    // The first error wins: a later cancel, timer or parent end stops here, so the callbacks run
    // once.
    if (err) return;
    err = why;
    runningThread = std::this_thread::get_id();
    timer = std::exchange(timerID, 0);
  }
  if (timer != 0) TimerService::Get().Remove(timer);
  // Run callbacks one at a time outside the lock, so a callback may register or unregister
  // others; Remove waits for the one that is running.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu);
      if (callbacks.empty()) {
        runningID = 0;
        break;
      }
      auto it = callbacks.begin();
      runningID = it->first;
      fn = std::move(it->second);
      callbacks.erase(it);
    }
    fn();
    {
      std::lock_guard lk(mu);
      runningID = 0;
    }
    cv.notify_all();
  }
  cv.notify_all();
  parentLink.Reset();
}

// Returns 0 once the context has ended; real ids start at 1. Cancel sets err under the same lock,
// so a callback is either stored in time to be run or refused.
uint64_t DoneState::Add(std::function<void()> fn) {
  std::lock_guard lk(mu);
  if (err) return 0;
  uint64_t id = nextID++;
  callbacks.emplace(id, std::move(fn));
  return id;
}

void DoneState::Remove(uint64_t id) {
  std::unique_lock lk(mu);
  if (callbacks.erase(id) > 0) return;
  // A callback that unregisters itself would otherwise wait for its own return. This happens when
  // a parent ends a child: the child's Cancel resets parentLink from inside the parent's callback.
  if (runningThread == std::this_thread::get_id()) return;
  cv.wait(lk, [&] { return runningID != id; });
}

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  std::shared_ptr<DoneState> done;  // null: never ends
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

}  // namespace detail

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void DoneRegistration::Reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) s->Remove(id_);
  state_.reset();
  id_ = 0;
}

Context Context::Background() {
  static const auto root = std::make_shared<const detail::ContextNode>();
  return Context(root);
}

bool Context::Done() const { return static_cast<bool>(Err()); }

Error Context::Err() const {
  if (!node_ || !node_->done) return {};
  std::lock_guard lk(node_->done->mu);
  return node_->done->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!node_ || !node_->done) return std::nullopt;
  return node_->done->deadline;
}

bool Context::WaitFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  if (!node_ || !node_->done) {
    std::this_thread::sleep_until(until);
    return false;
  }
  auto& s = *node_->done;
  std::unique_lock lk(s.mu);
  return s.cv.wait_until(lk, until, [&] { return static_cast<bool>(s.err); });
}

void Context::Wait() const {
  if (!node_ || !node_->done) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  auto& s = *node_->done;
  std::unique_lock lk(s.mu);
  s.cv.wait(lk, [&] { return static_cast<bool>(s.err); });
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  if (!node_ || !node_->done) return {};
  uint64_t id = node_->done->Add(fn);
  if (id == 0) {
    fn();
    return {};
  }
  return DoneRegistration(node_->done, id);
}

Context Context::withValue(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto n = std::make_shared<detail::ContextNode>();
  n->parent = parent.node_;
  n->done = parent.node_ ? parent.node_->done : nullptr;
  n->key = key;
  n->value = std::move(value);
  return Context(std::move(n));
}

const void* Context::findValue(const void* key) const {
  for (const detail::ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    // The nearest node wins, so a child's value hides its parent's under the same key.
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

std::pair<Context, CancelFunc> Context::makeChild(const Context& parent, std::optional<Clock::time_point> deadline) {
  const auto& parentNode = parent.node_;
  auto st = std::make_shared<detail::DoneState>();
  auto parentDeadline = parent.Deadline();
  // Only a deadline earlier than the parent's needs a timer. With the parent at 5 s and a request
  // for 10 s, own is false, the child reports 5 s and ends through the parent's callback.
  bool own = deadline && (!parentDeadline || *deadline < *parentDeadline);
  st->deadline = own ? deadline : parentDeadline;

  auto n = std::make_shared<detail::ContextNode>();
  n->parent = parentNode;
  n->done = st;

  std::weak_ptr<detail::DoneState> weak = st;
  if (parentNode && parentNode->done) {
    // p is raw because the callback is stored in the state it points to; an owning pointer would
    // form a cycle. It is valid whenever the callback runs, since the parent's Cancel is called
    // through a shared_ptr.
    auto reg = parent.OnDone([weak, p = parentNode->done.get()] {
      if (auto s = weak.lock()) {
        Error why;
        {
          std::lock_guard lk(p->mu);
          why = p->err;
        }
        s->Cancel(why);
      }
    });
    std::lock_guard lk(st->mu);
    // If the child has already ended, its Cancel may be past parentLink.Reset(), so nothing is
    // stored. reg then unregisters itself after lk is released, which matters because it may wait
    // for a callback that needs st->mu.
    if (!st->err) st->parentLink = std::move(reg);
  }
  if (own) {
    if (*deadline <= Clock::now()) {
      st->Cancel(ErrDeadlineExceeded);
    } else {
      uint64_t id = detail::TimerService::Get().Add(*deadline, weak);
      std::lock_guard lk(st->mu);
      // The timer may have fired by now; a stale id does no harm, since ids are not reused and
      // Remove ignores unknown ones.
      st->timerID = id;
    }
  }
  return {Context(std::move(n)), [weak] {
            if (auto s = weak.lock()) s->Cancel(ErrCanceled);
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  return Context::makeChild(parent, deadline);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) { return Context::makeChild(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace orvex
