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

struct App::RunState {
  std::string MessageID, ChatID, Selection, Text;
  std::shared_ptr<sessions::Session> S;
  std::optional<memory::Block> Block;
  std::pair<Context, CancelFunc> Run{Context::Background(),
                                     nullptr};  // the agent's run; cancelled by stop, switch, shutdown
  std::pair<Context, CancelFunc> Bridge{Context::Background(),
                                        nullptr};  // the bridge's subscription; ended by the run task
  std::shared_ptr<agent::Broker::Queue> Sub;
  agent::RunContext RC;
  std::atomic<bool> FinalSent{false};  // "chat:done" or "chat:error" emitted for MessageID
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

Result<std::string> App::SendMessage(const std::string& text) {
  std::string chatID;
  std::shared_ptr<sessions::Session> s;
  {
    std::lock_guard lk(mu_);
    if (activeID_.empty()) return tl::unexpected(Error::New("no active conversation"));
    chatID = activeID_;
    if (auto it = sessions_.find(chatID); it != sessions_.end()) s = it->second;
  }
  if (!s) {
    auto built = SessionFor(chatID);
    if (!built) return tl::unexpected(Wrap("rebuild session", built.error()));
    s = *built;
  }

  auto run = std::make_shared<RunState>();
  run->MessageID = NewUUID();
  run->ChatID = chatID;
  run->Text = text;
  run->S = s;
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
  run->Selection = ModelForChat(chatID);
  run->RC.Mem = &*run->Block;
  run->RC.WM = s->WM;
  run->RC.Broker = s->Broker;
  run->RC.Model = run->Selection;
  run->RC.Spec = modelRegistry()->Resolve(run->Selection);

  // Subscribed before the agent starts, so the bridge sees every event of the run.
  run->Bridge = WithCancel(life_.first);
  run->Sub = s->Broker->Subscribe(run->Bridge.first);
  Go([this, run](const Context& appCtx) { runTask(appCtx, run); });
  return run->MessageID;
}

void App::runTask(const Context&, std::shared_ptr<RunState> run) {
  std::promise<void> bridgeEnded;
  std::future<void> bridgeDone = bridgeEnded.get_future();
  std::thread bridge([this, run, ended = std::move(bridgeEnded)]() mutable {
    bridgeEvents(*run);
    ended.set_value();
  });

  Error runErr;
  std::string content;
  auto failed = [&](const std::string& what) {
    log::Error("agent panic", {{"recover", what}, {"chat", run->ChatID}});
    runErr = Error::Format("internal error: {}", what);
    agent::EventDone done;
    done.Err = runErr;
    run->S->Broker->Publish("done", agent::Event(std::move(done)));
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

  if (bridgeDone.wait_for(opts_.BridgeWait) != std::future_status::ready) {
    log::Warn("event bridge did not finish after the run", {{"chat", run->ChatID}, {"message", run->MessageID}});
  }
  // Ends the subscription: a bridge still waiting (its final event dropped by a full queue) wakes
  // up and returns; the front end then gets the final event from here.
  run->Bridge.second();
  bridge.join();
  if (!run->FinalSent.exchange(true)) {
    log::Warn("final event emitted by the run", {{"chat", run->ChatID}, {"message", run->MessageID}});
    auto ev = bridge::FinalEvent(run->MessageID, runErr, content, false, false);
    Emit(ev.Name, ev.Payload);
  }

  run->Run.second();
  run->Block->Close();
  persistSessionState(run->ChatID, *run->S);
  {
    std::lock_guard lk(run->S->Mu);
    run->S->Running = false;
    run->S->CancelFn = nullptr;
  }
  run->S->Idle.notify_all();
}

void App::bridgeEvents(RunState& run) {
  bridge::Translator tr(run.MessageID, run.Selection);
  while (auto env = run.Sub->Recv(run.Bridge.first)) {
    auto step = tr.Translate((*env)->Payload);
    if (step.Usage) {
      const auto& u = *step.Usage;
      usage_->Record(u.ProviderID, u.ModelID, u.Prompt, u.Completion, u.Total);
    }
    if (step.Event) {
      if (step.Done && run.FinalSent.exchange(true)) break;
      Emit(step.Event->Name, step.Event->Payload);
    }
    if (!step.Done) continue;
    if (step.Succeeded && IsDebugMode()) {
      auto stats = run.S->ContextStats();
      Emit("chat:debug", {{"messageId", run.MessageID},
                          {"messages", stats["messages"]},
                          {"tokens", stats["tokens"]},
                          {"blocks", stats["blocks"]},
                          {"workMem", run.S->WM->Render()}});
    }
    break;
  }
}

void App::StopAgent() {
  auto s = activeSession();
  if (!s) return;
  // Release a waiting question or confirmation; a request made later discards these first.
  askQ_.TrySend(skippedResponse());
  confirmQ_.TrySend(ConfirmAnswer{});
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

void App::ConfirmResponse(bool approved, const std::string& grant, const std::string& id) {
  {
    std::lock_guard lk(confirmMu_);
    if (!id.empty() && id != pendingConfirmID_) return;  // a dialog that is no longer asked
  }
  confirmQ_.TrySend(ConfirmAnswer{approved, grant, id});
}

void App::AskResponse(const std::string& responseJSON) {
  auto r = tool::ask::ParseResponse(responseJSON);
  if (!r) log::Warn("ask response not understood, treated as skipped", {{"error", r.error()}});
  askQ_.TrySend(r ? *r : skippedResponse());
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
  while (confirmQ_.TryRecv()) {
  }
  std::string id = NewUUID();
  {
    std::lock_guard lk(confirmMu_);
    pendingConfirmID_ = id;
  }
  Emit("chat:confirm", approvalJSON(id, toolName, approval));
  auto answer = confirmQ_.Recv(ctx);
  {
    std::lock_guard lk(confirmMu_);
    pendingConfirmID_.clear();
  }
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
  while (askQ_.TryRecv()) {
  }
  Emit("chat:ask", {{"questions", json(tool::ask::QuestionsToJSON(questions))}});
  if (auto answer = askQ_.Recv(ctx)) {
    // A host the user types into an answer is one they named, as in a message.
    if (const safety::Scope* scope = safety::ScopeOf(ctx)) {
      for (const auto& a : answer->Answers) scope->Grants->AddUserText(a.Text);
    }
    return std::optional(*answer);
  }
  return std::optional(skippedResponse());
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
  Emit("chat:title", {{"chatId", chatID}, {"title", title}});
}

void App::fillSessionParts(storage::ConversationSnapshot& snap, const sessions::Session& s) {
  auto blocks = s.Mem->Export();
  snap.MemoryBlocks = blocks.empty() ? std::string() : memory::MarshalStoredBlocks(blocks);
  auto plan = s.WM->PlanSnapshot();
  const bool noPlan = plan.Goal.empty() && plan.Steps.empty() && plan.Notes.empty();
  snap.Plan = noPlan ? std::string() : workmem::MarshalPlan(plan);
  snap.TaskContext = workmem::MarshalTaskSnapshot(s.WM->ExportTask());
}

void App::persistSessionState(const std::string& chatID, const sessions::Session& s) {
  auto lock = saveLock(chatID);
  std::lock_guard g(*lock);
  std::string pid;
  {
    std::lock_guard lk(mu_);
    pid = findProjectForChat(chatID);
  }
  if (pid.empty()) return;  // deleted meanwhile: nothing to keep
  storage::ConversationSnapshot snap;
  if (auto loaded = store_->LoadSnapshot(pid, chatID); loaded) {
    snap = std::move(*loaded);
  } else {
    log::Error("load snapshot for persist failed", {{"chat", chatID}, {"error", loaded.error()}});
  }
  fillSessionParts(snap, s);
  if (auto r = store_->SaveSnapshot(pid, chatID, snap, storage::NextStamp()); !r) {
    log::Error("persist session state failed", {{"chat", chatID}, {"error", r.error()}});
  }
}

namespace bindparts {

void bindMessages(App& app, shell::Bindings& b) {
  b.Add("SendMessage", [&app](const json& a) -> Result<json> {
    auto text = stringArg(a, 0);
    if (!text) return tl::unexpected(text.error());
    auto id = app.SendMessage(*text);
    if (!id) return tl::unexpected(id.error());
    return json(*id);
  });
  b.Add("StopAgent", [&app](const json&) -> Result<json> {
    app.StopAgent();
    return json(nullptr);
  });
  b.Add("IsRunning", [&app](const json&) -> Result<json> { return json(app.IsRunning()); });
  b.Add("ConfirmResponse", [&app](const json& a) -> Result<json> {
    auto approved = boolArg(a, 0);
    if (!approved) return tl::unexpected(approved.error());
    std::string grant, id;
    if (a.size() > 1) {
      auto g = stringArg(a, 1);
      if (!g) return tl::unexpected(g.error());
      grant = *g;
    }
    if (a.size() > 2) {
      auto i = stringArg(a, 2);
      if (!i) return tl::unexpected(i.error());
      id = *i;
    }
    app.ConfirmResponse(*approved, grant, id);
    return json(nullptr);
  });
  b.Add("AskResponse", [&app](const json& a) -> Result<json> {
    auto text = jsonTextArg(a, 0);
    if (!text) return tl::unexpected(text.error());
    app.AskResponse(*text);
    return json(nullptr);
  });
  b.Add("RenameConversation", [&app](const json& a) -> Result<json> {
    auto id = stringArg(a, 0);
    auto title = stringArg(a, 1);
    if (!id) return tl::unexpected(id.error());
    if (!title) return tl::unexpected(title.error());
    app.RenameConversation(*id, *title);
    return json(nullptr);
  });
  bindConversations(app, b);
}

}  // namespace bindparts
}  // namespace orvex::desktop
