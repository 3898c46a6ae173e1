/*
 * Decodes the model's questions, passes them to the installed handler and turns the reply into
 * text the model reads. Questions and replies are decoded through the same two helpers,
 * parseObject and objects, so null, absent keys and wrong types are treated alike in both. Execute
 * checks the questions before it looks for a handler, so a malformed call is reported as such even
 * when no handler is set. The handler is the one piece of shared state and is guarded by mu_; the
 * rest works on its own arguments.
 */
#include "agent/tool/ask/ask.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/tool/args.h"
#include "core/text.h"

namespace orvex::tool::ask {
namespace {

constexpr std::string_view kDescription =
    "Ask the user structured questions. Use this when you need clarification, user choice, or confirmation before "
    "proceeding.\n"
    "\n"
    "- With options: user picks from the list (single or multiple choice).\n"
    "- Without options: user types a free-text answer.\n"
    "\n"
    "When to use:\n"
    "- Ambiguous request — clarify before acting.\n"
    "- Multiple valid approaches — let user choose.\n"
    "- Need specific information (name, path, config value).\n"
    "\n"
    "When NOT to use:\n"
    "- Rhetorical questions in your response text.\n"
    "- Simple yes/no that the confirm mechanism already handles.\n"
    "\n"
    "The user may dismiss the question or add free-text alongside their selection.\n";

constexpr std::string_view kParameters = R"j({"type":"object","properties":{)j"
    R"j("questions":{"type":"array","description":"List of questions to ask the user sequentially",)j"
    R"j("items":{"type":"object","properties":{)j"
    R"j("text":{"type":"string","description":"The question text"},)j"
    R"j("options":{"type":"array","items":{"type":"string"},)j"
    R"j("description":"Predefined answer options (omit for free-text question)"},)j"
    R"j("multiple":{"type":"boolean","description":"Allow selecting multiple options (default: false)"}},)j"
    R"j("required":["text"]}}},"required":["questions"]})j";

// Sent both when the handler gives no response and when the whole dialog was dismissed. A single
// skipped question reads "(skipped)" instead.
constexpr std::string_view kSkipped = "{\"skipped\": true}";

// The list under key, each element an object handed to one; null and absent read as none.
template <class T, class F>
Error objects(const json& obj, const char* key, std::vector<T>& out, F one) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return tool::FieldTypeError(key, *it, "array");
  for (const json& v : *it) {
    if (!v.is_object()) return tool::FieldTypeError(key, v, "object");
    // A fresh item for each element: a key missing from one keeps its default and does not inherit
    // the value of the element before.
    T item;
    if (Error e = one(v, item)) return e;
    out.push_back(std::move(item));
  }
  return {};
}

Result<json> parseObject(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed) return Fail(parsed.error());
  // Arguments of null thus reach Execute's "at least one question is required" and not a type
  // error.
  if (parsed->is_null()) return json::object();
  if (!parsed->is_object()) return Fail(Error::Format("cannot unmarshal {} into an object", parsed->type_name()));
  return std::move(*parsed);
}

Result<std::vector<Question>> decodeQuestions(std::string_view arguments) {
  auto obj = parseObject(arguments);
  if (!obj) return Fail(obj.error());
  std::vector<Question> qs;
  Error e = objects(*obj, "questions", qs, [](const json& v, Question& q) -> Error {
    return tool::DecodeFields(v, {{"text", &q.Text}, {"options", &q.Options}, {"multiple", &q.Multiple}});
  });
  if (e) return Fail(e);
  return qs;
}

// Selected {"a", "b"} with Text "c" reads "a, b + c". Skipped is tested first and hides whatever
// else the answer holds.
std::string answerText(const Answer& a) {
  if (a.Skipped) return "(skipped)";
  if (!a.Selected.empty()) {
    std::string out = fmt::format("{}", fmt::join(a.Selected, ", "));
    if (!a.Text.empty()) out += " + " + a.Text;
    return out;
  }
  if (!a.Text.empty()) return a.Text;
  return "(no answer)";
}

}  // namespace

ordered_json QuestionsToJSON(const std::vector<Question>& questions) {
  ordered_json out = ordered_json::array();
  for (const Question& q : questions) {
    ordered_json j = {{"text", q.Text}};
    if (!q.Options.empty()) j["options"] = q.Options;
    if (q.Multiple) j["multiple"] = true;
    out.push_back(std::move(j));
  }
  return out;
}

ordered_json ResponseToJSON(const Response& r) {
  ordered_json out = ordered_json::object();
  if (!r.Answers.empty()) {
    ordered_json answers = ordered_json::array();
    for (const Answer& a : r.Answers) {
      // An answer with nothing set is still added, as {}, so the answers after it keep their
      // positions.
      ordered_json j = ordered_json::object();
      if (!a.Text.empty()) j["text"] = a.Text;
      if (!a.Selected.empty()) j["selected"] = a.Selected;
      if (a.Skipped) j["skipped"] = true;
      answers.push_back(std::move(j));
    }
    out["answers"] = std::move(answers);
  }
  if (r.Skipped) out["skipped"] = true;
  return out;
}

Result<Response> ParseResponse(std::string_view text) {
  auto obj = parseObject(text);
  if (!obj) return Fail(obj.error());
  Response r;
  Error e = objects(*obj, "answers", r.Answers, [](const json& v, Answer& a) -> Error {
    return tool::DecodeFields(v, {{"text", &a.Text}, {"selected", &a.Selected}, {"skipped", &a.Skipped}});
  });
  // Runs only once the answers have decoded, so their error is the one reported when both are
  // wrong.
  if (!e) e = tool::DecodeFields(*obj, {{"skipped", &r.Skipped}});
  if (e) return Fail(e);
  return r;
}

namespace {

// The text the model reads for a response.
std::string formatResponse(const Response& r) {
  // A lone answer goes without a number. Two read "Q1: red" and "Q2: (skipped)" on separate lines;
  // an empty list gives an empty string.
  if (r.Answers.size() == 1) return answerText(r.Answers[0]);
  std::string out;
  for (size_t i = 0; i < r.Answers.size(); ++i) {
    if (i > 0) out += "\n";
    out += fmt::format("Q{}: {}", i + 1, answerText(r.Answers[i]));
  }
  return out;
}

}  // namespace

void Tool::SetHandler(Handler handler) {
  std::lock_guard lk(mu_);
  // A call that has already copied the old handler finishes with it.
  handler_ = std::move(handler);
}

std::string Tool::Description() const { return std::string(kDescription); }
std::string Tool::Parameters() const { return std::string(kParameters); }

std::string Tool::FormatCall(std::string_view arguments) const {
  auto qs = decodeQuestions(arguments);
  if (!qs || qs->empty()) return "ask";
  // A text of 60 bytes stays whole; one of 61 is cut to 57 and three dots, which makes 60 again
  // before quoting.
  std::string text = (*qs)[0].Text;
  // Cut by bytes on purpose: the label may show half a character as an escape.
  if (text.size() > 60) text = std::string(CutBytes(text, 57)) + "...";
  if (qs->size() == 1) return "ask " + Quote(text);
  return fmt::format("ask {} (+{})", Quote(text), qs->size() - 1);
}

orvex::Result<tool::Output> Tool::Execute(const Context& ctx, std::string_view arguments) {
  auto qs = decodeQuestions(arguments);
  if (!qs) return tool::ErrorOutput("invalid parameters: " + qs.error().Text());
  if (qs->empty()) return tool::ErrorOutput("at least one question is required");

  // Copied so that the lock is gone before the call: a handler waiting for the user under mu_
  // would block SetHandler and other calls for as long.
  Handler handler;
  {
    std::lock_guard lk(mu_);
    handler = handler_;
  }
  if (!handler) return tool::ErrorOutput("ask tool is not available (no UI handler)");

  auto resp = handler(ctx, *qs);
  if (!resp) return tool::ErrorOutput("invalid answer: " + resp.error().Text());
  // The optional is tested before it is read, since a handler may succeed and still hold no
  // response.
  if (!*resp || (*resp)->Skipped) return tool::Output{std::string(kSkipped)};
  return tool::Output{formatResponse(**resp)};
}

}  // namespace orvex::tool::ask
