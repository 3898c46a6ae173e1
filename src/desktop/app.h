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
// Thread safety: every bound operation may be called from any thread. mu_ (the application lock)
// guards the configuration, the session table, the projects, the active ids and the conversation
// lists; it may be held while a session's lock is taken, never the reverse. The current model has
// its own lock. The working directory is process-wide and follows the active project.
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

#include "agent/tool/tool.h"
#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "desktop/providers/pool.h"
#include "desktop/registry/registry.h"
#include "desktop/sessions/sessions.h"
#include "desktop/storage/storage.h"
#include "desktop/usage/usage.h"
#include "fs/env.h"
#include "mcp/client.h"
#include "mcp/manager.h"
#include "shell/bindings.h"
#include "xsync/value.h"

namespace orvex::desktop {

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

  // For the operations built on top (messages, conversations, settings) and for tests.
  std::string CurrentModel() const { return model_.Get(); }
  config::Config ConfigCopy() const;
  std::string WorkingDirectory() const;
  std::shared_ptr<tool::Registry> BaseTools() const { return baseTools_; }
  usage::Store& Usage() { return *usage_; }
  mcp::Manager* MCP() const { return mcp_.get(); }
  // The session of a conversation, built on first use with its own project.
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

  void initProjects();
  void ensureDefaultModel();  // mu_ held or not yet shared
  void connectMCPWithRetry(const Context& ctx);
  void saveProjectsMeta();                                    // mu_ held
  void cleanupProjectSessions(const std::string& projectID);  // mu_ held
  // Changes the working directory to the project's directory (when it has one); a failure is
  // logged and remembered so sessions of that project get no file tools. mu_ held.
  void enterProjectDir(const storage::Project& p);
  const storage::Project* findProject(const std::string& id) const;  // mu_ held
  std::string findProjectForChat(const std::string& chatID) const;   // mu_ held
  bool waitTasks(std::chrono::milliseconds timeout);

  const Options opts_;
  fs::Env& env_;
  std::pair<Context, CancelFunc> life_;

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
  // Directories that could not be entered (their sessions get no file tools).
  std::set<std::string> unusableDirs_;
  bool debugMode_ = false;
  std::unique_ptr<usage::Store> usage_;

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

}  // namespace orvex::desktop
