// The GigaChat wire forms: messages with "function" roles and at most one "function_call" per
// message, functions instead of tools, and the normalisation the service needs: function
// arguments and function results are always JSON objects, and path-like argument values lose
// stray closing brackets that models leave behind. Exposed for tests and fuzzing.
//
// Thread safety: everything here is free of shared state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "provider/provider.h"

namespace orvex::sber {

// The chat request body; keys in the order the service documents.
ordered_json BuildChatRequest(const provider::ChatParams& params, bool stream);

// A "tool" message becomes a "function" message that always names its function: the tool of
// the call with its ToolCallID, else the function_call sent last when only results have followed
// it, else kUnknownFunctionName.
inline constexpr const char* kUnknownFunctionName = "unknown_function";
ordered_json toAPIMessages(const std::string& system, const std::vector<provider::Message>& messages);
ordered_json toAPIFunctions(const std::vector<provider::ToolDefinition>& tools);

// A decoded non-streamed answer.
Result<provider::ChatResponse> fromAPIResponse(const json& response);

// Arguments as a compact JSON object text: "{}" for anything that is not an object (also after
// unwrapping an object sent as a JSON string); path-like values sanitised.
std::string normalizeArgsObject(std::string_view raw);
// A tool result as a compact JSON object text: objects as they are, other JSON values and plain
// text under "result".
std::string normalizeFunctionResultContent(std::string_view text);
void sanitizePathLikeFields(json& value);
bool isPathLikeKey(std::string_view key);
std::string trimDanglingClosers(std::string_view text);
// One streamed piece of arguments: a JSON string's content, any other JSON value's text, or
// nothing for an empty or undecodable piece.
std::optional<std::string> decodeArgumentsPart(std::string_view raw);
// GigaChat sends no call ids: "call_" and the lower-cased name with blanks as "_".
std::string syntheticCallID(std::string_view name);
// A random version-4 UUID for the RqUID and X-Request-ID headers.
std::string requestID();

// A failed answer: {"status", "message"} bodies give RetriableError (429, 503) or APIError;
// anything else goes through the common rules of httpapi::ParseAPIError.
Error parseSberAPIError(int status, std::string_view body);

}  // namespace orvex::sber
