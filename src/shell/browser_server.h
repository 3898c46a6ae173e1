// The browser-mode server behind RunBrowser, separate so that tests can start and stop it in
// process: bind, then serve until stopped. One thread holds every connection (browser_loop.h);
// only calls take a worker thread, so event streams, idle or slow clients and refused bodies never
// delay a call.
//
// Thread safety: Start and Stop from one owning thread; Emit, Readers and DroppedEvents from any
// thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "shell/bindings.h"
#include "shell/browser_http.h"

namespace orvex::shell::detail {

struct LoopbackAddr {
  std::string IP;  // canonical: "127.0.0.1", "::1"
  int Port = 0;    // 0: any free port
  bool V6 = false;
};

// "127.x.x.x:PORT" or "[::1]:PORT"; anything else (other addresses, names, no port) fails.
Result<LoopbackAddr> ParseLoopbackAddr(std::string_view addr);

// SHA-256 digests compared in constant time, so neither content nor length leaks through timing.
bool TokensEqual(std::string_view a, std::string_view b);

class BrowserServer final : public Host {
 public:
  // Parses and binds addr (refusing non-loopback addresses before binding); no request is
  // served until Start. token empty: 32 random bytes in hex.
  static Result<std::unique_ptr<BrowserServer>> Bind(const std::string& addr, std::string token,
                                                     const Bindings& bindings, const ServeLimits& limits = {});
  ~BrowserServer() override;
  BrowserServer(const BrowserServer&) = delete;
  BrowserServer& operator=(const BrowserServer&) = delete;

  int Port() const { return port_; }
  // What the Host header must name: "127.0.0.1:PORT" or "[::1]:PORT".
  const std::string& Authority() const { return authority_; }
  const std::string& Token() const { return token_; }
  // http://AUTHORITY/?token=TOKEN
  std::string URL() const;

  void Start();
  // Ends the event streams, stops accepting, closes open connections and waits for the calls in
  // progress. Idempotent.
  void Stop();

  void Emit(const std::string& name, const nlohmann::json& payload) override;
  Result<std::string> SelectDirectory(const DialogTexts& texts) override;
  Result<std::string> SaveFile(const DialogTexts& texts, const std::string& defaultName,
                               const std::vector<FileFilter>& filters) override;

  // Connected event readers, and events taken out of the queues of readers that fell behind
  // (replaced by a resync, see event_outbox.h), counted once per reader.
  size_t Readers() const;
  uint64_t DroppedEvents() const { return dropped_.load(); }
  // Open connections of every kind.
  size_t Connections() const;

  struct Impl;

 private:
  BrowserServer() = default;
  std::unique_ptr<Impl> impl_;
  std::string authority_;
  std::string token_;
  int port_ = 0;
  std::atomic<uint64_t> dropped_{0};
};

// RunBrowser without the signals: binds, prints the serving line to announce, runs
// Hooks.Startup, serves until stop ends, stops serving, runs Hooks.Shutdown.
Result<void> ServeBrowser(const std::string& addr, const std::string& token, const Bindings& bindings,
                          const Hooks& hooks, const Context& stop, std::ostream& announce);

}  // namespace orvex::shell::detail
