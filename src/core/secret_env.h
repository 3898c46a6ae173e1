// Environment variables that hold secrets (model-service keys). Programs the agent starts (shell
// commands, the search tool's grep) get this process's environment without them, so a command
// such as "printenv" cannot show a key to the model.
//
// Thread safety: every function may be called from any thread. The environment itself must not
// change while EnvironWithoutSecrets reads it (start-up sets it before other threads run).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvex {

// Adds name to the process-wide set of secret variables. Empty names are ignored.
void MarkSecretEnv(std::string_view name);

bool IsSecretEnv(std::string_view name);

// This process's environment as NAME=value entries, in its order, without the marked variables.
std::vector<std::string> EnvironWithoutSecrets();

}  // namespace orvex
