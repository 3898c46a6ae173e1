// Conversation operations: create, switch, delete, read and save, and the retirement of sessions
// whose conversation or project went away or changed.
#include "core/crypto.h"
#include "core/log.h"
#include "desktop/app.h"
#include "desktop/bind_parts.h"

namespace orvex::desktop {
namespace {

using nlohmann::json;

}  // namespace

// Collects the project's sessions that are loaded and marks them retired, but leaves them in
// sessions_; retireSessions does the waiting and the removal. It reads projectChats_ and sessions_
// without locking mu_, so the caller must hold it. An unknown project, or one whose chats have no
// session, gives an empty list.
std::vector<std::shared_ptr<sessions::Session>> App::takeProjectSessions(const std::string& projectID) {
  std::vector<std::shared_ptr<sessions::Session>> gone;
  auto it = projectChats_.find(projectID);
  if (it == projectChats_.end()) return gone;
  for (const auto& chat : it->second) {
    auto s = sessions_.find(chat.ID);
    if (s == sessions_.end()) continue;
    std::lock_guard slk(s->second->Mu);
    s->second->Retired = true;
    gone.push_back(s->second);
  }
  return gone;
}

// Works in passes: cancel every run, wait for them, remove the sessions, then shut down their
// brokers. Cancelling all before waiting lets the runs wind down side by side. Call it without
// mu_, which it takes itself and which an ending run needs for its final save.
void App::retireSessions(std::vector<std::shared_ptr<sessions::Session>> gone) {
  if (gone.empty()) return;
  for (auto& s : gone) {
    CancelFunc cancel;
    {
      std::lock_guard lk(s->Mu);
      // SendMessage checks this flag under the same lock, so once it is set no new run can start
      // on the session. DeleteConversation passes in sessions that have not been marked yet.
      s->Retired = true;
      cancel = s->CancelFn;
    }
    if (cancel) cancel();
  }
  // A cancelled run still publishes its final event and saves; it must not do so into a session
  // that a rebuilt one has replaced, so the old session stays in the table until its run is over.
  const auto deadline = std::chrono::steady_clock::now() + opts_.RunStopTimeout;
  // The deadline is shared, so the whole loop waits at most about one RunStopTimeout, not one per
  // session. A session that is already idle passes at once.
  for (auto& s : gone) {
    std::unique_lock lk(s->Mu);
    if (!s->Idle.wait_until(lk, deadline, [&] { return !s->Running; })) {
      log::Warn("run did not stop in time, session dropped anyway", {{"chat", s->ID}});
    }
  }
  {
    std::lock_guard lk(mu_);
    for (auto& s : gone) {
      // The pointer is compared as well as the ID, so a newer session stored under the same ID is
      // left in place.
      if (auto it = sessions_.find(s->ID); it != sessions_.end() && it->second == s) sessions_.erase(it);
    }
  }
  for (auto& s : gone) s->Broker->Shutdown();
}

Result<std::string> App::CreateConversation() {
  {
    std::lock_guard lk(mu_);
    if (!pool_ || !registry_ || !baseTools_ || !factory_ || !store_) {
      return tl::unexpected(Error::New("app is not initialized yet"));
    }
  }
  const std::string id = NewUUID();
  auto s = SessionFor(id);
  if (!s) return tl::unexpected(s.error());

  // CurrentModel locks mu_ itself, so it has to be called before the block below takes that lock.
  // The model stays empty when nothing is selected and no model is enabled.
  std::string model = CurrentModel();
  if (model.empty()) {
    auto enabled = modelRegistry()->EnabledModels();
    if (!enabled.empty()) model = enabled.front().ID;
  }
  storage::ChatInfo chat;
  chat.ID = id;
  chat.Title = storage::kNewChatTitle;
  chat.Model = model;
  chat.CreatedAt = chat.UpdatedAt = storage::NowMillis();
  std::vector<storage::ChatInfo> copy;
  storage::Stamp stamp = 0;
  {
    std::lock_guard lk(mu_);
    activeID_ = id;
    chat.ProjectID = activeProjectID_;
    auto& chats = projectChats_[activeProjectID_];
    chats.push_back(chat);
    copy = chats;
    // Drawn under the same lock as the copy, so stamps follow the order of the changes even though
    // the writes happen outside the lock.
    stamp = storage::NextStamp();
  }
  // A failed write is only logged: the conversation already exists in memory and its ID is still
  // returned.
  if (auto r = store_->SaveChats(chat.ProjectID, copy, stamp); !r) {
    log::Error("save project chats failed", {{"project", chat.ProjectID}, {"error", r.error()}});
  }
  return id;
}

Result<void> App::SwitchConversation(const std::string& id) {
  {
    std::lock_guard lk(mu_);
    if (!pool_ || !registry_ || !baseTools_ || !factory_ || !store_) {
      return tl::unexpected(Error::New("app is not initialized yet"));
    }
  }
  // Built before anything changes, so a failure leaves the active conversation and its run as they
  // were.
  if (auto s = SessionFor(id); !s) return tl::unexpected(Wrap(fmt::format("build session for {}", id), s.error()));

  CancelFunc previous;
  std::string chatModel, projectID;
  std::string defaultModel;
  {
    std::lock_guard lk(mu_);
    // Leaving a conversation leaves its run behind; opening the one already open (a page that was
    // reloaded) does not touch it.
    if (auto it = sessions_.find(activeID_); it != sessions_.end() && activeID_ != id) {
      // The session's lock is taken inside mu_, the same order as in SendMessage; the reverse
      // order could deadlock.
      std::lock_guard slk(it->second->Mu);
      previous = it->second->CancelFn;
    }
    activeID_ = id;
    for (const auto& [pid, chats] : projectChats_) {
      for (const auto& c : chats) {
        if (c.ID != id) continue;
        chatModel = c.Model;
        projectID = pid;
      }
    }
    defaultModel = cfg_.DefaultModel;
  }
  // Called once both locks are released. The old run is only cancelled, not waited for.
  if (previous) previous();

  std::string model = chatModel.empty() ? defaultModel : chatModel;
  if (model.empty()) {
    auto enabled = modelRegistry()->EnabledModels();
    if (!enabled.empty()) model = enabled.front().ID;
  }
  if (model.empty()) return {};
  model_.Set(model);
  // Only a filled-in model needs saving: a chat with no model and a default of "m" gets "m"
  // written to it, while a chat that already names "m" returns here.
  if (projectID.empty() || model == chatModel) return {};

  std::vector<storage::ChatInfo> copy;
  storage::Stamp stamp = 0;
  {
    std::lock_guard lk(mu_);
    auto it = projectChats_.find(projectID);
    // mu_ was released in between, so the project may have gone since it was found.
    if (it == projectChats_.end()) return {};
    for (auto& c : it->second) {
      if (c.ID != id) continue;
      c.Model = model;
      c.UpdatedAt = storage::NowMillis();
    }
    copy = it->second;
    stamp = storage::NextStamp();
  }
  Go([this, projectID, copy = std::move(copy), stamp](const Context&) {
    if (auto r = store_->SaveChats(projectID, copy, stamp); !r) {
      log::Error("save project chats failed", {{"project", projectID}, {"error", r.error()}});
    }
  });
  return {};
}

void App::DeleteConversation(const std::string& id) {
  std::shared_ptr<sessions::Session> s;
  std::string projectID;
  std::vector<storage::ChatInfo> copy;
  storage::Stamp stamp = 0;
  {
    std::lock_guard lk(mu_);
    for (auto& [pid, chats] : projectChats_) {
      auto it = std::find_if(chats.begin(), chats.end(), [&](const storage::ChatInfo& c) { return c.ID == id; });
      if (it == chats.end()) continue;
      chats.erase(it);
      projectID = pid;
      copy = chats;
      stamp = storage::NextStamp();
      break;
    }
    if (auto it = sessions_.find(id); it != sessions_.end()) s = it->second;
    if (activeID_ == id) activeID_.clear();
  }
  // The run is stopped and waited for first: its final save finds no conversation, and nothing
  // writes the snapshot after it is deleted below.
  if (s) retireSessions({s});
  // An ID that no project lists still has its session retired, but nothing on disk is touched.
  if (projectID.empty()) return;
  if (auto r = store_->SaveChats(projectID, copy, stamp); !r) {
    log::Error("save project chats failed", {{"project", projectID}, {"error", r.error()}});
  }
  // saveLive holds this lock from its project lookup to its write. A save already under way
  // therefore finishes before the snapshot is deleted, and a later one finds no project and writes
  // nothing.
  auto lock = saveLock(id);
  std::lock_guard g(*lock);
  store_->DeleteSnapshot(projectID, id);
  dropLive(id);
}

Result<std::string> App::GetConversationState(const std::string& id) {
  auto view = ConversationView(id);
  if (!view) return tl::unexpected(view.error());
  // With the replace handler, invalid UTF-8 in a message becomes U+FFFD instead of making dump
  // throw.
  return (*view)["messages"].dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<json> App::ConversationView(const std::string& id) {
  auto live = liveFor(id);
  if (!live) {
    // An unknown conversation is not an error: it gets an idle, empty view with the same keys as a
    // real one.
    return json{{"messages", json::array()}, {"running", false}, {"messageId", ""}, {"seq", 0},
                {"confirm", nullptr},        {"ask", nullptr}};
  }
  auto v = live->Snapshot();
  return json{{"messages", std::move(v.Messages)}, {"running", v.Running},   {"messageId", v.MessageID}, {"seq", v.Seq},
              {"confirm", std::move(v.Confirm)},   {"ask", std::move(v.Ask)}};
}

Result<void> App::SaveConversationState(const std::string& id, const std::string& messages) {
  // Exceptions are turned off, so malformed text comes back as a discarded value and is rejected
  // below.
  auto parsed = json::parse(messages, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return tl::unexpected(Error::New("messages: expected a JSON list"));
  auto live = liveFor(id);
  if (!live) return tl::unexpected(Error::Format("chat {} not found in any project", id));
  // While a run goes on, its own transcript is the newer one.
  if (!live->Replace(std::move(parsed))) return {};
  std::shared_ptr<sessions::Session> s;
  {
    std::lock_guard lk(mu_);
    if (auto it = sessions_.find(id); it != sessions_.end()) s = it->second;
  }
  // Without a loaded session, s is null and saveLive carries over the memory blocks, plan and task
  // context already stored, so saving messages does not wipe them.
  saveLive(id, *live, s.get());
  return {};
}

namespace bindparts {

void bindConversations(App& app, shell::Bindings& b) {
  bind(b, "CreateConversation", [&app] { return app.CreateConversation(); });
  bind<std::string>(b, "SwitchConversation", [&app](const std::string& id) { return app.SwitchConversation(id); });
  bind<std::string>(b, "DeleteConversation", [&app](const std::string& id) { app.DeleteConversation(id); });
  // The page receives the whole view, with running state and pending dialogs, not the
  // messages-only text that App::GetConversationState returns.
  bind<std::string>(b, "GetConversationState", [&app](const std::string& id) { return app.ConversationView(id); });
  bind<std::string, JSONText>(b, "SaveConversationState", [&app](const std::string& id, const std::string& messages) {
    return app.SaveConversationState(id, messages);
  });
}

}  // namespace bindparts
}  // namespace orvex::desktop
