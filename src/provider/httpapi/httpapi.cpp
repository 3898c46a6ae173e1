/*
 * Turns answer text and parsed JSON into provider types, and failures into provider errors. A
 * failed answer enters through ParseAPIError and an error inside a 200 stream through
 * StreamedError; both pull out a message and a code and meet in classify, which picks the error
 * type. Streamed chunks are first parsed by ParseAnswerJSON, then taken apart by ReadChunkFrame.
 * The only state kept between calls is the two compiled patterns.
 */
#include "provider/httpapi/httpapi.h"

#include <re2/re2.h>

#include <charconv>

#include "core/text.h"

namespace orvex::httpapi {

namespace {

// Compiled on the first call and then kept; the language makes that initialisation thread-safe,
// and one RE2 object may be matched from several threads at once.
const RE2& maxContextPattern() {
  static const RE2 re(R"(maximum context length is (\d+))");
  return re;
}

const RE2& inputTokensPattern() {
  static const RE2 re(R"(has (\d+) input tokens)");
  return re;
}

// The first match's number, when it parses as an integer greater than 0.
std::optional<int64_t> firstNumber(std::string_view body, const RE2& re) {
  re2::StringPiece captured;
  // captured points into body, so the digits are parsed in place and body must stay alive until
  // then.
  if (!RE2::PartialMatch(re2::StringPiece(body.data(), body.size()), re, &captured)) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(captured.data(), captured.data() + captured.size(), v);
  // The pattern admits digits only, so v <= 0 rejects just zero; a number too large for int64_t
  // sets ec and also counts as no match.
  if (ec != std::errc() || end != captured.data() + captured.size() || v <= 0) return std::nullopt;
  return v;
}

// "error"."<key>" when the body has the shape {"error": {...}} and the value is a string.
std::string errorField(std::string_view body, const char* key) {
  auto j = ParseJSON(body);
  if (!j || !j->is_object()) return {};
  auto err = j->find("error");
  if (err == j->end() || !err->is_object()) return {};
  auto v = err->find(key);
  if (v == err->end() || !v->is_string()) return {};
  return v->get<std::string>();
}

}  // namespace

std::string extractErrorMessage(std::string_view body) {
  // A numeric "code" or "message" makes the whole error object unusable, as a strict decoder of
  // {"code": text, "message": text} would fail on it.
  auto j = ParseJSON(body);
  if (!j || !j->is_object()) return {};
  auto err = j->find("error");
  if (err == j->end() || !err->is_object()) return {};
  for (const char* k : {"code", "message"}) {
    auto v = err->find(k);
    // Both fields are checked before either is used: {"error": {"code": 42, "message": "x"}} gives
    // an empty text, and classify then falls back to the status text. A null passes and reads as
    // absent.
    if (v != err->end() && !v->is_string() && !v->is_null()) return {};
  }
  return errorField(body, "message");
}

std::string httpStatusMessage(int status) {
  switch (status) {
    case 401: return "Неверный API-ключ";
    case 403: return "Доступ запрещён";
    case 404: return "Модель не найдена";
    case 408: return "Таймаут запроса";
    case 413: return "Запрос слишком большой";
    case 422: return "Некорректные параметры запроса";
    case 429: return "Превышен лимит запросов";
    case 500: return "Внутренняя ошибка сервера провайдера";
    case 502: return "Провайдер недоступен";
    case 503: return "Сервис провайдера перегружен";
    default: return fmt::format("Ошибка API (HTTP {})", status);
  }
}

namespace {

// The classification shared by failed answers and errors inside a stream; the code is kept only
// beside a message.
Error classify(int status, std::string message, std::string code, std::string_view raw) {
  // An overflow is recognised by wording in the raw body, and both phrases must be there: "maximum
  // context length is 8192" with "has 9000 input tokens" gives ContextOverflowError{8192, 9000}.
  // With one of them missing, the 400 goes on as an APIError.
  if (status == 400) {
    auto maxContext = firstNumber(raw, maxContextPattern());
    auto inputTokens = firstNumber(raw, inputTokensPattern());
    if (maxContext && inputTokens) {
      return Error::Of(provider::ContextOverflowError{*maxContext, *inputTokens});
    }
  }
  // These two statuses are retriable with or without a message. This error carries neither the
  // code nor the raw body, and the extra true is passed only when the text comes from
  // httpStatusMessage.
  if (status == 429 || status == 503) {
    if (message.empty()) return Error::Of(provider::RetriableError{status, httpStatusMessage(status), true});
    return Error::Of(provider::RetriableError{status, message});
  }
  if (!message.empty()) return Error::Of(provider::APIError{status, std::move(code), message, std::string(raw)});
  return Error::Of(provider::APIError{status, "", httpStatusMessage(status), std::string(raw), true});
}

}  // namespace

Error ParseAPIError(int status, std::string_view body) {
  std::string message = extractErrorMessage(body);
  // A message that is not empty means extractErrorMessage found no code of a wrong type, so an
  // empty code here was absent, null or an empty string.
  std::string code = message.empty() ? "" : errorField(body, "code");
  return classify(status, std::move(message), std::move(code), body);
}

std::optional<Error> StreamedError(const json& j, std::string_view payload) {
  if (!j.is_object()) return std::nullopt;
  auto err = j.find("error");
  if (err == j.end()) return std::nullopt;
  int status = 200;
  std::string message, code;
  if (err->is_string()) {
    message = err->get<std::string>();
  } else if (err->is_object()) {
    // Servers differ in the code's type (vLLM sends the HTTP status as a number), so a code of
    // either type is kept, unlike in a failed answer's body.
    if (auto m = err->find("message"); m != err->end() && m->is_string()) message = m->get<std::string>();
    if (auto c = err->find("code"); c != err->end()) {
      if (c->is_string()) {
        code = c->get<std::string>();
      } else if (c->is_number_integer()) {
        int64_t n = c->get<int64_t>();
        code = std::to_string(n);
        // With a message beside it, code 429 becomes the status and leads to a RetriableError,
        // while code 7 leaves the status at 200 and survives only as the text "7" in an APIError.
        if (n >= 400 && n <= 599) status = static_cast<int>(n);
      }
    }
  } else {
    return std::nullopt;  // null, or a value that is no error report
  }
  // Only the text form is dropped when blank: {"error": ""} reports nothing, but {"error": {}}
  // still counts as an error and gets the text for status 200.
  if (TrimSpace(message).empty() && err->is_string()) return std::nullopt;
  return classify(status, std::move(message), std::move(code), payload);
}

Result<std::vector<provider::ModelInfo>> ListModels(const Context& ctx, const std::string& baseURL,
                                                    const std::string& apiKey, const http::HeaderMap& extraHeaders,
                                                    const http::Client& httpClient) {
  http::Request req;
  req.method = "GET";
  req.url = baseURL + "/models";
  if (!apiKey.empty()) req.headers.Set("Authorization", "Bearer " + apiKey);
  for (const auto& [k, v] : extraHeaders) req.headers.Set(k, v);

  auto res = httpClient.Do(ctx, req);
  if (!res) return Fail(WrapTransfer(res.error()));
  if (res->head.status != 200) {
    // Statuses other than 200 become a plain error here, without going through classify, so a 429
    // from the listing is not a RetriableError.
    return Fail(Error::Format("list models: api error {}: {}", res->head.status, res->body));
  }
  auto j = ParseJSON(res->body);
  if (!j) return Fail(Wrap("unmarshal response", j.error()));
  std::vector<provider::ModelInfo> out;
  if (!j->is_object()) return Fail(Wrap("unmarshal response", Error::New("expected an object")));
  auto data = j->find("data");
  // An object without "data", or with a null one, is an empty list and not a failure.
  if (data == j->end() || data->is_null()) return out;
  if (!data->is_array()) return Fail(Wrap("unmarshal response", Error::New("\"data\" is not an array")));
  for (const auto& item : *data) {
    provider::ModelInfo mi;
    if (item.is_object()) {
      auto id = item.find("id");
      // A null entry, or an object without a string "id", still adds a ModelInfo whose ID was not
      // set, so out keeps one element per entry of "data".
      if (id != item.end() && id->is_string()) mi.ID = id->get<std::string>();
    } else if (!item.is_null()) {
      return Fail(Wrap("unmarshal response", Error::New("model entry is not an object")));
    }
    out.push_back(std::move(mi));
  }
  return out;
}

ThinkSplit ExtractThinkBlocks(std::string_view text) {
  static constexpr std::string_view open = "<think>";
  static constexpr std::string_view close = "</think>";
  std::string rest(text);
  std::string reasoning;
  bool first = true;
  auto addBlock = [&](std::string_view b) {
    // The flag, and not reasoning.empty(), decides on the separator, so an empty block counts as
    // well: "<think></think><think>a</think>" gives "\na".
    if (!first) reasoning += '\n';
    reasoning += TrimSpace(b);
    first = false;
  };
  for (;;) {
    size_t start = rest.find(open);
    if (start == std::string::npos) break;
    size_t end = rest.find(close, start + open.size());
    if (end == std::string::npos) {
      // The view points into rest, so the block must be copied out before rest is cut.
      addBlock(std::string_view(rest).substr(start + open.size()));
      rest.resize(start);
      break;
    }
    addBlock(std::string_view(rest).substr(start + open.size(), end - start - open.size()));
    // The next search starts again at the front of rest, so a tag that forms where the two halves
    // meet is found too: "<thi<think>a</think>nk>b" becomes "<think>b", and the reasoning ends as
    // "a\nb". The remaining text is not trimmed.
    rest = rest.substr(0, start) + rest.substr(end + close.size());
  }
  return {reasoning, rest};
}

Error WrapTransfer(const http::TransferError& te, const char* bodyStep, const char* requestStep) {
  return Wrap(te.stage == http::Stage::Request ? requestStep : bodyStep, te.error);
}

bool ReadString(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<provider::Usage> ReadUsage(const json& record) {
  if (!record.is_object()) return std::nullopt;
  auto u = record.find("usage");
  if (u == record.end() || !u->is_object()) return std::nullopt;
  return provider::UsageFromJSON(*u);
}

Result<json> ParseAnswerJSON(std::string_view text) {
  // The temporary made by SanitizeUTF8 lives until the whole expression is done, so ParseJSON can
  // read from it.
  return ValidUTF8(text) ? ParseJSON(text) : ParseJSON(SanitizeUTF8(text));
}

// Fills out while it reads and resets nothing, so pass a fresh frame and do not use its parts
// after false. True alone does not mean a chunk: {"x": 1} returns true with IsChunk unset, which
// the caller has to test.
bool ReadChunkFrame(const json& j, ChunkFrame& out) {
  if (!j.is_object()) return false;
  // Any value but null marks the record as a chunk, even a malformed one: "usage": 5 sets IsChunk
  // and leaves Usage empty.
  if (auto u = j.find("usage"); u != j.end() && !u->is_null()) {
    out.IsChunk = true;
    out.Usage = ReadUsage(j);
  }
  auto choices = j.find("choices");
  if (choices == j.end() || choices->is_null()) return true;
  if (!choices->is_array()) return false;
  out.IsChunk = true;
  // All elements are checked although only the first is read, so a malformed later choice makes
  // the whole record unreadable.
  for (const auto& ch : *choices) {
    if (!ch.is_object()) return false;
  }
  // An empty array is valid: with include_usage, the OpenAI protocol sends the token counts in a
  // last chunk that has no choices.
  if (choices->empty()) return true;
  const json& choice = (*choices)[0];
  out.HasChoice = true;
  if (auto fr = choice.find("finish_reason"); fr != choice.end() && !fr->is_null()) {
    if (!fr->is_string()) return false;
    out.FinishReason = fr->get<std::string>();
  }
  auto delta = choice.find("delta");
  if (delta == choice.end() || delta->is_null()) {
    delta = choice.find("message");
    if (delta == choice.end() || delta->is_null()) return true;
    out.Whole = true;
  }
  if (!delta->is_object()) return false;
  // Points into j, so j must outlive out and stay unchanged while Delta is in use.
  out.Delta = &*delta;
  return true;
}

}  // namespace orvex::httpapi
