// A small misbehaving MCP server over standard input and output, for the client's fault tests.
//
//   orvex-mcp-fake-server [--slow-start MS] [--no-init] [--garbage] [--stderr-flood BYTES]
//                         [--pages N] [--ignore-term] [--version V] [--annotate]
//
// Tools: echo {text, delay_ms}, hang, exit, huge {bytes}, mixed, fail, ping_first, read,
// get_env {name}, bad_schema (its schema is not an object). With --annotate, echo, mixed and
// get_env carry annotations. The unlisted tool "deep" {levels} answers with a message nested that
// deep (100,000 levels unless told).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

using json = nlohmann::json;

namespace {

// Echo threads and the main loop both write answers, so this lock keeps each output line whole.
// The two flags below need no lock: they are set while the arguments are parsed, before a thread
// exists, and only read afterwards.
std::mutex outMu;
bool garbage = false;
bool annotate = false;

// The text, its newline and the flush happen under one lock. Without the flush, stdout on a pipe
// would hold the answer in its buffer while the client waits. The text must hold no raw newline,
// which an unindented dump() ensures by escaping them.
void writeLine(const std::string& s) {
  std::lock_guard lk(outMu);
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// With garbage on, the noise goes out ahead of the real answer. Each line takes the lock by
// itself, so answers from echo threads can fall between these lines but never inside one.
void answer(const json& id, json result) {
  if (garbage) {
    writeLine("this is not json");
    writeLine(R"({"jsonrpc":"2.0"})");
    writeLine("[]");
    writeLine("");
    writeLine(R"({"jsonrpc":"2.0","id":999999,"result":{}})");
    writeLine(R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"noise"}})");
  }
  writeLine(json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}.dump());
}

json text(const std::string& t) { return json{{"content", json::array({{{"type", "text"}, {"text", t}}})}}; }

// Built anew for each tools/list request, in a fixed order. Paging relies on that order, because a
// cursor is only a page number into this list.
json toolList() {
  auto obj = [](json props) { return json{{"type", "object"}, {"properties", std::move(props)}}; };
  json tools = json::array();
  tools.push_back({{"name", "echo"}, {"description", "Echoes text"},
                   {"inputSchema", obj({{"text", {{"type", "string"}}}, {"delay_ms", {{"type", "integer"}}}})}});
  tools.push_back({{"name", "hang"}, {"description", "Never answers"}, {"inputSchema", obj(json::object())}});
  tools.push_back({{"name", "exit"}, {"description", "Exits mid-call"}});
  tools.push_back({{"name", "huge"}, {"description", "A large answer"}, {"inputSchema", obj({{"bytes", {{"type", "integer"}}}})}});
  tools.push_back({{"name", "mixed"}, {"description", "Text and image items"}});
  tools.push_back({{"name", "fail"}, {"description", "Reports an error"}});
  tools.push_back({{"name", "ping_first"}, {"description", "Pings the client before answering"}});
  tools.push_back({{"name", "read"}, {"description", "Clashes with a built-in tool"}});
  tools.push_back({{"name", "get_env"}, {"description", "An environment variable"},
                   {"inputSchema", obj({{"name", {{"type", "string"}}}})}});
  tools.push_back({{"name", "bad_schema"}, {"description", "Schema is not an object"}, {"inputSchema", "nope"}});
  if (annotate) {
    for (auto& t : tools) {
      if (t["name"] == "echo") t["annotations"] = {{"readOnlyHint", true}};
      if (t["name"] == "mixed") t["annotations"] = {{"title", "Mixed"}, {"readOnlyHint", false}};
      if (t["name"] == "get_env") t["annotations"] = {{"readOnlyHint", true}, {"destructiveHint", true}};
    }
  }
  return tools;
}

}  // namespace

// Options are handled first, then one thread reads a message per line until stdin closes. Only
// echo works on a thread of its own, so its delay does not hold up later requests and answers may
// leave out of order.
int main(int argc, char** argv) {
  int slowStart = 0, pages = 1;
  long stderrFlood = 0;
  bool noInit = false, ignoreTerm = false;
  std::string version = "2025-06-18";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances i as well, so that the loop does not take an option's value for the next option.
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--slow-start") slowStart = std::stoi(next());
    else if (a == "--no-init") noInit = true;
    else if (a == "--garbage") garbage = true;
    else if (a == "--stderr-flood") stderrFlood = std::stol(next());
    else if (a == "--pages") pages = std::stoi(next());
    else if (a == "--ignore-term") ignoreTerm = true;
    else if (a == "--version") version = next();
    else if (a == "--annotate") annotate = true;
  }
  // Set before the flood and the slow start, so a SIGTERM during startup is ignored too.
  if (ignoreTerm) ::signal(SIGTERM, SIG_IGN);
  if (const char* secret = std::getenv("FAKE_SECRET")) std::fprintf(stderr, "starting with secret %s\n", secret);
  if (stderrFlood > 0) {
    // Whole chunks are written, so the amount is rounded up: 5000 asks for two chunks, 8192 bytes.
    // This runs before the first read of stdin, so a client that does not drain stderr can fill
    // the pipe and never see initialize answered.
    std::string chunk(4096, 'e');
    chunk.back() = '\n';
    for (long n = 0; n < stderrFlood; n += static_cast<long>(chunk.size())) std::fwrite(chunk.data(), 1, chunk.size(), stderr);
    std::fflush(stderr);
  }
  if (slowStart > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slowStart));

  // Id of the ping_first call that waits for the client's pong; null when none is waiting.
  json pendingPing;
  std::string line;
  while (std::getline(std::cin, line)) {
    // Parsing without exceptions turns bad input into a discarded value. Such lines, and anything
    // that is not an object, batches included, are skipped without an answer.
    auto msg = json::parse(line, nullptr, false);
    if (msg.is_discarded() || !msg.is_object()) continue;
    if (!msg.contains("method")) {
      // The client's answer to our ping.
      if (msg.value("id", json()) == "srv-1" && !pendingPing.is_null()) {
        // Answers the parked tools/call, not the ping. Clearing the slot keeps a repeated pong
        // from answering it twice.
        answer(pendingPing, text("pong received"));
        pendingPing = nullptr;
      }
      continue;
    }
    std::string method = msg["method"];
    json id = msg.value("id", json());
    json params = msg.value("params", json::object());
    if (method == "initialize") {
      // Only initialize is swallowed; the loop goes on, so the process stays alive and the client
      // has to give up by itself.
      if (noInit) continue;
      answer(id, {{"protocolVersion", version}, {"capabilities", {{"tools", json::object()}}},
                  {"serverInfo", {{"name", "fake"}, {"version", "1"}}}});
    } else if (method == "tools/list") {
      json all = toolList();
      // Rounds up, so the page count is an upper limit. The list has 10 tools: 3 pages give 4 per
      // page (4, 4, 2), while 6 pages give 2 per page and so only 5 pages.
      size_t per = (all.size() + pages - 1) / pages;
      // The cursor is the page number as text, and no cursor means page 0. A page past the end
      // yields an empty slice and no nextCursor.
      size_t page = params.contains("cursor") ? std::stoul(params["cursor"].get<std::string>()) : 0;
      json slice = json::array();
      for (size_t i = page * per; i < std::min(all.size(), (page + 1) * per); ++i) slice.push_back(all[i]);
      json result = {{"tools", slice}};
      if ((page + 1) * per < all.size()) result["nextCursor"] = std::to_string(page + 1);
      answer(id, result);
    } else if (method == "tools/call") {
      std::string name = params.value("name", "");
      json args = params.value("arguments", json::object());
      if (name == "echo") {
        int delay = args.value("delay_ms", 0);
        std::string t = args.value("text", "");
        // Captures copies, since the loop's variables are gone by the time the delay ends. The
        // thread is detached, so an answer still waiting when main returns is lost.
        std::thread([id, delay, t] {
          std::this_thread::sleep_for(std::chrono::milliseconds(delay));
          answer(id, text(t));
        }).detach();
      } else if (name == "hang") {
      } else if (name == "exit") {
        // Leaves at once with status 3 and no answer to this call. Nothing is flushed here, but
        // writeLine has already flushed earlier answers.
        std::_Exit(3);
      } else if (name == "huge") {
        answer(id, text(std::string(args.value("bytes", 1000), 'x')));
      } else if (name == "mixed") {
        answer(id, {{"content", json::array({{{"type", "text"}, {"text", "one"}},
                                             {{"type", "image"}, {"data", "AAAA"}, {"mimeType", "image/png"}},
                                             {{"type", "text"}, {"text", "two"}}})}});
      } else if (name == "fail") {
        // A tool's own failure is a normal result marked isError, unlike the JSON-RPC error an
        // unknown tool gets below.
        json r = text("it broke");
        r["isError"] = true;
        answer(id, r);
      } else if (name == "ping_first") {
        // Nothing is answered yet: the id is parked and the loop reads on, until the branch for
        // messages without a method sees the pong.
        pendingPing = id;
        writeLine(R"({"jsonrpc":"2.0","id":"srv-1","method":"ping"})");
      } else if (name == "deep") {
        // Written by hand: dumping a value this deep would overflow this program's own stack.
        size_t levels = std::max<size_t>(args.value("levels", size_t{100000}), 2) - 2;
        writeLine(R"({"jsonrpc":"2.0","id":)" + id.dump() + R"(,"result":{"content":[],"deep":)" +
                  std::string(levels, '[') + std::string(levels, ']') + "}}");
      } else if (name == "get_env") {
        const char* v = std::getenv(args.value("name", "").c_str());
        // An unset variable and an empty one give the same empty text.
        answer(id, text(v ? v : ""));
      } else {
        writeLine(json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32602}, {"message", "Unknown tool: " + name}}}}.dump());
      }
    } else if (!id.is_null()) {
      // Reached only with an id, so notifications such as notifications/initialized get no reply.
      writeLine(json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "Method not found"}}}}.dump());
    }
  }
  // Closing stdin does not end the process in this mode, and SIGTERM is ignored, so it takes a
  // SIGKILL to stop it.
  if (ignoreTerm) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return 0;
}
