// The MCP connection manager: connects the configured servers, registers a bridge tool per
// server tool in the given registry, and takes them away again.
//
// Network steps run outside the manager's lock; a server being connected counts as taken, so
// two connections of one server cannot race. After Close every connect fails.
//
// Thread safety: every method may be called from any thread at any time (the start-up
// connection task and the user interface call it concurrently).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/tool/tool.h"
#include "core/context.h"
#include "core/error.h"
#include "mcp/client.h"
#include "mcp/config.h"

namespace orvex::mcp {

class Manager {
 public:
  explicit Manager(Config cfg, ClientOptions opts = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Sorted.
  std::vector<std::string> ServerNames() const;
  std::vector<std::string> ConnectedNames() const;
  // 0 when not connected.
  int ServerToolCount(const std::string& name) const;

  // Connects the server and registers its tools; returns how many were registered.
  Result<int> ConnectServer(const Context& ctx, const std::string& name, tool::Registry& registry);
  // Removes the server's tools from the registry and closes its session.
  Result<void> DisconnectServer(const std::string& name, tool::Registry& registry);
  // Closes every session at once (about a second at most) and ends connections in progress.
  // Registered tools stay in their registry.
  void Close();

 private:
  const Config cfg_;
  const ClientOptions opts_;
  // Ended by Close, so connections in progress stop.
  const std::pair<Context, CancelFunc> life_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> conns_;
  std::map<std::string, std::vector<std::string>> serverTools_;
  std::set<std::string> connecting_;
  bool closed_ = false;
};

}  // namespace orvex::mcp
