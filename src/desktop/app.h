// The application object: configuration, model services, the base tool registry, the session
// table, projects and their conversation lists, usage statistics and the MCP connections, with
// the operations the front end calls (bound by Bind).
//
// Life: NewApp loads everything it needs from the data directory (never the conversation
// snapshots), Startup starts the background work (MCP connections with back-off, usage autosave)
// and gives the application its Host, Shutdown stops it: runs cancelled and waited for (bounded),
// MCP closed (bounded), then the application context ends so usage saves a last time. The
// destructor joins whatever is still running.
//
// Runs: SendMessage starts a conversation's agent on a task of its own and returns the message id
// at once. The application owns each conversation's visible transcript (a Live per conversation
// opened in this process): the user's record and the answer's are added and saved at once, every
// agent event is turned into a front-end event ("chat:token", "chat:tool-call", ...) on the
// publishing thread, applied to the transcript and emitted with the conversation's id and its
// next sequence number; nothing is queued on the way, so nothing is dropped. A saver task writes
// the transcript while the run goes on (after each call starts or ends, else at most once a
// second). A run belongs to its conversation: it uses that conversation's project, directory,
// instructions and model, renames that conversation, and saves into it. Every run ends with
// exactly one "chat:done" or "chat:error" for its message id, emitted after the run's memory,
// plan and transcript are on disk.
//
// Thread safety: every bound operation may be called from any thread. Locks, outermost first
// (a lock may be taken while holding one above it, never one above while holding one below):
//   1. a conversation's save lock (saveLock): one snapshot load-modify-save at a time;
//      cfgSaveMu_: held from the configuration's copy to the end of its write, so config.json
//      always ends with the newest copy (never taken together with a save lock);
//   2. mu_, the application lock: the configuration, the session table, the projects, the active
//      ids, the conversation lists, the debug flag, and which pool and registry are current;
//      livesMu_, the table of Lives (never taken together with mu_);
//   2b. a run's translation lock, then a Live's own lock (never with mu_ held);
//   3. a session's Mu: its Running, Retired and CancelFn only;
//   4. leaf locks that call nothing back: the current model (model_), the answer queues, the
//      provider pool's and registries' own locks, the usage store, hostMu_ (held while an event
//      is handed to the host, which only queues it), tasksMu_.
// No callback that may take mu_ (the current-model and project-for-chat functions, the ask,
// confirm and title handlers) is called with mu_ or a session's Mu held, and no file is written
// and no agent code runs with either held; saves copy under the lock and write after it.
// Conversation memory and working memory have locks of their own, so saves, dumps and statistics
// may read them while a run changes them. A run's relative paths and commands start in its own
// project's directory (from its context); the process never changes directory.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tool/ask/ask.h"
#include "agent/tool/tool.h"
#include "config/config.h"
#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"
#include "engine/live/live.h"
#include "engine/providers/pool.h"
#include "engine/registry/registry.h"
#include "engine/sessions/sessions.h"
#include "desktop/settings.h"
#include "engine/storage/storage.h"
#include "engine/usage/usage.h"
#include "fs/env.h"
#include "mcp/client.h"
#include "mcp/manager.h"
#include "shell/bindings.h"
#include "xsync/value.h"

namespace orvex::desktop {

using live::Live;

struct Options {
  // Absolute data directory (~/.orvex); config.json, projects, usage.json live here.
  std::string DataDir;
  // Where mcp.json (HomeDir/.orvex/mcp.json) and the user's skill directories are found.
  std::string HomeDir;
  std::string DotenvPath = ".env";
  // Model discovery at start (off in tests that have no services).
  bool RefreshModels = true;
  providers::ClientFactory ClientFactory;  // empty: the real clients
  mcp::ClientOptions MCPOptions;
  // The MCP connection loop: attempts and the delay before the second one, doubling to the cap.
  int MCPAttempts = 10;
  std::chrono::milliseconds MCPFirstDelay{2000};
  std::chrono::milliseconds MCPMaxDelay{30000};
  std::chrono::milliseconds MCPCloseTimeout{2000};
  std::chrono::milliseconds RunStopTimeout{3000};
  // How often a run's transcript is saved at most while only text streams.
  std::chrono::milliseconds SaveInterval{1000};
  std::chrono::milliseconds UsageSaveInterval{30000};
  usage::Clock UsageClock;  // empty: the system clock
  fs::Env* Env = nullptr;   // empty: the real file system
};

// Options for the real program: DataDir = $HOME/.orvex, HomeDir = $HOME. An error when HOME is
// unset or empty (a relative data directory would follow the working directory into a project).
Result<Options> DefaultOptions();

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // host outlives the App's use of it (until Shutdown returns).
  void Startup(shell::Host& host);
  void Shutdown();

  // Projects.
  std::vector<storage::Project> ListProjects() const;
  storage::Project GetActiveProject() const;
  Result<std::string> CreateProject(const std::string& name, const std::string& directory,
                                    const std::string& instructions);
  Result<void> UpdateProject(const std::string& id, const std::string& patch);
  Result<void> DeleteProject(const std::string& id);
  Result<void> SwitchProject(const std::string& id);
  std::vector<storage::ChatInfo> GetProjectChats(const std::string& projectID) const;
  Result<std::string> SelectDirectory();

  // Usage statistics with display names.
  std::vector<usage::SeriesPoint> GetUsageSeries(const std::string& range, const std::string& granularity,
                                                 const std::string& groupBy) const;
  std::vector<usage::TopEntry> GetUsageTop(const std::string& range, const std::string& groupBy, int limit) const;

  // Messages and the run (messages.cpp).
  // The run's message id. conversationID "": the active conversation.
  Result<std::string> SendMessage(const std::string& text, const std::string& conversationID = "");
  void StopAgent(const std::string& conversationID = "");  // "": the active conversation's run
  bool IsRunning() const;
  // Answers the pending confirmation. grant: "" (this call only), "folder", "host" or "remember"
  // (what the dialog offered, for the rest of the conversation). id: the confirmation's id from
  // "chat:confirm"; an answer naming another confirmation is ignored; "" answers the pending one.
  void ConfirmResponse(bool approved, const std::string& grant = "", const std::string& id = "");
  // Answers the pending question named by id ("": the active conversation's).
  void AskResponse(const std::string& responseJSON, const std::string& id = "");
  void RenameConversation(const std::string& id, const std::string& title);

  // Conversations (conversations.cpp).
  Result<std::string> CreateConversation();
  Result<void> SwitchConversation(const std::string& id);
  void DeleteConversation(const std::string& id);
  // The transcript's text: the live one when the conversation is open, else the stored one.
  Result<std::string> GetConversationState(const std::string& id);
  // What a page needs to show the conversation, a run in progress included:
  // {"messages", "running", "messageId", "seq", "confirm", "ask"}.
  Result<nlohmann::json> ConversationView(const std::string& id);
  // Replaces the transcript (pages that still save it); ignored while a run is going, since the
  // run's own transcript is the newer one.
  Result<void> SaveConversationState(const std::string& id, const std::string& messages);

  // Providers and settings (settings.cpp).
  bool NeedsBootstrap() const;
  BootstrapSnapshot GetBootstrapSnapshot() const;
  Result<void> SaveBootstrapConfig(const std::string& providersJSON);
  std::vector<CatalogProviderInfo> GetCatalogProviders() const;
  std::vector<ProviderStatus> GetConfiguredProviders() const;
  Result<void> AddProvider(const std::string& id, const std::string& apiKey, const std::string& endpoint);
  Result<void> UpdateProvider(const std::string& id, const std::string& patch);
  Result<void> RemoveProvider(const std::string& id);
  Result<void> ToggleProvider(const std::string& id, bool enabled);
  Error TestProvider(const std::string& id);  // no error when the provider answered
  std::vector<registry::ModelInfo> GetAvailableModels() const;
  std::vector<registry::ModelInfo> GetProviderModels(const std::string& id) const;
  Result<std::vector<registry::ModelInfo>> RefreshProviderModels(const std::string& id);
  Result<void> SetProviderModelEnabled(const std::string& id, const std::string& model, bool enabled);
  Result<void> UpdateModelConfig(const std::string& id, const std::string& model, const std::string& patch);
  ConfigDTO GetConfig() const;
  Result<void> UpdateConfig(const std::string& patch);
  std::string GetModel() const { return CurrentModel(); }
  void SetModel(const std::string& selection);
  void ResetBudget();
  std::vector<ConnectionInfo> GetMCPConnections() const;
  Result<int> ConnectMCP(const std::string& name);
  Result<void> DisconnectMCP(const std::string& name);

  // Debug views and export (debug.cpp).
  void SetDebugMode(bool on);
  bool IsDebugMode() const;
  std::string DumpContext() const;
  std::string DumpWorkingMemory() const;
  std::string DumpBlocks() const;
  std::string DumpBlockFull(int64_t index) const;
  std::map<std::string, int64_t> GetContextStats() const;
  Result<void> ExportConversationMarkdown(const std::string& id, const std::string& content,
                                          const std::string& title);

  // The current model selection: the active project's model when it has one, else the
  // application's selection (warnings logged when empty or malformed). Takes mu_.
  std::string CurrentModel() const;
  // The model a conversation's runs use: its own project's model when that has one, else the
  // application's selection. Takes mu_.
  std::string ModelForChat(const std::string& chatID) const;
  config::Config ConfigCopy() const;
  std::shared_ptr<tool::Registry> BaseTools() const { return baseTools_; }
  usage::Store& Usage() { return *usage_; }
  mcp::Manager* MCP() const { return mcp_.get(); }
  // The session of a conversation, built on first use with its own project and stored in the
  // session table.
  Result<std::shared_ptr<sessions::Session>> SessionFor(const std::string& chatID);
  bool HasSession(const std::string& chatID) const;
  // Sends an event to the front end; dropped before Startup and after Shutdown.
  void Emit(const std::string& name, const nlohmann::json& payload);
  // Runs fn on a background task that Shutdown waits for (bounded) and the destructor joins.
  // fn gets the application context, which ends at Shutdown.
  void Go(std::function<void(const Context&)> fn);
  // Adds a conversation to a project's list (tests, and conversation operations).
  Result<void> AddChat(const storage::ChatInfo& chat);

 private:
  friend Result<std::unique_ptr<App>> NewApp(Options opts);
  explicit App(Options opts);

  // The active conversation's Live, or none (mu_ then livesMu_ taken, one after the other).
  std::shared_ptr<Live> activeLive();
  // Where an answer naming id may belong: the active conversation for "", else every open one.
  std::vector<std::shared_ptr<Live>> answerCandidates(const std::string& id);
  // The active conversation's session, or none (mu_ taken).
  std::shared_ptr<sessions::Session> activeSession() const;
  std::string currentModelLocked() const;  // mu_ held
  // EnglishInterface for the configured locale and this process (native dialogs follow it).
  bool englishInterface() const;
  // The pool and registry now in use (SaveBootstrapConfig replaces them); mu_ taken.
  std::shared_ptr<providers::Pool> pool() const;
  std::shared_ptr<registry::Registry> modelRegistry() const;
  // One snapshot load-modify-save at a time per conversation (outermost lock).
  std::shared_ptr<std::mutex> saveLock(const std::string& chatID);
  // Fills the memory parts of a snapshot from a live session (memory blocks, plan, task context).
  static void fillSessionParts(storage::ConversationSnapshot& snap, const sessions::Session& s);
  // The conversation's Live, loaded from its snapshot on first use; none for an unknown id.
  std::shared_ptr<Live> liveFor(const std::string& chatID);
  void dropLive(const std::string& chatID);
  // Saves the transcript (copy, or the Live's current one) with the memory parts of s (none: as
  // stored). Takes the conversation's save lock.
  void saveLive(const std::string& chatID, Live& live, const sessions::Session* s, const Live::Copy* copy = nullptr);
  // Cancels the runs of these sessions, waits for them to end (bounded by RunStopTimeout), then
  // removes them from the session table and shuts their brokers down. No lock held on entry.
  void retireSessions(std::vector<std::shared_ptr<sessions::Session>> gone);
  // Marks the sessions of a project's conversations retired and returns them; mu_ held.
  std::vector<std::shared_ptr<sessions::Session>> takeProjectSessions(const std::string& projectID);
  // The session's handlers, bound to its conversation.
  Result<bool> confirmAction(const Context& ctx, const std::string& tool, const tool::Approval& approval,
                             const std::string& arguments);
  Result<std::optional<tool::ask::Response>> askHandler(const Context& ctx,
                                                        const std::vector<tool::ask::Question>& questions);
  void titleHandler(const std::string& chatID, const std::string& title);
  bool renameChat(const std::string& id, const std::string& title);  // false: no list holds id
  struct RunState;  // one run: its ids, session, Live, block, context and translation (messages.cpp)
  void runTask(const Context& appCtx, std::shared_ptr<RunState> run);
  void observe(RunState& run, const agent::Event& ev);

  void initProjects();
  void ensureDefaultModel();  // mu_ held or not yet shared
  // Settings (settings.cpp). Copies the pool's providers into the configuration, re-picks the
  // default model, resets the selection to it and saves config.json; takes cfgSaveMu_ and mu_.
  Result<void> persistProviders();
  bool needsBootstrapLocked() const;  // mu_ held
  void connectMCPWithRetry(const Context& ctx);
  void saveProjectsMeta();                                    // mu_ held
  // Checks the project's directory (when it has one) and logs when runs cannot use it; the
  // process never changes directory. mu_ held.
  void enterProjectDir(const storage::Project& p);
  const storage::Project* findProject(const std::string& id) const;  // mu_ held
  std::string findProjectForChat(const std::string& chatID) const;   // mu_ held
  bool waitTasks(std::chrono::milliseconds timeout);

  const Options opts_;
  fs::Env& env_;
  std::pair<Context, CancelFunc> life_;

  std::mutex cfgSaveMu_;
  mutable std::mutex mu_;
  config::Config cfg_;
  std::shared_ptr<providers::Pool> pool_;
  std::shared_ptr<registry::Registry> registry_;
  std::shared_ptr<storage::FileStore> store_;
  std::shared_ptr<sessions::Factory> factory_;
  std::shared_ptr<tool::Registry> baseTools_;
  std::shared_ptr<mcp::Manager> mcp_;
  xsync::Value<std::string> model_;
  std::map<std::string, std::shared_ptr<sessions::Session>> sessions_;
  std::string activeID_;
  std::vector<storage::Project> projects_;
  std::string activeProjectID_;
  std::map<std::string, std::vector<storage::ChatInfo>> projectChats_;
  bool debugMode_ = false;
  std::unique_ptr<usage::Store> usage_;

  mutable std::mutex livesMu_;
  std::map<std::string, std::shared_ptr<Live>> lives_;

  std::mutex saveLocksMu_;
  std::map<std::string, std::shared_ptr<std::mutex>> saveLocks_;

  std::mutex hostMu_;
  shell::Host* host_ = nullptr;
  bool started_ = false, shutDown_ = false;

  CancelFunc mcpCancel_;
  std::jthread mcpLoop_;
  std::jthread mcpCloser_;

  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int running_ = 0;
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::list<Task> tasks_;
};

// Builds the application before any window exists. Fails only on options
// that cannot work (a relative data directory); broken files are logged and replaced by empty
// ones, never fatal.
Result<std::unique_ptr<App>> NewApp(Options opts);

// Fills the table with the application's bound operations.
void Bind(App& app, shell::Bindings& bindings);

namespace detail {
// The default export file name's stem: letters, digits, "-" and "_" kept, each run of anything
// else one "-", "-" trimmed from both ends; "chat" when nothing is left.
std::string SanitizeFileName(std::string_view name);
}  // namespace detail

}  // namespace orvex::desktop
