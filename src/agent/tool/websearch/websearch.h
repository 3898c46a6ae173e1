// The "web_search" tool: posts the query to the search service's plain-HTML results page,
// retries transient failures twice, and gives the model a numbered list of titles, addresses
// and snippets.
//
// Read-only and stateless: safe to call from several conversations at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool/tool.h"
#include "http/client.h"

namespace orvex::tool::websearch {

// Steps of Execute, reachable for their tests.
namespace detail {

struct SearchResult {
  std::string Title;
  std::string URL;
  std::string Description;
  bool operator==(const SearchResult&) const = default;
};

// The result entries of a results page in document order; fails only when the page cannot be
// parsed.
Result<std::vector<SearchResult>> ParseSearchResults(std::string_view html);

// "1. Title\n   URL\n   Description\n" per result, a blank line between results.
std::string FormatSearchResults(const std::vector<SearchResult>& results);

}  // namespace detail

class Tool : public tool::Tool {
 public:
  // searchURL: the service's address without a trailing slash; empty means the build setting.
  explicit Tool(std::string searchURL = "", std::shared_ptr<const http::Client> client = nullptr);

  std::string Description() const override;
  Result<Output> Execute(const Context& ctx, std::string_view arguments) override;
  std::string FormatCall(std::string_view arguments) const override;
  bool IsReadOnly() const override { return true; }
  std::string Name() const override { return "web_search"; }
  std::string Parameters() const override;
  Verdict Check(const Context& ctx, std::string_view arguments) const override;
  bool RequiresConfirm() const override { return false; }

 private:
  Result<std::vector<detail::SearchResult>> search(const Context& ctx, const std::string& query,
                                                   const std::string& region) const;
  Result<std::string> attempt(const Context& ctx, const std::string& form) const;

  std::string searchURL_;
  std::shared_ptr<const http::Client> client_;
};

}  // namespace orvex::tool::websearch
