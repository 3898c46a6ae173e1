/*
 * Turns chat parameters into the JSON body of a chat-completions request, sends it and turns the
 * answer back into a ChatResponse. Both chat calls check the tool schemas before building the
 * body, because the body builder has no way to report a bad one. The plain path parses the whole
 * answer at once and reads its first choice; the streamed path feeds each payload to a
 * StreamAssembler as it arrives and takes the result from it at the end. The key and the extra
 * headers come from options that the constructors apply.
 */
#include "provider/openai/client.h"

#include "agent/metering/metering.h"
#include "core/text.h"
#include "provider/httpapi/httpapi.h"
#include "provider/httpapi/sse.h"
#include "provider/openai/stream.h"

namespace orvex::openai {

namespace {

// Arguments go out as a string of JSON text; anything that is not a JSON value (or is null)
// is sent as an empty object, which every service accepts.
std::string wireArguments(std::string_view raw) {
  std::string_view t = TrimSpace(raw);
  // The test for "null" stands apart because null is valid JSON. After it only validity counts,
  // not the type: a number such as 5 goes out as "5", while cut-off text such as {"a": becomes
  // "{}".
  if (t.empty() || t == "null" || !ValidJSON(t)) return "{}";
  return std::string(t);
}

// A JSON Schema kept as raw text; absent is null. Text that is not JSON cannot be encoded.
Result<ordered_json> rawSchema(const std::string& raw) {
  // Blank text would fail to parse, so a tool without parameters is caught here and does not fail
  // the request.
  if (TrimSpace(raw).empty()) return ordered_json(nullptr);
  auto j = ParseOrderedJSON(raw);
  if (!j) return Fail(Error::Format("tool parameters: {}", j.error().Text()));
  return std::move(*j);
}

}  // namespace

Option WithAPIKey(std::string key) {
  // The key is copied into the client, not moved, so one Option can be applied to several clients.
  return [key = std::move(key)](Client& c) { c.apiKey_ = key; };
}

Option WithExtraHeaders(http::HeaderMap headers) {
  // Replaces the whole map: when this option is given twice, the last one wins and the two sets
  // are not merged.
  return [headers = std::move(headers)](Client& c) { c.extraHeaders_ = headers; };
}

Client::Client(std::string baseURL, std::initializer_list<Option> opts) : baseURL_(std::move(baseURL)) {
  // Options run in list order once baseURL_ is set, so a later one overrides an earlier one. An
  // empty Option would throw std::bad_function_call here.
  for (const auto& o : opts) o(*this);
}

Client::Client(std::string baseURL, const std::vector<Option>& opts) : baseURL_(std::move(baseURL)) {
  for (const auto& o : opts) o(*this);
}

void Client::setHeaders(http::Request& req) const {
  req.headers.Set("Content-Type", "application/json");
  // Without a key the header is left out altogether, not sent with an empty token.
  if (!apiKey_.empty()) req.headers.Set("Authorization", "Bearer " + apiKey_);
  for (const auto& [k, v] : extraHeaders_) req.headers.Set(k, v);
}

http::Request Client::newChatRequest(std::string body) const {
  http::Request req;
  req.method = "POST";
  // Plain concatenation: a base ending in "/v1" gives "/v1/chat/completions", and a slash at the
  // end of the base would be doubled.
  req.url = baseURL_ + "/chat/completions";
  req.body = std::move(body);
  setHeaders(req);
  return req;
}

ordered_json toAPIMessages(const std::string& system, const std::vector<provider::Message>& messages) {
  ordered_json out = ordered_json::array();
  if (!system.empty()) out.push_back(ordered_json{{"role", provider::kRoleSystem}, {"content", system}});
  for (const auto& m : messages) {
    // Content is written even when empty, so a message that holds only tool calls still carries
    // "content": "". The optional members below appear only when they have a value.
    ordered_json am{{"role", m.Role}, {"content", m.Content}};
    // Reasoning goes back under this one name, whichever of the two response fields it was read
    // from.
    if (!m.Reasoning.empty()) am["reasoning_content"] = m.Reasoning;
    if (!m.ToolCalls.empty()) {
      ordered_json calls = ordered_json::array();
      for (const auto& tc : m.ToolCalls) {
        calls.push_back(ordered_json{{"id", tc.ID},
                                     {"type", "function"},
                                     {"function", {{"name", tc.Name}, {"arguments", wireArguments(tc.Arguments)}}}});
      }
      am["tool_calls"] = std::move(calls);
    }
    if (!m.ToolCallID.empty()) am["tool_call_id"] = m.ToolCallID;
    out.push_back(std::move(am));
  }
  return out;
}

// Members are encoded in the order they are assigned here, since ordered_json keeps insertion
// order; moving a line changes the bytes sent. The optional settings are tested for presence, not
// for value, so a Temperature of 0 is sent while an unset one is left to the service.
ordered_json BuildChatRequest(const provider::ChatParams& p, bool stream) {
  ordered_json body;
  body["model"] = p.Model;
  if (p.TopP) body["top_p"] = *p.TopP;
  if (!p.Tools.empty()) {
    ordered_json tools = ordered_json::array();
    for (const auto& t : p.Tools) {
      // Invalid schemas are caught by the caller before this point (see checkTools).
      auto schema = rawSchema(t.Parameters);
      // This function returns no error, so a schema that fails to parse would go out as null;
      // callers have to run checkTools first.
      tools.push_back(ordered_json{
          {"type", "function"},
          {"function", {{"name", t.Name}, {"description", t.Description}, {"parameters", schema ? *schema : nullptr}}}});
    }
    body["tools"] = std::move(tools);
  }
  if (stream) body["stream"] = true;
  body["messages"] = toAPIMessages(p.System, p.Messages);
  // MaxTokens is a plain number, so zero or less stands for "no limit given" and is not sent.
  if (p.MaxTokens > 0) body["max_tokens"] = p.MaxTokens;
  if (p.Temperature) body["temperature"] = *p.Temperature;
  if (p.ReasoningEffort) body["reasoning_effort"] = *p.ReasoningEffort;
  if (p.PresencePenalty) body["presence_penalty"] = *p.PresencePenalty;
  if (p.FrequencyPenalty) body["frequency_penalty"] = *p.FrequencyPenalty;
  if (p.EnableThinking) body["enable_thinking"] = *p.EnableThinking;
  // Depends on the same flag as "stream" above, so a plain request carries neither member.
  if (stream) body["stream_options"] = httpapi::ToJSON(httpapi::StreamOptions{true});
  return body;
}

namespace {

// Parses each schema just for its error and drops the result; BuildChatRequest parses it again.
// The first bad schema ends the call before anything is sent.
Result<void> checkTools(const provider::ChatParams& p) {
  for (const auto& t : p.Tools) {
    auto s = rawSchema(t.Parameters);
    if (!s) return Fail(Wrap("marshal request", s.error()));
  }
  return Ok();
}

}  // namespace

Result<provider::ChatResponse> fromAPIResponse(const json& response) {
  auto bad = [](const char* what) { return Fail(Wrap("unmarshal response", Error::New(what))); };
  if (!response.is_object()) return bad("expected an object");
  provider::ChatResponse r;
  if (auto u = httpapi::ReadUsage(response)) r.Usage = *u;
  auto choices = response.find("choices");
  // A wrong type is reported as a decoding error, while missing, null and [] all fall through to
  // the "empty choices" error below.
  if (choices != response.end() && !choices->is_null() && !choices->is_array()) return bad("choices is not an array");
  if (choices == response.end() || !choices->is_array() || choices->empty()) {
    return Fail(Error::New("empty choices in response"));
  }
  // Only the first choice is read; further ones are ignored.
  const json& choice = (*choices)[0];
  if (!choice.is_object()) return bad("choice is not an object");
  if (!httpapi::ReadString(choice, "finish_reason", r.StopReason)) return bad("finish_reason is not a string");
  // A missing or null message counts as an empty object, so such a choice still gives an answer
  // with its stop reason and empty text.
  json msg = choice.value("message", json::object());
  if (msg.is_null()) msg = json::object();
  if (!msg.is_object()) return bad("message is not an object");
  std::string content, reasoning, reasoningContent;
  if (!httpapi::ReadString(msg, "content", content) || !httpapi::ReadString(msg, "reasoning", reasoning) ||
      !httpapi::ReadString(msg, "reasoning_content", reasoningContent)) {
    return bad("message field is not a string");
  }
  // "reasoning" wins over "reasoning_content"; when both hold text the second is dropped, not
  // appended. The stream assembler chooses in the same way.
  r.Reasoning = reasoning.empty() ? reasoningContent : reasoning;
  r.Content = std::move(content);
  // Think blocks are looked for only when the service sent no separate reasoning; otherwise any
  // tags stay in the content as they are.
  if (r.Reasoning.empty() && r.Content.find("<think>") != std::string::npos) {
    auto split = httpapi::ExtractThinkBlocks(r.Content);
    r.Reasoning = std::move(split.reasoning);
    r.Content = std::move(split.text);
  }
  // One malformed call fails the whole answer, so a caller never gets a partial list of calls.
  if (auto tcs = msg.find("tool_calls"); tcs != msg.end() && !tcs->is_null()) {
    if (!tcs->is_array()) return bad("tool_calls is not an array");
    for (const auto& tc : *tcs) {
      if (!tc.is_object()) return bad("tool call is not an object");
      provider::ToolCall call;
      if (!httpapi::ReadString(tc, "id", call.ID)) return bad("tool call id is not a string");
      json fn = tc.value("function", json::object());
      if (fn.is_null()) fn = json::object();
      if (!fn.is_object() || !httpapi::ReadString(fn, "name", call.Name) || !httpapi::ReadString(fn, "arguments", call.Arguments)) {
        return bad("tool call function is malformed");
      }
      r.ToolCalls.push_back(std::move(call));
    }
  }
  return r;
}

Result<provider::ChatResponse> Client::Chat(const Context& ctx, const provider::ChatParams& params) {
  if (auto ok = checkTools(params); !ok) return Fail(ok.error());
  http::Request req = newChatRequest(DumpJSON(BuildChatRequest(params, false)));
  auto res = httpClient_.Do(ctx, req);
  if (!res) return Fail(httpapi::WrapTransfer(res.error()));
  // Any status but 200 is an error, other 2xx codes included, and its body is then read as an
  // error description.
  if (res->head.status != 200) return Fail(httpapi::ParseAPIError(res->head.status, res->body));
  auto j = httpapi::ParseAnswerJSON(res->body);
  if (!j) return Fail(Wrap("unmarshal response", j.error()));
  return fromAPIResponse(*j);
}

Result<provider::ChatResponse> Client::ChatStream(const Context& ctx, const provider::ChatParams& params,
                                                  const provider::StreamCallback& cb) {
  if (auto ok = checkTools(params); !ok) return Fail(ok.error());
  http::Request req = newChatRequest(DumpJSON(BuildChatRequest(params, true)));

  // The assembler keeps the address of cb and the lambda refers to the assembler. Both stay valid
  // because StreamSSE runs on this thread and returns before they go out of scope.
  StreamAssembler assembler(&cb);
  auto ok = httpapi::StreamSSE(httpClient_, ctx, req, [&](std::string_view payload) { return assembler.OnData(payload); },
                               httpapi::ParseAPIError);
  // Has to come before the check of ok: if the service reports 50 tokens and the connection then
  // breaks, the 50 are still noted.
  if (assembler.ReportedUsage() != provider::Usage{}) metering::NoteUsage(ctx, assembler.ReportedUsage());
  // Transfer and status failures end here; an error the service sent inside the stream is returned
  // by Finish.
  if (!ok) return Fail(ok.error());
  return assembler.Finish();
}

Result<std::vector<provider::ModelInfo>> Client::ListModels(const Context& ctx) {
  return httpapi::ListModels(ctx, baseURL_, apiKey_, extraHeaders_, httpClient_);
}

}  // namespace orvex::openai
