/*
 * Runs an HTTP server on a background thread that answers chat completion and model list requests
 * from scripted JSON, including streams that pause, break off or hang at a chosen record. Replies
 * come from a start-up script, from calls in the same process or from a control route, and their
 * basic shape is checked before they are stored. A chat request is recorded, takes the next reply
 * or the default, and is answered by the method for its type; a stream is formatted in full before
 * its first byte is written. One mutex guards the queues and records, and condition variables
 * report arrivals, hanging streams and shutdown. The destructor wakes sleeping streams before it
 * joins the server thread.
 */
#include "support/mock_llm.h"

#include "support/server_util.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

namespace orvex::testing {
namespace {

using nlohmann::json;
// What the mock sends keeps the field order real services use, which makes captures readable.
using wire = nlohmann::ordered_json;
using std::chrono::milliseconds;

constexpr int kWorkers = 16;             // every open stream, hanging ones too, holds a worker
constexpr milliseconds kHangPoll{20};    // how often a hanging stream looks for its client
// Also the number of copies in StreamPlan::repeatBatch, so a single write must not ask for more
// chunks than this.
constexpr size_t kRepeatBatch = 64;      // repeat chunks per socket write

// Converts through text because the two JSON types differ. The source type sorts its keys, so
// nested scripted objects go out in alphabetical order; only objects built here have a chosen
// order.
wire Wire(const json& v) { return wire::parse(v.dump()); }

wire ErrorBody(const std::string& message, const std::string& code) {
  return {{"error", {{"message", message}, {"type", "mock"}, {"code", code}}}};
}

void SendError(httplib::Response& res, int status, const std::string& message, const std::string& code) {
  res.status = status;
  res.set_content(ErrorBody(message, code).dump(), "application/json");
}

// A value of another type counts as missing and gives the fallback. The json value() calls
// elsewhere differ: they throw on a wrong type, and the server's exception handler turns that into
// a 500.
std::string Str(const json& obj, const char* key, const std::string& fallback = {}) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

template <typename T>
std::optional<T> Num(const json& obj, const char* key) {
  // An empty result means "not scripted", which must stay distinct from 0: a cut_after of 0 drops
  // the stream before its first record.
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<T>();
}

// Tool-call arguments may be scripted as an object for convenience; the wire carries a string.
std::string ArgumentsText(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Checks only what the choice of an answer method depends on. Fields inside a reply are not looked
// at here and show up as a 500 once the reply is used.
void CheckReply(const json& reply) {
  if (!reply.is_object()) throw std::invalid_argument("mock reply must be an object: " + reply.dump());
  const std::string type = Str(reply, "type");
  if (type != "stream" && type != "chat" && type != "raw")
    throw std::invalid_argument("mock reply type must be stream, chat or raw: " + reply.dump());
  if (type == "stream") {
    auto events = reply.find("events");
    if (events != reply.end() && !events->is_array())
      throw std::invalid_argument("mock stream events must be an array: " + reply.dump());
  }
}

wire Usage(const json& usage) {
  wire out = Wire(usage);
  // Unlike a missing total, missing prompt or completion counts are not filled in; they just count
  // as 0 in the sum. Prompt 10 and completion 3 give 13, and a scripted total is left alone.
  if (out.is_object() && !out.contains("total_tokens")) {
    out["total_tokens"] = out.value("prompt_tokens", 0) + out.value("completion_tokens", 0);
  }
  return out;
}

long long UnixNow() { return static_cast<long long>(std::time(nullptr)); }

// The pieces of one streamed answer, formatted before the first byte goes out.
struct StreamPlan {
  std::vector<std::string> events;  // each a complete "data: ...\n\n" record
  std::string repeatBatch;          // kRepeatBatch copies of the repeat chunk
  size_t repeatSize = 0;            // bytes of one repeat chunk
  size_t repeatCount = 0;
  // Both limits count records written, scripted events and repeat chunks together, and not bytes.
  std::optional<size_t> cutAfter;
  std::optional<size_t> hangAfter;
  bool done = true;
  // Waited before each write. Any value above zero also turns off batching, so that repeat chunks
  // go out one at a time.
  milliseconds delay{0};

  size_t Total() const { return events.size() + repeatCount; }
};

}  // namespace

struct MockLLM::Impl {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::atomic<bool> listenReturned{false};

  // Guards the reply queue, models, records and the hanging count. It is not recursive, and Sleep
  // and Hang lock it themselves, so neither may be called with it held.
  mutable std::mutex mu;
  mutable std::condition_variable requestArrived;
  mutable std::condition_variable hangingChanged;
  std::condition_variable wake;  // sleeping and hanging streams
  // Atomic so that a zero delay can test it without the lock; the destructor still sets it under
  // the lock for the sake of waiting threads.
  std::atomic<bool> stopping{false};
  std::deque<json> replies;
  std::optional<json> defaultReply;
  std::vector<std::string> models;
  std::optional<json> modelsReply;
  std::vector<RecordedRequest> requests;
  std::vector<std::chrono::steady_clock::time_point> streamEnds;
  size_t hanging = 0;
  std::atomic<unsigned long long> answerSeq{0};

  explicit Impl(const json& script, int wantedPort);
  ~Impl();

  void LoadScript(const json& script);
  void Record(const httplib::Request& req);
  std::optional<json> NextReply();

  // False when the mock is being destroyed.
  bool Sleep(milliseconds d) {
    // Without a delay the lock is not taken, yet the result still reports a shutdown, so a long
    // stream without pauses also stops early.
    if (d.count() <= 0) return !stopping;
    std::unique_lock lock(mu);
    // wait_for returns the predicate's value: true means the mock is stopping, hence the negation.
    // A full, undisturbed wait gives true, and a spurious wake-up just goes on waiting.
    return !wake.wait_for(lock, d, [&] { return stopping.load(); });
  }
  void Hang(httplib::DataSink& sink);

  void Answer(const json& reply, const httplib::Request& req, httplib::Response& res);
  void AnswerStream(const json& reply, const httplib::Request& req, httplib::Response& res);
  void AnswerChat(const json& reply, const httplib::Request& req, httplib::Response& res);
  void AnswerRaw(const json& reply, httplib::Response& res);
  void AnswerModels(const httplib::Request& req, httplib::Response& res);
  void AnswerChatRequest(const httplib::Request& req, httplib::Response& res);
};

namespace {

// httplib would gzip or brotli-compress the answer for a client that accepts it, and it buffers a
// compressed chunked body, which breaks event timing. Bodies go out exactly as scripted instead.
// The Request object httplib hands out is not itself const, so the cast is sound.
void DisableCompression(const httplib::Request& req) {
  const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
}

std::string RequestModel(const httplib::Request& req) {
  // A body that does not parse gives a discarded value, not an exception, and then the fallback
  // name.
  json body = json::parse(req.body, nullptr, false);
  return body.is_object() ? Str(body, "model", "mock-model") : "mock-model";
}

// The blank line is what ends a server-sent event; without it a client would join this record to
// the next.
std::string DataRecord(const wire& chunk) { return "data: " + chunk.dump() + "\n\n"; }

}  // namespace

MockLLM::Impl::Impl(const json& script, int wantedPort) {
  // Comes before binding and the thread, so a bad script throws while there is nothing to shut
  // down, and the queues can be filled without the lock.
  LoadScript(script);
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  // A reply whose fields have the wrong types fails while it is being answered; say so in the body.
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown error";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    SendError(res, 500, "mock: bad reply: " + what, "bad_reply");
  });

  server.Get("/_mock/requests", [this](const httplib::Request& req, httplib::Response& res) {
    DisableCompression(req);
    json out = json::array();
    std::lock_guard lock(mu);
    for (const auto& r : requests) {
      out.push_back({{"method", r.method}, {"path", r.path}, {"headers", r.headers}, {"body", r.body}});
    }
    res.set_content(out.dump(), "application/json");
  });
  // The times come from the steady clock, so they are good for ordering and differences but are
  // not times of day. Cut and hung streams have an arrival but no end, so the two lists need not
  // be equally long.
  server.Get("/_mock/timings", [this](const httplib::Request& req, httplib::Response& res) {
    DisableCompression(req);
    auto ns = [](std::chrono::steady_clock::time_point t) {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    };
    json arrived = json::array();
    json ends = json::array();
    std::lock_guard lock(mu);
    for (const auto& r : requests) arrived.push_back(ns(r.arrived));
    for (const auto& t : streamEnds) ends.push_back(ns(t));
    res.set_content(json{{"arrived_ns", arrived}, {"stream_ends_ns", ends}}.dump(), "application/json");
  });
  server.Post("/_mock/replies", [this](const httplib::Request& req, httplib::Response& res) {
    DisableCompression(req);
    // Broken JSON becomes a discarded value, which is not an object, so the check below rejects it
    // with a 400 like any other bad reply.
    json body = json::parse(req.body, nullptr, false);
    json list = body.is_array() ? body : json::array({body});
    try {
      // The whole list is checked before anything is queued, so one bad reply leaves the queue as
      // it was.
      for (const auto& reply : list) CheckReply(reply);
    } catch (const std::invalid_argument& e) {
      return SendError(res, 400, e.what(), "bad_reply");
    }
    std::lock_guard lock(mu);
    for (auto& reply : list) replies.push_back(std::move(reply));
    // Reports the length of the queue and not the number just added: posting three replies while
    // two are waiting answers 5, unless other requests take some in between.
    res.set_content(json{{"queued", replies.size()}}.dump(), "application/json");
  });

  server.Post(R"(.*/chat/completions)", [this](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    AnswerChatRequest(req, res);
  });
  server.Get(R"(.*/models)", [this](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    AnswerModels(req, res);
  });
  auto notFound = [this](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    SendError(res, 404, "mock: no route for " + req.method + " " + req.path, "not_found");
  };
  // httplib takes the first route that matches in order of registration, so these patterns must
  // come after the specific ones.
  server.Get(".*", notFound);
  server.Post(".*", notFound);
  server.Put(".*", notFound);
  server.Patch(".*", notFound);
  server.Delete(".*", notFound);

  if (wantedPort == 0) {
    port = server.bind_to_any_port("127.0.0.1");
    if (port < 0) throw std::runtime_error("mock: cannot bind 127.0.0.1");
  } else {
    if (!server.bind_to_port("127.0.0.1", wantedPort))
      throw std::runtime_error("mock: cannot bind 127.0.0.1:" + std::to_string(wantedPort));
    port = wantedPort;
  }
  // Binding is already done, so the port is known and a bind error has been thrown to the caller
  // instead of being lost on this thread.
  thread = std::thread([this] {
    server.listen_after_bind();
    listenReturned = true;
  });
  // stop() is a no-op until the accept loop runs, so the destructor could otherwise wait forever.
  while (!server.is_running() && !listenReturned) std::this_thread::sleep_for(milliseconds(1));
}

MockLLM::Impl::~Impl() {
  {
    // Set under the lock so that a stream cannot test the flag, miss the notification and then
    // sleep out its full delay. Such a worker would hold up the join below.
    std::lock_guard lock(mu);
    stopping = true;
  }
  wake.notify_all();
  server.stop();
  ShutdownServerConnections(port);
  thread.join();
}

void MockLLM::Impl::LoadScript(const json& script) {
  // Null means no script: the mock starts with no replies and answers chat requests with a 500
  // until some are pushed.
  if (script.is_null()) return;
  if (!script.is_object()) throw std::invalid_argument("mock script must be an object");
  if (auto it = script.find("replies"); it != script.end()) {
    if (!it->is_array()) throw std::invalid_argument("mock script replies must be an array");
    for (const auto& reply : *it) {
      CheckReply(reply);
      replies.push_back(reply);
    }
  }
  if (auto it = script.find("default"); it != script.end()) {
    CheckReply(*it);
    defaultReply = *it;
  }
  // A list with anything but strings makes the JSON library throw, which ends construction just as
  // a failed check does.
  if (auto it = script.find("models"); it != script.end()) models = it->get<std::vector<std::string>>();
  if (auto it = script.find("models_reply"); it != script.end()) {
    CheckReply(*it);
    modelsReply = *it;
  }
}

void MockLLM::Impl::Record(const httplib::Request& req) {
  // The arrival time is taken first, before the headers are copied and the lock is waited for, so
  // it lies as close to the real arrival as this code can get.
  RecordedRequest r{req.method, req.path, {}, req.body, std::chrono::steady_clock::now()};
  for (const auto& [name, value] : req.headers) {
    if (IsPseudoHeader(name)) continue;
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    auto [it, fresh] = r.headers.emplace(lower, value);
    // Repeated headers are joined into one value: "X-Tag: a" and "x-tag: b" are recorded as
    // "x-tag" with "a, b".
    if (!fresh) it->second += ", " + value;
  }
  // Runs after the headers were copied, so the record still shows the Accept-Encoding the client
  // sent.
  DisableCompression(req);
  {
    std::lock_guard lock(mu);
    requests.push_back(std::move(r));
  }
  requestArrived.notify_all();
}

std::optional<json> MockLLM::Impl::NextReply() {
  std::lock_guard lock(mu);
  if (!replies.empty()) {
    json reply = std::move(replies.front());
    replies.pop_front();
    return reply;
  }
  // Returned as a copy, so the default serves any number of requests. It is empty when no default
  // was set, which the caller turns into an error.
  return defaultReply;
}

void MockLLM::Impl::Hang(httplib::DataSink& sink) {
  {
    std::lock_guard lock(mu);
    // Signalled on the way up and on the way down, because WaitForHangingStreams waits for an
    // exact number and may be waiting for zero.
    ++hanging;
  }
  hangingChanged.notify_all();
  // The short sleep is what notices a client that has gone, as nothing is written that could fail.
  // The loop also ends when the mock is being destroyed.
  while (sink.is_writable() && Sleep(kHangPoll)) {
  }
  {
    std::lock_guard lock(mu);
    --hanging;
  }
  hangingChanged.notify_all();
}

void MockLLM::Impl::AnswerChatRequest(const httplib::Request& req, httplib::Response& res) {
  // The reply leaves the queue before it is answered, so one that fails on a bad field is used up
  // and the next request gets the one after it.
  std::optional<json> reply = NextReply();
  if (!reply) return SendError(res, 500, "mock: no scripted reply", "no_reply");
  Answer(*reply, req, res);
}

void MockLLM::Impl::AnswerModels(const httplib::Request& req, httplib::Response& res) {
  std::optional<json> reply;
  wire list = wire::array();
  {
    // The reply is copied and the lock released before Answer runs, since answering may sleep and
    // Sleep takes the same lock.
    std::lock_guard lock(mu);
    reply = modelsReply;
    for (const auto& id : models) {
      list.push_back({{"id", id}, {"object", "model"}, {"created", 0}, {"owned_by", "mock"}});
    }
  }
  if (reply) return Answer(*reply, req, res);
  res.set_content(wire{{"object", "list"}, {"data", list}}.dump(), "application/json");
}

void MockLLM::Impl::Answer(const json& reply, const httplib::Request& req, httplib::Response& res) {
  const std::string type = Str(reply, "type");
  if (type == "stream") return AnswerStream(reply, req, res);
  if (type == "chat") return AnswerChat(reply, req, res);
  // CheckReply lets only three types into the mock, so what reaches this line is "raw".
  AnswerRaw(reply, res);
}

void MockLLM::Impl::AnswerChat(const json& reply, const httplib::Request& req, httplib::Response& res) {
  wire message = {{"role", "assistant"}};
  auto tools = reply.find("tool_calls");
  const bool hasTools = tools != reply.end() && tools->is_array() && !tools->empty();
  if (auto it = reply.find("content"); it != reply.end()) {
    // Passed through as JSON and not as text, so a script can send null or a list of content
    // parts.
    message["content"] = Wire(*it);
  } else {
    // A message that only calls tools gets null content unless the script says otherwise. In the
    // same way the finish reason below falls back to "tool_calls" with calls and to "stop"
    // without.
    message["content"] = hasTools ? wire(nullptr) : wire("");
  }
  for (const char* key : {"reasoning", "reasoning_content"}) {
    if (auto it = reply.find(key); it != reply.end()) message[key] = Wire(*it);
  }
  if (hasTools) {
    wire calls = wire::array();
    for (const auto& call : *tools) {
      // Arguments written as an object are turned into text here: {"path": "a"} goes out as the
      // string "{\"path\":\"a\"}".
      calls.push_back({{"id", Str(call, "id")},
                       {"type", "function"},
                       {"function", {{"name", Str(call, "name")}, {"arguments", ArgumentsText(call.value("arguments", json("")))}}}});
    }
    message["tool_calls"] = std::move(calls);
  }
  wire body = {
      {"id", "chatcmpl-mock-" + std::to_string(++answerSeq)},
      {"object", "chat.completion"},
      {"created", UnixNow()},
      {"model", Str(reply, "model", RequestModel(req))},
      {"choices", wire::array({{{"index", 0},
                                {"message", std::move(message)},
                                {"finish_reason", Str(reply, "finish_reason", hasTools ? "tool_calls" : "stop")}}})},
      {"usage", Usage(reply.value("usage", json{{"prompt_tokens", 0}, {"completion_tokens", 0}}))},
  };
  // The wait comes after the body is built, so a reply with a bad field fails at once and not
  // after its delay.
  if (!Sleep(milliseconds(reply.value("delay_ms", 0)))) return SendError(res, 503, "mock: shutting down", "stopping");
  res.set_content(body.dump(), "application/json");
}

void MockLLM::Impl::AnswerRaw(const json& reply, httplib::Response& res) {
  res.status = reply.value("status", 200);
  if (auto headers = reply.find("headers"); headers != reply.end() && headers->is_object()) {
    for (const auto& [name, value] : headers->items()) {
      // Header values that are not strings are written as their JSON text, so a scripted 5 becomes
      // "5".
      res.set_header(name, value.is_string() ? value.get<std::string>() : value.dump());
    }
  }
  const std::string contentType = Str(reply, "content_type", "application/json");
  const milliseconds delay(reply.value("delay_ms", 0));
  auto pieces = reply.find("pieces");
  if (pieces == reply.end() || !pieces->is_array()) {
    if (!Sleep(delay)) return SendError(res, 503, "mock: shutting down", "stopping");
    res.set_content(Str(reply, "body"), contentType);
    return;
  }
  auto parts = std::make_shared<std::vector<std::string>>();
  for (const auto& p : *pieces) {
    // In chunked encoding a chunk of length zero marks the end of the body, so empty pieces are
    // left out. Items that are not strings are skipped too.
    if (p.is_string() && !p.get_ref<const std::string&>().empty()) parts->push_back(p.get<std::string>());
  }
  // The provider runs after this method has returned, so it shares ownership of the pieces and
  // must not refer to the reply.
  res.set_chunked_content_provider(contentType, [this, parts, delay](size_t, httplib::DataSink& sink) {
    for (size_t i = 0; i < parts->size(); ++i) {
      // The delay lies between pieces, and the first goes out at once. With a plain "body" the
      // same setting delays the whole answer instead.
      if (i > 0 && !Sleep(delay)) return false;
      if (!sink.write((*parts)[i].data(), (*parts)[i].size())) return false;
    }
    sink.done();
    return true;
  });
}

void MockLLM::Impl::AnswerStream(const json& reply, const httplib::Request& req, httplib::Response& res) {
  // Shared with the provider, which outlives this call and the reply. Formatting everything first
  // also means that a bad field still gives a clean 500, as no headers have gone out yet.
  auto plan = std::make_shared<StreamPlan>();
  const wire base = {{"id", "chatcmpl-mock-" + std::to_string(++answerSeq)},
                     {"object", "chat.completion.chunk"},
                     {"created", UnixNow()},
                     {"model", Str(reply, "model", RequestModel(req))}};
  bool roleSent = false;
  auto chunk = [&](wire delta, wire finish) {
    // The role goes on the first delta that has content and is not sent again. It is put in front
    // by merging the delta into a new object; a chunk with only a finish reason does not use it
    // up.
    if (!roleSent && !delta.empty()) {
      wire withRole = {{"role", "assistant"}};
      withRole.update(delta);
      delta = std::move(withRole);
      roleSent = true;
    }
    wire c = base;
    c["choices"] = wire::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}});
    return c;
  };

  for (const auto& event : reply.value("events", json::array())) {
    if (auto raw = event.find("raw"); raw != event.end()) {
      // Counts as one record for cut_after and hang_after, whatever it contains, and does not
      // count as having sent the role.
      plan->events.push_back(raw->get<std::string>() + "\n\n");
      continue;
    }
    wire delta = wire::object();
    for (const char* key : {"content", "reasoning", "reasoning_content"}) {
      if (auto it = event.find(key); it != event.end()) delta[key] = Wire(*it);
    }
    if (auto calls = event.find("tool_calls"); calls != event.end()) {
      wire out = wire::array();
      for (size_t i = 0; i < calls->size(); ++i) {
        const json& call = (*calls)[i];
        // The index defaults to the position within this event, so a call split over several
        // events needs no index if it is the only one. With more calls, a later fragment must
        // state which one it continues.
        wire d = {{"index", call.value("index", static_cast<int>(i))}};
        wire fn = wire::object();
        // The type goes along with the id. A first fragment with id and name carries both, while a
        // continuation with just arguments carries neither.
        if (call.contains("id")) {
          d["id"] = Wire(call["id"]);
          d["type"] = call.value("type", "function");
        }
        if (call.contains("name")) fn["name"] = Wire(call["name"]);
        fn["arguments"] = ArgumentsText(call.value("arguments", json("")));
        d["function"] = std::move(fn);
        out.push_back(std::move(d));
      }
      delta["tool_calls"] = std::move(out);
    }
    const auto finish = event.find("finish_reason");
    const auto usage = event.find("usage");
    // A finish reason alone still makes a choice, with an empty delta. An event with only usage
    // gets an empty choices array.
    const bool hasChoice = !delta.empty() || finish != event.end();
    wire c;
    if (hasChoice) {
      c = chunk(std::move(delta), finish != event.end() ? Wire(*finish) : wire(nullptr));
    } else {
      c = base;
      c["choices"] = wire::array();
    }
    if (usage != event.end()) c["usage"] = Usage(*usage);
    plan->events.push_back(DataRecord(c));
  }

  if (auto repeat = reply.find("repeat"); repeat != reply.end() && repeat->is_object()) {
    const size_t count = repeat->value("count", size_t{0});
    const std::string content = Str(*repeat, "content", "x");
    if (count > 0) {
      size_t rest = count;
      // The chunk with the role is longer than the others, so it joins the scripted events and the
      // batch holds only identical chunks. With no events before it, a count of 1000 becomes 1
      // event and 999 repeats.
      if (!roleSent) {
        plan->events.push_back(DataRecord(chunk({{"content", content}}, nullptr)));
        --rest;
      }
      const std::string one = DataRecord(chunk({{"content", content}}, nullptr));
      // Each copy has the same length, so the first n * repeatSize bytes of the batch are exactly
      // n whole records.
      plan->repeatSize = one.size();
      plan->repeatBatch.reserve(one.size() * kRepeatBatch);
      for (size_t i = 0; i < kRepeatBatch; ++i) plan->repeatBatch += one;
      plan->repeatCount = rest;
    }
  }
  plan->cutAfter = Num<size_t>(reply, "cut_after");
  plan->hangAfter = Num<size_t>(reply, "hang_after");
  plan->done = reply.value("done", true);
  plan->delay = milliseconds(reply.value("delay_ms", 0));

  // The provider writes the whole stream in one call; returning false drops the connection before
  // the terminating chunk, which is how a client sees a broken stream.
  res.set_chunked_content_provider("text/event-stream", [this, plan](size_t, httplib::DataSink& sink) {
    const size_t total = plan->Total();
    const size_t scripted = plan->events.size();
    size_t sent = 0;
    for (;;) {
      // Tested before the end of the stream, so a limit equal to the total still applies: with 3
      // events and cut_after 3, three records arrive and the connection drops without "[DONE]".
      // With cut_after 5 the stream ends normally. If both limits are equal, the cut wins.
      if (plan->cutAfter && sent >= *plan->cutAfter) return false;
      if (plan->hangAfter && sent >= *plan->hangAfter) {
        Hang(sink);
        return false;
      }
      if (sent == total) break;
      if (!Sleep(plan->delay)) return false;
      if (sent < scripted) {
        const std::string& e = plan->events[sent];
        if (!sink.write(e.data(), e.size())) return false;
        ++sent;
        continue;
      }
      size_t limit = total;
      if (plan->cutAfter) limit = std::min(limit, *plan->cutAfter);
      if (plan->hangAfter) limit = std::min(limit, *plan->hangAfter);
      // The limit makes a batch stop exactly at the cut or hang point. With one event, 999 repeats
      // and cut_after 70, the writes carry 1, 64 and 5 records, and then the connection drops. The
      // checks above ensure that at least one record remains.
      const size_t n = plan->delay.count() > 0 ? 1 : std::min(limit - sent, kRepeatBatch);
      if (!sink.write(plan->repeatBatch.data(), n * plan->repeatSize)) return false;
      sent += n;
    }
    // Taken before the last bytes go out: a client may move on as soon as it reads "[DONE]",
    // and must never appear to have done so before the stream ended.
    {
      std::lock_guard lock(mu);
      streamEnds.push_back(std::chrono::steady_clock::now());
    }
    // Without the marker the body is still ended properly by sink.done(), which a client sees
    // differently from the dropped connection of a cut.
    if (plan->done) {
      static constexpr std::string_view kDone = "data: [DONE]\n\n";
      if (!sink.write(kDone.data(), kDone.size())) return false;
    }
    sink.done();
    return true;
  });
}

MockLLM::MockLLM() : MockLLM(json(nullptr), 0) {}
MockLLM::MockLLM(const json& script) : MockLLM(script, 0) {}
MockLLM::MockLLM(const json& script, int port) : impl_(std::make_unique<Impl>(script, port)) {}
MockLLM::~MockLLM() = default;

std::string MockLLM::BaseURL() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + "/v1"; }
int MockLLM::Port() const { return impl_->port; }

void MockLLM::Push(json reply) {
  // Checked before the lock, so a bad reply throws in the test that pushed it and the queue stays
  // as it was.
  CheckReply(reply);
  std::lock_guard lock(impl_->mu);
  impl_->replies.push_back(std::move(reply));
}

void MockLLM::SetDefault(json reply) {
  CheckReply(reply);
  std::lock_guard lock(impl_->mu);
  impl_->defaultReply = std::move(reply);
}

// Changes only the generated list. A scripted models reply is looked at first and goes on hiding
// it.
void MockLLM::SetModels(std::vector<std::string> ids) {
  std::lock_guard lock(impl_->mu);
  impl_->models = std::move(ids);
}

void MockLLM::SetModelsReply(json reply) {
  CheckReply(reply);
  std::lock_guard lock(impl_->mu);
  impl_->modelsReply = std::move(reply);
}

std::vector<RecordedRequest> MockLLM::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

bool MockLLM::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Counts requests since the mock was created, of any method and path outside the control routes,
  // not those since this call. They are counted on arrival, so the answer may still be under way;
  // false means the timeout passed first.
  return impl_->requestArrived.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

// Holds only streams that wrote all their records, in the order they finished; a cut or hung
// stream adds nothing.
std::vector<std::chrono::steady_clock::time_point> MockLLM::StreamEnds() const {
  std::lock_guard lock(impl_->mu);
  return impl_->streamEnds;
}

bool MockLLM::WaitForHangingStreams(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Waits for exactly n and not for at least n, so 0 can be used to wait until the clients of
  // hanging streams have left.
  return impl_->hangingChanged.wait_for(lock, timeout, [&] { return impl_->hanging == n; });
}

json TextStream(const std::string& text, const std::string& finishReason) {
  // Split into up to three pieces on code point boundaries, so every piece is valid UTF-8.
  json events = json::array();
  constexpr size_t kPieces = 3;
  // Rounded up, so there are at most three pieces: 10 bytes give a step of 4 and pieces of 4, 4
  // and 2. Moving an end forward to a code point boundary can only make pieces fewer.
  const size_t step = std::max<size_t>(1, (text.size() + kPieces - 1) / kPieces);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = std::min(text.size(), start + step);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    events.push_back({{"content", text.substr(start, end - start)}});
    start = end;
  }
  // An empty text still yields one content event, so the answer carries a delta and the role with
  // it.
  if (events.empty()) events.push_back({{"content", ""}});
  const int pieces = static_cast<int>(events.size());
  events.push_back({{"finish_reason", finishReason}});
  // One completion token is counted per piece, so three pieces report 3 and a total of 13. The
  // usage is an event of its own and goes out as a chunk without choices, after the finish reason.
  events.push_back({{"usage", {{"prompt_tokens", 10}, {"completion_tokens", pieces}, {"total_tokens", 10 + pieces}}}});
  return {{"type", "stream"}, {"events", std::move(events)}};
}

json ChatReply(const std::string& content) { return {{"type", "chat"}, {"content", content}}; }

// Uses the raw type, so the body is sent exactly as given and need not be JSON.
json ErrorReply(int status, const std::string& body, const std::string& contentType) {
  return {{"type", "raw"}, {"status", status}, {"content_type", contentType}, {"body", body}};
}

}  // namespace orvex::testing
