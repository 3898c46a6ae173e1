/*
 * Builds one chat response out of the payloads of a GigaChat event stream. readChunk takes a
 * parsed frame, adds its text and call pieces to content_, callName_ and callArgs_, and reports
 * the text onward; dialectError recognises an error body sent in place of a chunk. Finish comes
 * after the payloads have been read and returns the gathered response, or the recorded failure
 * instead. One assembler serves one stream.
 */
#include "provider/sber/stream.h"

#include "core/json.h"
#include "core/text.h"
#include "provider/httpapi/httpapi.h"
#include "provider/httpapi/sse.h"
#include "provider/sber/convert.h"

namespace orvex::sber {

namespace {

struct Delta {
  std::string content;
  bool hasCall = false;
  std::string callName;
  // JSON text, so a string still has its quotes for decodeArgumentsPart to remove.
  std::string callArgsRaw;
};

// A field of the wrong type makes the whole line unreadable, as a strict decoder would.
bool decodeDelta(const httpapi::ChunkFrame& frame, Delta& c) {
  if (frame.Delta == nullptr) return true;
  const json* delta = frame.Delta;
  std::string role;
  if (!httpapi::ReadString(*delta, "role", role) || !httpapi::ReadString(*delta, "content", c.content)) return false;
  auto fc = delta->find("function_call");
  if (fc == delta->end() || fc->is_null()) return true;
  if (!fc->is_object() || !httpapi::ReadString(*fc, "name", c.callName)) return false;
  c.hasCall = true;
  if (auto a = fc->find("arguments"); a != fc->end() && !a->is_null()) c.callArgsRaw = DumpJSON(*a);
  return true;
}

}  // namespace

// GigaChat's own error body, {"status": 4xx/5xx, "message": "..."}, sent instead of a chunk.
std::optional<Error> StreamAssembler::dialectError(const json& j, std::string_view payload) const {
  if (!j.is_object() || j.contains("choices")) return std::nullopt;
  auto st = j.find("status");
  auto msg = j.find("message");
  if (st == j.end() || !st->is_number_integer() || msg == j.end() || !msg->is_string()) return std::nullopt;
  int64_t status = st->get<int64_t>();
  if (status < 400 || status > 599 || TrimSpace(msg->get_ref<const std::string&>()).empty()) return std::nullopt;
  // The status comes from the payload itself, so a 429 in the stream gives a RetriableError.
  return parseSberAPIError(static_cast<int>(status), payload);
}

bool StreamAssembler::readChunk(const httpapi::ChunkFrame& frame) {
  Delta c;
  // Decoding finishes before anything is stored, so an unreadable frame leaves no partial text or
  // call behind.
  if (!decodeDelta(frame, c)) return false;
  if (!c.content.empty()) {
    content_ += c.content;
    report(c.content, false);
  }
  if (c.hasCall) {
    // A later name replaces the earlier one, while arguments are joined: the pieces {"a": and 1}
    // add up to {"a":1}.
    if (!c.callName.empty()) callName_ = c.callName;
    if (auto part = decodeArgumentsPart(c.callArgsRaw); part && !part->empty()) callArgs_ += *part;
  }
  return true;
}

Result<provider::ChatResponse> StreamAssembler::Finish() const {
  if (failure()) return Fail(*failure());
  provider::ChatResponse r;
  r.Usage = usage();
  r.Content = content_;
  r.StopReason = finishReason() == "function_call" ? "tool_calls" : finishReason();
  if (!callName_.empty()) {
    // Arguments are normalised only here, since a single piece may not be valid JSON.
    r.ToolCalls.push_back(provider::ToolCall{syntheticCallID(callName_), callName_, normalizeArgsObject(callArgs_)});
  }
  return r;
}

Result<provider::ChatResponse> parseSSEStream(std::string_view body, const provider::StreamCallback& cb) {
  StreamAssembler assembler(&cb);
  auto ok = httpapi::ReadSSEBody(body, [&](std::string_view payload) { return assembler.OnData(payload); });
  if (!ok) return Fail(ok.error());
  return assembler.Finish();
}

}  // namespace orvex::sber
