// Broker: fan-out of events to any number of subscribers without ever blocking the publisher.
//
// Each subscriber has its own queue of 64 envelopes; a full queue drops what is published to it,
// so a slow observer loses events and the publisher never slows down. One tap may see every
// publication synchronously instead, losing nothing. A subscription ends when
// its context ends or the broker shuts down; its queue is then closed, but still hands out what
// it already held, in order, before it reports the end.
//
// Thread safety: every operation may be called from any thread. Envelopes published by one
// thread reach a subscriber in the order that thread published them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/chan.h"
#include "core/context.h"

namespace orvex::pubsub {

using EventType = std::string;

// What a subscriber receives: the type name and the payload. One envelope is made per
// publication and shared by every subscriber.
template <class P>
struct Event {
  EventType Type;
  P Payload;
};

template <class P>
class Broker {
 public:
  static constexpr size_t kQueueSize = 64;
  using Envelope = std::shared_ptr<const Event<P>>;
  using Queue = Chan<Envelope>;

  Broker() : st_(std::make_shared<State>()) {}
  ~Broker() { Shutdown(); }
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // A queue that receives everything published from now on, until ctx ends or Shutdown.
  // After Shutdown the queue comes back already closed.
  std::shared_ptr<Queue> Subscribe(const Context& ctx) {
    std::unique_lock lk(st_->mu);
    if (st_->shutdown) {
      auto q = std::make_shared<Queue>(0);
      q->Close();
      return q;
    }
    auto q = std::make_shared<Queue>(kQueueSize);
    uint64_t id = st_->nextID++;
    st_->subs.emplace(id, Sub{q, {}});
    lk.unlock();

    // Ending the context removes and closes the queue; the callback runs on the thread that ends
    // the context, so no task waits per subscription.
    std::weak_ptr<State> weak = st_;
    DoneRegistration reg = ctx.OnDone([weak, id] {
      if (auto st = weak.lock()) st->remove(id);
    });
    lk.lock();
    auto it = st_->subs.find(id);
    if (it != st_->subs.end()) {
      it->second.reg = std::move(reg);
    } else {
      lk.unlock();  // already removed: the registration is dropped outside the lock
    }
    return q;
  }

  // Sees every publication first, on the publishing thread, before any queue: nothing is dropped
  // for it. At most one at a time; nullptr removes it. It must not block, and must not set the tap.
  using Tap = std::function<void(const EventType& type, const P& payload)>;
  void SetTap(std::shared_ptr<const Tap> tap) {
    std::unique_lock lk(st_->mu);
    st_->tap = std::move(tap);
  }

  void Publish(EventType type, P payload) {
    std::shared_ptr<const Tap> tap;
    {
      std::shared_lock lk(st_->mu);
      tap = st_->tap;
    }
    if (tap) (*tap)(type, payload);
    std::shared_lock lk(st_->mu);
    if (st_->shutdown || st_->subs.empty()) return;
    auto env = std::make_shared<const Event<P>>(Event<P>{std::move(type), std::move(payload)});
    for (auto& [id, sub] : st_->subs) sub.queue->TrySend(env);
  }

  void Shutdown() {
    std::map<uint64_t, Sub> gone;
    {
      std::unique_lock lk(st_->mu);
      if (st_->shutdown) return;
      st_->shutdown = true;
      gone.swap(st_->subs);
    }
    for (auto& [id, sub] : gone) sub.queue->Close();
    // `gone` unregisters the context callbacks here, without the lock held: a callback that is
    // running waits for the lock, and unregistering waits for the callback.
  }

  size_t SubscriberCount() const {
    std::shared_lock lk(st_->mu);
    return st_->subs.size();
  }

 private:
  struct Sub {
    std::shared_ptr<Queue> queue;
    DoneRegistration reg;
  };
  struct State {
    std::shared_mutex mu;
    bool shutdown = false;
    uint64_t nextID = 1;
    std::map<uint64_t, Sub> subs;
    std::shared_ptr<const Tap> tap;

    void remove(uint64_t id) {
      Sub sub;
      {
        std::unique_lock lk(mu);
        auto it = subs.find(id);
        if (it == subs.end()) return;
        sub = std::move(it->second);
        subs.erase(it);
      }
      sub.queue->Close();
    }
  };

  std::shared_ptr<State> st_;
};

}  // namespace orvex::pubsub
