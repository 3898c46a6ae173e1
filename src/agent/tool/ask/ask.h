// The "ask" tool: puts structured questions to the user (free text, or a single or multiple
// choice among options) and waits for the answers. It never talks to the interface itself: a
// handler installed by the session does, and blocks until the user answers or the run ends.
//
// Thread safety: SetHandler may be called from any thread while calls run; a call reads the
// handler under a mutex and calls it without holding the mutex.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/tool/tool.h"
#include "core/json.h"

namespace orvex::tool::ask {

struct Question {
  std::string Text;
  std::vector<std::string> Options;  // none: a free-text question
  bool Multiple = false;
  bool operator==(const Question&) const = default;
};

struct Answer {
  std::string Text;                   // typed by the user, alone or beside a selection
  std::vector<std::string> Selected;  // chosen options
  bool Skipped = false;
  bool operator==(const Answer&) const = default;
};

struct Response {
  std::vector<Answer> Answers;  // in question order
  bool Skipped = false;         // the whole dialog was dismissed
  bool operator==(const Response&) const = default;
};

// JSON forms: {"text","options","multiple"} and {"answers":[{"text","selected","skipped"}],
// "skipped"}, each key but "text" of a question left out when empty or false.
ordered_json QuestionsToJSON(const std::vector<Question>& questions);
ordered_json ResponseToJSON(const Response& r);
// Decodes an answer as the interface sends it; null or absent keys read as empty, a value of the
// wrong type is an error.
Result<Response> ParseResponse(std::string_view text);

// Asks the user and waits for the reply or for ctx to end; must return promptly once ctx ends
// (with a skipped response, or none). nullopt: no response. An error: the reply could not be
// read; the model is told so.
using Handler = std::function<Result<std::optional<Response>>(const Context& ctx, const std::vector<Question>&)>;

class Tool : public tool::Tool {
 public:
  explicit Tool(Handler handler = nullptr) : handler_(std::move(handler)) {}

  void SetHandler(Handler handler);

  std::string Description() const override;
  orvex::Result<tool::Output> Execute(const Context& ctx, std::string_view arguments) override;
  std::string FormatCall(std::string_view arguments) const override;
  bool IsReadOnly() const override { return true; }
  std::string Name() const override { return "ask"; }
  std::string Parameters() const override;
  bool RequiresConfirm() const override { return false; }

 private:
  mutable std::mutex mu_;
  Handler handler_;
};

}  // namespace orvex::tool::ask
