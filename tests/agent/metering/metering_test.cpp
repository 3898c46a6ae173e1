/*
 * Checks that Meter() wraps a provider client and hands a recorder one Request per counted call,
 * with the provider, model, usage and kind. FakeClient stands in for the service: it plays a
 * scripted answer, may report counts through NoteUsage() while the call runs, and notes the kind
 * found in the context. The context carries the state here, both the Main or Service mark and the
 * place where noted counts go. The last test runs the program's own helper requests and expects
 * them to mark themselves as Service.
 */
#include "agent/metering/metering.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "agent/condense/condense.h"
#include "agent/routing.h"
#include "agent/skill_select.h"
#include "agent/tool/plan/plan.h"

namespace orvex::metering {
namespace {

// A client whose every call runs a script: what it reports while the request is on, then its
// answer. It remembers the kind each call's context carried.
class FakeClient : public provider::Provider {
 public:
  struct Script {
    std::optional<provider::Usage> noted;  // reported through NoteUsage during the call
    Result<provider::ChatResponse> answer = provider::ChatResponse{};
  };
  // Set it before calling; it is not used up, so repeated calls replay the same script.
  Script Next;
  std::vector<Kind> Kinds;

  Result<provider::ChatResponse> Chat(const Context& ctx, const provider::ChatParams&) override { return run(ctx); }
  Result<provider::ChatResponse> ChatStream(const Context& ctx, const provider::ChatParams&,
                                            const provider::StreamCallback& cb) override {
    if (cb) cb(provider::ChatDelta{"piece", false});
    return run(ctx);
  }

 private:
  Result<provider::ChatResponse> run(const Context& ctx) {
    std::lock_guard lk(mu_);
    Kinds.push_back(KindOf(ctx));
    // Has to use the context passed to this call, because that is how the report reaches the
    // metered request. It comes before the return, as counts that arrive ahead of a failure would.
    if (Next.noted) NoteUsage(ctx, *Next.noted);
    return Next.answer;
  }
  std::mutex mu_;
};

// Adds the ModelLister interface to the same fake, so a dynamic_cast can tell the two kinds of
// client apart.
class ListingClient final : public FakeClient, public provider::ModelLister {
 public:
  Result<std::vector<provider::ModelInfo>> ListModels(const Context&) override {
    return std::vector<provider::ModelInfo>{{"m1"}};
  }
};

provider::ChatResponse answered(provider::Usage u) {
  provider::ChatResponse r;
  r.Content = "ok";
  r.Usage = u;
  return r;
}

provider::ChatParams params(std::string model) {
  provider::ChatParams p;
  p.Model = std::move(model);
  p.Messages.push_back(provider::UserMessage("hi"));
  return p;
}

TEST(Meter, EachAnsweredRequestIsReportedOnceWithWhatTheServiceReported) {
  const provider::Usage full{30, 20, 10};
  const provider::Usage partial{12, 12, 0};
  // An answer's own usage wins over noted counts. If the call fails, noted counts are used.
  // Without them, an error type that shows the service replied gives a zero usage, and a plain
  // error gives no report. The APIError case is wrapped in another error, so the type must be
  // found through the wrapping.
  struct Case {
    const char* name;
    FakeClient::Script script;
    std::optional<provider::Usage> want;  // none: nothing reported
  };
  const Case cases[] = {
      {"answered", {std::nullopt, answered(full)}, full},
      {"answered after counts were noted: the answer's own", {partial, answered(full)}, full},
      {"failed after the service reported counts", {partial, Fail(Error::New("read sse stream: cut"))}, partial},
      {"the service answered with an error status",
       {std::nullopt, Fail(Wrap("chat", Error::Of(provider::APIError{400, "", "bad", ""})))},
       provider::Usage{}},
      {"the service was busy",
       {std::nullopt, Fail(Error::Of(provider::RetriableError{429, "slow down"}))},
       provider::Usage{}},
      {"the request did not fit",
       {std::nullopt, Fail(Error::Of(provider::ContextOverflowError{100, 200}))},
       provider::Usage{}},
      {"never reached the service", {std::nullopt, Fail(Error::New("http request: connection refused"))}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Chat and ChatStream must be metered alike, so each script runs once through both.
    for (bool stream : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (stream ? " (streamed)" : ""));
      auto inner = std::make_shared<FakeClient>();
      inner->Next = c.script;
      std::vector<Request> got;
      auto client = Meter(inner, "zai", [&](const Request& r) { got.push_back(r); });
      auto r = stream ? client->ChatStream(Context::Background(), params("glm"), {})
                      : client->Chat(Context::Background(), params("glm"));
      EXPECT_EQ(static_cast<bool>(r), static_cast<bool>(c.script.answer)) << "the answer passes through";
      // No report is different from a report of zero usage: the first means the request did not
      // count, the second that it counted with unknown cost.
      if (!c.want) {
        EXPECT_TRUE(got.empty());
        continue;
      }
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].Provider, "zai");
      EXPECT_EQ(got[0].Model, "glm");
      EXPECT_EQ(got[0].Usage, *c.want);
      // The background context has no mark, and an unmarked request counts as Main.
      EXPECT_EQ(got[0].Kind, Kind::Main);
    }
  }
}

TEST(Meter, TheNearestMarkOfTheContextNamesTheKind) {
  auto inner = std::make_shared<FakeClient>();
  std::vector<Kind> got;
  auto client = Meter(inner, "openai", [&](const Request& r) { got.push_back(r.Kind); });
  const Context bg = Context::Background();
  const Context service = WithKind(bg, Kind::Service);
  // A context derived for another purpose, here cancellation, must keep the mark of its parent.
  auto [child, cancel] = WithCancel(service);
  ASSERT_TRUE(client->Chat(bg, params("m")));
  ASSERT_TRUE(client->Chat(child, params("m")));
  // Marks the Service child again as Main; the inner mark wins over the inherited one.
  ASSERT_TRUE(client->ChatStream(WithKind(child, Kind::Main), params("m"), {}));
  cancel();
  EXPECT_EQ(got, (std::vector<Kind>{Kind::Main, Kind::Service, Kind::Main}));
  EXPECT_EQ(KindName(Kind::Main), "main");
  EXPECT_EQ(KindName(Kind::Service), "service");
}

TEST(Meter, ListsModelsExactlyWhenTheClientDoesAndDoesNotCountListings) {
  int reported = 0;
  Recorder count = [&](const Request&) { ++reported; };
  auto lister = std::make_shared<ListingClient>();
  auto metered = Meter(lister, "openai", count);
  // Callers find out about listing by this cast, so the wrapper must offer the interface when the
  // wrapped client does, and must not when it lacks it, as plain shows below.
  auto* asLister = dynamic_cast<provider::ModelLister*>(metered.get());
  ASSERT_NE(asLister, nullptr);
  auto models = asLister->ListModels(Context::Background());
  ASSERT_TRUE(models);
  EXPECT_EQ(models->size(), 1u);
  EXPECT_EQ(reported, 0);

  auto plain = Meter(std::make_shared<FakeClient>(), "openai", count);
  EXPECT_EQ(dynamic_cast<provider::ModelLister*>(plain.get()), nullptr);

  // No recorder: the client itself, unwrapped.
  auto inner = std::make_shared<FakeClient>();
  // Compares pointers: the result is the same object, not an equal wrapper.
  EXPECT_EQ(Meter(inner, "openai", {}), inner);
  // Outside a metered request a client's report goes nowhere.
  NoteUsage(Context::Background(), provider::Usage{1, 1, 0});
}

// Every request the program makes for itself marks its context: classification, skill selection,
// condensation and planning.
TEST(Meter, AuxiliaryRequestsAreServiceRequests) {
  // Each call gets a background context without a mark, so a Service kind can come only from the
  // function under test. The results are discarded because the fake's empty answer need not be
  // usable; what counts is the request made on the way.
  struct Case {
    const char* name;
    std::function<void(provider::Provider&, const Context&)> call;
  };
  const Case cases[] = {
      {"classification",
       [](provider::Provider& p, const Context& ctx) {
         (void)agent::classifyTask(ctx, p, "m", "Разберись, почему падают тесты, и предложи исправление");
       }},
      {"skill selection",
       [](provider::Provider& p, const Context& ctx) {
         (void)agent::selectSkills(ctx, p, "m", "context", {prompt::Skill{"go", "Go.", "", "", "body"}});
       }},
      {"condensation",
       [](provider::Provider& p, const Context& ctx) {
         std::vector<provider::Message> msgs;
         for (const char* t : {"a", "b", "c", "d"}) msgs.push_back(provider::UserMessage(t));
         (void)condense::NewLLMCondenser(p)->Condense(ctx, msgs, "m", 100000);
       }},
      {"planning",
       [](provider::Provider& p, const Context& ctx) {
         // The client lives on the test's stack, so the shared pointer gets a deleter that does
         // nothing. The default one would delete an object that was not created with new.
         std::shared_ptr<provider::Provider> shared(&p, [](provider::Provider*) {});
         tool::plan::Tool planner(shared, [] { return std::string("m"); }, {});
         (void)planner.Execute(ctx, R"({"task":"ship it"})");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each case keeps Kinds down to the requests of that case.
    FakeClient client;
    c.call(client, Context::Background());
    // Stops the test here if no request was made, before Kinds[0] is read.
    ASSERT_EQ(client.Kinds.size(), 1u);
    EXPECT_EQ(client.Kinds[0], Kind::Service);
  }
}

}  // namespace
}  // namespace orvex::metering
