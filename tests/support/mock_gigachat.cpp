/*
 * Runs an HTTP server on a background thread that hands out bearer tokens and answers chat and
 * model requests from scripted JSON. A request goes through the route handler, is recorded, has
 * its token checked where the route needs one, and then takes the next scripted reply or a
 * generated answer. Server workers and the test's own threads share the queues, tokens and
 * settings in Impl, guarded by one mutex. Workers copy or move what they need out under the lock;
 * chat replies are formatted and token delays slept after it is released. The constructor returns
 * once the port is bound and the listener is up, so the URLs can be used at once.
 */
#include "support/mock_gigachat.h"

#include "support/server_util.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace orvex::testing {
namespace {

using nlohmann::json;
using wire = nlohmann::ordered_json;
using std::chrono::milliseconds;
using SysClock = std::chrono::system_clock;

void SendStatus(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(wire{{"status", status}, {"message", message}}.dump(), "application/json");
}

// A scripted string goes out byte for byte, so a test can send text that is not valid JSON; any
// other value is serialized. Dumping a string as well would wrap it in quotes.
void SendBody(httplib::Response& res, int status, const json& body) {
  res.status = status;
  if (body.is_string()) {
    res.set_content(body.get<std::string>(), "application/json");
  } else {
    res.set_content(body.dump(), "application/json");
  }
}

// The four counts the service always sends; a scripted usage may leave some out.
wire Usage(const json& u) {
  // The two JSON types differ only in key order, so the value is converted through its text. A
  // usage that is not an object is returned as it is, which lets a script send a malformed one.
  wire out = wire::parse(u.dump());
  if (!out.is_object()) return out;
  for (const char* k : {"prompt_tokens", "completion_tokens", "precached_prompt_tokens"}) {
    if (!out.contains(k)) out[k] = 0;
  }
  // Only prompt and completion tokens are summed; precached ones stay out. {"prompt_tokens": 7,
  // "completion_tokens": 5} gains precached_prompt_tokens 0 and total_tokens 12, while a scripted
  // total is kept even if it does not add up.
  if (!out.contains("total_tokens")) {
    out["total_tokens"] = out.value("prompt_tokens", 0) + out.value("completion_tokens", 0);
  }
  return out;
}

// Static, so the returned reference stays valid and can stand in for a reply's own usage without
// building a temporary.
const json& EmptyUsage() {
  static const json u = json::object();
  return u;
}

std::string RequestedModel(const std::string& body) {
  // Parsing with exceptions turned off gives a discarded value for a broken body. That value is
  // not an object, so such a request gets the default model name instead of an error.
  json j = json::parse(body, nullptr, false);
  if (j.is_object() && j.contains("model") && j["model"].is_string()) return j["model"].get<std::string>();
  return "GigaChat";
}

long long UnixMillis(SysClock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

struct MockGigaChat::Impl {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  // Set when the listen call returns for whatever reason. It lets the constructor stop waiting if
  // the server ends before it was ever seen running.
  std::atomic<bool> listenReturned{false};
  // Written only during construction, before the server thread starts, so handlers read it without
  // the lock. The scope below can change later and needs the lock.
  std::string authKey;
  std::string scope = "GIGACHAT_API_PERS";

  mutable std::mutex mu;
  std::deque<json> replies;
  std::optional<json> defaultReply;
  std::deque<json> tokenReplies;
  milliseconds tokenLifetime{30 * 60 * 1000};
  milliseconds tokenDelay{0};
  size_t tokenRequests = 0;
  // Expired entries stay in the map and are refused by the time comparison in Authorized; only a
  // revocation removes them.
  std::map<std::string, SysClock::time_point> tokens;  // issued token -> when it stops working
  // Grows with each issued token and is not cut by a revocation, because its size gives the next
  // token its number.
  std::vector<std::string> issued;
  std::vector<std::string> models{"GigaChat-2", "GigaChat-2-Max", "GigaChat-2-Pro"};
  std::optional<json> modelsReply;
  std::vector<GigaChatRequest> requests;

  Impl(std::string key, int wantPort);
  ~Impl();

  // The copy is built before the lock is taken, so workers hold it just for the append.
  // Lower-casing merges spellings of one header name, and a name that occurs twice keeps one
  // value.
  void Record(const httplib::Request& req) {
    GigaChatRequest r{req.method, req.path, {}, req.body};
    for (const auto& [k, v] : req.headers) {
      if (IsPseudoHeader(k)) continue;
      std::string name = k;
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = v;
    }
    std::lock_guard lock(mu);
    requests.push_back(std::move(r));
  }

  // The bearer token is one we issued and it is still valid.
  bool Authorized(const httplib::Request& req) {
    std::string auth = req.get_header_value("Authorization");
    // rfind with position 0 is a prefix test. The prefix is 7 characters long, which is why the
    // token starts at offset 7 below; another scheme or spelling is refused before the map is
    // read.
    if (auth.rfind("Bearer ", 0) != 0) return false;
    std::lock_guard lock(mu);
    auto it = tokens.find(auth.substr(7));
    // The expiry moment itself already counts as expired. Both conditions are read under the lock,
    // so a concurrent revocation is seen either wholly or not at all.
    return it != tokens.end() && SysClock::now() < it->second;
  }

  void AnswerToken(const httplib::Request& req, httplib::Response& res);
  void AnswerChat(const httplib::Request& req, httplib::Response& res);
  void AnswerModels(httplib::Response& res);
  void AnswerStream(const json& reply, const std::string& model, httplib::Response& res);
  void AnswerRequests(httplib::Response& res);
};

MockGigaChat::Impl::Impl(std::string key, int wantPort) : authKey(std::move(key)) {
  // A delayed token answer sleeps on its worker thread, so several workers are needed for callers
  // to overlap and for other requests to be served meanwhile.
  server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  // Reading a scripted field of the wrong type makes the JSON library throw inside a handler. The
  // message ends up in the 500 body, so the test sees which field was wrong.
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown error";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    SendStatus(res, 500, "mock: bad reply: " + what);
  });
  server.Post(R"(.*/oauth)", [this](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    AnswerToken(req, res);
  });
  // Recording comes before the token check, so refused requests show up in Requests() too. A 401
  // returns before AnswerChat and therefore uses up no scripted reply: the client's retry with a
  // fresh token still gets it.
  server.Post(R"(.*/chat/completions)", [this](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    if (!Authorized(req)) return SendStatus(res, 401, "Token has expired");
    AnswerChat(req, res);
  });
  server.Get(R"(.*/models)", [this](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    if (!Authorized(req)) return SendStatus(res, 401, "Token has expired");
    AnswerModels(res);
  });
  server.Get("/_mock/requests", [this](const httplib::Request&, httplib::Response& res) { AnswerRequests(res); });
  server.Post("/_mock/revoke", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    tokens.clear();
    res.set_content("{}", "application/json");
  });
  // httplib tries routes in the order they were registered, so these catch-all patterns must stay
  // last or they would hide the routes above.
  auto notFound = [this](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    SendStatus(res, 404, "mock: no route for " + req.method + " " + req.path);
  };
  server.Get(".*", notFound);
  server.Post(".*", notFound);

  if (wantPort > 0) {
    if (!server.bind_to_port("127.0.0.1", wantPort)) throw std::runtime_error("mock gigachat: cannot bind the port");
    port = wantPort;
  } else {
    port = server.bind_to_any_port("127.0.0.1");
  }
  if (port < 0) throw std::runtime_error("mock gigachat: cannot bind 127.0.0.1");
  // The port is bound before this thread starts, so a bind failure throws from the constructor and
  // no thread is left to join. The wait below matters for the destructor as well, because stopping
  // a server that is not yet running has no effect.
  thread = std::thread([this] {
    server.listen_after_bind();
    listenReturned = true;
  });
  while (!server.is_running() && !listenReturned) std::this_thread::sleep_for(milliseconds(1));
}

// The thread must be joined before the members go away: handlers use the queues and the mutex, and
// destroying a joinable std::thread terminates the process.
MockGigaChat::Impl::~Impl() {
  server.stop();
  ShutdownServerConnections(port);
  thread.join();
}

void MockGigaChat::Impl::AnswerToken(const httplib::Request& req, httplib::Response& res) {
  milliseconds delay;
  std::optional<json> scripted;
  {
    std::lock_guard lock(mu);
    // Counted before the delay and the checks, so refused and scripted token answers are included,
    // and a test can see a request that is still waiting.
    ++tokenRequests;
    delay = tokenDelay;
    if (!tokenReplies.empty()) {
      // Taken before the sleep, so overlapping callers get scripted replies in the order they
      // reached the lock and not in the order they wake up.
      scripted = std::move(tokenReplies.front());
      tokenReplies.pop_front();
    }
  }
  // The lock is already released here; sleeping with it held would make the other requests wait
  // too and defeat the overlap.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  // A scripted answer skips the credential, RqUID and scope checks and registers nothing in the
  // token map. A token written into its body is therefore not accepted later unless the mock has
  // also issued that same name.
  if (scripted) return SendBody(res, scripted->value("status", 500), scripted->value("body", json("")));
  if (!authKey.empty() && req.get_header_value("Authorization") != "Basic " + authKey) {
    return SendStatus(res, 401, "Authorization error: header is incorrect");
  }
  if (req.get_header_value("RqUID").empty()) return SendStatus(res, 400, "RqUID header is required");

  std::lock_guard lock(mu);
  if (req.body != "scope=" + scope) {
    // The service's own answer to a scope the key does not hold.
    res.status = 400;
    res.set_content(wire{{"code", 7}, {"message", "scope from db not fully includes consumed scope"}}.dump(),
                    "application/json");
    return;
  }
  // Number and both inserts fall under one lock, so two callers cannot get the same name. After
  // tok-1 and tok-2 are revoked the next one is still tok-3, so an old token does not become valid
  // again.
  std::string token = "tok-" + std::to_string(issued.size() + 1);
  auto now = SysClock::now();
  long long expiresAt = 0;
  SysClock::time_point validUntil = now + std::chrono::minutes(25);
  if (tokenLifetime.count() > 0) {
    // The announced expiry and the one Authorized enforces come from the same instant. With a
    // lifetime of 60000 ms, expires_at is the issue time plus 60000, in Unix milliseconds.
    validUntil = now + tokenLifetime;
    expiresAt = UnixMillis(validUntil);
  }
  tokens[token] = validUntil;
  issued.push_back(token);
  res.set_content(wire{{"access_token", token}, {"expires_at", expiresAt}}.dump(), "application/json");
}

void MockGigaChat::Impl::AnswerModels(httplib::Response& res) {
  std::lock_guard lock(mu);
  // Only "status" and "body" are read from this reply, not its "type"; a missing status means 500.
  if (modelsReply) return SendBody(res, modelsReply->value("status", 500), modelsReply->value("body", json("")));
  wire data = wire::array();
  for (const auto& id : models) {
    data.push_back({{"id", id}, {"object", "model"}, {"owned_by", "mock"},
                    {"type", id.rfind("Embeddings", 0) == 0 ? "embedder" : "chat"}});
  }
  res.set_content(wire{{"object", "list"}, {"data", data}}.dump(), "application/json");
}

void MockGigaChat::Impl::AnswerChat(const httplib::Request& req, httplib::Response& res) {
  json reply;
  {
    std::lock_guard lock(mu);
    if (!replies.empty()) {
      // A queued reply is moved out and gone, even if answering it fails later. The default is
      // copied because it must serve again.
      reply = std::move(replies.front());
      replies.pop_front();
    } else if (defaultReply) {
      reply = *defaultReply;
    } else {
      return SendStatus(res, 500, "mock: no reply scripted");
    }
  }
  const std::string model = RequestedModel(req.body);
  const std::string type = reply.value("type", "");
  if (type == "error") return SendBody(res, reply.value("status", 500), reply.value("body", json("")));
  if (type == "stream") return AnswerStream(reply, model, res);
  if (type != "chat") return SendStatus(res, 500, "mock: reply type must be chat, stream or error");

  wire message{{"role", "assistant"}, {"content", reply.value("content", "")}};
  // The call is copied with its arguments in whatever JSON type the script used. The finish reason
  // is not derived from it: without a scripted one it is "stop", function call or not.
  if (auto fc = reply.find("function_call"); fc != reply.end()) {
    message["function_call"] = wire::parse(fc->dump());
    message["functions_state_id"] = "mock-state";
  }
  // "created" is in whole seconds, hence the division: 1700000000123 ms becomes 1700000000.
  wire out{{"choices", wire::array({{{"message", message}, {"index", 0},
                                     {"finish_reason", reply.value("finish_reason", "stop")}}})},
           {"created", UnixMillis(SysClock::now()) / 1000},
           {"model", model},
           {"object", "chat.completion"},
           {"usage", Usage(reply.contains("usage") ? reply["usage"] : EmptyUsage())}};
  res.set_content(out.dump(), "application/json");
}

// Chunks are kept as JSON until the loop over the events is over, because only then is it known
// which chunk is the last with choices and whether usage must be added to it. The finished text is
// then set as one body, with no timing between events.
void MockGigaChat::Impl::AnswerStream(const json& reply, const std::string& model, httplib::Response& res) {
  const long long created = UnixMillis(SysClock::now()) / 1000;
  auto frame = [&](wire choices) {
    return wire{{"choices", std::move(choices)}, {"created", created}, {"model", model}, {"object", "chat.completion"}};
  };
  std::vector<std::string> lines;  // without the "\n\n"
  std::vector<wire> chunks;        // parallel to lines; null for raw lines
  bool usageSent = false;
  std::optional<size_t> lastWithChoices;
  if (auto events = reply.find("events"); events != reply.end() && events->is_array()) {
    for (const auto& ev : *events) {
      if (auto raw = ev.find("raw"); raw != ev.end()) {
        // A raw event adds to both vectors, with null marking its place, so that index i means the
        // same event in each. Its other keys are ignored.
        lines.push_back(raw->get<std::string>());
        chunks.emplace_back(nullptr);
        continue;
      }
      wire chunk = frame(wire::array());
      // An event with none of these keys keeps the empty choices array. Each delta made here
      // carries the role, and one with only a finish reason has nothing else in it.
      if (ev.contains("content") || ev.contains("function_call") || ev.contains("finish_reason")) {
        wire delta{{"role", "assistant"}};
        if (ev.contains("content")) delta["content"] = ev["content"];
        if (ev.contains("function_call")) {
          delta["function_call"] = wire::parse(ev["function_call"].dump());
          delta["functions_state_id"] = "mock-state";
        }
        wire choice{{"delta", delta}, {"index", 0}};
        if (ev.contains("finish_reason")) choice["finish_reason"] = ev["finish_reason"];
        chunk["choices"] = wire::array({choice});
        // The size before the append is the index this chunk will get. For two content events and
        // a finish event it ends as 2, so the usage lands on the third chunk.
        lastWithChoices = chunks.size();
      }
      if (ev.contains("usage")) {
        chunk["usage"] = Usage(ev["usage"]);
        usageSent = true;
      }
      lines.emplace_back();
      chunks.push_back(std::move(chunk));
    }
  }
  // The service reports usage once, on the chunk that ends the answer.
  if (!usageSent && lastWithChoices) {
    chunks[*lastWithChoices]["usage"] = Usage(reply.contains("usage") ? reply["usage"] : EmptyUsage());
  }
  std::string body;
  for (size_t i = 0; i < lines.size(); ++i) {
    body += chunks[i].is_null() ? lines[i] : "data: " + chunks[i].dump();
    body += "\n\n";
  }
  if (reply.value("done", true)) body += "data: [DONE]\n\n";
  res.set_content(body, "text/event-stream");
}

// Answers in the order the requests were recorded. The lock is held while the list is built and
// serialized, so a request recorded meanwhile waits and appears in the next listing.
void MockGigaChat::Impl::AnswerRequests(httplib::Response& res) {
  wire out = wire::array();
  std::lock_guard lock(mu);
  for (const auto& r : requests) {
    out.push_back({{"method", r.method}, {"path", r.path}, {"headers", r.headers}, {"body", r.body}});
  }
  res.set_content(out.dump(), "application/json");
}

MockGigaChat::MockGigaChat(std::string authKey, int port) : impl_(std::make_unique<Impl>(std::move(authKey), port)) {}
// Defined here because unique_ptr needs the complete Impl type to destroy it, and the header only
// declares it.
MockGigaChat::~MockGigaChat() = default;

// The port does not change after construction, so the URLs are built without the lock.
std::string MockGigaChat::BaseURL() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + "/api/v1"; }
std::string MockGigaChat::TokenURL() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/api/v2/oauth";
}

// Applies to tokens issued from now on; those already out keep the expiry stored with them.
void MockGigaChat::SetTokenLifetime(milliseconds lifetime) {
  std::lock_guard lock(impl_->mu);
  impl_->tokenLifetime = lifetime;
}
void MockGigaChat::SetTokenDelay(milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->tokenDelay = delay;
}
void MockGigaChat::PushTokenReply(json reply) {
  std::lock_guard lock(impl_->mu);
  impl_->tokenReplies.push_back(std::move(reply));
}
// Tokens issued under the former scope go on working, since the scope is compared only when a
// token is requested.
void MockGigaChat::SetScope(std::string scope) {
  std::lock_guard lock(impl_->mu);
  impl_->scope = std::move(scope);
}
void MockGigaChat::RevokeTokens() {
  std::lock_guard lock(impl_->mu);
  impl_->tokens.clear();
}
size_t MockGigaChat::TokenRequests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tokenRequests;
}
// Includes tokens that have expired or been revoked, in the order they were issued, but not those
// written into scripted token replies.
std::vector<std::string> MockGigaChat::IssuedTokens() const {
  std::lock_guard lock(impl_->mu);
  return impl_->issued;
}
// The reply is not checked here. An unknown type shows up as a 500 when a chat request takes it
// from the queue.
void MockGigaChat::Push(json reply) {
  std::lock_guard lock(impl_->mu);
  impl_->replies.push_back(std::move(reply));
}
void MockGigaChat::SetDefault(json reply) {
  std::lock_guard lock(impl_->mu);
  impl_->defaultReply = std::move(reply);
}
void MockGigaChat::SetModels(std::vector<std::string> ids) {
  std::lock_guard lock(impl_->mu);
  impl_->models = std::move(ids);
  // Drops a scripted answer set earlier, which would otherwise hide the new list, so the later of
  // the two setters wins.
  impl_->modelsReply.reset();
}
void MockGigaChat::SetModelsReply(json reply) {
  std::lock_guard lock(impl_->mu);
  impl_->modelsReply = std::move(reply);
}
std::vector<GigaChatRequest> MockGigaChat::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace orvex::testing
