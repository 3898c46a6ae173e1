/*
 * Checks the tool through which the model puts questions to the user. Execute decodes the JSON
 * arguments, hands the questions to a handler and turns the handler's Response into text for the
 * model. Bad arguments and handler errors come back as error outputs inside a successful Result,
 * so the tests look at the Output. The handler comes from the constructor or from SetHandler, and
 * it must be present before a question can be answered. The call labels and the JSON forms of
 * questions and responses are covered too.
 */
#include "agent/tool/ask/ask.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace orvex::tool::ask {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

// A failed Result is reported once and replaced by an empty Output, so the caller's comparison can
// go on without dereferencing an error.
tool::Output run(Tool& t, const json& args, const Context& ctx = Context::Background()) {
  auto r = t.Execute(ctx, args.dump());
  EXPECT_TRUE(r);
  return r ? *r : tool::Output{};
}

// A handler that answers every question with the given response.
Handler answering(std::optional<Response> r) {
  return [r](const Context&, const std::vector<Question>&) -> Result<std::optional<Response>> { return r; };
}

// In nlohmann's brace syntax a list of pairs that start with a string becomes an object, and other
// lists become arrays. This is therefore one "questions" key holding an array of two objects, the
// second without options.
const json kTwoQuestions = {{"questions", {{{"text", "Which DB?"}, {"options", {"pg", "mysql"}}},
                                           {{"text", "Anything else?"}}}}};

TEST(AskTool, TheModelReadsTheAnswersAsText) {
  struct Case {
    const char* name;
    std::optional<Response> response;
    std::string want;
  };
  // The number of answers, not of questions, decides on the "Q1:" prefixes: one answer to these
  // two questions is plain "free". Within an answer, skipped wins over its text. A dismissed
  // dialog wins over the answers it holds and reads the same as no response, whereas a Response
  // without answers gives an empty text.
  const std::vector<Case> cases = {
      {"one answer: options, then the free text, no prefix",
       Response{{{"also redis", {"pg", "mysql"}, false}}, false},
       "pg, mysql + also redis"},
      {"second skipped", Response{{{"", {"pg"}, false}, {"ignored", {}, true}}, false}, "Q1: pg\nQ2: (skipped)"},
      {"fewer answers than questions", Response{{{"free", {}, false}}, false}, "free"},
      {"an empty answer", Response{{{}, {}}, false}, "Q1: (no answer)\nQ2: (no answer)"},
      {"no answers at all", Response{}, ""},
      {"dialog dismissed", Response{{{"x", {}, false}}, true}, "{\"skipped\": true}"},
      {"no response", std::nullopt, "{\"skipped\": true}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tool t(answering(c.response));
    // Output{want} is not marked as an error, so this also requires that skipping and dismissing
    // count as ordinary results.
    EXPECT_EQ(run(t, kTwoQuestions), tool::Output{c.want});
  }
}

TEST(AskTool, HandsTheDecodedQuestionsToTheHandler) {
  std::vector<Question> got;
  Tool t([&](const Context&, const std::vector<Question>& qs) -> Result<std::optional<Response>> {
    // Copied out because the reference belongs to the call, while the comparison happens after it.
    got = qs;
    return Response{{{"a", {}, false}, {"b", {}, false}}, false};
  });
  EXPECT_EQ(run(t, kTwoQuestions), tool::Output{"Q1: a\nQ2: b"});
  // A question without options decodes to an empty list, and a missing "multiple" to false.
  EXPECT_EQ(got, (std::vector<Question>{{"Which DB?", {"pg", "mysql"}, false}, {"Anything else?", {}, false}}));
  // Writing the questions back leaves out empty options and a false "multiple", so the JSON
  // matches what the model sent.
  EXPECT_EQ(DumpJSON(QuestionsToJSON(got)),
            R"([{"text":"Which DB?","options":["pg","mysql"]},{"text":"Anything else?"}])");
}

TEST(AskTool, HandlerProblemsAreErrorResults) {
  Tool t;
  EXPECT_EQ(run(t, kTwoQuestions), tool::ErrorOutput("ask tool is not available (no UI handler)"));

  t.SetHandler([](const Context&, const std::vector<Question>&) -> Result<std::optional<Response>> {
    // The handler's error text reaches the model behind the prefix "invalid answer: ".
    return Fail(Error::New("unexpected end of JSON input"));
  });
  EXPECT_EQ(run(t, kTwoQuestions), tool::ErrorOutput("invalid answer: unexpected end of JSON input"));

  // The same tool object recovers as soon as a working handler replaces the failing one.
  t.SetHandler(answering(Response{{{"yes", {}, false}}, false}));
  EXPECT_EQ(run(t, kTwoQuestions), tool::Output{"yes"});
}

TEST(AskTool, BadArgumentsAreErrorResults) {
  // If bad arguments did reach this handler, the result would be an empty text without the error
  // flag, and the checks below would fail.
  Tool t(answering(Response{}));
  // A missing list and an empty one get the same message. Wrong types name the field at fault,
  // even inside a question. For the truncated JSON only the prefix is fixed, which is why the loop
  // compares beginnings.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"questions":[]})", "at least one question is required"},
      {R"({})", "at least one question is required"},
      {R"({"questions":"Which?"})", R"(invalid parameters: cannot unmarshal string into field "questions")"},
      {R"({"questions":["Which?"]})", R"(invalid parameters: cannot unmarshal string into field "questions")"},
      {R"({"questions":[{"text":"a","options":[1]}]})", R"(invalid parameters: cannot unmarshal number into field "options")"},
      {R"({"questions":[{"text":"a","multiple":"yes"}]})", R"(invalid parameters: cannot unmarshal string into field "multiple")"},
      {R"({"questions":)", "invalid parameters: "},
  };
  for (const auto& [args, want] : cases) {
    auto r = t.Execute(Context::Background(), args);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->IsError) << args;
    EXPECT_THAT(r->Content, StartsWith(want)) << args;
  }
}

// The interface's handler waits for the user or the end of the run; a stop must release the call.
TEST(AskTool, EndOfTheRunReleasesAWaitingQuestion) {
  std::promise<void> asked;
  // The promise is fulfilled before the wait, so the stopper knows that the question is open and
  // the stop arrives while the handler is blocked or about to block.
  Tool t([&](const Context& ctx, const std::vector<Question>&) -> Result<std::optional<Response>> {
    asked.set_value();
    ctx.Wait();
    return Response{{}, true};
  });
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread stopper([asked = asked.get_future(), cancel = cancel] {
    // Bounded, so a handler that is never called fails the test instead of hanging it.
    EXPECT_EQ(asked.wait_for(30s), std::future_status::ready);
    cancel();
  });
  // The call runs on the test's own thread and returns only once the stopper has cancelled ctx.
  EXPECT_EQ(run(t, kTwoQuestions, ctx), tool::Output{"{\"skipped\": true}"});
}

// The handler runs without the tool's lock, so it may install another handler while it waits.
TEST(AskTool, HandlerRunsWithoutTheLock) {
  Tool t;
  // If Execute held a non-recursive lock during the handler, the SetHandler call inside would
  // deadlock. The running call still returns "first"; the new handler serves the next one.
  t.SetHandler([&](const Context&, const std::vector<Question>&) -> Result<std::optional<Response>> {
    t.SetHandler(answering(Response{{{"second", {}, false}}, false}));
    return Response{{{"first", {}, false}}, false};
  });
  EXPECT_EQ(run(t, kTwoQuestions), tool::Output{"first"});
  EXPECT_EQ(run(t, kTwoQuestions), tool::Output{"second"});
}

TEST(AskTool, Labels) {
  Tool t;
  std::string cyrillic;
  for (int i = 0; i < 100; ++i) cyrillic += "ж";  // 2 bytes each: 57 bytes end inside a character
  // The label quotes the first question and counts the others, so two questions give "(+1)". A
  // text of 60 bytes stays whole; 61 bytes become 57 plus "...", again 60. For the Cyrillic text
  // 57 bytes are 28 characters and the first byte of the next, which is shown escaped as \xd0.
  // Without a usable question only the tool name is left.
  const std::pair<json, std::string> cases[] = {
      {{{"questions", {{{"text", "Which DB?"}}}}}, R"(ask "Which DB?")"},
      {kTwoQuestions, R"(ask "Which DB?" (+1))"},
      {{{"questions", {{{"text", std::string(60, 'q')}}}}}, "ask \"" + std::string(60, 'q') + "\""},
      {{{"questions", {{{"text", std::string(61, 'q')}}}}}, "ask \"" + std::string(57, 'q') + "...\""},
      {{{"questions", {{{"text", cyrillic}}}}}, "ask \"" + cyrillic.substr(0, 56) + "\\xd0...\""},
      {{{"questions", {{{"text", "say \"hi\"\n"}}}}}, R"(ask "say \"hi\"\n")"},
      {{{"questions", json::array()}}, "ask"},
      {{{"questions", 5}}, "ask"},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(t.FormatCall(args.dump()), want) << args;
  EXPECT_EQ(t.FormatCall("{"), "ask");
}

TEST(AskTool, ResponseJSONRoundTrip) {
  Response r{{{"note", {"a", "b"}, false}, {"", {}, true}, {}}, false};
  std::string text = DumpJSON(ResponseToJSON(r));
  // Fields with default values are left out: the third answer becomes {}, and the false "skipped"
  // of the whole response does not appear.
  EXPECT_EQ(text, R"({"answers":[{"text":"note","selected":["a","b"]},{"skipped":true},{}]})");
  auto back = ParseResponse(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
  EXPECT_EQ(DumpJSON(ResponseToJSON(Response{{}, true})), R"({"skipped":true})");

  // Empty text, a JSON value that is not an object and fields of the wrong type must all be parse
  // errors, not defaults.
  for (const char* bad : {"", "[1]", R"({"answers":{}})", R"({"answers":[{"selected":"a"}]})", R"({"skipped":1})"}) {
    EXPECT_FALSE(ParseResponse(bad)) << bad;
  }
  // An explicit null counts as an absent field, so this equals a default Response.
  auto nulls = ParseResponse(R"({"answers":null,"skipped":null})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, Response{});
}

}  // namespace
}  // namespace orvex::tool::ask
