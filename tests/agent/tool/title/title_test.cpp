/*
 * Checks that the title tool gives its handler the complete title, shortens it only in the call
 * label, and turns bad arguments into error results without calling the handler.
 */
#include "agent/tool/title/title.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvex::tool::title {
namespace {

tool::Output run(Tool& t, std::string_view args) {
  auto r = t.Execute(Context::Background(), args);
  EXPECT_TRUE(r);
  return r ? *r : tool::Output{};
}

TEST(TitleTool, HandsTheWholeTitleToTheHandler) {
  Tool t;
  // Without a handler the call still succeeds and merely says so.
  EXPECT_EQ(run(t, R"({"title":"Отчёт"})"), tool::Output{"set_title: no handler"});

  std::vector<std::string> got;
  t.SetHandler([&](const std::string& title) { got.push_back(title); });
  std::string title;
  for (int i = 0; i < 60; ++i) title += "ё";
  EXPECT_EQ(run(t, json{{"title", title}}.dump()), tool::Output{"ok"});
  EXPECT_EQ(run(t, R"({"title":"  spaced  "})"), tool::Output{"ok"});
  EXPECT_EQ(got, (std::vector<std::string>{title, "  spaced  "}));

  std::string shown;
  // The label holds 50 characters: 47 letters and three dots. The title is 60 two-byte letters, so
  // a limit counted in bytes would cut it elsewhere.
  for (int i = 0; i < 47; ++i) shown += "ё";
  EXPECT_EQ(t.FormatCall(json{{"title", title}}.dump()), "set_title \"" + shown + "...\"");
  EXPECT_EQ(t.FormatCall(R"({"title":"Fix \"login\""})"), R"(set_title "Fix \"login\"")");
  EXPECT_EQ(t.FormatCall(R"({"title":7})"), "set_title");
}

TEST(TitleTool, BadArgumentsAreErrorResults) {
  int calls = 0;
  Tool t([&](const std::string&) { ++calls; });
  EXPECT_EQ(run(t, R"({"title":""})"), tool::ErrorOutput("title is required"));
  EXPECT_EQ(run(t, R"({})"), tool::ErrorOutput("title is required"));
  EXPECT_EQ(run(t, R"({"title":["a"]})"),
            tool::ErrorOutput(R"(invalid parameters: cannot unmarshal array into field "title" of type string)"));
  EXPECT_THAT(run(t, "{").Content, ::testing::StartsWith("invalid parameters: "));
  // The counter shows that none of the four refused calls reached the handler.
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace orvex::tool::title
