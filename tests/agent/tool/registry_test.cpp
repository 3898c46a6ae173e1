#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/tool/args.h"
#include "agent/tool/tool.h"

namespace orvex::tool {
namespace {

class FakeTool : public Tool {
 public:
  FakeTool(std::string name, std::string desc = "") : name_(std::move(name)), desc_(std::move(desc)) {}
  std::string Description() const override { return desc_; }
  orvex::Result<Output> Execute(const Context&, std::string_view) override { return Output{name_, false}; }
  std::string FormatCall(std::string_view) const override { return name_; }
  bool IsReadOnly() const override { return true; }
  std::string Name() const override { return name_; }
  std::string Parameters() const override { return R"({"type":"object","properties":{}})"; }
  bool RequiresConfirm() const override { return false; }

 private:
  std::string name_, desc_;
};

std::shared_ptr<Tool> fake(std::string name, std::string desc = "") {
  return std::make_shared<FakeTool>(std::move(name), std::move(desc));
}

TEST(Registry, DuplicateNameFailsAndKeepsTheFirst) {
  Registry r;
  ASSERT_TRUE(r.Register(fake("read", "first")));
  auto dup = r.Register(fake("read", "second"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(), "tool \"read\" already registered");
  EXPECT_EQ(r.Get("read")->Description(), "first");
}

TEST(Registry, ChildShadowsAndExcludesParentTools) {
  auto base = std::make_shared<Registry>();
  for (auto n : {"read", "exec", "list"}) ASSERT_TRUE(base->Register(fake(n, std::string("base ") + n)));
  Registry child(base, {"exec"});
  ASSERT_TRUE(child.Register(fake("read", "child read")));

  EXPECT_EQ(child.Get("read")->Description(), "child read");
  EXPECT_EQ(child.Get("exec"), nullptr);
  EXPECT_NE(base->Get("exec"), nullptr);
  EXPECT_EQ(child.Names(), (std::set<std::string>{"list", "read"}));
  auto defs = child.Definitions();
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[1].Name, "read");
  EXPECT_EQ(defs[1].Description, "child read");
  EXPECT_EQ(child.All().size(), 2u);

  // The exclusion hides only the parent's tool.
  ASSERT_TRUE(child.Register(fake("exec", "own exec")));
  EXPECT_EQ(child.Get("exec")->Description(), "own exec");

  // Unregistering a parent-only name changes nothing; the parent is consulted live.
  child.Unregister("list");
  EXPECT_NE(child.Get("list"), nullptr);
  ASSERT_TRUE(base->Register(fake("mcp_echo")));
  EXPECT_NE(child.Get("mcp_echo"), nullptr);
  base->Unregister("mcp_echo");
  EXPECT_EQ(child.Get("mcp_echo"), nullptr);

  // A chain of parents merges all the way up.
  Registry grandchild(std::make_shared<Registry>(base), {"read"});
  EXPECT_EQ(grandchild.Names(), (std::set<std::string>{"exec", "list"}));
}

TEST(Registry, LookupsRunWhileToolsComeAndGo) {
  auto base = std::make_shared<Registry>();
  ASSERT_TRUE(base->Register(fake("read")));
  std::vector<std::shared_ptr<Registry>> children;
  for (int i = 0; i < 3; ++i) children.push_back(std::make_shared<Registry>(base, std::set<std::string>{"exec"}));
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (auto& c : children) {
    readers.emplace_back([&, c] {
      while (!stop) {
        EXPECT_NE(c->Get("read"), nullptr);
        EXPECT_EQ(c->Get("exec"), nullptr);
        auto names = c->Names();
        EXPECT_TRUE(names.count("read"));
        (void)c->Definitions();
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    std::string name = "mcp_" + std::to_string(i % 7);
    (void)base->Register(fake(name));
    (void)base->Register(fake("exec"));
    base->Unregister(name);
    base->Unregister("exec");
  }
  stop = true;
  for (auto& t : readers) t.join();
}

TEST(Helpers, ExtractStringParamAndShortening) {
  json args = json::parse(R"({"path":"a.txt","empty":"","num":5,"nil":null})");
  EXPECT_EQ(ExtractStringParam(args, "path"), "a.txt");
  for (auto key : {"empty", "num", "nil", "missing"}) EXPECT_EQ(ExtractStringParam(args, key), std::nullopt) << key;
  EXPECT_EQ(ExtractStringParam(json::array(), "path"), std::nullopt);

  EXPECT_EQ(ShortenChars("short", 10), "short");
  EXPECT_EQ(ShortenChars("abcdefghijk", 10), "abcdefg...");
  EXPECT_EQ(ShortenChars("привет, мир!", 10), "привет,...");  // counts characters, not bytes
  EXPECT_EQ(ShortenChars("привет, ми", 10), "привет, ми");

  EXPECT_EQ(ToJSON(Output{"ok", false}).dump(), R"({"content":"ok"})");
  EXPECT_EQ(ToJSON(Output{"bad", true}).dump(), R"({"content":"bad","is_error":true})");
  EXPECT_FALSE(DecodeArguments("[1]"));
  EXPECT_TRUE(DecodeArguments(R"({"a":1})"));
}

}  // namespace
}  // namespace orvex::tool
