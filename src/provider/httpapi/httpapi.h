// What the model-service clients share beyond the contract: classifying a failed answer into
// the provider errors, Russian texts for common statuses, OpenAI-style model listing, removal of
// <think> blocks from a finished answer, and the stream options of streaming requests.
//
// Thread safety: everything here is free of shared mutable state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "http/client.h"
#include "provider/provider.h"

namespace orvex::httpapi {

struct StreamOptions {
  bool IncludeUsage = false;
};
inline ordered_json ToJSON(const StreamOptions& o) { return ordered_json{{"include_usage", o.IncludeUsage}}; }

// Turns an answer with a status other than 200 into a ContextOverflowError, RetriableError or
// APIError.
Error ParseAPIError(int status, std::string_view body);

// Strict readers of answer records, as a typed decoder would read them: an absent or null field
// reads as empty (out unchanged); a field of another type is a malformed record (false).
bool ReadString(const json& obj, const char* key, std::string& out);
// Token counts must be integers; false (and out unchanged) otherwise.
bool ReadUsage(const json& v, provider::Usage& out);

// The frame of a streamed chunk that the chat dialects share: "usage", and the first element of
// "choices" with its "finish_reason" and "delta". Read as strictly as the fields above (false when
// a part has the wrong type: the whole line is then unreadable); absent and null parts stay unset.
// A choice without "delta" but with a "message" is a whole answer (a service that answered a
// streaming request with one completion): its message is read as the delta.
struct ChunkFrame {
  bool IsChunk = false;  // "choices" or "usage" was there: a record of the chat protocol
  std::optional<provider::Usage> Usage;
  bool HasChoice = false;
  std::optional<std::string> FinishReason;
  const json* Delta = nullptr;  // the first choice's "delta" (or "message") object, inside j
  bool Whole = false;           // Delta is a whole message
};
bool ReadChunkFrame(const json& j, ChunkFrame& out);

// An error that a service sent inside a 200 answer instead of a chunk ({"error": {...}} or
// {"error": "text"}, as some servers report a generation that failed midway), classified as
// ParseAPIError classifies a failed answer: the status is the error's numeric "code" when that is
// an HTTP error status, else 200. Nothing when j is no such error.
std::optional<Error> StreamedError(const json& j, std::string_view payload);

// The JSON of a stream's data line; bytes that are not UTF-8 are replaced by U+FFFD first, so one
// bad byte does not lose the whole chunk.
Result<json> ParseDataJSON(std::string_view payload);

// "error"."message" of an {"error": {...}} body; empty when absent or not a string.
std::string extractErrorMessage(std::string_view body);

// The Russian text for an HTTP status.
std::string httpStatusMessage(int status);

// GET baseURL + "/models" and the ids of its "data" array, in order.
Result<std::vector<provider::ModelInfo>> ListModels(const Context& ctx, const std::string& baseURL,
                                                    const std::string& apiKey, const http::HeaderMap& extraHeaders,
                                                    const http::Client& httpClient);

struct ThinkSplit {
  std::string reasoning;
  std::string text;
};
// Removes <think>...</think> blocks: their trimmed contents joined by "\n" become the reasoning;
// an unclosed <think> takes the rest of the text.
ThinkSplit ExtractThinkBlocks(std::string_view text);

}  // namespace orvex::httpapi
