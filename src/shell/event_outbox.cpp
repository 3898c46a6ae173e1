/*
 * Holds one reader's events between Add and Take, shrinking the queue in stages: an arriving piece
 * tries to merge into the tail, past the bound droppable entries fold into a resync, and past the
 * hard bound the oldest events go. The resync is queued as an empty placeholder while its
 * conversations gather in resyncIDs_ or resyncAll_; Take turns it into a real event. bytes_,
 * droppable_ and resyncQueued_ mirror the queue, so code that adds, removes or replaces an entry
 * must update them too.
 */
#include "shell/event_outbox.h"

#include <algorithm>
#include <array>
#include <utility>

namespace orvex::shell::detail {

namespace {

using nlohmann::json;

// Past this many conversations a resync asks for all of them: a list that long says no less.
constexpr size_t kMaxResyncIDs = 1024;

// A "chat:" name missing here counts as droppable, so a new event that a re-read cannot restore
// must be listed.
constexpr std::array<std::string_view, 7> kKept = {"chat:done", "chat:error", "chat:usage", "chat:confirm",
                                                   "chat:ask",  "chat:title", kResyncEvent};

bool isPiece(std::string_view name) { return name == "chat:token" || name == "chat:reasoning"; }

// The pointer leads into payload and is valid only as long as it; a missing key and a non-string
// value both give null.
const std::string* stringMember(const json& payload, const char* key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

bool IsDroppableEvent(std::string_view name) {
  return name.starts_with("chat:") && std::find(kKept.begin(), kKept.end(), name) == kKept.end();
}

OutEventPtr MakeOutEvent(std::string name, const json& payload, std::string encoded) {
  auto ev = std::make_shared<OutEvent>();
  ev->Name = std::move(name);
  ev->Encoded = std::move(encoded);
  ev->Droppable = IsDroppableEvent(ev->Name);
  if (payload.is_object()) {
    if (const std::string* id = stringMember(payload, "conversationId"); id != nullptr && !id->empty()) {
      ev->ConversationID = *id;
      ev->HasConversation = true;
    }
    const std::string* message = stringMember(payload, "messageId");
    const std::string* token = stringMember(payload, "token");
    if (isPiece(ev->Name) && ev->HasConversation && message != nullptr && token != nullptr) {
      ev->Mergeable = true;
      ev->MessageID = *message;
      ev->Token = *token;
      if (auto seq = payload.find("seq"); seq != payload.end()) ev->Seq = *seq;
    }
  }
  if (ev->Encoded.empty()) ev->Payload = payload;
  return ev;
}

EventOutbox::Added EventOutbox::Add(OutEventPtr event, const json& payload) {
  Added out;
  if (event->Mergeable && tryMerge(*event, payload)) {
    out.Merged = true;
    keptUp_ += event->Pieces;
  } else {
    // Read before event is moved into the queue below.
    const size_t bytes = event->Encoded.size();
    if (event->Droppable && droppable_ == 0 && over(queue_.size() + 1, bytes_ + bytes, 1)) {
      // Only this event could make room: it goes straight into the resync, as appending it and
      // cutting the queue back would do, without walking the kept events again for every arrival.
      nameInResync(*event);
      if (!resyncQueued_) queue_.push_back(resyncEntry());
      out.Dropped = event->Pieces;
      noteOverflow(out);
    } else {
      if (event->Droppable) ++droppable_;
      keptUp_ += event->Pieces;
      queue_.push_back({std::move(event), nullptr, bytes});
      bytes_ += bytes;
    }
  }
  // Checked after a merge too: that adds no entry, but its token can push bytes_ past the bound.
  if (over(queue_.size(), bytes_, 1)) {
    if (droppable_ > 0) compact(out);
    keptUp_ = 0;
  }
  if (over(queue_.size(), bytes_, limits_.HardFactor)) shed(out);
  return out;
}

std::vector<OutEventPtr> EventOutbox::Take() {
  std::vector<OutEventPtr> out;
  out.reserve(queue_.size());
  // makeResync reads the gathered IDs, so this loop must run before they are cleared below.
  for (Entry& e : queue_) out.push_back(e.event ? std::move(e.event) : makeResync());
  queue_.clear();
  bytes_ = 0;
  droppable_ = 0;
  resyncQueued_ = false;
  resyncAll_ = false;
  resyncIDs_.clear();
  // Everything added since the last overflow has now reached the reader.
  if (behind_ && keptUp_ >= limits_.Events) {
    behind_ = false;
    lossLogged_ = false;
  }
  return out;
}

// Only the tail is tried, so a piece never moves ahead of an event queued between it and its
// predecessor.
bool EventOutbox::tryMerge(const OutEvent& piece, const json& payload) {
  if (queue_.empty()) return false;
  Entry& tail = queue_.back();
  if (!tail.event || !tail.event->Mergeable || tail.event->Name != piece.Name ||
      tail.event->ConversationID != piece.ConversationID || tail.event->MessageID != piece.MessageID) {
    return false;
  }
  if (tail.own == nullptr) {
    // The queued piece may be in other readers' queues too: the merge is a new event of this
    // queue's own, with the later piece's keys.
    const OutEvent& first = *tail.event;
    auto merged = std::make_shared<OutEvent>();
    merged->Name = first.Name;
    merged->ConversationID = first.ConversationID;
    merged->MessageID = first.MessageID;
    merged->HasConversation = first.HasConversation;
    merged->Droppable = first.Droppable;
    merged->Mergeable = true;
    merged->Pieces = first.Pieces + piece.Pieces;
    merged->Payload = payload;
    merged->Payload["token"] = first.Token + piece.Token;
    // Set only at the first merge: pieces with seq 5, 6 and 7 end as firstSeq 5, seq 7.
    if (!first.Seq.is_null()) merged->Payload["firstSeq"] = first.Seq;
    tail.own = merged.get();
    tail.event = std::move(merged);
  } else {
    json& p = tail.own->Payload;
    p["token"].get_ref<std::string&>() += piece.Token;
    for (const char* key : {"seq", "at"}) {
      if (auto it = payload.find(key); it != payload.end()) p[key] = *it;
    }
    tail.own->Pieces += piece.Pieces;
  }
  // Only the token is counted: a 200-byte frame joined by a 4-byte token counts as 204, though the
  // merged piece has no encoded form yet.
  tail.bytes += piece.Token.size();
  bytes_ += piece.Token.size();
  return true;
}

// A queue of one event is never over: an event larger than the bound still gets through to a
// reader that keeps up.
bool EventOutbox::over(size_t events, size_t bytes, size_t factor) const {
  // With Events 4096, factor 1 lets 4096 entries stand and factor 8 lets 32768; one more is over.
  return events > 1 && (events > limits_.Events * factor || bytes > limits_.Bytes * factor);
}

// Compacts in place, with w never ahead of r: kept A, piece, kept B, piece becomes A, resync, B.
// An entry's fields are read before the resync is written, since both may be the same slot.
void EventOutbox::compact(Added& out) {
  size_t w = 0;
  for (size_t r = 0; r < queue_.size(); ++r) {
    Entry& e = queue_[r];
    if (e.event && e.event->Droppable) {
      nameInResync(*e.event);
      out.Dropped += e.event->Pieces;
      bytes_ -= e.bytes;
      // The resync stands where the first event it replaces stood.
      if (!resyncQueued_) queue_[w++] = resyncEntry();
      continue;
    }
    if (w != r) queue_[w] = std::move(e);
    ++w;
  }
  queue_.resize(w);
  droppable_ = 0;
  noteOverflow(out);
}

void EventOutbox::shed(Added& out) {
  while (over(queue_.size(), bytes_, limits_.HardFactor)) {
    // The resync has a null event and is passed over, so it survives while events around it go.
    auto oldest = std::find_if(queue_.begin(), queue_.end(), [](const Entry& e) { return e.event != nullptr; });
    if (oldest == queue_.end()) break;
    Entry e = std::move(*oldest);
    out.Lost += e.event->Pieces;
    bytes_ -= e.bytes;
    if (e.event->Droppable) --droppable_;
    if (e.event->Name.starts_with("chat:")) {
      nameInResync(*e.event);
      // Putting the resync in the slot leaves the entry count as it was, so the loop goes round
      // again; this happens at most once per call, as later removals find it queued.
      if (!resyncQueued_) {
        *oldest = resyncEntry();
        continue;
      }
    }
    queue_.erase(oldest);
  }
  keptUp_ = 0;
  if (out.Lost > 0 && !lossLogged_) {
    lossLogged_ = true;
    out.LossBegan = true;
  }
}

// Once resyncAll_ is set, single names no longer matter until Take resets it. The 1025th distinct
// conversation sets it, as does an event that names none.
void EventOutbox::nameInResync(const OutEvent& event) {
  if (resyncAll_) return;
  if (!event.HasConversation) {
    resyncAll_ = true;
    resyncIDs_.clear();
    return;
  }
  resyncIDs_.insert(event.ConversationID);
  if (resyncIDs_.size() > kMaxResyncIDs) {
    resyncAll_ = true;
    resyncIDs_.clear();
  }
}

// Callers check resyncQueued_ first, so the queue holds at most one, and call nameInResync before
// this, so an empty ID list can only mean all conversations.
EventOutbox::Entry EventOutbox::resyncEntry() {
  resyncQueued_ = true;
  return Entry{};
}

OutEventPtr EventOutbox::makeResync() const {
  auto ev = std::make_shared<OutEvent>();
  ev->Name = std::string(kResyncEvent);
  json ids = json::array();
  if (!resyncAll_) {
    for (const std::string& id : resyncIDs_) ids.push_back(id);
  }
  ev->Payload = json{{"conversationIds", std::move(ids)}};
  return ev;
}

// The count restarts at each overflow, even within an episode, but OverflowBegan is set only for
// the one that opens it.
void EventOutbox::noteOverflow(Added& out) {
  keptUp_ = 0;
  if (behind_) return;
  behind_ = true;
  out.OverflowBegan = true;
}

}  // namespace orvex::shell::detail
