// The tool contract, the registry that collects tools, and helpers the tools share.
//
// A registry may have a parent whose tools it shows (minus an exclusion set) beneath its own.
// The parent is consulted at each call, so tools added to or removed from the parent later
// appear in or vanish from every child at once.
//
// Thread safety: registries take their own reader-writer lock and never hold it while calling
// their parent. Tools must be safe to call from several conversations at once.
#pragma once

#include <cstdint>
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

// What a call's confirmation shows beside the call itself.
struct Detail {
  std::string Kind;  // "content": the start of a file about to be written; "diff": a unified diff
  std::string Text;  // shown as lines (see safety::ShowLines)
  uint64_t Bytes = 0;
  uint64_t Lines = 0;
  bool Truncated = false;
};

// What the user is asked to approve. Every text in it is already made safe to show (nothing
// invisible, nothing that reorders the line).
struct Approval {
  std::string Text;    // the whole call, never shortened
  std::string Target;  // the resolved path the call acts on; "" when none
  bool Outside = false;
  // Codes the front end explains: "symlink", "outside", "gitdir", "escaped", "lookalike",
  // "dangerous", "overwrite".
  std::vector<std::string> Warnings;
  std::optional<tool::Detail> Detail;
  std::string OfferFolder;  // "allow this folder for this conversation"
  std::string OfferHost;    // "allow this host for this conversation"
  bool OfferRemember = false;
  std::string RememberKey;  // what "don't ask again" covers: exactly this call, or this tool
  std::string Sandbox;      // commands: "none" or "isolated"; "" for other tools
  // The state the call was shown against; Execute refuses to act when it no longer holds.
  std::string ExpectTarget;  // the resolved path
  std::string ExpectSHA256;  // the file's content hash; "" when it did not exist
};

// A call's judgement before it runs: run it, ask the user first, or refuse it outright.
struct Verdict {
  enum class Kind { Run, Ask, Refuse };
  Kind Decision = Kind::Run;
  std::string Refusal;  // the error result the model reads, for Refuse
  tool::Approval Ask;   // for Ask
};

inline Verdict RunVerdict() { return Verdict{}; }
inline Verdict RefuseVerdict(std::string why) { return Verdict{Verdict::Kind::Refuse, std::move(why), {}}; }
inline Verdict AskVerdict(Approval a) { return Verdict{Verdict::Kind::Ask, {}, std::move(a)}; }

// Set by tool execution in the context of every call: what the user approved, or nothing when
// the call was not asked about (set either way, so that a sub-agent's call never inherits the
// approval of the call that started it).
inline const ContextKey<std::optional<Approval>> ApprovedKey{"approved call"};

// What the user approved for the call running in ctx; nullptr when it was not asked about.
inline const Approval* ApprovedCall(const Context& ctx) {
  const auto* v = ctx.Value(ApprovedKey);
  return v != nullptr && v->has_value() ? &**v : nullptr;
}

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
  // Decides, before the call runs, whether it runs at once, asks the user (and what they see), or
  // is refused. The default asks, with ConfirmText, exactly when RequiresConfirm() is true.
  virtual Verdict Check(const Context& ctx, std::string_view arguments) const;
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
