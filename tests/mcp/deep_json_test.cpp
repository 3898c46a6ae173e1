// Every way a JSON document enters the program refuses one nested deeper than kMaxJSONDepth with
// a clear error, before anything recursive (a copy, a comparison, a dump, our own walks) could
// overflow the stack, and still takes one at the limit.
#include <gtest/gtest.h>

#include <functional>

#include "config/config.h"
#include "core/log.h"
#include "engine/storage/storage.h"
#include "helpers.h"
#include "mcp/bridge.h"
#include "mcp/config.h"
#include "support/temp_dir.h"

namespace orvex::mcp {
namespace {

using orvex::testing::TempDir;

const std::string kChat = "11111111-2222-4333-8444-555555555555";

// n arrays inside one another.
std::string arrays(size_t n) { return std::string(n, '[') + std::string(n, ']'); }

// An entry point fed a document nested levels deep; "" when it took the document, else what it
// said (its error, or what it logged).
struct EntryPoint {
  const char* name;
  std::function<std::string(size_t levels)> read;
};

std::string errorOf(const Result<void>& r) { return r ? std::string() : r.error().Text(); }
template <class T>
std::string errorOf(const Result<T>& r) {
  return r ? std::string() : r.error().Text();
}

TEST(DeepJSON, EveryEntryPointRefusesItClearly) {
  TempDir dir("orvex-deep-json");
  auto session = testing::ConnectFake(Context::Background(), {});
  ASSERT_TRUE(session) << session.error().Text();
  ToolInfo echo;
  echo.Name = "echo";
  auto bridge = BridgeTool::New(echo, *session);
  ASSERT_TRUE(bridge) << bridge.error().Text();
  auto store = storage::FileStore::New(dir / "store");
  ASSERT_TRUE(store) << store.error().Text();

  const EntryPoint entries[] = {
      {"ParseJSON", [](size_t n) { return errorOf(ParseJSON(arrays(n))); }},
      {"MCP message decoder",
       [](size_t n) {
         return errorOf(DecodeMessages(R"({"jsonrpc":"2.0","id":1,"result":)" + arrays(n - 1) + "}", [](Message&&) {}));
       }},
      {"MCP stdio reader",
       [&](size_t n) {
         return errorOf((*session)->CallTool(Context::Background(), "deep", {{"levels", n}}));
       }},
      {"mcp.json",
       [&](size_t n) {
         dir.Write("home/.orvex/mcp.json", R"({"mcpServers":{},"x":)" + arrays(n - 1) + "}");
         return errorOf(LoadConfig(dir / "home"));
       }},
      {"config.json",
       [&](size_t n) {
         dir.Write("data/config.json", R"({"x":)" + arrays(n - 1) + "}");
         log::Capture logs;
         config::Config c = config::Load({.DataDir = dir / "data", .DotenvPath = dir / "no.env"});
         return c.Unknown.contains("x") ? std::string() : logs.All();
       }},
      {"conversation snapshot",
       [&](size_t n) {
         dir.Write("store/projects/default/conversations/" + kChat + ".json", R"({"messages":)" + arrays(n - 1) + "}");
         log::Capture logs;
         auto snap = (*store)->LoadSnapshot("default", kChat);
         return snap && snap->Messages == arrays(n - 1) ? std::string() : logs.All() + errorOf(snap);
       }},
      {"bridge tool arguments",
       [&](size_t n) { return errorOf((*bridge)->Execute(Context::Background(), R"({"a":)" + arrays(n - 1) + "}")); }},
  };
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_NE(e.read(100000).find("JSON nested deeper than 512 levels"), std::string::npos);
    EXPECT_EQ(e.read(512), "");
  }
  // The session lived through it all.
  EXPECT_EQ(errorOf((*session)->CallTool(Context::Background(), "echo", {{"text", "still here"}})), "");
}

}  // namespace
}  // namespace orvex::mcp
