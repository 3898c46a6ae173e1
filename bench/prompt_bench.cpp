// Skill discovery over a large skills tree, and the system prompt built before every request.
// The tree is made once in a temporary directory: 1,000 directories of 10 files each (10,000
// files), 300 of the files a "SKILL.md", plus a few links back up the tree. The page cache is warm
// after the first pass, as it is for a user who opens several conversations.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/prompt/builder.h"
#include "agent/prompt/skill.h"

namespace {

namespace fs = std::filesystem;

class SkillTree {
 public:
  SkillTree() {
    std::string tmpl = (fs::temp_directory_path() / "orvex-prompt-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
    int skills = 0;
    for (int top = 0; top < 100; ++top) {
      for (int sub = 0; sub < 10; ++sub) {
        fs::path dir = fs::path(root_) / ("area" + std::to_string(top)) / ("pkg" + std::to_string(sub));
        fs::create_directories(dir);
        int n = top * 10 + sub;
        bool hasSkill = n % 10 < 3;
        for (int f = 0; f < (hasSkill ? 9 : 10); ++f) {
          std::ofstream(dir / ("file" + std::to_string(f) + ".md")) << "# notes " << n << "\n";
        }
        if (hasSkill) {
          std::ofstream(dir / "SKILL.md") << "---\nname: skill-" << n << "\ndescription: Skill number " << n
                                          << ".\n---\n\n## Skill " << n << "\n\n" << std::string(800, 'x') << "\n";
          ++skills;
        }
      }
      if (top % 10 == 0) fs::create_directory_symlink("..", fs::path(root_) / ("area" + std::to_string(top)) / "up");
    }
    skills_ = skills;
  }
  ~SkillTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const std::string& Root() const { return root_; }
  int Skills() const { return skills_; }

 private:
  std::string root_;
  int skills_ = 0;
};

SkillTree& tree() {
  static SkillTree t;
  return t;
}

void BM_Discover(benchmark::State& state) {
  const std::string& root = tree().Root();
  for (auto _ : state) {
    auto skills = orvex::prompt::Discover({root, root + "/missing"});
    if (static_cast<int>(skills.size()) != tree().Skills()) {
      state.SkipWithError("wrong number of skills");
      break;
    }
    benchmark::DoNotOptimize(skills);
  }
  state.counters["files"] = 10000;
  state.counters["skills"] = tree().Skills();
}
BENCHMARK(BM_Discover)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Build(benchmark::State& state) {
  orvex::prompt::PromptBuilder b = orvex::prompt::NewBuilder({});
  orvex::prompt::BuildContext ctx;
  ctx.HasFS = true;
  ctx.IsFirstTurn = true;
  ctx.Workflow = "debug";
  ctx.ProjectInstructions = std::string(2000, 'p');
  ctx.WorkingMemory = std::string(4000, 'w');
  size_t bytes = 0;
  for (auto _ : state) {
    std::string prompt = b.Build(ctx);
    bytes = prompt.size();
    benchmark::DoNotOptimize(prompt);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Build)->Unit(benchmark::kMicrosecond);

}  // namespace
