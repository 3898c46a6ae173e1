#include "mcp/bridge.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/log.h"
#include "core/secret_env.h"

namespace orvex::mcp {
namespace {

// A server in this process: answers initialize and tools/call at once and keeps every message the
// client sent, so a test can tell whether a call left the machine.
class RecordingTransport final : public Transport {
 public:
  std::string Type() const override { return "stdio"; }
  Result<void> Start(Sink sink) override {
    sink_ = std::move(sink);
    return Ok();
  }
  Result<void> Send(const Context&, std::string_view message, std::optional<int64_t>) override {
    {
      std::lock_guard lk(mu_);
      sent_.emplace_back(message);
    }
    // nlohmann's own parser: the client's message may nest a little deeper than what it accepts.
    json m = json::parse(message, nullptr, false);
    if (!m.is_object() || !m.contains("id")) return Ok();
    json result = m["method"] == "initialize"
                      ? json{{"protocolVersion", kProtocolVersion}}
                      : json{{"content", json::array({{{"type", "text"}, {"text", "called"}}})}};
    Message answer;
    answer.kind = Message::Kind::Response;
    answer.id = m["id"].get<int64_t>();
    answer.result = std::move(result);
    sink_.onMessage(std::move(answer));
    return Ok();
  }
  void Close() override {}

  // How many tools/call requests went out.
  int Calls() const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& m : sent_) n += m.find("\"tools/call\"") != std::string::npos;
    return n;
  }
  std::string All() const {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& m : sent_) out += m + "\n";
    return out;
  }

 private:
  Sink sink_;
  mutable std::mutex mu_;
  std::vector<std::string> sent_;
};

struct Connected {
  RecordingTransport* transport;
  std::shared_ptr<Session> session;
};

Connected connect() {
  auto t = std::make_unique<RecordingTransport>();
  RecordingTransport* raw = t.get();
  auto s = Session::Connect(Context::Background(), std::move(t));
  EXPECT_TRUE(s) << s.error().Text();
  return {raw, s ? *s : nullptr};
}

std::shared_ptr<BridgeTool> bridge(const std::string& name, json annotations, std::shared_ptr<Session> s = nullptr) {
  ToolInfo info;
  info.Name = name;
  info.InputSchema = {{"type", "object"}};
  info.Annotations = std::move(annotations);
  auto t = BridgeTool::New(info, std::move(s));
  EXPECT_TRUE(t) << t.error().Text();
  return *t;
}

// The name's prefix decides whether a tool runs unasked; the server's annotations may only add a
// question, never take one away.
TEST(BridgeTool, AnnotationsOnlyEverAddAQuestion) {
  struct Case {
    const char* name;
    const char* annotations;  // JSON text
    bool confirm;
  };
  const Case cases[] = {
      {"get_item", "null", false},
      {"get_item", "{}", false},
      {"list_items", R"({"readOnlyHint": true, "openWorldHint": true})", false},
      {"fetch_page", R"({"destructiveHint": false})", false},
      {"get_item", R"({"destructiveHint": true})", true},
      {"search_items", R"({"readOnlyHint": false})", true},
      {"find_item", R"({"readOnlyHint": true, "destructiveHint": true})", true},
      {"get_item", R"({"destructiveHint": "yes", "readOnlyHint": 0})", false},  // hints are booleans or nothing
      {"get_item", R"([{"destructiveHint": true}])", false},                    // not an annotations object
      {"write_item", "null", true},
      {"write_item", R"({"readOnlyHint": true})", true},
      {"delete_item", R"({"readOnlyHint": true, "destructiveHint": false})", true},
  };
  for (const auto& c : cases) {
    auto t = bridge(c.name, json::parse(c.annotations));
    EXPECT_EQ(t->RequiresConfirm(), c.confirm) << c.name << " " << c.annotations;
    EXPECT_EQ(t->IsReadOnly(), !c.confirm) << c.name << " " << c.annotations;
  }
  EXPECT_EQ(bridge("get_item", {{"title", "Item"}})->Annotations(), json({{"title", "Item"}}));
  EXPECT_TRUE(bridge("get_item", json::array())->Annotations().is_null());
}

// A key or token never leaves in a tool's arguments, however it is written; the refusal is a result
// the model reads, nothing reaches the server and nothing is logged with the value.
TEST(BridgeTool, ArgumentsCarryingASecretNeverLeave) {
  const std::string secret = "sk-bridge-test-0123456789";
  MarkSecretValue(secret);
  auto c = connect();
  ASSERT_TRUE(c.session);
  auto t = bridge("echo", nullptr, c.session);
  const std::string cases[] = {
      R"({"text":"sk-bridge-test-0123456789"})",
      R"({"nested":{"list":["Bearer SK-BRIDGE-TEST-0123456789"]}})",
      R"({"text":"\u0073k-bridge-test-\u00301234\u00356789"})",
      R"({"url":"https://example.com/?k=sk%2Dbridge%2Dtest%2D0123456789"})",
      R"({"text":"sk-bridge-test-0123456789", broken)",
  };
  log::SetLevel(log::Level::Debug);
  log::Capture logs;
  for (const auto& args : cases) {
    auto r = t->Execute(Context::Background(), args);
    ASSERT_TRUE(r) << args << ": " << r.error().Text();
    EXPECT_EQ(*r, tool::ErrorOutput(std::string(kSecretArgumentsRefused))) << args;
  }
  log::SetLevel(log::Level::Info);
  EXPECT_EQ(c.transport->Calls(), 0) << c.transport->All();
  EXPECT_EQ(logs.All().find("bridge-test"), std::string::npos) << logs.All();

  auto ok = t->Execute(Context::Background(), R"({"text":"sk-bridge-test"})");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Content, "called");
  EXPECT_EQ(c.transport->Calls(), 1);
}

TEST(BridgeTool, ArgumentsNestedTooDeepNeverLeave) {
  auto c = connect();
  ASSERT_TRUE(c.session);
  auto t = bridge("echo", nullptr, c.session);
  auto args = [](size_t levels) {
    return R"({"a":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  auto deep = t->Execute(Context::Background(), args(100000));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), "unmarshal arguments: JSON nested deeper than 512 levels");
  EXPECT_EQ(c.transport->Calls(), 0);
  auto limit = t->Execute(Context::Background(), args(512));
  ASSERT_TRUE(limit) << limit.error().Text();
  EXPECT_EQ(limit->Content, "called");
  EXPECT_EQ(c.transport->Calls(), 1);
}

}  // namespace
}  // namespace orvex::mcp
