/*
 * Decodes the model's arguments into a title and passes it to whichever handler is installed at
 * that moment. Execute and FormatCall share one decoder but treat its failures differently:
 * Execute reports the reason to the model, while the label falls back to the bare tool name.
 */
#include "agent/tool/title/title.h"

#include "core/json.h"
#include "core/text.h"

namespace orvex::tool::title {
namespace {

constexpr std::string_view kDescription =
    "Set a short, descriptive title for this conversation (3-8 words, in the user's language). You MUST call this "
    "tool exactly once on your FIRST response in a NEW conversation. Generate the title AFTER reading the user's "
    "message — it should reflect the topic or intent. Do NOT call it on subsequent turns or when the conversation "
    "already has a meaningful title. The system injects a [FIRST TURN] marker when this is expected.\n";

constexpr std::string_view kParameters = R"j({"type":"object","properties":{)j"
    R"j("title":{"type":"string","description":"Concise conversation title (3-8 words, in the user's language)"}},)j"
    R"j("required":["title"]})j";

// A missing or null title, or a bare null as the arguments, decodes to an empty string, which
// Execute answers with "title is required". Malformed JSON and wrong types fail here: {"title": 5}
// is an error.
Result<std::string> decodeTitle(std::string_view arguments) {
  auto parsed = ParseJSON(arguments);
  if (!parsed) return Fail(parsed.error());
  if (parsed->is_null()) return std::string();
  if (!parsed->is_object()) return Fail(Error::Format("cannot unmarshal {} into an object", parsed->type_name()));
  auto it = parsed->find("title");
  if (it == parsed->end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(Error::Format("cannot unmarshal {} into field \"title\" of type string", it->type_name()));
  return it->get<std::string>();
}

}  // namespace

void Tool::SetHandler(Handler handler) {
  std::lock_guard lk(mu_);
  handler_ = std::move(handler);
}

std::string Tool::Description() const { return std::string(kDescription); }
std::string Tool::Parameters() const { return std::string(kParameters); }

std::string Tool::FormatCall(std::string_view arguments) const {
  auto t = decodeTitle(arguments);
  if (!t) return "set_title";
  // Shortened before quoting, so the limit of 50 counts the title's own characters.
  return "set_title " + Quote(tool::ShortenChars(*t, 50));
}

orvex::Result<tool::Output> Tool::Execute(const Context&, std::string_view arguments) {
  auto t = decodeTitle(arguments);
  if (!t) return tool::ErrorOutput("invalid parameters: " + t.error().Text());
  if (t->empty()) return tool::ErrorOutput("title is required");
  Handler handler;
  {
    // Copying the handler out lets it call SetHandler itself without deadlocking on this
    // non-recursive mutex. A replacement made meanwhile affects later calls only.
    std::lock_guard lk(mu_);
    handler = handler_;
  }
  if (!handler) return tool::Output{"set_title: no handler"};
  handler(*t);
  return tool::Output{"ok"};
}

}  // namespace orvex::tool::title
