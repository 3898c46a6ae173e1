#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "mcp/config.h"

namespace orvex::mcp {
namespace {

namespace fs = std::filesystem;

class ConfigDir : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("orvex-mcp-config-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(home_ / ".orvex");
  }
  void TearDown() override { fs::remove_all(home_); }
  void Write(const std::string& text) { std::ofstream(home_ / ".orvex" / "mcp.json") << text; }
  fs::path home_;
};

TEST_F(ConfigDir, MissingFileIsEmpty) {
  auto cfg = LoadConfig(home_.string());
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_TRUE(cfg->MCPServers.empty());
}

TEST_F(ConfigDir, ReadsEntries) {
  Write(R"({"mcpServers": {
    "web": {"url": "http://127.0.0.1:9/mcp", "headers": {"authorization": "Bearer x"}},
    "local": {"command": "node", "args": ["s.js", "stdio"], "env": {"K": "V"}},
    "typed": {"type": "streamable-http"},
    "odd": {"type": "carrier-pigeon", "command": "x"}
  }})");
  auto cfg = LoadConfig(home_.string());
  ASSERT_TRUE(cfg) << cfg.error().Text();
  const auto& s = cfg->MCPServers;
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s.at("web").TransportType(), "streamable-http");
  EXPECT_EQ(s.at("web").Headers.at("authorization"), "Bearer x");
  EXPECT_EQ(s.at("local").TransportType(), "stdio");
  EXPECT_EQ(s.at("local").Args, (std::vector<std::string>{"s.js", "stdio"}));
  EXPECT_EQ(s.at("local").Env.at("K"), "V");
  EXPECT_EQ(s.at("odd").TransportType(), "stdio");
  EXPECT_TRUE(s.at("web").Validate("web"));
  EXPECT_TRUE(s.at("local").Validate("local"));
  EXPECT_EQ(s.at("typed").Validate("typed").error().Text(), "mcp server \"typed\": streamable-http requires url");
  EXPECT_EQ(ServerConfig{}.Validate("e").error().Text(), "mcp server \"e\": stdio requires command");
}

TEST_F(ConfigDir, BadFilesFailClearly) {
  std::string path = (home_ / ".orvex" / "mcp.json").string();
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"{", "global mcp config: parse " + path + ": "},
      {R"({"mcpServers": []})", "global mcp config: parse " + path + ": mcpServers: expected an object"},
      {R"({"mcpServers": {"a": {"args": "x"}}})", "global mcp config: parse " + path + ": mcpServers.a.args: expected an array of strings"},
      {R"({"mcpServers": {"a": {"env": {"K": 1}}}})", "global mcp config: parse " + path + ": mcpServers.a.env.K: expected a string"},
  };
  for (const auto& c : cases) {
    Write(c.text);
    auto cfg = LoadConfig(home_.string());
    ASSERT_FALSE(cfg) << c.text;
    EXPECT_EQ(cfg.error().Text().substr(0, c.want.size()), c.want) << cfg.error().Text();
  }
  Write(R"({"other": 1})");
  auto cfg = LoadConfig(home_.string());
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->MCPServers.empty());
}

}  // namespace
}  // namespace orvex::mcp
