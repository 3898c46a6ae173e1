// The vocabulary shared by the agent, the memory and every model-service client: chat messages,
// tool calls, request parameters, results, streamed pieces, token counts, the two client
// interfaces, and the three errors through which a client reports a failed request.
//
// Clients neither retry nor set time-outs of their own: the caller's context is the only
// deadline, and retrying is the agent loop's decision.
//
// Thread safety: every Provider and ModelLister allows any number of calls at once, from several
// threads, on one object (sub-agents and auxiliary requests share the provider of a run); each
// call keeps its own state. The records here are plain values.
#pragma once

#include <functional>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace orvex::provider {

inline constexpr const char* kRoleSystem = "system";
inline constexpr const char* kRoleUser = "user";
inline constexpr const char* kRoleAssistant = "assistant";
inline constexpr const char* kRoleTool = "tool";

struct ToolCall {
  std::string ID;
  std::string Name;
  std::string Arguments;  // raw JSON text, kept byte for byte
  bool operator==(const ToolCall&) const = default;
};

struct Message {
  std::string Role;
  std::string Content;
  std::string Reasoning;
  std::vector<ToolCall> ToolCalls;
  std::string ToolCallID;
  bool operator==(const Message&) const = default;
};

// A message of the user's with the given text.
inline Message UserMessage(std::string content) {
  Message m;
  m.Role = kRoleUser;
  m.Content = std::move(content);
  return m;
}

struct ToolDefinition {
  std::string Name;
  std::string Description;
  std::string Parameters;  // raw JSON Schema text
};

struct ChatParams {
  std::string Model;
  std::string System;
  std::vector<ToolDefinition> Tools;
  std::vector<Message> Messages;
  int MaxTokens = 0;
  std::optional<double> TopP;
  std::optional<int> TopK;
  std::optional<double> Temperature;
  std::optional<bool> EnableThinking;
  std::optional<std::string> ReasoningEffort;
  std::optional<double> PresencePenalty;
  std::optional<double> FrequencyPenalty;
};

struct Usage {
  int64_t TotalTokens = 0;
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  bool operator==(const Usage&) const = default;
};

struct ChatResponse {
  provider::Usage Usage;
  std::string Content;
  std::string Reasoning;
  std::vector<ToolCall> ToolCalls;
  std::string StopReason;
};

struct ChatDelta {
  std::string Content;
  bool IsReasoning = false;
};

// May be empty: the client then streams without reporting pieces.
using StreamCallback = std::function<void(const ChatDelta&)>;

struct ModelInfo {
  std::string ID;
};

// Implementations are safe for concurrent calls (see the contract above).
class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<ChatResponse> Chat(const Context& ctx, const ChatParams& params) = 0;
  // Pieces of answer and reasoning text reach cb in arrival order, on the calling thread, before
  // this returns. Tool calls come only in the returned response.
  virtual Result<ChatResponse> ChatStream(const Context& ctx, const ChatParams& params, const StreamCallback& cb) = 0;
};

class ModelLister {
 public:
  virtual ~ModelLister() = default;
  virtual Result<std::vector<ModelInfo>> ListModels(const Context& ctx) = 0;
};

// A failed exchange that is not worth repeating as it is.
struct APIError {
  int StatusCode = 0;
  std::string Code;
  std::string Message;
  std::string RawBody;
  bool Generic = false;  // Message is the program's own text for StatusCode, not the service's
  std::string Text() const;
};

// A failed exchange that may succeed when repeated later (rate limits, overload).
struct RetriableError {
  int StatusCode = 0;
  std::string Message;
  bool Generic = false;  // as in APIError
  std::string Text() const;
};

// The request does not fit the model's context window.
struct ContextOverflowError {
  int64_t MaxContext = 0;
  int64_t InputTokens = 0;
  std::string Text() const;
};

// Stored-format JSON of messages and usage. Arguments are spliced in verbatim; "content" is always
// written, "reasoning", "tool_calls" and "tool_call_id" only when not empty.
std::string MarshalMessage(const Message& m);
std::string MarshalMessages(const std::vector<Message>& ms);
Result<Message> UnmarshalMessage(std::string_view text);
Result<std::vector<Message>> UnmarshalMessages(std::string_view text);

json UsageToJSON(const Usage& u);
// Missing or non-numeric counts read as 0.
Usage UsageFromJSON(const json& j);

}  // namespace orvex::provider
