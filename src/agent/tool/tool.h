// The tool contract, the registry that collects tools, and helpers the tools share.
//
// A registry may have a parent whose tools it shows (minus an exclusion set) beneath its own.
// The parent is consulted at each call, so tools added to or removed from the parent later
// appear in or vanish from every child at once.
//
// Thread safety: registries take their own reader-writer lock and never hold it while calling
// their parent. Tools must be safe to call from several conversations at once.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "provider/provider.h"

namespace orvex::tool {

// The outcome of one call, read by the model as a "tool" message.
struct Output {
  std::string Content;
  bool IsError = false;
  bool operator==(const Output&) const = default;
};

// {"content": ..., "is_error": true} with "is_error" left out when false.
json ToJSON(const Output& r);

inline Output ErrorOutput(std::string message) { return Output{std::move(message), true}; }

class Tool {
 public:
  virtual ~Tool() = default;
  virtual std::string Description() const = 0;
  // Runs one call with the model's raw JSON arguments. Problems of the call itself come back as
  // an error Output; the error return is for failures outside the tool's domain.
  virtual Result<Output> Execute(const Context& ctx, std::string_view arguments) = 0;
  // A one-line label of the call; never fails (undecodable arguments give the tool's name).
  virtual std::string FormatCall(std::string_view arguments) const = 0;
  // What the user is asked to approve: everything of the call that decides what it does, never
  // shortened (a short label could hide the end of a command). Tools whose label is already
  // complete keep the default.
  virtual std::string ConfirmText(std::string_view arguments) const { return FormatCall(arguments); }
  virtual bool IsReadOnly() const = 0;
  virtual std::string Name() const = 0;
  // The JSON Schema of the arguments, as raw JSON text.
  virtual std::string Parameters() const = 0;
  virtual bool RequiresConfirm() const = 0;
};

// Implemented by tools that can let some calls run without the user's approval.
class AutoApprover {
 public:
  virtual ~AutoApprover() = default;
  virtual bool CanAutoApprove(std::string_view arguments) const = 0;
};

class Registry {
 public:
  explicit Registry(std::shared_ptr<const Registry> parent = nullptr, std::set<std::string> exclude = {});

  // Fails with "tool \"name\" already registered" when this registry itself holds the name.
  Result<void> Register(std::shared_ptr<Tool> tool);
  // Removes a tool of this registry's own; the parent is never touched.
  void Unregister(const std::string& name);

  std::shared_ptr<Tool> Get(const std::string& name) const;
  // The merged view: the parent's tools minus the excluded ones, overlaid by this registry's own.
  // Ordered by name.
  std::vector<std::shared_ptr<Tool>> All() const;
  std::set<std::string> Names() const;
  std::vector<provider::ToolDefinition> Definitions() const;

 private:
  std::map<std::string, std::shared_ptr<Tool>> merged() const;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Tool>> tools_;
  const std::shared_ptr<const Registry> parent_;
  const std::set<std::string> exclude_;
};

// s cut to its first n-3 characters (code points) followed by "..." when longer than n characters.
std::string ShortenChars(std::string_view s, size_t n);

}  // namespace orvex::tool
