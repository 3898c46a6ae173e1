// One event reader's queue that loses nothing the page cannot recover. While the reader is behind,
// a streamed piece ("chat:token", "chat:reasoning") joins the queued piece before it when both
// belong to the same conversation and message: tokens concatenated, "seq" and "at" of the last
// piece, "firstSeq" the seq of the first. When the queue passes its bound, every droppable event in
// it is removed and one "chat:resync" {"conversationIds": [...]} takes the place of the first one
// removed, naming the conversations to re-read (an empty list: all of them); a resync already
// queued is extended instead. Droppable: every "chat:*" event except chat:done, chat:error,
// chat:usage, chat:confirm, chat:ask, chat:title and chat:resync.
//
// The events kept are few, yet they are bounded too: past HardFactor times the bound, the oldest
// are removed one by one (the transport logs it once); a removed "chat:*" one is named in the
// resync, so only events outside "chat:" are then truly lost.
//
// Thread safety: an EventOutbox is not locked; its owner guards it. An OutEvent is not changed once
// made (a queue changes only the merged pieces it made itself, until they are taken), so one may
// sit in the outboxes of several readers at once.
#pragma once
#include <cstddef>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvex::shell::detail {

inline constexpr std::string_view kResyncEvent = "chat:resync";

// Whether the transport may replace the event by a resync.
bool IsDroppableEvent(std::string_view name);

struct OutEvent {
  std::string Name;
  // The transport's wire form, made once for every reader; empty for an event a queue made (a
  // merged piece, a resync), which the transport encodes from Name and Payload.
  std::string Encoded;
  nlohmann::json Payload;      // only where Encoded is empty
  std::string ConversationID;  // the payload's "conversationId" when it is a non-empty string
  std::string MessageID;       // the payload's "messageId" when it is a string
  std::string Token;           // a piece's "token"
  nlohmann::json Seq;          // a piece's "seq" (null when it has none)
  bool HasConversation = false;
  bool Droppable = false;
  bool Mergeable = false;  // a piece with string conversationId, messageId and token
  size_t Pieces = 1;       // emitted events this one stands for
};
using OutEventPtr = std::shared_ptr<const OutEvent>;

// The queued form of an event; encoded: its wire form, counted against the byte bound. The payload
// itself is not kept (unless there is no wire form), so that the common case copies nothing.
OutEventPtr MakeOutEvent(std::string name, const nlohmann::json& payload, std::string encoded);

struct OutboxLimits {
  size_t Events = 4096;             // queued events past which droppable ones are replaced
  size_t Bytes = 32 * 1024 * 1024;  // likewise for their encoded bytes (merged tokens estimated)
  size_t HardFactor = 8;            // the bounds times this: what even kept events may hold
};

class EventOutbox {
 public:
  explicit EventOutbox(OutboxLimits limits = {}) : limits_(limits) {}

  struct Added {
    bool Merged = false;         // joined the piece queued before it
    size_t Dropped = 0;          // emitted droppable events this Add replaced by the resync
    size_t Lost = 0;             // kept events this Add removed at the hard bound
    bool OverflowBegan = false;  // the first resync since the reader last kept up: worth a log line
    bool LossBegan = false;      // the first removal at the hard bound in that time
  };
  // payload: the event's own, read only if it merges (the merged piece takes its keys).
  Added Add(OutEventPtr event, const nlohmann::json& payload);

  // Everything queued, oldest first. Pieces added later never merge into what was taken. A reader
  // has caught up once it has taken a bound's worth of events (Events) in a row with no overflow
  // among them: a later overflow is reported afresh.
  std::vector<OutEventPtr> Take();

  bool Empty() const { return queue_.empty(); }

 private:
  struct Entry {
    OutEventPtr event;        // null for the resync
    OutEvent* own = nullptr;  // the event when this queue made it by merging: it may change further
    size_t bytes = 0;
  };

  bool tryMerge(const OutEvent& piece, const nlohmann::json& payload);
  bool over(size_t events, size_t bytes, size_t factor) const;
  void compact(Added& out);
  void shed(Added& out);
  void nameInResync(const OutEvent& event);
  Entry resyncEntry();
  OutEventPtr makeResync() const;
  void noteOverflow(Added& out);

  OutboxLimits limits_;
  std::deque<Entry> queue_;
  size_t bytes_ = 0;
  size_t droppable_ = 0;  // droppable entries queued
  bool resyncQueued_ = false;
  bool resyncAll_ = false;
  std::set<std::string> resyncIDs_;
  size_t keptUp_ = 0;    // events added since the last overflow
  bool behind_ = false;  // an overflow episode is going on (logged)
  bool lossLogged_ = false;
};

}  // namespace orvex::shell::detail
