// Start-up of the application object over a data directory of 20 projects and 1,000
// conversations, each with a 20 KB snapshot: NewApp reads the project list and the conversation
// lists only, so the snapshots must not show in the figure.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/log.h"
#include "desktop/app.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;

// Times NewApp against a data directory generated on disk. Fixture writes the project list, a
// conversation list for each generated project and one snapshot file per conversation, all through
// writeFile, which creates parent directories as needed. BM_NewApp builds that tree before its
// timed loop, then opens and releases the application over the same directory in each iteration.
// The fixture must outlive the loop, since its temporary home holds all the data.
void writeFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

struct Fixture {
  orvex::testing::TempDir home{"orvex-startup-bench"};
  Fixture(int projects, int chatsPerProject) {
    std::string base = home / ".orvex";
    json list = json::array();
    list.push_back({{"id", "default"}, {"name", "Общее"}, {"created_at", 1}, {"updated_at", 1}});
    // Built once and written to every conversation, so the snapshots differ only in file name.
    std::string snapshot =
        json{{"messages", json::array({{{"role", "user"}, {"content", std::string(20000, 'x')}}})}}.dump();
    for (int p = 0; p < projects; ++p) {
      std::string pid = orvex::NewUUID();
      list.push_back({{"id", pid}, {"name", "project " + std::to_string(p)}, {"created_at", 1}, {"updated_at", 1}});
      json chats = json::array();
      for (int c = 0; c < chatsPerProject; ++c) {
        std::string cid = orvex::NewUUID();
        chats.push_back({{"id", cid},
                         {"title", "conversation " + std::to_string(c)},
                         {"project_id", pid},
                         {"created_at", 1000 + c},
                         {"updated_at", 2000 + c}});
        writeFile(base + "/projects/" + pid + "/conversations/" + cid + ".json", snapshot);
      }
      writeFile(base + "/projects/" + pid + "/chats.json", chats.dump(2) + "\n");
    }
    // The list holds one entry more than `projects`: "default" is listed and marked active, but no
    // conversation list is written for it.
    writeFile(base + "/projects.json", json{{"projects", list}, {"last_active_id", "default"}}.dump(2) + "\n");
  }
};

void BM_NewApp(benchmark::State& state) {
  orvex::log::SetLevel(orvex::log::Level::Warn);
  // 20 projects of 50 conversations make the 1,000 snapshots. The library may call this function
  // several times while it settles the iteration count, and each call builds the tree anew,
  // outside the measured time.
  Fixture fx(20, 50);
  auto cwd = std::filesystem::current_path();
  for (auto _ : state) {
    orvex::desktop::Options o;
    o.DataDir = fx.home / ".orvex";
    o.HomeDir = fx.home.Path();
    // The fixture never creates this file, so no settings come from it.
    o.DotenvPath = fx.home / "none.env";
    o.RefreshModels = false;
    auto app = orvex::desktop::NewApp(o);
    if (!app) state.SkipWithError(app.error().Text().c_str());
    benchmark::DoNotOptimize(app);
    // Releasing the application is kept out of the figure, and happens before the next iteration
    // opens the same directory.
    state.PauseTiming();
    app->reset();
    state.ResumeTiming();
  }
  std::filesystem::current_path(cwd);
}
BENCHMARK(BM_NewApp)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
