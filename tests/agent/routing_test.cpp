/*
 * Checks how a user request is turned into a routing hint that is added for the agent. The small
 * rules come first: the shortcut for simple requests, the keyword lists, fence stripping and hint
 * building. Then classifyTask is run against a FakeProvider that is given its reply before the
 * call and records the requests it gets. Last comes routeTask, which skips the classifier for
 * simple requests, uses its decision when there is one and otherwise falls back to keywords. Many
 * requests are in Russian, so letter case and length must be handled by character, not by byte.
 */
#include "agent/routing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "agent/condense/fake_provider.h"
#include "core/log.h"
#include "core/text.h"

namespace orvex::agent {
namespace {

using testing::FakeProvider;

// A count of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// To be simple a request needs a slash, at most 15 words, at most 150 characters and no broad or
// analytical keyword. Rows on either side of a limit differ in that one respect: the "w " rows
// stay far below 150 characters, and the "я" rows have only two words.
TEST(RoutingTest, SimpleRequests) {
  const std::string typo = "исправь опечатку в docs/setup.md в разделе про установку зависимостей пожалуйста";
  struct Case {
    std::string request;
    bool simple;
  };
  const Case cases[] = {
      {typo, true},
      {typo + " полностью", false},
      {"ПОЛНОСТЬЮ " + typo, false},            // keywords match whatever the case
      {"Review src/main.go", false},           // analytical
      {"fix the typo in README.md", false},    // no slash, however short
      {"a/b " + repeat("w ", 14), true},       // 15 words
      {"a/b " + repeat("w ", 15), false},      // 16 words
      {"a/b " + repeat("я", 146), true},       // 150 characters, 296 bytes
      {"a/b " + repeat("я", 147), false},      // 151 characters
      {"  \n a/b " + repeat("я", 146) + " \t", true},  // surrounding white space is not counted
  };
  for (const Case& c : cases) EXPECT_EQ(isSimpleRequest(c.request), c.simple) << c.request;
}

TEST(RoutingTest, KeywordLists) {
  // Upper-case Cyrillic has to match too, which lowering ASCII letters alone would not achieve.
  EXPECT_TRUE(isBroadScope("Посмотри ВСЁ"));
  EXPECT_TRUE(isBroadScope("scan the Entire codebase"));
  EXPECT_FALSE(isBroadScope("почини баг"));
  EXPECT_TRUE(isAnalytical("Сделай ОБЗОР"));
  EXPECT_TRUE(isAnalytical("please Inspect it"));
  EXPECT_FALSE(isAnalytical("почини баг"));
}

// A fence is removed only when the trimmed text starts with one, with or without the json tag. The
// closing fence may be missing, but without an opening one it stays in the text and later makes
// the JSON invalid.
TEST(RoutingTest, StripJSONFence) {
  const std::pair<std::string, std::string> cases[] = {
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"  ```\n{\"a\":1}\n```  ", "{\"a\":1}"},
      {"```json{\"a\":1}", "{\"a\":1}"},
      {" {\"a\":1}\n", "{\"a\":1}"},
      {"{\"a\":1}\n```", "{\"a\":1}\n```"},  // a closing fence alone stays
      {"", ""},
      {"```", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(stripJSONFence(in), want) << in;
}

// Ends the hint for the plan strategy whether or not a sentence with facts comes before it.
constexpr std::string_view kMedium =
    "This is a medium-scope task. Call `plan` tool FIRST to structure your approach.\n";

// The flag and the question are separate arguments so that a decision can ask for clarification
// without saying what to ask. Scope and Workflow keep their defaults.
RoutingDecision decision(std::string strategy, std::vector<std::string> facts = {}, bool clarify = false,
                         std::string question = "") {
  RoutingDecision d;
  d.Strategy = std::move(strategy);
  d.Facts = std::move(facts);
  d.NeedsClarify = clarify;
  d.Clarification = std::move(question);
  return d;
}

// A clarification with a question comes before everything else: the hint then holds only the
// question, and the fact "x" is not mentioned. Without a question the flag is ignored and the
// strategy decides. "direct" gives no hint even when there are facts, and an unknown strategy
// leaves the bare marker.
TEST(RoutingTest, BuildRoutingHint) {
  struct Case {
    RoutingDecision d;
    std::string want;
  };
  const Case cases[] = {
      {decision("direct", {"a.go"}), ""},
      {decision("direct", {}, true), ""},  // nothing to ask: as if no clarification
      {decision("plan"), "\n\n[TASK ROUTING]" + std::string(kMedium)},
      {decision("plan", {"config.yaml", "only the parser"}),
       "\n\n[TASK ROUTING] Key facts from the request: config.yaml; only the parser.\n" + std::string(kMedium)},
      {decision("plan", {"x"}, true),
       "\n\n[TASK ROUTING] Key facts from the request: x.\n" + std::string(kMedium)},
      {decision("direct", {"x"}, true, "Какой файл?"),
       "\n\n[TASK ROUTING] The user's request needs clarification before you start.\n"
       "Ask the user to clarify (in text, as a formatted question): Какой файл?\n"
       "After getting the answer, proceed with the task.\n"},
      {decision("other"), "\n\n[TASK ROUTING]"},
  };
  for (const Case& c : cases) EXPECT_EQ(buildRoutingHint(c.d), c.want) << c.d.Strategy;

  std::string large = buildRoutingHint(decision("plan_and_subagent"));
  EXPECT_TRUE(StartsWith(large, "\n\n[TASK ROUTING]This is a large-scope task. Follow these rules strictly:\n"));
  EXPECT_TRUE(large.ends_with("Do not paraphrase from memory — cite subagent outputs directly.\n"));
  // Two line breaks open the hint, and seven lines follow, each with its own: the heading and six
  // more.
  EXPECT_EQ(std::count(large.begin(), large.end(), '\n'), 2 + 7);
}

TEST(RoutingTest, KeywordFallback) {
  std::string hint = keywordFallback("Проанализируй весь проект");
  EXPECT_TRUE(StartsWith(hint, "\n\n[TASK ROUTING] This is a broad analytical task. Follow these rules strictly:\n"));
  EXPECT_TRUE(hint.ends_with("5. After all subagents complete, combine results into a final report.\n"));
  // Two opening line breaks, then the heading and five numbered rules.
  EXPECT_EQ(std::count(hint.begin(), hint.end(), '\n'), 2 + 6);
  // The fallback needs a broad word and an analytical word together; with neither, or with only
  // one as in the next line, it stays silent.
  EXPECT_EQ(keywordFallback("почини баг"), "");
  EXPECT_EQ(keywordFallback("весь проект"), "");  // broad but not analytical
}

TEST(RoutingTest, ClassifyTaskSendsOneSmallRequestAndReadsTheDecision) {
  FakeProvider p;
  // The reply comes in a fence and has an extra key, and neither may disturb the reading of the
  // known fields.
  p.Text(
      "```json\n{\"scope\":\"large\",\"strategy\":\"plan_and_subagent\",\"needs_clarification\":false,"
      "\"extracted_facts\":[\"pkg/a\",\"tests\"],\"workflow\":\"analyze\",\"extra\":1}\n```");
  auto d = classifyTask(Context::Background(), p, "model-x", "Проверь весь pkg/a");
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_EQ(d->Scope, "large");
  EXPECT_EQ(d->Strategy, "plan_and_subagent");
  EXPECT_EQ(d->Facts, (std::vector<std::string>{"pkg/a", "tests"}));
  EXPECT_EQ(d->Workflow, "analyze");

  auto reqs = p.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Model, "model-x");
  EXPECT_TRUE(StartsWith(reqs[0].System,
                         "You are a task classifier. Analyze the user's message and output a JSON object."));
  ASSERT_EQ(reqs[0].Messages.size(), 1u);
  EXPECT_EQ(reqs[0].Messages[0].Role, "user");
  // The request goes out unchanged as the only message; the instructions for the classifier travel
  // in the system text.
  EXPECT_EQ(reqs[0].Messages[0].Content, "Проверь весь pkg/a");
  EXPECT_EQ(reqs[0].MaxTokens, 256);
  EXPECT_EQ(reqs[0].Temperature, 0.0);
  EXPECT_EQ(reqs[0].EnableThinking, false);
  EXPECT_TRUE(reqs[0].Tools.empty());

  // Defaults for what the model leaves out; the reasoning stands in for an empty content.
  FakeProvider q;
  // The null strategy counts as left out and becomes "direct", and the absent scope becomes
  // "small".
  q.Text("  ", "{\"needs_clarification\":true,\"clarification_question\":\"Что?\",\"strategy\":null}");
  d = classifyTask(Context::Background(), q, "m", "r");
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_EQ(d->Strategy, "direct");
  EXPECT_EQ(d->Scope, "small");
  EXPECT_TRUE(d->NeedsClarify);
  EXPECT_EQ(d->Clarification, "Что?");
}

TEST(RoutingTest, ClassifyTaskErrors) {
  const Error boom = Error::New("boom");
  // Longer than the 200 bytes of a raw reply that the error message quotes, so the expected suffix
  // is the first 200 followed by "...".
  const std::string longGarbage(300, 'g');
  struct Case {
    std::function<void(FakeProvider&)> script;
    std::string wantPrefix;
    std::string wantSuffix;
  };
  // The elapsed time and the parser's own wording vary, so only the start and end of each message
  // are fixed; an empty suffix matches any ending. Values of the wrong type and a top-level array
  // count as invalid JSON too, although they parse.
  const Case cases[] = {
      {[&](FakeProvider& p) { p.Fail(boom); }, "LLM call failed after ", "s: boom"},
      {[](FakeProvider& p) { p.Text(" ", "", "length"); }, "empty response (stop_reason=length)", ""},
      {[](FakeProvider& p) { p.Text("not json"); }, "invalid JSON from router: ", " (raw: not json)"},
      {[&](FakeProvider& p) { p.Text(longGarbage); }, "invalid JSON from router: ",
       " (raw: " + longGarbage.substr(0, 200) + "...)"},
      {[](FakeProvider& p) { p.Text("{\"strategy\":\"plan\"}\n```"); }, "invalid JSON from router: ",
       " (raw: {\"strategy\":\"plan\"}\n```)"},
      {[](FakeProvider& p) { p.Text("{\"strategy\":5}"); }, "invalid JSON from router: ", ""},
      {[](FakeProvider& p) { p.Text("{\"extracted_facts\":[1]}"); }, "invalid JSON from router: ", ""},
      {[](FakeProvider& p) { p.Text("[\"plan\"]"); }, "invalid JSON from router: ", ""},
  };
  for (const Case& c : cases) {
    FakeProvider p;
    c.script(p);
    auto d = classifyTask(Context::Background(), p, "m", "r");
    ASSERT_FALSE(d.has_value());
    std::string text = d.error().Text();
    EXPECT_TRUE(StartsWith(text, c.wantPrefix)) << text;
    EXPECT_TRUE(text.ends_with(c.wantSuffix)) << text;
  }

  FakeProvider p;
  p.Fail(boom);
  auto d = classifyTask(Context::Background(), p, "m", "r");
  ASSERT_FALSE(d.has_value());
  // The message gains a prefix with the elapsed time, but the provider's error must still be
  // recognisable beneath it.
  EXPECT_TRUE(Is(d.error(), boom));
  // Elapsed time rounded to milliseconds: "0s", "12ms", "1.234s".
  std::string elapsed = d.error().Text().substr(std::string("LLM call failed after ").size());
  // Cuts at the colon that follows the time: "3ms: boom" leaves "3ms". The scripted failure is
  // expected to arrive in under a second, so no larger unit is accepted.
  elapsed = elapsed.substr(0, elapsed.find(':'));
  EXPECT_TRUE(elapsed == "0s" || elapsed.ends_with("ms")) << elapsed;
}

TEST(RoutingTest, RouteTaskSkipsSimpleRequestsAndUsesTheDecision) {
  FakeProvider p;
  // Has a slash, four words and no keyword, so it counts as simple and the provider must not be
  // asked at all.
  Routing r = routeTask(Context::Background(), p, "m", "исправь опечатку в docs/setup.md");
  EXPECT_EQ(r.Hint, "");
  EXPECT_EQ(r.Workflow, "");
  EXPECT_TRUE(p.Requests().empty());

  log::Capture logs;
  p.Text(R"({"scope":"medium","strategy":"plan","extracted_facts":["a"],"workflow":"refactor"})");
  // Without a slash the request is not simple, so it reaches the classifier. The reply leaves out
  // needs_clarification, which the log line must show as false.
  r = routeTask(Context::Background(), p, "m", "перепиши модуль разбора конфигурации");
  EXPECT_EQ(r.Hint, "\n\n[TASK ROUTING] Key facts from the request: a.\n" + std::string(kMedium));
  EXPECT_EQ(r.Workflow, "refactor");
  EXPECT_NE(logs.All().find("router: classified strategy=plan scope=medium needs_clarification=false "
                            "facts_count=1 workflow=refactor"),
            std::string::npos)
      << logs.All();
}

// Whatever goes wrong with the classification request, the run gets the keyword fallback.
TEST(RoutingTest, RouteTaskFallsBackOnEveryFailure) {
  struct Case {
    std::string name;
    std::function<void(FakeProvider&)> script;
    // A function rather than a ready context, because a timeout starts to run when its context is
    // made. Each run thus gets its own full 20 milliseconds.
    std::function<std::pair<Context, CancelFunc>()> ctx;
  };
  // Pairs the plain context with a cancel function that does nothing, so all rows share one type.
  auto background = [] { return std::pair<Context, CancelFunc>{Context::Background(), [] {}}; };
  const Case cases[] = {
      {"error", [](FakeProvider& p) { p.Fail(Error::New("503 overloaded")); }, background},
      {"garbage", [](FakeProvider& p) { p.Text("<html>oops</html>"); }, background},
      {"empty", [](FakeProvider& p) { p.Text(""); }, background},
      {"timeout", [](FakeProvider& p) { p.Hold(); },
       [] { return WithTimeout(Context::Background(), std::chrono::milliseconds(20)); }},
      {"cancelled", [](FakeProvider& p) { p.Hold(); },
       [] {
         auto [ctx, cancel] = WithCancel(Context::Background());
         cancel();
         return std::pair<Context, CancelFunc>{ctx, cancel};
       }},
  };
  for (const Case& c : cases) {
    // The first request has a keyword hint to fall back on and the second has none, so both
    // outcomes of the fallback are covered.
    for (const std::string request : {"проанализируй весь проект", "почини баг"}) {
      FakeProvider p;
      c.script(p);
      auto [ctx, cancel] = c.ctx();
      log::Capture logs;
      Routing r = routeTask(ctx, p, "m", request);
      EXPECT_EQ(r.Hint, keywordFallback(request)) << c.name;
      EXPECT_EQ(r.Workflow, "") << c.name;
      // Exactly one request is made: a failure is not retried, and even a context cancelled
      // beforehand does not keep the request from being recorded.
      EXPECT_EQ(p.Requests().size(), 1u) << c.name;
      EXPECT_NE(logs.All().find("router: LLM classification failed, falling back to keywords error="),
                std::string::npos)
          << c.name << ": " << logs.All();
    }
  }
  // Makes sure the comparison in the loop was not merely between two empty hints.
  EXPECT_NE(keywordFallback("проанализируй весь проект"), "");
}

}  // namespace
}  // namespace orvex::agent
