// What the model-service clients share beyond the contract: classifying a failed answer or
// transfer into the provider errors, Russian texts for common statuses, reading answer records
// and token counts, OpenAI-style model listing, removal of <think> blocks from a finished answer,
// and the stream options of streaming requests.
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

// A failed transfer as the clients report it: "<requestStep>: cause" when the request got no
// answer, "<bodyStep>: cause" when the answer's body broke off.
Error WrapTransfer(const http::TransferError& te, const char* bodyStep = "read response",
                   const char* requestStep = "http request");

// Strict reader of answer records, as a typed decoder would read them: an absent or null field
// reads as empty (out unchanged); a field of another type is a malformed record (false).
bool ReadString(const json& obj, const char* key, std::string& out);

// The token counts of an answer or a streamed chunk (the object that holds "usage"). The one rule
// for every client, streamed or not: token counts are bookkeeping, so a malformed or partial
// "usage" never fails the answer nor costs a chunk its text. Absent, null or not an object: no
// usage (nothing). An object: each count that is a JSON number is read, any other value counts as
// absent, that is 0 (see provider::UsageFromJSON).
std::optional<provider::Usage> ReadUsage(const json& record);

// The frame of a streamed chunk that the chat dialects share: "usage" (read by ReadUsage), and
// the first element of "choices" with its "finish_reason" and "delta". Read as strictly as
// ReadString reads (false when a part other than "usage" has the wrong type: the whole line is
// then unreadable); absent and null parts stay unset. A choice without "delta" but with a
// "message" is a whole answer (a service that answered a streaming request with one completion):
// its message is read as the delta.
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

// The JSON of an answer body or of a stream's data payload; bytes that are not UTF-8 are replaced
// by U+FFFD first, so one bad byte does not lose the whole answer or chunk.
Result<json> ParseAnswerJSON(std::string_view text);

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
