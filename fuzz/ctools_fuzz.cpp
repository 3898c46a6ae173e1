// Arbitrary argument texts for the conversation tools (the first byte picks the tool). Besides
// not crashing: a call never fails outside its result, a label starts with the tool's name, a
// generated plan is handed back whole, a sub-agent receives the task it was given, and a block
// built from the same bytes renders as a transcript.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "agent/tool/ask/ask.h"
#include "agent/tool/plan/plan.h"
#include "agent/tool/recall/recall.h"
#include "agent/tool/subagent/subagent.h"
#include "agent/tool/title/title.h"
#include "agent/workmem/workmem.h"
#include "core/text.h"

using namespace orvex;

namespace {

// Aborts explicitly rather than through assert, which NDEBUG would remove; the fuzzer records an
// abort as a crash.
void check(bool ok) {
  if (!ok) std::abort();
}

// Answers the planner with the fuzz input itself.
class EchoProvider : public provider::Provider {
 public:
  std::string text;
  Result<provider::ChatResponse> Chat(const Context&, const provider::ChatParams&) override {
    provider::ChatResponse r;
    r.Content = text;
    return r;
  }
  // The callback is ignored: the caller gets no deltas, just the complete answer in the result.
  Result<provider::ChatResponse> ChatStream(const Context& ctx, const provider::ChatParams& p,
                                            const provider::StreamCallback&) override {
    return Chat(ctx, p);
  }
};

// Bad arguments may set IsError in the output, but the Result itself must hold a value. The label
// is built from the same raw bytes, so it is checked for malformed arguments too.
tool::Output execute(tool::Tool& t, std::string_view args) {
  auto r = t.Execute(Context::Background(), args);
  check(r.has_value());
  check(StartsWith(t.FormatCall(args), t.Name()));
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int which = data[0] % 5;
  // A view into the fuzzer's buffer without a terminating NUL, hence the explicit length.
  std::string_view args(reinterpret_cast<const char*>(data) + 1, size - 1);

  switch (which) {
    case 0: {
      auto provider = std::make_shared<EchoProvider>();
      provider->text = std::string(args);
      auto wm = std::make_shared<workmem::WorkingMemory>(32000, 0.85);
      // The weak pointer to the registry is empty, so locking it yields null.
      tool::plan::Tool t(provider, [] { return std::string("m"); }, std::weak_ptr<const tool::Registry>(), wm,
                   [](const std::string&, const std::vector<workmem::PlanStep>&, const std::string&) {});
      tool::Output r = execute(t, args);
      // Read as a task, the same bytes come back as the generated plan.
      tool::Output g = execute(t, json{{"task", SanitizeUTF8(args)}}.dump());
      check(g.IsError == TrimSpace(args).empty());
      // Searches for the raw bytes, not the sanitised task, because the provider answers with the
      // raw input.
      if (!g.IsError) check(g.Content.find(args) != std::string::npos);
      check(wm->Render().size() <= workmem::kRenderLimit);
      (void)r;
      break;
    }
    case 1: {
      tool::ask::Tool t([](const Context&, const std::vector<tool::ask::Question>& qs) -> Result<std::optional<tool::ask::Response>> {
        tool::ask::Response r;
        // Answers each question by selecting all its options.
        for (const auto& q : qs) r.Answers.push_back({q.Text, q.Options, q.Multiple});
        return r;
      });
      execute(t, args);
      if (auto r = tool::ask::ParseResponse(args)) {
        auto back = tool::ask::ParseResponse(DumpJSON(tool::ask::ResponseToJSON(*r)));
        check(back.has_value());
        // Writing JSON can replace invalid UTF-8, so for such input the strings may differ and
        // just the number of answers is compared.
        check(ValidUTF8(args) ? *back == *r : back->Answers.size() == r->Answers.size());
      }
      break;
    }
    case 2: {
      tool::title::Tool t([](const std::string& title) { check(!title.empty()); });
      execute(t, args);
      break;
    }
    case 3: {
      std::string text(args);
      // The tool message's "c1" matches the id of the assistant's call, so the block forms a
      // complete call and answer.
      std::vector<provider::Message> block = {
          {"user", text, "", {}, ""},
          {"assistant", text, text, {{"c1", "read", text}}, ""},
          {"tool", text, "", {}, "c1"},
      };
      tool::recall::Tool t([&](int64_t i) -> std::optional<std::vector<provider::Message>> {
        if (i != 0) return std::nullopt;
        return block;
      }, [] { return std::vector<memory::BlockInfo>{{0, "s", 1}}; });
      tool::Output r = execute(t, args);
      if (!r.IsError) check(StartsWith(r.Content, "=== Block #0: "));
      // Called directly, so the rendering is exercised even when args don't decode to a valid
      // recall.
      check(StartsWith(tool::recall::detail::Transcript(7, block), "=== Block #7: \""));
      break;
    }
    case 4: {
      std::string got;
      tool::subagent::Tool t([&](const Context&, const tool::subagent::SpawnConfig& c, const std::string& task) -> Result<std::string> {
        check(!c.Tools.empty() && !c.System.empty());
        got = task;
        return std::string("ok");
      });
      tool::Output r = execute(t, args);
      if (!r.IsError) {
        check(r.Content == "ok");
        auto req = tool::subagent::DecodeRequest(args);
        check(req.has_value());
        // The task must be the end of what the spawner received, so text may precede it. The size
        // test comes first because the subtraction would wrap if got were shorter. With a 3-byte
        // task and 10 bytes received, the comparison covers bytes 7 to 9.
        check(got.size() >= req->Task.size() && got.compare(got.size() - req->Task.size(), req->Task.size(), req->Task) == 0);
      }
      break;
    }
  }
  return 0;
}
