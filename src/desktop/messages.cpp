// Sending a message: the run of a conversation's agent on a task of its own, the bridge that turns
// its events into front-end events, the answer queues for confirmations and questions, renaming,
// the current model, and the save after each run.
#include <future>
#include <thread>

#include "agent/memory/stored_block.h"
#include "agent/workmem/plan.h"
#include "core/crypto.h"
#include "core/log.h"
#include "desktop/app.h"
#include "desktop/bind_parts.h"
#include "desktop/bridge.h"
#include "engine/transcript/transcript.h"
#include "safety/place.h"
#include "safety/scope.h"
#include "safety/shown.h"

namespace orvex::desktop {
namespace {

using nlohmann::json;

tool::ask::Response skippedResponse() {
  tool::ask::Response r;
  r.Skipped = true;
  return r;
}

}  // namespace

// Which conversation and run a call of the agent belongs to: set in the run's context, so the
// confirmation and question handlers, shared by every run, find their own conversation.
struct RunRef {
  std::string ChatID, MessageID;
};
inline const ContextKey<RunRef> RunRefKey{"run"};

struct App::RunState {
  std::string MessageID, ChatID, Selection, Text;
  std::shared_ptr<sessions::Session> S;
  std::shared_ptr<Live> L;
  std::optional<memory::Block> Block;
  std::pair<Context, CancelFunc> Run{Context::Background(),
                                     nullptr};  // the agent's run; cancelled by stop, switch, shutdown
  agent::RunContext RC;
  // Held while an event is translated and handed to the Live, so call numbers follow the events'
  // order even when sub-agents publish from other threads.
  std::mutex TrMu;
  std::optional<bridge::Translator> Tr;
  std::optional<bridge::FrontEvent> Final;  // the run's "done", announced after the save
  bool Succeeded = false;
  std::map<std::string, int64_t> Stats;  // debug statistics taken at the final event
};

std::shared_ptr<sessions::Session> App::activeSession() const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(activeID_);
  return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<providers::Pool> App::pool() const {
  std::lock_guard lk(mu_);
  return pool_;
}

std::shared_ptr<registry::Registry> App::modelRegistry() const {
  std::lock_guard lk(mu_);
  return registry_;
}

std::shared_ptr<std::mutex> App::saveLock(const std::string& chatID) {
  std::lock_guard lk(saveLocksMu_);
  auto& m = saveLocks_[chatID];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

std::string App::currentModelLocked() const {
  std::string sel;
  if (const auto* p = findProject(activeProjectID_); p && !p->Model.empty()) {
    sel = p->Model;
  } else {
    sel = model_.Get();
  }
  if (sel.empty()) {
    log::Warn("currentModel: selection пуст — модель не выбрана");
  } else if (!registry::ParseModelSelection(sel).OK) {
    log::Warn("currentModel: selection без провайдера", {{"selection", sel}});
  }
  return sel;
}

std::string App::CurrentModel() const {
  std::lock_guard lk(mu_);
  return currentModelLocked();
}

std::string App::ModelForChat(const std::string& chatID) const {
  std::lock_guard lk(mu_);
  std::string pid = findProjectForChat(chatID);
  const storage::Project* p = findProject(pid.empty() ? activeProjectID_ : pid);
  if (p && !p->Model.empty()) return p->Model;
  return model_.Get();
}

std::shared_ptr<Live> App::liveFor(const std::string& chatID) {
  {
    std::lock_guard lk(livesMu_);
    if (auto it = lives_.find(chatID); it != lives_.end()) return it->second;
  }
  std::string pid;
  {
    std::lock_guard lk(mu_);
    pid = findProjectForChat(chatID);
  }
  if (pid.empty()) return nullptr;
  json messages = json::array();
  if (auto snap = store_->LoadSnapshot(pid, chatID); snap) {
    messages = json::parse(snap->Messages, nullptr, false);
    if (messages.is_discarded() || !messages.is_array()) {
      log::Error("stored messages are not a list, starting empty", {{"chat", chatID}});
      messages = json::array();
    }
  } else {
    log::Error("load snapshot failed", {{"chat", chatID}, {"error", snap.error()}});
  }
  transcript::SettleInterrupted(messages);
  auto made = std::make_shared<Live>(chatID, std::move(messages),
                                     [this](const std::string& name, const json& payload) { Emit(name, payload); });
  std::lock_guard lk(livesMu_);
  auto [it, inserted] = lives_.emplace(chatID, made);
  return it->second;
}

void App::dropLive(const std::string& chatID) {
  std::shared_ptr<Live> gone;
  std::lock_guard lk(livesMu_);
  if (auto it = lives_.find(chatID); it != lives_.end()) {
    gone = std::move(it->second);
    lives_.erase(it);
  }
}

void App::saveLive(const std::string& chatID, Live& live, const sessions::Session* s, const Live::Copy* given) {
  auto lock = saveLock(chatID);
  std::lock_guard g(*lock);
  std::string pid;
  {
    std::lock_guard lk(mu_);
    pid = findProjectForChat(chatID);
  }
  if (pid.empty()) return;  // deleted meanwhile: nothing to keep
  // Taken under the save lock, so a later save always writes a later copy.
  const Live::Copy copy = given ? *given : live.CopyForSave();
  storage::ConversationSnapshot snap;
  snap.Messages = copy.Messages.dump(-1, ' ', false, json::error_handler_t::replace);
  if (s) {
    fillSessionParts(snap, *s);
  } else if (auto stored = store_->LoadSnapshot(pid, chatID); stored) {
    snap.MemoryBlocks = std::move(stored->MemoryBlocks);
    snap.Plan = std::move(stored->Plan);
    snap.TaskContext = std::move(stored->TaskContext);
  }
  if (auto r = store_->SaveSnapshot(pid, chatID, snap, storage::NextStamp()); !r) {
    log::Error("save conversation failed", {{"chat", chatID}, {"error", r.error()}});
    return;
  }
  if (!given) live.Saved(copy.Version);
}

Result<std::string> App::SendMessage(const std::string& text, const std::string& conversationID) {
  std::string chatID;
  std::shared_ptr<sessions::Session> s;
  {
    std::lock_guard lk(mu_);
    chatID = conversationID.empty() ? activeID_ : conversationID;
    if (chatID.empty()) return tl::unexpected(Error::New("no active conversation"));
    if (findProjectForChat(chatID).empty()) return tl::unexpected(Error::Format("conversation {} not found", chatID));
    if (auto it = sessions_.find(chatID); it != sessions_.end()) s = it->second;
  }
  if (!s) {
    auto built = SessionFor(chatID);
    if (!built) return tl::unexpected(Wrap("rebuild session", built.error()));
    s = *built;
  }
  auto live = liveFor(chatID);
  if (!live) return tl::unexpected(Error::Format("conversation {} not found", chatID));

  auto run = std::make_shared<RunState>();
  run->MessageID = NewUUID();
  run->ChatID = chatID;
  run->Text = text;
  run->S = s;
  run->L = live;
  run->Run = WithCancel(life_.first);
  {
    // Both locks, in order: the session must still be the conversation's, and not already busy.
    std::lock_guard lk(mu_);
    std::lock_guard slk(s->Mu);
    auto it = sessions_.find(chatID);
    if (it == sessions_.end() || it->second != s || s->Retired) {
      return tl::unexpected(Error::New("conversation is being reloaded, try again"));
    }
    if (s->Running) return tl::unexpected(Error::New("agent is already running"));
    s->Running = true;
    s->CancelFn = run->Run.second;
  }
  const int64_t now = storage::NowMillis();
  if (!live->Begin(run->MessageID, transcript::UserRecord(NewUUID(), text, now),
                   transcript::AnswerRecord(run->MessageID, now))) {
    std::lock_guard slk(s->Mu);
    s->Running = false;
    s->CancelFn = nullptr;
    return tl::unexpected(Error::New("agent is already running"));
  }
  // The user's message is on disk before anything else happens.
  saveLive(chatID, *live, s.get());

  s->WM->ResetBudget();
  run->Block.emplace(s->Mem->Prepare());
  // What the run's tools may touch unasked: the project, and what the user granted or named in
  // this conversation.
  s->Grants->AddUserText(text);
  {
    safety::Scope scope;
    scope.Grants = s->Grants;
    std::lock_guard lk(mu_);
    std::string pid = findProjectForChat(chatID);
    if (const auto* p = findProject(pid.empty() ? activeProjectID_ : pid)) {
      if (!p->Directory.empty() && s->HasFS) scope.ProjectDir = safety::ResolvePath(safety::CleanPath(p->Directory));
      scope.IsolateApproved = p->IsolateCommands;
    }
    run->Run.first = WithValue(run->Run.first, safety::ScopeKey, std::move(scope));
  }
  run->Run.first = WithValue(run->Run.first, RunRefKey, RunRef{chatID, run->MessageID});
  run->Selection = ModelForChat(chatID);
  run->Tr.emplace(run->MessageID, run->Selection);
  run->RC.Mem = &*run->Block;
  run->RC.WM = s->WM;
  run->RC.Broker = s->Broker;
  run->RC.Model = run->Selection;
  run->RC.Spec = modelRegistry()->Resolve(run->Selection);
  // Every event published on the conversation's broker while the run goes on (the run's own and
  // the plan tool's), as it is published: nothing queued, nothing dropped.
  std::weak_ptr<RunState> weak = run;
  s->Broker->SetTap(
      std::make_shared<const agent::Broker::Tap>([this, weak](const std::string&, const agent::Event& ev) {
        if (auto r = weak.lock()) observe(*r, ev);
      }));
  Go([this, run](const Context& appCtx) { runTask(appCtx, run); });
  return run->MessageID;
}

void App::observe(RunState& run, const agent::Event& ev) {
  std::lock_guard lk(run.TrMu);
  // Usage is recorded where each request is made (the provider pool), not from here.
  auto step = run.Tr->Translate(ev);
  if (!step.Event) return;
  if (step.Done) {
    // Announced by the run task once everything is saved.
    if (!run.Final) {
      run.Final = std::move(step.Event);
      run.Succeeded = step.Succeeded;
      // The context as the answer left it, before the run's block is closed.
      if (step.Succeeded && IsDebugMode()) run.Stats = run.S->ContextStats();
    }
    return;
  }
  run.L->Publish(step.Event->Name, std::move(step.Event->Payload));
}

void App::runTask(const Context&, std::shared_ptr<RunState> run) {
  // Saves the transcript while the run goes on: at once after a call starts or ends, otherwise at
  // most once per interval while text streams.
  std::jthread saver([this, run](std::stop_token stop) {
    while (!stop.stop_requested()) {
      run->L->WaitForSave(stop, opts_.SaveInterval);
      if (stop.stop_requested()) break;
      if (run->L->Dirty()) saveLive(run->ChatID, *run->L, run->S.get());
    }
  });

  Error runErr;
  std::string content;
  auto failed = [&](const std::string& what) {
    log::Error("agent panic", {{"recover", what}, {"chat", run->ChatID}});
    runErr = Error::Format("internal error: {}", what);
  };
  try {
    auto r = run->S->Ag->Run(run->Run.first, run->RC, run->Text);
    if (r) {
      content = *r;
    } else {
      runErr = r.error();
    }
  } catch (const std::exception& e) {
    failed(e.what());
  } catch (...) {
    failed("unknown exception");
  }
  run->S->Broker->SetTap(nullptr);
  run->Run.second();
  run->Block->Close();
  saver.request_stop();
  saver.join();

  bridge::FrontEvent final;
  bool succeeded = false;
  std::map<std::string, int64_t> stats;
  {
    std::lock_guard lk(run->TrMu);
    if (run->Final) {
      final = *run->Final;
      succeeded = run->Succeeded;
      stats = std::move(run->Stats);
    } else {
      // The agent ended without its "done" (it threw): the outcome is the run's own.
      final = bridge::FinalEvent(run->MessageID, runErr, content, false, false);
    }
  }
  // The final state goes to disk first: memory, plan and the finished transcript.
  const int64_t at = storage::NowMillis();
  const Live::Copy finished = run->L->Preview(final.Name, final.Payload, at);
  saveLive(run->ChatID, *run->L, run->S.get(), &finished);
  run->L->End(final.Name, std::move(final.Payload), at, finished.Version, [&] {
    std::lock_guard lk(run->S->Mu);
    run->S->Running = false;
    run->S->CancelFn = nullptr;
  });
  run->S->Idle.notify_all();

  if (succeeded && !stats.empty()) {
    run->L->Publish("chat:debug", {{"messageId", run->MessageID},
                                   {"messages", stats["messages"]},
                                   {"tokens", stats["tokens"]},
                                   {"blocks", stats["blocks"]},
                                   {"workMem", run->S->WM->Render()}});
  }
}

std::shared_ptr<Live> App::activeLive() {
  std::string id;
  {
    std::lock_guard lk(mu_);
    id = activeID_;
  }
  return id.empty() ? nullptr : liveFor(id);
}

void App::StopAgent(const std::string& conversationID) {
  std::shared_ptr<sessions::Session> s;
  std::string chatID;
  {
    std::lock_guard lk(mu_);
    chatID = conversationID.empty() ? activeID_ : conversationID;
    if (auto it = sessions_.find(chatID); it != sessions_.end()) s = it->second;
  }
  // Release a waiting question or confirmation of that conversation.
  {
    std::shared_ptr<Live> live;
    std::lock_guard lk(livesMu_);
    if (auto it = lives_.find(chatID); it != lives_.end()) live = it->second;
    if (live) live->ReleaseWaits();
  }
  if (!s) return;
  CancelFunc cancel;
  {
    std::lock_guard lk(s->Mu);
    cancel = s->CancelFn;
  }
  if (cancel) cancel();
}

bool App::IsRunning() const {
  auto s = activeSession();
  if (!s) return false;
  std::lock_guard lk(s->Mu);
  return s->Running;
}

std::vector<std::shared_ptr<Live>> App::answerCandidates(const std::string& id) {
  std::vector<std::shared_ptr<Live>> lives;
  if (id.empty()) {
    if (auto l = activeLive()) lives.push_back(std::move(l));
  } else {
    std::lock_guard lk(livesMu_);
    for (auto& [chat, l] : lives_) lives.push_back(l);
  }
  return lives;
}

void App::ConfirmResponse(bool approved, const std::string& grant, const std::string& id) {
  // A dialog that is no longer asked (or an id no run knows) is ignored.
  for (auto& l : answerCandidates(id)) {
    if (l->AnswerConfirm(id, Live::ConfirmAnswer{approved, grant})) return;
  }
}

void App::AskResponse(const std::string& responseJSON, const std::string& id) {
  auto r = tool::ask::ParseResponse(responseJSON);
  if (!r) log::Warn("ask response not understood, treated as skipped", {{"error", r.error()}});
  for (auto& l : answerCandidates(id)) {
    if (l->AnswerAsk(id, r ? *r : skippedResponse())) return;
  }
}

namespace {

json approvalJSON(const std::string& id, const std::string& toolName, const tool::Approval& a) {
  json detail = nullptr;
  if (a.Detail) {
    detail = {{"kind", a.Detail->Kind},
              {"text", a.Detail->Text},
              {"bytes", a.Detail->Bytes},
              {"lines", a.Detail->Lines},
              {"truncated", a.Detail->Truncated}};
  }
  return {{"id", id},
          {"name", toolName},
          {"formatted", a.Text},
          {"target", a.Target},
          {"outside", a.Outside},
          {"warnings", a.Warnings},
          {"detail", std::move(detail)},
          {"offers",
           {{"folder", safety::ShowText(a.OfferFolder).Text},
            {"host", safety::ShowText(a.OfferHost).Text},
            {"remember", a.OfferRemember}}},
          {"sandbox", a.Sandbox}};
}

}  // namespace

Result<bool> App::confirmAction(const Context& ctx, const std::string& toolName, const tool::Approval& approval,
                                const std::string& arguments) {
  const safety::Scope* scope = safety::ScopeOf(ctx);
  if (scope != nullptr && scope->Grants->Remembered(approval.RememberKey)) return true;
  const RunRef* ref = ctx.Value(RunRefKey);
  auto live = ref ? liveFor(ref->ChatID) : nullptr;
  if (!live) return tl::unexpected(Error::New("confirmation outside a conversation's run"));
  json payload = approvalJSON(NewUUID(), toolName, approval);
  payload["messageId"] = ref->MessageID;
  const std::string* callID = ctx.Value(agent::ToolCallIDKey);
  payload["callId"] = callID ? *callID : std::string();
  auto answer = live->AwaitConfirm(ctx, std::move(payload));
  if (!answer) return tl::unexpected(ctx.Err() ? ctx.Err() : Error::New("confirmation abandoned"));
  if (answer->Approved && scope != nullptr) {
    // Only what the dialog offered can be granted.
    if (answer->Grant == "folder" && !approval.OfferFolder.empty()) scope->Grants->AllowFolder(approval.OfferFolder);
    if (answer->Grant == "host" && !approval.OfferHost.empty()) scope->Grants->AllowHost(approval.OfferHost);
    if (answer->Grant == "remember" && approval.OfferRemember) scope->Grants->Remember(approval.RememberKey);
  }
  return answer->Approved;
}

Result<std::optional<tool::ask::Response>> App::askHandler(const Context& ctx,
                                                           const std::vector<tool::ask::Question>& questions) {
  const RunRef* ref = ctx.Value(RunRefKey);
  auto live = ref ? liveFor(ref->ChatID) : nullptr;
  if (!live) return std::optional(skippedResponse());
  const std::string* callID = ctx.Value(agent::ToolCallIDKey);
  json payload = {{"questions", json(tool::ask::QuestionsToJSON(questions))},
                  {"id", NewUUID()},
                  {"messageId", ref->MessageID},
                  {"callId", callID ? *callID : std::string()}};
  auto answer = live->AwaitAsk(ctx, std::move(payload));
  if (!answer) return std::optional(skippedResponse());
  std::string typed;
  for (const auto& a : answer->Answers) {
    if (a.Text.empty()) continue;
    // A host the user types into an answer is one they named, as in a message.
    if (const safety::Scope* scope = safety::ScopeOf(ctx)) scope->Grants->AddUserText(a.Text);
    typed += typed.empty() ? a.Text : "\n" + a.Text;
  }
  // What the user typed shows in the conversation as their message.
  if (!typed.empty() && !answer->Skipped) {
    live->AppendRecord(transcript::UserRecord(NewUUID(), typed, storage::NowMillis()));
  }
  return std::optional(*answer);
}

bool App::renameChat(const std::string& id, const std::string& title) {
  std::string pid;
  std::vector<storage::ChatInfo> copy;
  storage::Stamp stamp = 0;
  {
    std::lock_guard lk(mu_);
    for (auto& [projectID, chats] : projectChats_) {
      for (auto& c : chats) {
        if (c.ID != id) continue;
        c.Title = title;
        c.UpdatedAt = storage::NowMillis();
        pid = projectID;
        copy = chats;
        stamp = storage::NextStamp();
      }
    }
  }
  if (pid.empty()) return false;
  if (auto r = store_->SaveChats(pid, copy, stamp); !r) {
    log::Error("save project chats failed", {{"project", pid}, {"error", r.error()}});
  }
  return true;
}

void App::RenameConversation(const std::string& id, const std::string& title) { renameChat(id, title); }

void App::titleHandler(const std::string& chatID, const std::string& title) {
  if (!renameChat(chatID, title)) return;
  if (auto live = liveFor(chatID)) live->Publish("chat:title", {{"chatId", chatID}, {"title", title}});
}

void App::fillSessionParts(storage::ConversationSnapshot& snap, const sessions::Session& s) {
  auto blocks = s.Mem->Export();
  snap.MemoryBlocks = blocks.empty() ? std::string() : memory::MarshalStoredBlocks(blocks);
  auto plan = s.WM->PlanSnapshot();
  const bool noPlan = plan.Goal.empty() && plan.Steps.empty() && plan.Notes.empty();
  snap.Plan = noPlan ? std::string() : workmem::MarshalPlan(plan);
  snap.TaskContext = workmem::MarshalTaskSnapshot(s.WM->ExportTask());
}

namespace bindparts {

void bindMessages(App& app, shell::Bindings& b) {
  bind<std::string, Optional>(b, "SendMessage", [&app](const std::string& text, const std::string& conversation) {
    return app.SendMessage(text, conversation);
  });
  bind<Optional>(b, "StopAgent", [&app](const std::string& conversation) { app.StopAgent(conversation); });
  bind(b, "IsRunning", [&app] { return app.IsRunning(); });
  bind<bool, Optional, Optional>(b, "ConfirmResponse",
                                 [&app](bool approved, const std::string& grant, const std::string& requestID) {
                                   app.ConfirmResponse(approved, grant, requestID);
                                 });
  bind<JSONText, Optional>(b, "AskResponse", [&app](const std::string& answer, const std::string& requestID) {
    app.AskResponse(answer, requestID);
  });
  bind<std::string, std::string>(b, "RenameConversation", [&app](const std::string& id, const std::string& title) {
    app.RenameConversation(id, title);
  });
  bindConversations(app, b);
}

}  // namespace bindparts
}  // namespace orvex::desktop
