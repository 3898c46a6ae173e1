// The MCP client session: the initialisation handshake, tool listing, tool calls and close over
// one transport.
//
// Calls are matched to answers by id, so any number may be in flight at once. Requests the
// server sends are answered ("ping" with an empty result, the rest with "method not found");
// notifications are ignored. A call whose context ends returns at once with the context's error
// and the server is told with "notifications/cancelled". Every request also has a time limit of
// its own, so a server that never answers cannot hold a caller for ever.
//
// When an HTTP server no longer knows the session (it answers 404 to the session id), the
// request starts a new session (the handshake again) and is sent once more; a second 404 is an
// error. Calls that find the session gone at the same time share one new handshake.
//
// Thread safety: every method may be called from any thread at any time; Close ends the calls
// in flight with an error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "mcp/transport.h"

namespace orvex::mcp {

// The protocol revision this client asks for; older ones the server may answer with are
// accepted too.
inline constexpr const char* kProtocolVersion = "2025-06-18";

struct ClientOptions {
  std::string Name = "orvex";
  std::string Version = "0.1.0";
  // Limits of the handshake, of each tools/list page and of each tool call.
  Clock::duration ConnectTimeout = std::chrono::seconds(30);
  Clock::duration ListTimeout = std::chrono::seconds(30);
  Clock::duration CallTimeout = std::chrono::minutes(10);
};

struct ToolInfo {
  std::string Name;
  std::string Description;
  // The input schema as the server sent it; null when there was none.
  json InputSchema;
  // The tool's "annotations" object as the server sent it (readOnlyHint, destructiveHint, ...);
  // null when there was none or it was not an object.
  json Annotations;
};

struct ContentItem {
  std::string Type;
  std::string Text;
};

struct CallToolResult {
  std::vector<ContentItem> Content;
  bool IsError = false;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Starts the transport and performs the handshake. On failure the transport is closed.
  static Result<std::shared_ptr<Session>> Connect(const Context& ctx, std::unique_ptr<Transport> transport,
                                                  ClientOptions opts = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Every page, following nextCursor.
  Result<std::vector<ToolInfo>> ListTools(const Context& ctx);
  Result<CallToolResult> CallTool(const Context& ctx, const std::string& name, const json& arguments);
  // Ends the session; later calls fail. Idempotent.
  Result<void> Close();

  std::string TransportType() const { return transportType_; }
  // The protocol revision agreed in the handshake.
  std::string ProtocolVersion() const;

 private:
  struct Pending;
  struct Outbox;

  Session(std::unique_ptr<Transport> transport, ClientOptions opts);
  Result<void> handshake(const Context& ctx);
  Result<void> renewSession(const Context& ctx, uint64_t seen);
  Result<json> request(const Context& ctx, const std::string& method, json params, Clock::duration limit);
  Result<void> notify(const Context& ctx, const std::string& method, json params);
  void onMessage(Message&& m);
  void onOversize(std::optional<int64_t> id, size_t bytes);
  void onRefused(std::optional<int64_t> id, const Error& why);
  // Ends the call waiting for the answer id with err; nothing when none waits.
  void failPending(std::optional<int64_t> id, Error err);
  void onClosed(const Error& err);
  void enqueue(std::string message);

  const ClientOptions opts_;
  const std::unique_ptr<Transport> transport_;
  const std::string transportType_;
  std::unique_ptr<Outbox> outbox_;

  mutable std::mutex mu_;
  int64_t nextId_ = 1;
  std::map<int64_t, std::shared_ptr<Pending>> pending_;
  Error closedErr_;
  bool closed_ = false;
  std::string version_;
  // Counts the handshakes after a lost session; a request remembers the count it was sent
  // under, so it can tell whether someone already started a newer session than the one it used.
  uint64_t sessionGen_ = 0;
  bool renewing_ = false;
  Error renewErr_;  // how the last of them failed, if it did
  std::condition_variable renewCv_;
};

}  // namespace orvex::mcp
