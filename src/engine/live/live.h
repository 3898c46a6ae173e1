// One conversation as the application holds it while the program runs: its visible transcript
// (the snapshot's "messages" list), the numbering of its events, the run it belongs to, and the
// confirmation or question that run waits for. Every event of a conversation goes out through its
// Live, so each carries the conversation's id, its sequence number and the time it was applied,
// and the transcript already holds what the event says when the event leaves. Numbers go up by
// one per event and start, in each process, above those of any earlier process (from the clock),
// so a page that outlived a back end sees a gap and reads the state again.
//
// Saving: the transcript counts its changes; the run's saver writes it when it changed (at once
// after a call starts or ends, else at most about once a second), through the App.
//
// Thread safety: every method may be called from any thread. The lock is held while an event is
// handed to the emit function (which only queues it), so events leave in sequence order; it may
// be taken with a save lock held, and a session's Mu and the leaf locks may be taken under it.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/tool/ask/ask.h"
#include "core/chan.h"
#include "core/context.h"

namespace orvex::live {

class Live {
 public:
  using EmitFunc = std::function<void(const std::string& name, const nlohmann::json& payload)>;

  // messages: the stored list, settled (nothing in it may still look running).
  Live(std::string chatID, nlohmann::json messages, EmitFunc emit);

  const std::string& ChatID() const { return chatID_; }

  struct View {
    nlohmann::json Messages;
    bool Running = false;
    std::string MessageID;  // the running answer's id, "" when none
    int64_t Seq = 0;        // the last event already reflected in Messages
    nlohmann::json Confirm = nullptr, Ask = nullptr;
  };
  View Snapshot() const;

  // The transcript to save, with the change count it reflects.
  struct Copy {
    nlohmann::json Messages;
    uint64_t Version = 0;
  };
  Copy CopyForSave() const;
  void Saved(uint64_t version);
  bool Dirty() const;
  // Waits until a change asks to be saved at once, `interval` passes, or stop is requested.
  void WaitForSave(std::stop_token stop, std::chrono::milliseconds interval);

  // Replaces the transcript (an older page's save); refused while a run is going.
  bool Replace(nlohmann::json messages);

  // Starts a run: the user's record and the answer's record are appended and announced. False
  // when a run is already going.
  bool Begin(const std::string& messageID, nlohmann::json userRecord, nlohmann::json answerRecord);
  // Emits an event of the run (or of the conversation): stamped, applied to the answer when it
  // changes it, then handed on. Events that start or end a call ask for a save at once.
  void Publish(const std::string& name, nlohmann::json payload);
  // Appends a record during the run (a typed answer to a question) and announces it.
  void AppendRecord(nlohmann::json record);
  // The final event, applied to a copy of the transcript only: what to save before announcing it.
  Copy Preview(const std::string& name, const nlohmann::json& payload, int64_t at) const;
  // Ends the run: applies and emits the final event; `whileLocked` runs under the lock just
  // before it leaves (the session is marked idle there, so a send that sees it idle is ordered
  // after this event).
  // savedVersion: the Version of the Preview that was saved.
  void End(const std::string& name, nlohmann::json payload, int64_t at, uint64_t savedVersion,
           const std::function<void()>& whileLocked);

  // What the run waits for. The payload is emitted and kept for a page that loads the state.
  struct ConfirmAnswer {
    bool Approved = false;
    std::string Grant;
  };
  // Shows the confirmation and waits for its answer (none: ctx ended or the run stopped).
  std::optional<ConfirmAnswer> AwaitConfirm(const Context& ctx, nlohmann::json payload);
  // Answers the pending confirmation when `id` names it ("" names any); false otherwise.
  bool AnswerConfirm(const std::string& id, ConfirmAnswer answer);
  std::optional<tool::ask::Response> AwaitAsk(const Context& ctx, nlohmann::json payload);
  bool AnswerAsk(const std::string& id, tool::ask::Response answer);
  // Releases whatever the run waits for (stop): the confirmation refused, the question skipped.
  void ReleaseWaits();

 private:
  // Stamps, applies and hands on an event; returns it as emitted.
  nlohmann::json emitLocked(const std::string& name, nlohmann::json payload, int64_t at);
  nlohmann::json* answerLocked();

  const std::string chatID_;
  const EmitFunc emit_;
  mutable std::mutex mu_;
  std::condition_variable_any saveCv_;
  nlohmann::json messages_;
  int64_t seq_ = 0;
  std::string runID_;
  uint64_t version_ = 0, saved_ = 0;
  bool urgent_ = false;
  // What the run waits for: the request as shown (null when none; its "id" names it) and the
  // slot its one answer arrives in.
  template <class T>
  struct Waiting {
    nlohmann::json Shown = nullptr;
    Chan<T> Answers{1};
  };
  template <class T>
  std::optional<T> await(Waiting<T>& w, const char* event, const Context& ctx, nlohmann::json payload);
  template <class T>
  bool answer(Waiting<T>& w, const std::string& id, T value);
  Waiting<ConfirmAnswer> confirm_;
  Waiting<tool::ask::Response> ask_;
};

}  // namespace orvex::live
