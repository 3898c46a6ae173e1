/*
 * Holds one conversation's transcript under a single lock and stamps, applies and emits its
 * events. Methods that announce something go through emitLocked, which updates the transcript
 * before the event leaves, so a Snapshot taken at that sequence number already reflects it. A run
 * goes from Begin through Publish and AppendRecord to Preview, then End. Two counters, version_
 * and saved_, tell the saver whether the transcript has changes not yet written.
 */
#include "engine/live/live.h"

#include "engine/storage/storage.h"
#include "engine/transcript/transcript.h"

namespace orvex::live {

using nlohmann::json;

namespace {

// Events after which a save should not wait: a call begins or ends, a record is added, the run
// waits for the user.
bool urgentEvent(const std::string& name) {
  return name == "chat:tool-call" || name == "chat:tool-result" || name == "chat:message" || name == "chat:confirm" ||
         name == "chat:ask" || name == "chat:plan";
}

// Where every conversation's numbering starts in this process: above any number an earlier
// process gave, so a page that outlived the back end sees a gap and reads the state again.
int64_t seqBase() {
  // Fixed once per process, with room for 1000 numbers per millisecond: a process started 2 ms
  // after another begins 2000 higher.
  static const int64_t base = storage::NowMillis() * 1000;
  return base;
}

}  // namespace

Live::Live(std::string chatID, json messages, EmitFunc emit)
    : chatID_(std::move(chatID)), emit_(std::move(emit)), messages_(std::move(messages)), seq_(seqBase()) {
  if (!messages_.is_array()) messages_ = json::array();
}

Live::View Live::Snapshot() const {
  std::lock_guard lk(mu_);
  View v;
  v.Messages = messages_;
  v.Running = !runID_.empty();
  v.MessageID = runID_;
  v.Seq = seq_;
  v.Confirm = confirm_.Shown;
  v.Ask = ask_.Shown;
  return v;
}

Live::Copy Live::CopyForSave() const {
  std::lock_guard lk(mu_);
  return Copy{messages_, version_};
}

// Saves may finish out of order, so saved_ only moves up: a late report of version 5 after version
// 7 changes nothing.
void Live::Saved(uint64_t version) {
  std::lock_guard lk(mu_);
  if (version > saved_) saved_ = version;
}

bool Live::Dirty() const {
  std::lock_guard lk(mu_);
  return version_ != saved_;
}

// The flag, not the notification, carries the request, so an urgent event that came before the
// wait ends it immediately. Other changes don't wake the saver; they wait for the interval.
void Live::WaitForSave(std::stop_token stop, std::chrono::milliseconds interval) {
  std::unique_lock lk(mu_);
  saveCv_.wait_for(lk, stop, interval, [this] { return urgent_; });
  urgent_ = false;
}

bool Live::Replace(json messages) {
  std::lock_guard lk(mu_);
  if (!runID_.empty()) return false;
  messages_ = messages.is_array() ? std::move(messages) : json::array();
  saved_ = ++version_;  // the caller writes it
  return true;
}

// Searches from the end, where the running answer usually is. The pointer is valid only under the
// lock and until messages_ next grows, since push_back may move the elements.
json* Live::answerLocked() {
  if (runID_.empty()) return nullptr;
  for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
    if (it->is_object() && it->value("id", "") == runID_) return &*it;
  }
  return nullptr;
}

// The caller must hold mu_. Taking the number, applying the event and handing it on under one lock
// keeps the sequence and the transcript in step.
json Live::emitLocked(const std::string& name, json payload, int64_t at) {
  payload["conversationId"] = chatID_;
  if (!payload.contains("messageId")) payload["messageId"] = runID_;
  payload["seq"] = ++seq_;
  payload["at"] = at;
  if (transcript::ChangesAnswer(name)) {
    if (json* answer = answerLocked()) {
      transcript::Apply(*answer, name, payload, at);
      ++version_;
    }
  }
  if (urgentEvent(name)) {
    urgent_ = true;
    saveCv_.notify_all();
  }
  if (emit_) emit_(name, payload);
  return payload;
}

bool Live::Begin(const std::string& messageID, json userRecord, json answerRecord) {
  std::lock_guard lk(mu_);
  if (!runID_.empty()) return false;
  runID_ = messageID;
  const int64_t at = storage::NowMillis();
  // Each record is stored as a copy first, then moved into its event, so the user's record
  // precedes the answer in both the list and the numbering.
  for (json* rec : {&userRecord, &answerRecord}) {
    messages_.push_back(*rec);
    ++version_;
    emitLocked("chat:message", {{"messageId", messageID}, {"message", std::move(*rec)}}, at);
  }
  return true;
}

void Live::Publish(const std::string& name, json payload) {
  std::lock_guard lk(mu_);
  emitLocked(name, std::move(payload), storage::NowMillis());
}

void Live::AppendRecord(json record) {
  std::lock_guard lk(mu_);
  messages_.push_back(record);
  ++version_;
  emitLocked("chat:message", {{"message", std::move(record)}}, storage::NowMillis());
}

Live::Copy Live::Preview(const std::string& name, const json& payload, int64_t at) const {
  std::lock_guard lk(mu_);
  // One above the current version, which is what End reaches by applying the same event. With
  // version_ at 7 the preview is 8; if another change came in between, End arrives at 9 and the
  // transcript stays dirty.
  Copy c{messages_, version_ + 1};
  for (auto it = c.Messages.rbegin(); it != c.Messages.rend(); ++it) {
    if (!runID_.empty() && it->is_object() && it->value("id", "") == runID_) {
      transcript::Apply(*it, name, payload, at);
      break;
    }
  }
  return c;
}

void Live::End(const std::string& name, json payload, int64_t at, uint64_t savedVersion,
               const std::function<void()>& whileLocked) {
  std::lock_guard lk(mu_);
  // Runs with mu_ held, so it must not call back into this object: the mutex is not recursive.
  if (whileLocked) whileLocked();
  emitLocked(name, std::move(payload), at);
  // What the preview saved is what the transcript now holds, unless something changed meanwhile.
  if (savedVersion == version_) saved_ = version_;
  // Cleared only after the emit, which needs the id to find the answer and to fill in messageId.
  runID_.clear();
  confirm_.Shown = nullptr;
  ask_.Shown = nullptr;
}

template <class T>
std::optional<T> Live::await(Waiting<T>& w, const char* event, const Context& ctx, json payload) {
  {
    std::lock_guard lk(mu_);
    // Discards an answer left from an earlier wait, such as one that came just as its context
    // ended. No new one can slip in, because answer refuses while Shown is null and needs this
    // lock.
    while (w.Answers.TryRecv()) {
    }
    // Kept as emitted (ids and sequence number included) for a page that loads the state.
    w.Shown = emitLocked(event, std::move(payload), storage::NowMillis());
  }
  // Waits without the lock, otherwise answer and ReleaseWaits could never deliver.
  auto answer = w.Answers.Recv(ctx);
  std::lock_guard lk(mu_);
  w.Shown = nullptr;
  return answer;
}

template <class T>
bool Live::answer(Waiting<T>& w, const std::string& id, T value) {
  std::lock_guard lk(mu_);
  if (w.Shown.is_null() || (!id.empty() && id != w.Shown.value("id", ""))) return false;
  return w.Answers.TrySend(std::move(value));
}

std::optional<Live::ConfirmAnswer> Live::AwaitConfirm(const Context& ctx, json payload) {
  return await(confirm_, "chat:confirm", ctx, std::move(payload));
}

bool Live::AnswerConfirm(const std::string& id, ConfirmAnswer value) { return answer(confirm_, id, std::move(value)); }

std::optional<tool::ask::Response> Live::AwaitAsk(const Context& ctx, json payload) {
  return await(ask_, "chat:ask", ctx, std::move(payload));
}

bool Live::AnswerAsk(const std::string& id, tool::ask::Response value) { return answer(ask_, id, std::move(value)); }

void Live::ReleaseWaits() {
  std::lock_guard lk(mu_);
  // A default ConfirmAnswer has Approved false, so it counts as a refusal. Shown is left for await
  // to clear when it wakes.
  if (!confirm_.Shown.is_null()) confirm_.Answers.TrySend(ConfirmAnswer{});
  if (!ask_.Shown.is_null()) {
    tool::ask::Response skipped;
    skipped.Skipped = true;
    ask_.Answers.TrySend(std::move(skipped));
  }
}

}  // namespace orvex::live
