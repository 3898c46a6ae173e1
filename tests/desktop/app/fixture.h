// Shared by the application's test files: a host that records events and answers dialogs, and a
// fixture that starts the application in a temporary home.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/app.h"
#include "shell/bindings.h"
#include "support/temp_dir.h"

namespace orvex::desktop::apptest {

using nlohmann::json;
namespace stdfs = std::filesystem;

// Records events; dialogs answer what the test sets.
class FakeHost : public shell::Host {
 public:
  void Emit(const std::string& name, const json& payload) override {
    std::lock_guard lk(mu);
    events.emplace_back(name, payload);
    cv.notify_all();
  }
  Result<std::string> SelectDirectory(const shell::DialogTexts& texts) override {
    lastTitle = texts.Title;
    lastTexts = texts;
    return std::string("/chosen");
  }
  // Records what was asked; answers saveAnswer.
  Result<std::string> SaveFile(const shell::DialogTexts& texts, const std::string& defaultName,
                               const std::vector<shell::FileFilter>& filters) override {
    std::lock_guard lk(mu);
    saveTitle = texts.Title;
    saveTexts = texts;
    saveDefaultName = defaultName;
    saveFilters = filters;
    return saveAnswer;
  }
  // Waits for an event of that name carrying at least these members with these values.
  bool WaitFor(const std::string& name, const json& payload, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] {
      for (auto& [n, p] : events) {
        if (n != name) continue;
        if (!payload.is_object() || !p.is_object()) {
          if (p == payload) return true;
          continue;
        }
        bool all = true;
        for (auto& [k, v] : payload.items()) all = all && p.contains(k) && p[k] == v;
        if (all) return true;
      }
      return false;
    });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, json>> events;
  std::string lastTitle;
  shell::DialogTexts lastTexts{""}, saveTexts{""};
  Result<std::string> saveAnswer = std::string();
  std::string saveTitle, saveDefaultName;
  std::vector<shell::FileFilter> saveFilters;
};

// Keeps the process's working directory as the test found it.
class CwdGuard {
 public:
  CwdGuard() : cwd_(stdfs::current_path()) {}
  ~CwdGuard() { stdfs::current_path(cwd_); }

 private:
  stdfs::path cwd_;
};

class AppTest : public ::testing::Test {
 protected:
  Options options() {
    Options o;
    o.DataDir = home / ".orvex";
    o.HomeDir = home.Path();
    o.DotenvPath = home / "no.env";
    o.RefreshModels = false;
    o.MCPFirstDelay = std::chrono::milliseconds(10);
    o.MCPMaxDelay = std::chrono::milliseconds(40);
    return o;
  }
  std::unique_ptr<App> start(Options o) {
    auto app = NewApp(std::move(o));
    EXPECT_TRUE(app) << (app ? "" : app.error().Text());
    return app ? std::move(*app) : nullptr;
  }
  std::unique_ptr<App> start() { return start(options()); }
  json readJSON(const std::string& rel) { return json::parse(testing::ReadAll(home / rel)); }
  std::vector<std::string> asideCopies(const std::string& dirRel, const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& e : stdfs::directory_iterator(home / dirRel)) {
      std::string n = e.path().filename().string();
      if (n.rfind(prefix, 0) == 0 && n != prefix) out.push_back(n);
    }
    return out;
  }

  testing::TempDir home{"orvex-app"};
  CwdGuard cwd;
};

}  // namespace orvex::desktop::apptest
