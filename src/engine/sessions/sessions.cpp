/*
 * Builds a conversation's session: memory and working memory sized for the current model, a tool
 * registry, and an agent that ties them together. The order in Build matters, since buildTools
 * reads the memories and broker already stored in the session, and the sub-agent tool needs the
 * finished registry. The session's provider picks its model per request, so it follows the current
 * choice, while a sub-agent is pinned to the selection it started with. Tools that need the
 * registry they sit in hold it weakly, which keeps a session from owning itself in a circle.
 */
#include "engine/sessions/sessions.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <utility>

#include "agent/condense/condense.h"
#include "agent/keys.h"
#include "agent/prompt/builder.h"
#include "agent/prompt/skill.h"
#include "agent/subagent_run.h"
#include "agent/tool/plan/plan.h"
#include "agent/tool/recall/recall.h"
#include "core/log.h"

namespace orvex::sessions {

namespace {

using ModelFunc = std::function<std::string()>;

constexpr double kWrapAt = 0.85;
constexpr std::string_view kInstructionsHeader = "\n[PROJECT INSTRUCTIONS]\n";
constexpr std::string_view kMissingToolWarning = "субагент: запрошенный инструмент не найден в реестре родителя";

// What a conversation without a usable project directory must not reach.
const std::set<std::string>& fileTools() {
  static const std::set<std::string> names{"list", "read", "edit", "write", "search", "exec"};
  return names;
}

// An empty Error means that all four are present. Build calls this before it dereferences any of
// them.
Error missingDeps(const Deps& d) {
  if (!d.Registry) return Error::New("session build: no model registry");
  if (!d.Pool) return Error::New("session build: no provider pool");
  if (!d.Store) return Error::New("session build: no conversation store");
  if (!d.BaseTools) return Error::New("session build: no base tool registry");
  return {};
}

int64_t contextSizeOf(const model::Model& m) { return m.ContextWindow > 0 ? m.ContextWindow : kDefaultContextSize; }

// NewLLMCondenser only borrows its provider, so the result owns both.
std::shared_ptr<condense::Condenser> condenserOver(std::shared_ptr<provider::Provider> p) {
  // Member order matters: members are destroyed in reverse, so the condenser goes before the
  // provider it borrows.
  struct Owned {
    std::shared_ptr<provider::Provider> provider;
    std::unique_ptr<condense::Condenser> condenser;
  };
  auto owned = std::make_shared<Owned>();
  owned->provider = std::move(p);
  owned->condenser = condense::NewLLMCondenser(*owned->provider);
  condense::Condenser* raw = owned->condenser.get();
  // The aliasing constructor returns a pointer to the condenser that shares ownership of the whole
  // Owned object, so the provider lives as long as the last copy of the result. The raw pointer is
  // taken beforehand because owned is moved from here.
  return std::shared_ptr<condense::Condenser>(std::move(owned), raw);
}

// all_of is true for an empty range, so the first test keeps a plan without steps from counting as
// finished. One completed and one cancelled step do count.
bool allFinished(const std::vector<workmem::PlanStep>& steps) {
  return !steps.empty() && std::all_of(steps.begin(), steps.end(), [](const workmem::PlanStep& s) {
    return s.Status == workmem::kStatusCompleted || s.Status == workmem::kStatusCancelled;
  });
}

// Each part of the snapshot stands alone: one that does not decode is passed over.
void restoreSnapshot(storage::Store& store, const std::string& chatID, const BuildParams& params, memory::Memory& mem,
                     workmem::WorkingMemory& wm) {
  // Without a project lookup or a project id there is no key to load a snapshot by, and the
  // session starts with empty memories.
  if (!params.ProjectForChat) return;
  std::string projectID = params.ProjectForChat(chatID);
  if (projectID.empty()) return;
  auto snap = store.LoadSnapshot(projectID, chatID);
  if (!snap) {
    // A failed load is logged but does not fail the build; the conversation opens without its
    // saved state.
    log::Warn("session: snapshot not loaded", {{"chat", chatID}, {"project", projectID}, {"error", snap.error()}});
    return;
  }

  if (!snap->MemoryBlocks.empty()) {
    auto blocks = memory::UnmarshalStoredBlocks(snap->MemoryBlocks);
    if (blocks && !blocks->empty()) {
      // Counted first, because Import takes the blocks by move and the log line needs the number.
      size_t n = blocks->size();
      mem.Import(std::move(*blocks));
      log::Info("restored memory blocks", {{"chat", chatID}, {"blocks", n}});
    }
  }

  if (!snap->Plan.empty()) {
    auto plan = workmem::UnmarshalPlan(snap->Plan);
    // A plan whose goal, steps and notes are all empty is treated as no plan.
    if (plan && !(plan->Goal.empty() && plan->Steps.empty() && plan->Notes.empty())) {
      wm.UpdatePlan(plan->Goal, plan->Steps, plan->Notes);
      if (allFinished(plan->Steps)) wm.ResetPlan();  // a finished plan is not carried over
      log::Info("restored plan", {{"chat", chatID}, {"goal", plan->Goal}});
    }
  }

  if (!snap->TaskContext.empty()) {
    if (auto task = workmem::UnmarshalTaskSnapshot(snap->TaskContext)) {
      wm.RestoreTask(*task);
      log::Info("restored task context", {{"chat", chatID}, {"task", task->Task}});
    }
  }
}

// An explicit directory wins over the HOME variable. With neither, the result is empty, and
// SkillDirectories then leaves the home paths out.
std::string homeDirectory(const BuildParams& params) {
  if (!params.HomeDir.empty()) return params.HomeDir;
  const char* home = std::getenv("HOME");
  return home ? std::string(home) : std::string();
}

// Builds and runs sub-agents for one session. It holds the session's registry weakly: the
// registry holds the sub-agent tool, which holds this.
class Spawner : public std::enable_shared_from_this<Spawner> {
 public:
  Spawner(Deps deps, std::weak_ptr<const tool::Registry> parentTools, ModelFunc currentModel,
          agent::ConfirmFunc confirm)
      : deps_(std::move(deps)),
        parentTools_(std::move(parentTools)),
        currentModel_(std::move(currentModel)),
        confirm_(std::move(confirm)) {}

  // The returned function owns the spawner, so a tool holding it keeps the spawner alive after
  // Build returns. shared_from_this requires that the spawner already belongs to a shared_ptr; it
  // throws otherwise.
  tool::subagent::SpawnFunc Func() {
    return [self = shared_from_this()](const Context& ctx, const tool::subagent::SpawnConfig& cfg,
                                       const std::string& task) { return self->spawn(ctx, cfg, task); };
  }

 private:
  // Runs one sub-agent to its end and returns its answer. It gathers the requested tools from the
  // session's registry, fixes the model, gives the child its own empty memory, and passes on the
  // session's confirm handler.
  Result<std::string> spawn(const Context& ctx, const tool::subagent::SpawnConfig& cfg, const std::string& task) {
    auto tools = std::make_shared<tool::Registry>();
    // Once the session's registry is gone this is null, and the loop reports each requested tool
    // as missing instead of failing the run.
    auto parent = parentTools_.lock();
    for (const std::string& name : cfg.Tools) {
      std::shared_ptr<tool::Tool> t = parent ? parent->Get(name) : nullptr;
      if (!t) {
        log::Warn(kMissingToolWarning, {{"tool", name}});
        continue;
      }
      (void)tools->Register(std::move(t));  // a name asked for twice keeps its first registration
    }

    // Read once: the check, the provider, the plan tool, the model spec and the run all use this
    // same text, so a model switch during the run does not reach the child.
    const std::string selection = !cfg.Model.empty() ? cfg.Model : currentModel_();
    // The resolved client is not kept. Resolving here makes a bad selection fail before any agent
    // is built; the provider resolves again for each request.
    if (auto resolved = deps_.Pool->ResolveSelection(selection); !resolved) {
      return Fail(Wrap("spawn sub-agent", resolved.error()));
    }
    ModelFunc fixed = [selection] { return selection; };
    auto prov = std::make_shared<providers::SelectionProvider>(deps_.Pool, fixed);

    // The plan tool sits in the registry it refers to, so a shared pointer here would be a cycle
    // that keeps both alive.
    if (cfg.CanPlan) {
      (void)tools->Register(
          std::make_shared<tool::plan::Tool>(prov, fixed, std::weak_ptr<const tool::Registry>(tools)));
    }
    // Func() hands this same spawner to the child, so nested runs share its dependencies, confirm
    // handler and parent registry.
    if (cfg.CanSpawn) (void)tools->Register(std::make_shared<tool::subagent::Tool>(Func(), kMaxSpawnDepth));

    model::Model spec = deps_.Registry->Resolve(selection);
    auto mem = memory::Memory::New(contextSizeOf(spec));
    memory::Block block = mem->Prepare();

    agent::Config ac;
    ac.Tools = tools;
    ac.System = cfg.System.empty() ? prompt::DefaultSystemPrompt() : cfg.System;
    ac.HasFS = false;
    ac.MaxIter = kMaxIterations;
    ac.Provider = prov;
    ac.Condenser = condenserOver(prov);
    ac.DisableCondense = false;
    ac.DisableRouting = true;
    ac.Confirm = confirm_;
    std::shared_ptr<agent::Agent> child = agent::NewAgent(std::move(ac));

    // The progress callback travels in the context; when there is none, an empty function is
    // passed.
    const agent::ProgressFunc* progress = ctx.Value(agent::SubagentProgressKey);
    agent::RunContext rc;
    // Points at a local of this call, so the block must stay in place until the run below has
    // returned.
    rc.Mem = &block;
    rc.Model = selection;
    rc.Spec = std::move(spec);
    return agent::RunWithProgress(ctx, *child, task, progress ? *progress : agent::ProgressFunc{}, std::move(rc));
  }

  const Deps deps_;
  const std::weak_ptr<const tool::Registry> parentTools_;
  const ModelFunc currentModel_;
  const agent::ConfirmFunc confirm_;
};

// Starts from the base tools, less the file tools when hasFS is false, and adds those bound to
// this session. s.Mem, s.WM and s.Broker must be set before the call.
Result<std::shared_ptr<tool::Registry>> buildTools(const Deps& deps, const BuildParams& params, bool hasFS,
                                                   const std::shared_ptr<provider::Provider>& prov,
                                                   const ModelFunc& currentModel, Session& s) {
  auto tools = std::make_shared<tool::Registry>(deps.BaseTools, hasFS ? std::set<std::string>{} : fileTools());
  // The callbacks below capture this shared pointer rather than the session, so they keep the
  // memory alive without holding the session itself.
  std::shared_ptr<memory::Memory> mem = s.Mem;
  std::shared_ptr<tool::Tool> own[] = {
      std::make_shared<tool::ask::Tool>(params.AskHandler),
      std::make_shared<tool::title::Tool>(params.TitleHandler),
      std::make_shared<tool::recall::Tool>([mem](int64_t index) { return mem->BlockMessages(index); },
                                           [mem] { return mem->BlockInfos(); }),
      std::make_shared<tool::plan::Tool>(prov, currentModel, std::weak_ptr<const tool::Registry>(tools), s.WM,
                                         tool::plan::PublishUpdates(s.Broker)),
  };
  // Unlike in spawn, a registration that fails ends the build, so a session is not handed out with
  // one of these tools absent.
  for (auto& t : own) {
    if (auto r = tools->Register(std::move(t)); !r) return Fail(Wrap("session build", r.error()));
  }
  s.WM->SetBlockSource([mem](size_t last) { return mem->LastBlockInfos(last); });
  return tools;
}

}  // namespace

// Lists the project's directories before the home ones: "/p" and "/h" give six paths, from
// "/p/.orvex/skills" to "/h/.claude/skills". An empty base is skipped, as it would otherwise yield
// paths at the filesystem root. Whether the directories exist is not checked here.
std::vector<std::string> detail::SkillDirectories(const std::string& projectDir, const std::string& homeDir) {
  std::vector<std::string> dirs;
  for (const std::string* base : {&projectDir, &homeDir}) {
    if (base->empty()) continue;
    for (const char* sub : {"/.orvex/skills", "/.cursor/skills", "/.claude/skills"}) dirs.push_back(*base + sub);
  }
  return dirs;
}

// "Use tabs" becomes a header line, the text and a closing newline. Empty instructions give an
// empty string, so no bare header is produced.
std::string detail::FrameInstructions(const std::string& instructions) {
  if (instructions.empty()) return {};
  std::string out(kInstructionsHeader);
  out += instructions;
  out += '\n';
  return out;
}

// Messages and tokens are measured on the context built from a freshly prepared block, and the
// token count is an estimate. Mem must be set, as Build does.
std::map<std::string, int64_t> Session::ContextStats() const {
  memory::Block block = Mem->Prepare();
  std::vector<provider::Message> context = block.BuildContext();
  return {{"messages", static_cast<int64_t>(context.size())},
          {"tokens", memory::EstimateTokens(context)},
          {"blocks", static_cast<int64_t>(Mem->BlockCount())}};
}

Factory::Factory(Deps deps) : deps_(std::move(deps)) {}

// Affects later builds; sessions already built keep the copy they were given.
void Factory::SetDeps(Deps deps) {
  std::lock_guard lock(mu_);
  deps_ = std::move(deps);
}

Deps Factory::GetDeps() const {
  std::lock_guard lock(mu_);
  return deps_;
}

Result<std::shared_ptr<Session>> Factory::Build(const std::string& chatID, const BuildParams& params) {
  // One set of dependencies for the whole build and for the sub-agents of this session, even when
  // SetDeps swaps them meanwhile.
  const Deps deps = GetDeps();
  if (Error e = missingDeps(deps)) return Fail(e);

  // The function is copied out of params because the provider and tools call it long after Build
  // returns, when the caller's params may be gone.
  const std::function<std::string()> fn = params.CurrentModelFn;
  const ModelFunc currentModel = [fn] { return fn ? fn() : std::string(); };
  auto s = std::make_shared<Session>();
  s->ID = chatID;

  std::shared_ptr<provider::Provider> prov = std::make_shared<providers::SelectionProvider>(deps.Pool, currentModel);

  // The size comes from the model selected at this moment, and both memories must be given the
  // same figure. A later model switch changes where requests go but does not run this again.
  const int64_t contextSize = contextSizeOf(deps.Registry->Resolve(currentModel()));
  s->Mem = memory::Memory::New(contextSize);
  s->WM = std::make_shared<workmem::WorkingMemory>(contextSize, kWrapAt);
  restoreSnapshot(*deps.Store, chatID, params, *s->Mem, *s->WM);

  s->Broker = std::make_shared<agent::Broker>();

  const std::string projectDir = params.Project ? params.Project->Directory : std::string();
  // One flag decides both whether buildTools offers the file tools and what the agent is told, so
  // the two cannot disagree.
  s->HasFS = !projectDir.empty() && !params.DirectoryUnusable;

  auto tools = buildTools(deps, params, s->HasFS, prov, currentModel, *s);
  if (!tools) return Fail(tools.error());
  s->Tools = std::move(*tools);

  // Shared by the agent and the skill resolver below, so both work from the same builder.
  std::shared_ptr<const prompt::PromptBuilder> builder = std::make_shared<const prompt::PromptBuilder>(
      prompt::NewBuilder(detail::SkillDirectories(projectDir, homeDirectory(params))));

  // Created after s->Tools is set, since the spawner looks up its tools there. That is why the
  // sub-agent tool is registered here and not in buildTools.
  auto spawner =
      std::make_shared<Spawner>(deps, std::weak_ptr<const tool::Registry>(s->Tools), currentModel, params.ConfirmFn);
  tool::subagent::SkillResolver resolver = [builder](const std::vector<std::string>& names) {
    return prompt::ResolveSkillContent(builder->AvailableSkills(), names);
  };
  if (auto r = s->Tools->Register(std::make_shared<tool::subagent::Tool>(spawner->Func(), kMaxSpawnDepth, resolver));
      !r) {
    return Fail(Wrap("session build", r.error()));
  }

  agent::Config ac;
  ac.Tools = s->Tools;
  ac.Builder = builder;
  ac.HasFS = s->HasFS;
  ac.MaxIter = kMaxIterations;
  ac.Provider = prov;
  ac.Condenser = condenserOver(prov);
  ac.DisableCondense = params.DisableCondense;
  ac.DisableRouting = false;
  ac.Confirm = params.ConfirmFn;
  // A conversation without a project passes an empty string, which FrameInstructions leaves empty.
  ac.ProjectInstructions = detail::FrameInstructions(params.Project ? params.Project->Instructions : std::string());
  s->Ag = agent::NewAgent(std::move(ac));
  return s;
}

}  // namespace orvex::sessions
