/*
 * Keeps live sessions in conns_ and the tool names each of them added in serverTools_, two maps
 * that change together under mu_. ConnectServer reserves the name, does the slow work unlocked,
 * then locks again to publish the result. DisconnectServer and Close go the other way: they take
 * entries out under the lock and close the sessions after releasing it. Nothing sets closed_ back
 * to false, so a manager cannot be reused after Close.
 */
#include "mcp/manager.h"

#include <thread>

#include "core/log.h"
#include "core/text.h"
#include "mcp/bridge.h"

namespace orvex::mcp {
namespace {

void closeSession(const std::string& server, const std::shared_ptr<Session>& s) {
  if (auto r = s->Close(); !r) log::Warn("mcp close failed", {{"server", server}, {"error", r.error()}});
}

// Any type other than "streamable-http" ends up as stdio, so the configuration has to be validated
// before this is called.
Result<std::unique_ptr<Transport>> makeTransport(const std::string& name, const ServerConfig& sc) {
  if (sc.TransportType() == "streamable-http") {
    return NewHTTPTransport(HTTPOptions{name, sc.URL, sc.Headers});
  }
  return NewStdioTransport(StdioOptions{name, sc.Command, sc.Args, sc.Env});
}

}  // namespace

Manager::Manager(Config cfg, ClientOptions opts)
    : cfg_(std::move(cfg)), opts_(std::move(opts)), life_(WithCancel(Context::Background())) {}

Manager::~Manager() { Close(); }

std::vector<std::string> Manager::ServerNames() const {
  std::vector<std::string> names;
  for (const auto& [name, sc] : cfg_.MCPServers) names.push_back(name);
  return names;
}

std::vector<std::string> Manager::ConnectedNames() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> names;
  for (const auto& [name, s] : conns_) names.push_back(name);
  return names;
}

int Manager::ServerToolCount(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = serverTools_.find(name);
  return it == serverTools_.end() ? 0 : static_cast<int>(it->second.size());
}

Result<int> Manager::ConnectServer(const Context& ctx, const std::string& name, tool::Registry& registry) {
  ServerConfig sc;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(Error::New("mcp manager closed"));
    if (conns_.count(name) != 0) return Fail(Error::New("server " + Quote(name) + " already connected"));
    if (connecting_.count(name) != 0) return Fail(Error::New("server " + Quote(name) + " is already connecting"));
    auto it = cfg_.MCPServers.find(name);
    if (it == cfg_.MCPServers.end()) return Fail(Error::New("server " + Quote(name) + " not found in config"));
    sc = it->second;
    if (auto v = sc.Validate(name); !v) return Fail(v.error());
    connecting_.insert(name);
  }
  // Gives the name back on every way out, failures included. It is declared after the locked block
  // has ended, because its destructor takes mu_, which is not recursive.
  struct Release {
    Manager* m;
    const std::string& name;
    ~Release() {
      std::lock_guard lk(m->mu_);
      m->connecting_.erase(name);
    }
  } release{this, name};

  auto transport = makeTransport(name, sc);
  if (!transport) return Fail(Wrap("transport", transport.error()));

  // cctx ends with the caller's context or, through the registration on life_, with Close,
  // whichever comes first.
  auto [cctx, cancel] = WithCancel(ctx);
  DoneRegistration onClose = life_.first.OnDone(cancel);
  auto session = Session::Connect(cctx, std::move(*transport), opts_);
  if (!session) return Fail(Wrap("connect", session.error()));
  auto tools = (*session)->ListTools(cctx);
  if (!tools) {
    closeSession(name, *session);
    return Fail(Wrap("list tools", tools.error()));
  }

  std::vector<std::string> registered;
  for (const auto& info : *tools) {
    auto bt = BridgeTool::New(info, *session);
    if (!bt) {
      log::Warn("mcp bridge tool failed", {{"server", name}, {"tool", info.Name}, {"error", bt.error()}});
      continue;
    }
    // A refused tool is skipped and the connection goes on. Its name stays out of registered, so a
    // later Unregister does not remove a tool that this call did not add.
    if (auto r = registry.Register(*bt); !r) {
      log::Warn("mcp tool name conflict", {{"server", name}, {"tool", info.Name}, {"error", r.error()}});
      continue;
    }
    registered.push_back(info.Name);
  }

  bool closedMeanwhile = false;
  {
    // Testing closed_ and storing the session under one lock leaves no gap: either Close finds the
    // session in conns_ and closes it, or this call sees closed_ and has to undo its own work.
    std::lock_guard lk(mu_);
    closedMeanwhile = closed_;
    if (!closed_) {
      conns_[name] = *session;
      serverTools_[name] = registered;
    }
  }
  if (closedMeanwhile) {
    for (const auto& t : registered) registry.Unregister(t);
    closeSession(name, *session);
    return Fail(Error::New("mcp manager closed"));
  }
  log::Info("mcp server connected", {{"server", name}, {"transport", sc.TransportType()}, {"tools", registered.size()}});
  return static_cast<int>(registered.size());
}

Result<void> Manager::DisconnectServer(const std::string& name, tool::Registry& registry) {
  std::shared_ptr<Session> session;
  std::vector<std::string> tools;
  {
    // Of two concurrent disconnects only one gets the session; the other fails as not connected,
    // and so does a server that is still connecting.
    std::lock_guard lk(mu_);
    auto it = conns_.find(name);
    if (it == conns_.end()) return Fail(Error::New("server " + Quote(name) + " not connected"));
    session = it->second;
    conns_.erase(it);
    tools = std::move(serverTools_[name]);
    serverTools_.erase(name);
  }
  // Tools leave the registry before their session closes, so it does not go on offering tools
  // whose session is gone.
  for (const auto& t : tools) registry.Unregister(t);
  closeSession(name, session);
  log::Info("mcp server disconnected", {{"server", name}});
  return Ok();
}

void Manager::Close() {
  std::map<std::string, std::shared_ptr<Session>> conns;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    conns.swap(conns_);
    serverTools_.clear();
  }
  // Runs after closed_ is set and mu_ is released, so a connect that stops because of it can take
  // the lock to release its name.
  life_.second();
  // In parallel: each close may wait for its child to leave.
  std::vector<std::jthread> closers;
  // The jthreads join when closers is destroyed, which happens before conns goes because it is
  // declared later; the references to the entries stay valid until then.
  for (auto& entry : conns) closers.emplace_back([&entry] { closeSession(entry.first, entry.second); });
}

}  // namespace orvex::mcp
