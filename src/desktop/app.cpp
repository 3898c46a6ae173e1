// Start-up, shutdown, the background tasks and the session table.
#include "desktop/app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>

#include "agent/tool/edit/edit.h"
#include "agent/tool/exec/exec.h"
#include "agent/tool/fetch/fetch.h"
#include "agent/tool/list/list.h"
#include "agent/tool/read/read.h"
#include "agent/tool/search/search.h"
#include "agent/tool/websearch/websearch.h"
#include "agent/tool/write/write.h"
#include "core/log.h"
#include "fs/fs.h"
#include "mcp/config.h"
#include "safety/scope.h"

namespace orvex::desktop {
namespace {

// Why dir cannot be a run's working directory (what changing into it would have said): it must be
// a directory the program may search. No error: it can.
Error unusableDirectory(const std::string& dir) {
  // Kept from before directories were made absolute: where it leads would depend on the process.
  if (dir.front() != '/') return Error::Format("project directory {} is not an absolute path", dir);
  // The check of the first character above needs a non-empty dir; enterProjectDir and SessionFor
  // both test for an empty directory before calling.
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return fs::SysError("stat", dir, errno);
  // stat succeeded, so errno says nothing useful here; ENOTDIR is supplied by hand to give the
  // message a changed directory would have produced.
  if (!S_ISDIR(st.st_mode)) return fs::SysError("stat", dir, ENOTDIR);
  if (::access(dir.c_str(), X_OK) != 0) return fs::SysError("access", dir, errno);
  return {};
}

}  // namespace

// Only a missing data directory is an error. Without HOME, HomeDir stays empty and the caller
// still gets usable options.
Result<Options> DefaultOptions() {
  auto dir = config::DefaultDataDir();
  if (!dir) return tl::unexpected(dir.error());
  Options o;
  o.DataDir = *dir;
  const char* home = std::getenv("HOME");
  o.HomeDir = home ? home : "";
  return o;
}

// env_ reads opts_ because opts has been moved from by then, so opts_ must be declared before env_
// in the class. life_ pairs the application context with the function that cancels it.
App::App(Options opts)
    : opts_(std::move(opts)),
      env_(opts_.Env ? *opts_.Env : fs::DefaultEnv()),
      life_(WithCancel(Context::Background())) {}

// Builds the parts in dependency order: store, configuration, usage, pool, registry, tools,
// session factory, then the default model and the projects. Only a bad data directory or a failed
// store ends it with an error; other failures are logged and start-up goes on. On an early return
// the destructor runs on a half-built App, which is why Shutdown and ~App test usage_ and the
// threads before using them.
Result<std::unique_ptr<App>> NewApp(Options opts) {
  if (opts.DataDir.empty() || opts.DataDir.front() != '/') {
    return tl::unexpected(Error::New("data directory must be an absolute path"));
  }
  std::unique_ptr<App> app(new App(std::move(opts)));
  App& a = *app;
  const Options& o = a.opts_;

  // No tool reads or writes the directory holding the keys.
  safety::SetDataDir(o.DataDir);
  auto store = storage::FileStore::New(o.DataDir, a.env_);
  if (!store) return tl::unexpected(store.error());
  a.store_ = *store;

  a.cfg_ = config::Load({.DataDir = o.DataDir, .DotenvPath = o.DotenvPath});
  a.cfg_.Locale = config::normalizeLocale(a.cfg_.Locale);

  // Before the pool: its clients record every request they make here.
  a.usage_ = std::make_unique<usage::Store>(o.DataDir + "/usage.json", a.env_, o.UsageClock);
  if (auto r = a.usage_->Load(); !r) log::Error("usage store load failed", {{"error", r.error()}});
  a.usage_->GC();

  a.pool_ = std::make_shared<providers::Pool>(a.cfg_.Providers, o.ClientFactory, usage::RecorderFor(*a.usage_));
  a.registry_ = std::make_shared<registry::Registry>(a.pool_);
  if (o.RefreshModels) a.pool_->StartRefreshAll();
  // The pool's own view of the providers replaces the loaded one, so the save further down writes
  // what the pool holds.
  a.cfg_.Providers = a.pool_->Configs();

  a.baseTools_ = std::make_shared<tool::Registry>();
  std::vector<std::shared_ptr<tool::Tool>> builtins = {
      std::make_shared<tool::list::Tool>(),      std::make_shared<tool::read::Tool>(),
      std::make_shared<tool::edit::Tool>(),      std::make_shared<tool::write::Tool>(),
      std::make_shared<tool::fetch::Tool>(),     std::make_shared<tool::search::Tool>(),
      std::make_shared<tool::websearch::Tool>(), std::make_shared<tool::exec::Tool>(),
  };
  for (auto& t : builtins) {
    // A tool that cannot be registered is logged and left out; the others still go in.
    if (auto r = a.baseTools_->Register(t); !r)
      log::Error("register tool failed", {{"tool", t->Name()}, {"error", r.error()}});
  }

  a.factory_ = std::make_shared<sessions::Factory>(
      sessions::Deps{.Registry = a.registry_, .Pool = a.pool_, .Store = a.store_, .BaseTools = a.baseTools_});

  // Needs the registry, and must come before both the save and model_.Set, so that the file, cfg_
  // and model_ agree on the default.
  a.ensureDefaultModel();
  if (auto r = config::Save(a.cfg_, o.DataDir); !r) {
    log::Error("config save after model discovery failed", {{"error", r.error()}});
  }
  a.model_.Set(a.cfg_.DefaultModel);

  a.initProjects();
  return app;
}

// Shutdown does nothing if it already ran. Its waits have time limits, but the joins here have
// none: a run or an MCP close that outlasted its limit is waited for until it ends, since those
// threads use this object.
App::~App() {
  Shutdown();
  life_.second();
  {
    std::unique_lock lk(tasksMu_);
    // The list is moved out and the lock dropped before joining, because a finishing task takes
    // tasksMu_ to report its end; joining under the lock would deadlock.
    auto tasks = std::move(tasks_);
    lk.unlock();
    tasks.clear();  // joins
  }
  if (mcpLoop_.joinable()) mcpLoop_.join();
  if (mcpCloser_.joinable()) mcpCloser_.join();
  if (usage_) usage_->Wait();
}

// Keeps the configured default while it is still enabled, otherwise takes the first enabled model.
// With no enabled model the default becomes empty.
void App::ensureDefaultModel() {
  auto enabled = registry_->EnabledModels();
  if (enabled.empty()) {
    cfg_.DefaultModel.clear();
    return;
  }
  for (const auto& m : enabled) {
    if (m.ID == cfg_.DefaultModel) return;
  }
  cfg_.DefaultModel = enabled.front().ID;
}

void App::initProjects() {
  std::lock_guard lk(mu_);
  std::string lastActive;
  if (auto loaded = store_->LoadProjects(); !loaded) {
    log::Error("load projects failed", {{"error", loaded.error()}});
  } else {
    projects_ = std::move(loaded->Projects);
    lastActive = std::move(loaded->LastActiveID);
  }
  // Runs under mu_, which findProject expects its caller to hold. The default project is added
  // when it is absent, as on a first start, so the fallback below has something to point to.
  if (!findProject(std::string(storage::kDefaultProjectID))) {
    int64_t now = storage::NowMillis();
    storage::Project def;
    def.ID = storage::kDefaultProjectID;
    def.Name = storage::kDefaultProjectName;
    def.CreatedAt = def.UpdatedAt = now;
    projects_.push_back(std::move(def));
    if (auto r = store_->SaveProjects(projects_, lastActive); !r) {
      log::Error("save projects failed", {{"error", r.error()}});
    }
  }
  // The remembered ID may name a project that no longer exists; the default project then becomes
  // active.
  activeProjectID_ = findProject(lastActive) ? lastActive : std::string(storage::kDefaultProjectID);
  if (const auto* p = findProject(activeProjectID_)) enterProjectDir(*p);
  projectChats_[std::string(storage::kDefaultProjectID)] = store_->LoadChats(std::string(storage::kDefaultProjectID));
  for (const auto& p : projects_) {
    if (p.ID == storage::kDefaultProjectID) continue;
    projectChats_[p.ID] = store_->LoadChats(p.ID);
  }
}

// Returns a pointer into projects_, valid only while mu_ is held and the vector is unchanged.
// SessionFor therefore copies the project before it unlocks.
const storage::Project* App::findProject(const std::string& id) const {
  for (const auto& p : projects_) {
    if (p.ID == id) return &p;
  }
  return nullptr;
}

// Searches the chat lists of the projects in turn and gives "" when none holds the chat. Takes no
// lock itself; the caller must hold mu_.
std::string App::findProjectForChat(const std::string& chatID) const {
  for (const auto& [pid, chats] : projectChats_) {
    for (const auto& c : chats) {
      if (c.ID == chatID) return pid;
    }
  }
  return "";
}

void App::enterProjectDir(const storage::Project& p) {
  // Only looked at, so the user hears at once about a directory their runs will not get: the
  // process never moves, each run carries its directory in its context.
  if (p.Directory.empty()) return;
  // A warning only: the project stays active, and SessionFor repeats the test when it builds a
  // session.
  if (Error e = unusableDirectory(p.Directory)) {
    log::Warn("project directory unusable, file tools disabled", {{"project", p.ID}, {"error", e}});
  }
}

// Returns a copy made under mu_, so the caller can read it without the lock while the live
// configuration changes.
config::Config App::ConfigCopy() const {
  std::lock_guard lk(mu_);
  return cfg_;
}

bool App::englishInterface() const {
  std::string locale;
  {
    std::lock_guard lk(mu_);
    locale = cfg_.Locale;
  }
  // An unset variable arrives as a null pointer, so EnglishInterface has to accept null for the
  // three environment values.
  return EnglishInterface(locale, std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"));
}

// Only the first call has an effect. The host is kept by pointer and must stay alive until
// Shutdown clears it. It is set before the MCP thread starts, so that thread's first events
// already reach it.
void App::Startup(shell::Host& host) {
  {
    std::lock_guard lk(hostMu_);
    if (started_) return;
    host_ = &host;
    started_ = true;
  }
  if (auto cfg = mcp::LoadConfig(opts_.HomeDir); !cfg) {
    log::Error("mcp config load failed", {{"error", cfg.error()}});
  } else {
    auto mgr = std::make_shared<mcp::Manager>(std::move(*cfg), opts_.MCPOptions);
    {
      std::lock_guard lk(mu_);
      // Published before the thread below starts, because connectMCPWithRetry fetches the manager
      // from mcp_ and gives up when it is null.
      mcp_ = mgr;
    }
    // A child of the application context: Shutdown can stop the connection attempts through
    // mcpCancel_ while runs still see a live application context.
    auto [ctx, cancel] = WithCancel(life_.first);
    mcpCancel_ = cancel;
    mcpLoop_ = std::jthread([this, ctx = ctx] { connectMCPWithRetry(ctx); });
  }
  if (usage_) usage_->StartAutoSave(life_.first, opts_.UsageSaveInterval);
}

// Tries each pending server once per round and drops those that connect, so later rounds concern
// only the failures. Runs on its own thread and holds its own reference to the manager.
// Cancellation is checked before each server and during each wait.
void App::connectMCPWithRetry(const Context& ctx) {
  std::shared_ptr<mcp::Manager> mgr;
  {
    std::lock_guard lk(mu_);
    mgr = mcp_;
  }
  if (!mgr) return;
  auto names = mgr->ServerNames();
  std::set<std::string> pending(names.begin(), names.end());
  auto delay = opts_.MCPFirstDelay;
  for (int attempt = 1; attempt <= opts_.MCPAttempts && !pending.empty(); ++attempt) {
    for (auto it = pending.begin(); it != pending.end();) {
      if (ctx.Done()) return;
      auto r = mgr->ConnectServer(ctx, *it, *baseTools_);
      if (!r) {
        log::Warn("mcp connect failed", {{"server", *it}, {"attempt", attempt}, {"error", r.error()}});
        ++it;
        continue;
      }
      Emit("mcp:connected", *it);
      // erase returns the next iterator; the failure branch advances by hand instead, so neither
      // path skips a server.
      it = pending.erase(it);
    }
    if (pending.empty()) return;
    if (ctx.WaitFor(delay)) return;
    // The wait doubles up to the limit: with a first delay of 1 s and a limit of 5 s, the waits
    // are 1, 2, 4, 5, 5 s.
    delay = std::min(delay * 2, opts_.MCPMaxDelay);
  }
  // A cancelled loop ends quietly; the error below is kept for servers that used up their
  // attempts.
  if (pending.empty() || ctx.Done()) return;
  std::string list;
  for (const auto& n : pending) list += (list.empty() ? "" : ",") + n;
  log::Error("mcp servers failed to connect after retries", {{"servers", list}});
}

// Stops things in a fixed order: cancel the runs and the MCP attempts, wait for the runs, shut the
// brokers, close MCP, drop the host, then end the application context. Only the first call does
// the work; a later one returns at once, even if the first is still busy.
void App::Shutdown() {
  {
    std::lock_guard lk(hostMu_);
    if (shutDown_) return;
    shutDown_ = true;
  }
  std::vector<std::shared_ptr<sessions::Session>> all;
  std::shared_ptr<mcp::Manager> mgr;
  {
    std::lock_guard lk(mu_);
    // The sessions are copied out so that mu_ is free during the cancelling and waiting; runs that
    // are ending may need it, for example through the handlers set in SessionFor.
    for (auto& [id, s] : sessions_) all.push_back(s);
    mgr = mcp_;
  }
  for (auto& s : all) {
    CancelFunc cancel;
    {
      std::lock_guard lk(s->Mu);
      // Copied under the session's lock but called outside it, so whatever the cancellation
      // triggers can take s->Mu itself.
      cancel = s->CancelFn;
    }
    if (cancel) cancel();
  }
  if (mcpCancel_) mcpCancel_();
  // Runs save their conversation when they end (the application context is still live, so the
  // run tasks see only their own cancellation): give them a moment before anything closes.
  if (!waitTasks(opts_.RunStopTimeout)) log::Warn("runs still active at shutdown");
  // Comes after the wait, so runs that end in time still have their broker.
  for (auto& s : all) s->Broker->Shutdown();
  if (mgr) {
    // Close runs on its own thread so the wait for it can be limited. The thread shares ownership
    // of the manager and the promise, which therefore stay valid after a timeout, when this
    // function has moved on.
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    mcpCloser_ = std::jthread([mgr, done] {
      mgr->Close();
      done->set_value();
    });
    if (fut.wait_for(opts_.MCPCloseTimeout) != std::future_status::ready) log::Warn("mcp manager close timeout");
  }
  {
    std::lock_guard lk(hostMu_);
    host_ = nullptr;
  }
  // Ending the application context makes the usage store save a last time.
  life_.second();
  // Joined only after the cancellations above, which let the loop leave its wait early.
  if (mcpLoop_.joinable()) mcpLoop_.join();
  if (usage_) usage_->Wait();
}

void App::Emit(const std::string& name, const nlohmann::json& payload) {
  // Held through the call, so Shutdown cannot clear host_ while the host is being used. Before
  // Startup and after Shutdown the event is dropped.
  std::lock_guard lk(hostMu_);
  // Runs that end while Shutdown waits for them still report; the host goes after that.
  if (host_) host_->Emit(name, payload);
}

void App::Go(std::function<void(const Context&)> fn) {
  // Declared before the lock guard, so it is destroyed after the unlock: the threads of finished
  // tasks are joined with tasksMu_ free.
  std::list<Task> finished;
  std::lock_guard lk(tasksMu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // Taken before the splice, which moves the node into the other list; stepping from it
    // afterwards would walk the wrong list.
    auto next = std::next(it);
    if (it->done->load()) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  // Counted before the thread exists, so waitTasks cannot see zero while a task is about to start.
  ++running_;
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({done, std::jthread([this, done, fn = std::move(fn), ctx = life_.first] {
                      // Runs without the lock, so a task may itself call Go. An exception must not
                      // escape fn: leaving the thread function that way ends the process.
                      fn(ctx);
                      // Go still holds this lock while it adds the entry, so even a very short
                      // task cannot mark itself done before it is in the list. The counter, the
                      // flag and the wake-up change together under it.
                      std::lock_guard lk(tasksMu_);
                      --running_;
                      done->store(true);
                      tasksCv_.notify_all();
                    })});
}

bool App::waitTasks(std::chrono::milliseconds timeout) {
  std::unique_lock lk(tasksMu_);
  // The lock is released while waiting, which lets tasks report their end. Returns at once when
  // nothing runs, and false when the time is up with tasks still active.
  return tasksCv_.wait_for(lk, timeout, [this] { return running_ == 0; });
}

bool App::HasSession(const std::string& chatID) const {
  std::lock_guard lk(mu_);
  return sessions_.count(chatID) > 0;
}

// Returns the existing session or builds one in three steps: gather the parameters under mu_,
// check the directory and build without it, then insert under it again. Two callers may build the
// same chat at once; the insertion decides which session stays.
Result<std::shared_ptr<sessions::Session>> App::SessionFor(const std::string& chatID) {
  sessions::BuildParams params;
  {
    std::lock_guard lk(mu_);
    if (auto it = sessions_.find(chatID); it != sessions_.end()) return it->second;
    std::string pid = findProjectForChat(chatID);
    // A chat not listed in any project is built with the active project.
    const storage::Project* p = findProject(pid.empty() ? activeProjectID_ : pid);
    if (p) params.Project = *p;
    params.DisableCondense = cfg_.DisableCondense;
  }
  // Looked at as the session is built (it may have appeared or gone since the project was chosen),
  // with no lock held: a directory on a slow mount must not stall the application.
  if (params.Project && !params.Project->Directory.empty()) {
    if (Error e = unusableDirectory(params.Project->Directory)) {
      // The session is still built; the flag tells the factory that the directory cannot be used.
      params.DirectoryUnusable = true;
      log::Warn("project directory unusable, file tools disabled", {{"project", params.Project->ID}, {"error", e}});
    }
  }
  params.HomeDir = opts_.HomeDir;
  // The handlers belong to this conversation: its model, its title, its runs' questions. They
  // take mu_ themselves, so the factory calls them with no lock held.
  params.CurrentModelFn = [this, chatID] { return ModelForChat(chatID); };
  // This handler and its neighbours capture this, so the App must outlive the calls the session
  // makes to them.
  params.AskHandler = [this](const Context& ctx, const std::vector<tool::ask::Question>& questions) {
    return askHandler(ctx, questions);
  };
  params.TitleHandler = [this, chatID](const std::string& title) { titleHandler(chatID, title); };
  params.ConfirmFn = [this](const Context& ctx, const std::string& tool, const tool::Approval& approval,
                            const std::string& arguments) { return confirmAction(ctx, tool, approval, arguments); };
  params.ProjectForChat = [this](const std::string& id) {
    // findProjectForChat takes no lock, so the handler must. That would deadlock if Build ran with
    // mu_ held.
    std::lock_guard lk(mu_);
    return findProjectForChat(id);
  };
  auto built = factory_->Build(chatID, params);
  if (!built) return built;
  std::lock_guard lk(mu_);
  auto [it, inserted] = sessions_.emplace(chatID, *built);
  // Another caller inserted first: the session built here is shut down unused, and both callers
  // get the one in the table.
  if (!inserted) (*built)->Broker->Shutdown();
  return it->second;
}

Result<void> App::AddChat(const storage::ChatInfo& chat) {
  if (!storage::ValidID(chat.ID)) return tl::unexpected(Error::Format("invalid conversation id {}", Quote(chat.ID)));
  std::lock_guard lk(mu_);
  // Checked before the [] below, which would otherwise create a chat list for an unknown project.
  if (!findProject(chat.ProjectID)) return tl::unexpected(Error::Format("project {} not found", chat.ProjectID));
  auto& chats = projectChats_[chat.ProjectID];
  // New chats go to the front, so the list runs from newest to oldest addition. It is saved with
  // mu_ still held, so no other change made under mu_ can slip in between the insertion and the
  // save.
  chats.insert(chats.begin(), chat);
  return store_->SaveChats(chat.ProjectID, chats, storage::NextStamp());
}

std::vector<usage::SeriesPoint> App::GetUsageSeries(const std::string& range, const std::string& granularity,
                                                    const std::string& groupBy) const {
  // The store works with the raw grouping keys; readable names are filled in afterwards on the
  // returned copy.
  auto points = usage_->GetSeries(range, granularity, groupBy);
  usage::FillDisplayNames(points, groupBy, registry::ResolveDisplayName);
  return points;
}

std::vector<usage::TopEntry> App::GetUsageTop(const std::string& range, const std::string& groupBy, int limit) const {
  // The limit is applied by the store, so names are looked up only for the entries it returns.
  auto entries = usage_->GetTop(range, groupBy, limit);
  usage::FillDisplayNames(entries, groupBy, registry::ResolveDisplayName);
  return entries;
}

}  // namespace orvex::desktop
