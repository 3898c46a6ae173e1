// The "fetch" tool: one document over HTTP or HTTPS as text for the model. HTML becomes
// Markdown, other text types pass as they are, binary content is refused; GitHub and Gist file
// pages are rewritten to their raw-content addresses. Requests to the local machine or to
// private networks are refused on every redirect hop: early by the URL's host when it spells
// such an address, and for any name by the address each connection is about to be opened to.
// Fetches go direct, never through a proxy from the environment (the proxy would resolve and
// reach the target where no check sees it).
//
// Read-only and stateless: safe to call from several conversations at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool/tool.h"
#include "http/client.h"

namespace orvex::tool::fetch {

struct FetchOptions {
  // Defaults are the build settings.
  std::string githubHost;
  std::string githubRawURL;
  std::string gistHost;
  std::string gistRawURL;
  // For tests against servers on 127.0.0.1 only: loopback addresses are let through; private
  // networks stay refused.
  bool allowLoopback = false;
  // For tests too: these exact address literals ("127.0.0.1") are let through, no others.
  std::vector<std::string> allowAddresses;

  static FetchOptions Defaults();
};

class Tool : public tool::Tool {
 public:
  explicit Tool(FetchOptions opts = FetchOptions::Defaults(), std::shared_ptr<const http::Client> client = nullptr);

  std::string Description() const override;
  Result<Output> Execute(const Context& ctx, std::string_view arguments) override;
  std::string FormatCall(std::string_view arguments) const override;
  bool IsReadOnly() const override { return true; }
  std::string Name() const override { return "fetch"; }
  std::string Parameters() const override;
  Verdict Check(const Context& ctx, std::string_view arguments) const override;
  bool RequiresConfirm() const override { return false; }

 private:
  FetchOptions opts_;
  std::shared_ptr<const http::Client> client_;
};

// Steps of Execute, reachable for their tests.
namespace detail {

// True for "localhost" (and names under it) and for address literals that are not public (see
// http::ScopeOf; IPv4-mapped and NAT64 addresses judged by their IPv4 part). Names are not
// resolved here; connections check the resolved address.
bool IsPrivateHost(std::string_view host);

// The raw-content address of a GitHub file page or a Gist page; any other URL as parsed and
// written back. Fails when the URL does not parse.
Result<std::string> RewriteURL(std::string_view url, const FetchOptions& opts);

}  // namespace detail

}  // namespace orvex::tool::fetch
