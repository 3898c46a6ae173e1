/*
 * Checks LoadConfig on mcp.json files written into a temporary home directory. An absent file, or
 * an object without mcpServers, gives an empty configuration; malformed input gives an error with
 * the file's path and the place of the fault. Each test writes its text through the fixture, loads
 * it and compares either the entries or the error. The last test puts a token into every broken
 * file and requires that neither the error nor the log shows it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/log.h"
#include "mcp/config.h"

namespace orvex::mcp {
namespace {

namespace fs = std::filesystem;

class ConfigDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and the test's name keep runs that share the temporary directory apart.
    home_ = fs::temp_directory_path() / ("orvex-mcp-config-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Only the directory is made; there is no mcp.json until a test calls Write.
    fs::create_directories(home_ / ".orvex");
  }
  void TearDown() override { fs::remove_all(home_); }
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before LoadConfig reads it. Each call replaces the earlier contents.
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
  // No type is given here; the url alone selects this transport.
  EXPECT_EQ(s.at("web").TransportType(), "streamable-http");
  EXPECT_EQ(s.at("web").Headers.at("authorization"), "Bearer x");
  EXPECT_EQ(s.at("local").TransportType(), "stdio");
  EXPECT_EQ(s.at("local").Args, (std::vector<std::string>{"s.js", "stdio"}));
  EXPECT_EQ(s.at("local").Env.at("K"), "V");
  // An unknown type does not fail the load: this entry, which has a command, counts as stdio.
  EXPECT_EQ(s.at("odd").TransportType(), "stdio");
  EXPECT_TRUE(s.at("web").Validate("web"));
  EXPECT_TRUE(s.at("local").Validate("local"));
  // Loading accepts an entry that lacks what its transport needs; only Validate reports it, under
  // the name passed in.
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
    // Only the start is compared, because the first case leaves open what follows the path.
    EXPECT_EQ(cfg.error().Text().substr(0, c.want.size()), c.want) << cfg.error().Text();
  }
  Write(R"({"other": 1})");
  auto cfg = LoadConfig(home_.string());
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->MCPServers.empty());
}

// The file holds tokens; a broken file must not show them in the error (which start-up logs).
TEST_F(ConfigDir, ErrorsNeverQuoteTheFile) {
  const std::string secret = "sk-mcp-4f7Qz9";
  const std::string path = (home_ / ".orvex" / "mcp.json").string();
  struct Case {
    // want: the error after "parse <path>: "; a position is that of the byte where parsing stopped
    std::string name, text, want;
  };
  const Case cases[] = {
      {"unterminated", R"({"mcpServers": {"w": {"url": "u", "headers": {"Authorization": "Bearer )" + secret + "\"",
       "invalid JSON at line 1, column 86"},
      {"missing colon after a name", R"({"mcpServers": {"w": {"headers": {"Authorization" "Bearer )" + secret + R"("}}}})",
       "invalid JSON at line 1, column 72"},
      {"line feed in a value", "{\"mcpServers\": {\"l\": {\n  \"env\": {\"TOKEN\": \"" + secret + "\n\"}}}}",
       "invalid JSON at line 2, column 34"},
      {"bad escape in a value", R"({"mcpServers": {"l": {"env": {"TOKEN": ")" + secret + R"(\u12"}}}})",
       "invalid JSON at line 1, column 58"},
      {"invalid UTF-8 in a value", R"({"mcpServers": {"l": {"env": {"TOKEN": ")" + secret + "\xff\"}}}}",
       "invalid JSON at line 1, column 54"},
      {"bare value", R"({"mcpServers": {"l": {"env": {"TOKEN": )" + secret + "}}}}", "invalid JSON at line 1, column 40"},
      {"text after the document", R"({"mcpServers": {}} Bearer )" + secret, "invalid JSON at line 1, column 20"},
      {"not an object", R"(["Bearer )" + secret + R"("])", "expected a JSON object"},
      {"headers as a list", R"({"mcpServers": {"w": {"url": "u", "headers": ["Authorization: Bearer )" + secret + R"("]}}})",
       "mcpServers.w.headers: expected an object of strings"},
      {"header value not a string",
       R"({"mcpServers": {"w": {"url": "u", "headers": {"Authorization": ["Bearer )" + secret + R"("]}}}})",
       "mcpServers.w.headers.Authorization: expected a string"},
      {"a whole header line as the name",
       R"({"mcpServers": {"w": {"url": "u", "headers": {"Authorization: Bearer )" + secret + R"(": true}}}})",
       "mcpServers.w.headers: a member with an invalid name has a value that is not a string"},
      {"args with a number", R"({"mcpServers": {"l": {"command": "c", "args": ["--token", ")" + secret + R"(", 5]}}})",
       "mcpServers.l.args: expected an array of strings"},
      {"url as an object", R"({"mcpServers": {"w": {"url": {"token": ")" + secret + R"("}}}})",
       "mcpServers.w.url: expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.text);
    // Made anew for each case, so the log checks below see only what this case wrote.
    log::Capture cap;
    auto cfg = LoadConfig(home_.string());
    ASSERT_FALSE(cfg);
    // Start-up logs the error as it is.
    log::Warn("mcp config failed", {{"error", cfg.error()}});
    const std::string text = cfg.error().Text();
    EXPECT_EQ(text, "global mcp config: parse " + path + ": " + c.want);
    // The word before the token and the token's tail are searched for as well, so an error quoting
    // just a piece of the value is caught too.
    for (const std::string& part : {secret, std::string("Bearer"), std::string("4f7Qz9")}) {
      EXPECT_EQ(text.find(part), std::string::npos) << text;
      EXPECT_EQ(cap.All().find(part), std::string::npos) << cap.All();
    }
  }
}

}  // namespace
}  // namespace orvex::mcp
