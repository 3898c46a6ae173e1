// Feeds arbitrary bytes to everything that reads a model's answer or a user's request around the
// agent loop: the routing classifier, the skill selector, argument summaries and the condenser's
// dialog rendering. None of it may crash, and the condenser never sends more than 3 x C bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/condense/condense.h"
#include "agent/routing.h"
#include "agent/skill_select.h"
#include "core/log.h"

namespace {

using namespace orvex;

class answerProvider final : public provider::Provider {
 public:
  explicit answerProvider(std::string answer) : answer_(std::move(answer)) {}
  Result<provider::ChatResponse> Chat(const Context&, const provider::ChatParams& params) override {
    last = params;
    provider::ChatResponse r;
    // Half of the inputs answer through the reasoning, as thinking models do.
    if (!answer_.empty() && (answer_[0] & 1)) r.Reasoning = answer_;
    else r.Content = answer_;
    return r;
  }
  Result<provider::ChatResponse> ChatStream(const Context&, const provider::ChatParams&,
                                            const provider::StreamCallback&) override {
    return Fail(Error::New("unused"));
  }
  provider::ChatParams last;

 private:
  std::string answer_;
};

// Messages from the input: parts separated by NUL bytes, the first byte of a part picking the role
// and, for assistants, whether it calls a tool.
std::vector<provider::Message> messagesFrom(std::string_view in) {
  static const char* kRoles[] = {"user", "assistant", "tool", "system"};
  std::vector<provider::Message> out;
  size_t start = 0;
  while (start < in.size()) {
    size_t end = in.find('\0', start);
    if (end == std::string_view::npos) end = in.size();
    std::string_view part = in.substr(start, end - start);
    start = end + 1;
    if (part.size() < 2) continue;
    provider::Message m;
    unsigned char tag = static_cast<unsigned char>(part[0]);
    m.Role = kRoles[tag % 4];
    std::string id = "c" + std::to_string(static_cast<unsigned char>(part[1]) % 4);
    std::string_view body = part.substr(2);
    if (m.Role == "tool") {
      m.ToolCallID = id;
      m.Content = body;
    } else if (m.Role == "assistant" && (tag & 4)) {
      m.ToolCalls.push_back({id, "read", std::string(body.substr(0, body.size() / 2))});
      m.Reasoning = body.substr(body.size() / 2);
    } else {
      m.Content = body;
      if (tag & 8) m.Reasoning = body;
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvex::log::SetLevel(orvex::log::Level::Error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Context ctx = Context::Background();
  answerProvider p{std::string(in)};

  (void)agent::isSimpleRequest(in);
  (void)agent::keywordFallback(in);
  (void)agent::summarizeArgs(in);
  if (auto d = agent::classifyTask(ctx, p, "m", "r")) (void)agent::buildRoutingHint(*d);

  std::vector<prompt::Skill> skills(2);
  skills[0].Name = "go-testing";
  skills[1].Name = "mermaid";
  (void)agent::selectSkills(ctx, p, "m", agent::buildSkillContext(in, in, in, {}), skills);

  int64_t contextLimit = size > 0 ? 1 + data[0] % 200 : 1;
  auto condenser = condense::NewLLMCondenser(p);
  p.last = {};
  auto messages = messagesFrom(in);
  auto out = condenser->Condense(ctx, messages, "m", contextLimit);
  if (!out) std::abort();
  if (!p.last.Messages.empty() && p.last.Messages[0].Content.size() > static_cast<size_t>(3 * contextLimit)) {
    std::abort();
  }
  return 0;
}
