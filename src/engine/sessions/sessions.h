// Sessions: the live objects behind one conversation (conversation memory, working memory, tool
// registry, agent, event broker) and the factory that builds them, restoring what the
// conversation's snapshot holds (memory blocks, the plan unless it is finished, the task
// context). The factory also runs sub-agents for the sub-agent tool.
//
// Thread safety: Factory may be used from any thread. SetDeps swaps the dependencies under a lock;
// a Build in progress, and every sub-agent of the session it builds, keeps the set it started
// with. A Session's Mu guards only Running and CancelFn; Mem and WM are used by one run at a time
// (the application refuses a second run).
#pragma once
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/events.h"
#include "agent/execute.h"
#include "agent/memory/memory.h"
#include "agent/tool/ask/ask.h"
#include "agent/tool/subagent/subagent.h"
#include "agent/tool/title/title.h"
#include "agent/tool/tool.h"
#include "agent/workmem/workmem.h"
#include "core/context.h"
#include "core/error.h"
#include "engine/providers/pool.h"
#include "engine/registry/registry.h"
#include "engine/storage/storage.h"
#include "safety/scope.h"

namespace orvex::sessions {

inline constexpr int64_t kDefaultContextSize = 32000;
inline constexpr int kMaxIterations = 500;
inline constexpr int kMaxSpawnDepth = 3;

struct Deps {
  std::shared_ptr<registry::Registry> Registry;
  std::shared_ptr<providers::Pool> Pool;
  std::shared_ptr<storage::Store> Store;
  std::shared_ptr<tool::Registry> BaseTools;
};

struct BuildParams {
  std::function<std::string()> CurrentModelFn;
  std::optional<storage::Project> Project;  // the conversation's project; none: no project
  // conversation id -> its project id, "" when none.
  std::function<std::string(const std::string& chatID)> ProjectForChat;
  tool::ask::Handler AskHandler;
  tool::title::Handler TitleHandler;
  agent::ConfirmFunc ConfirmFn;
  bool DisableCondense = false;
  // Set by the caller when the project's directory could not be entered: the session is then
  // built without file tools, as for a project without a directory.
  bool DirectoryUnusable = false;
  // Where the user's skill directories are looked for; empty: $HOME (none when unset).
  std::string HomeDir;
};

struct Session {
  std::string ID;
  std::shared_ptr<memory::Memory> Mem;
  std::shared_ptr<workmem::WorkingMemory> WM;
  std::shared_ptr<tool::Registry> Tools;
  std::shared_ptr<agent::Agent> Ag;
  std::shared_ptr<agent::Broker> Broker;
  bool HasFS = false;  // file tools offered: a project directory that could be entered
  // What the user allowed in this conversation (folders, hosts, calls not to ask about again).
  std::shared_ptr<safety::Grants> Grants = std::make_shared<safety::Grants>();

  std::mutex Mu;
  bool Running = false;  // guarded by Mu
  CancelFunc CancelFn;   // guarded by Mu; empty when no run
  // Guarded by Mu: set when the session is being dropped (its conversation deleted or its project
  // changed); no new run starts in it.
  bool Retired = false;
  std::condition_variable Idle;  // notified (with Mu) when Running becomes false

  // {"messages", "tokens", "blocks"} of the context the next request would carry. Only reads
  // the memory (the block it prepares is a fresh one of its own), so it may run beside a run.
  std::map<std::string, int64_t> ContextStats() const;
};

class Factory {
 public:
  explicit Factory(Deps deps);
  void SetDeps(Deps deps);
  Deps GetDeps() const;

  // Fails only when the dependencies lack a member (a wiring fault); an unreadable snapshot gives
  // a session with empty memories instead.
  Result<std::shared_ptr<Session>> Build(const std::string& chatID, const BuildParams& params);

 private:
  mutable std::mutex mu_;
  Deps deps_;
};

namespace detail {
// Where skills are looked for: for the project directory, then the home directory (each only
// when not empty), its .orvex/skills, .cursor/skills and .claude/skills.
std::vector<std::string> SkillDirectories(const std::string& projectDir, const std::string& homeDir);
// The project's instructions as the agent gets them: header line, text as given, newline; empty
// when there are none.
std::string FrameInstructions(const std::string& instructions);
}  // namespace detail

}  // namespace orvex::sessions
