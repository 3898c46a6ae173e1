// Task routing: before the first model request of a run, a short request that names a path goes
// straight to work; anything else is classified by one small non-streaming request into a scope,
// a strategy and a workflow, which become a hint for the system prompt. A failed classification
// falls back to a keyword test. Routing never fails a run. The classification request is metered as
// a service request.
//
// Thread-safety: free functions without shared state; safe from any thread.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "provider/provider.h"

namespace orvex::agent {

struct RoutingDecision {
  std::string Strategy;  // "direct", "plan" or "plan_and_subagent"
  std::string Scope;     // "small", "medium" or "large"
  bool NeedsClarify = false;
  std::string Clarification;
  std::vector<std::string> Facts;
  std::string Workflow;  // "debug", "implement", "analyze", "refactor" or empty
};

struct Routing {
  std::string Hint;
  std::string Workflow;
};

Routing routeTask(const Context& ctx, provider::Provider& p, const std::string& model, const std::string& request);
bool isSimpleRequest(std::string_view request);
Result<RoutingDecision> classifyTask(const Context& ctx, provider::Provider& p, const std::string& model,
                                     const std::string& request);
std::string buildRoutingHint(const RoutingDecision& d);
std::string keywordFallback(std::string_view request);
bool isBroadScope(std::string_view text);
bool isAnalytical(std::string_view text);
std::string stripJSONFence(std::string_view text);

}  // namespace orvex::agent
