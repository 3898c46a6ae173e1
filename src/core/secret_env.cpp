#include "core/secret_env.h"

#include <mutex>
#include <set>

extern char** environ;

namespace orvex {
namespace {

std::mutex& secretMutex() {
  static std::mutex m;
  return m;
}

std::set<std::string, std::less<>>& secretNames() {
  static auto* names = new std::set<std::string, std::less<>>();
  return *names;
}

}  // namespace

void MarkSecretEnv(std::string_view name) {
  if (name.empty()) return;
  std::lock_guard lock(secretMutex());
  secretNames().emplace(name);
}

bool IsSecretEnv(std::string_view name) {
  std::lock_guard lock(secretMutex());
  return secretNames().count(name) > 0;
}

std::vector<std::string> EnvironWithoutSecrets() {
  std::vector<std::string> out;
  std::lock_guard lock(secretMutex());
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (secretNames().count(entry.substr(0, eq)) > 0) continue;
    out.emplace_back(entry);
  }
  return out;
}

}  // namespace orvex
