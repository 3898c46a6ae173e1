// MCP transports: a child process spoken to over its standard input and output, and a
// streamable HTTP endpoint. A transport moves message texts; the session (client.h) gives them
// meaning.
//
// Thread safety: Send and StartSession may be called from several threads at once; Start once
// before any Send; Close from any thread, any number of times. Sink functions are called on the
// transport's reader thread (stdio) or on the thread whose Send received the message (HTTP),
// never after Close has returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "mcp/jsonrpc.h"

namespace orvex::mcp {

// Messages larger than this are dropped; the call they answer fails.
inline constexpr size_t kDefaultMaxMessageBytes = 16 << 20;

// A streamable HTTP server answered 404 to a request that carried its session id: it no
// longer knows the session (it restarted, or the session timed out) and a new one must be
// started with a fresh initialize.
struct SessionExpired {
  // "http status 404" and what the server said.
  std::string detail;
  std::string Text() const { return "session expired (" + detail + ")"; }
};

struct Sink {
  std::function<void(Message&&)> onMessage;
  // A message over the size limit arrived; id is the answer id it seemed to carry.
  std::function<void(std::optional<int64_t> id, size_t bytes)> onOversize;
  // The connection is gone for good (the server exited or closed its output).
  std::function<void(const Error&)> onClosed;
  // A message was refused before decoding (nested deeper than kMaxJSONDepth); id is the answer
  // id it seemed to carry. May be unset.
  std::function<void(std::optional<int64_t> id, const Error& why)> onRefused;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // "stdio" or "streamable-http".
  virtual std::string Type() const = 0;
  virtual Result<void> Start(Sink sink) = 0;
  // Sends one message text. With answerId set, an HTTP transport reads the answer before it
  // returns and fails when none came; over stdio the answer arrives later through the sink.
  virtual Result<void> Send(const Context& ctx, std::string_view message, std::optional<int64_t> answerId) = 0;
  // Sends the initialize request that opens a session. Over HTTP it goes out without the current
  // session id, and the id its answer carries (or none) replaces that one; other sends meanwhile
  // keep the old id. A Send may fail with SessionExpired; this never does.
  virtual Result<void> StartSession(const Context& ctx, std::string_view message, int64_t answerId) {
    return Send(ctx, message, answerId);
  }
  // The protocol version agreed in the handshake, for transports that carry it on requests.
  virtual void SetProtocolVersion(std::string) {}
  // Ends the connection within about a second: the child is stopped and reaped, an HTTP session
  // is deleted.
  virtual void Close() = 0;
};

struct StdioOptions {
  // The server's name, for logs.
  std::string Server;
  std::string Command;
  std::vector<std::string> Args;
  // Added to (and overriding) the application's environment. The server inherits that
  // environment without the secret variables and values of core/secret_env.h and without
  // ORVEX_BROWSER_TOKEN; a variable named here reaches it with the value given here.
  std::map<std::string, std::string> Env;
  size_t MaxMessageBytes = kDefaultMaxMessageBytes;
};

// Fails when the command is not found. The child starts in Start.
Result<std::unique_ptr<Transport>> NewStdioTransport(StdioOptions opts);

struct HTTPOptions {
  std::string Server;
  std::string URL;
  // Set on every request, replacing any value of the same name.
  std::map<std::string, std::string> Headers;
  size_t MaxMessageBytes = kDefaultMaxMessageBytes;
};

Result<std::unique_ptr<Transport>> NewHTTPTransport(HTTPOptions opts);

// text with every secret (values of four or more bytes) replaced by "[redacted]".
std::string Redact(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace orvex::mcp
