// The records the settings and first-run screens exchange with the application, in their JSON
// forms (keys exactly as the front end reads them).
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/storage/storage.h"

namespace orvex::desktop {

struct CatalogModelInfo {
  std::string ID, Name;
  int64_t ContextWindow = 0;
  bool CanReason = false;
};
// {"id","name","context_window","can_reason"}
void to_json(nlohmann::json& j, const CatalogModelInfo& m);

struct CatalogProviderInfo {
  std::string ID, Name;
  std::string APIKeyEnv;  // the catalog's variable name for the key
  std::string DefaultEndpoint;
  std::vector<CatalogModelInfo> Models;
};
// {"id","name","api_key_env","default_endpoint","models"}
void to_json(nlohmann::json& j, const CatalogProviderInfo& p);

struct ProviderStatus {
  std::string ID, Name;  // Name: the display name
  bool Enabled = false, HasKey = false;
  int64_t ModelCount = 0;
};
// {"id","name","enabled","has_key","model_count"}
void to_json(nlohmann::json& j, const ProviderStatus& p);

struct ProviderStatusDTO {
  std::string Name, Endpoint;
  bool HasKey = false;
  std::string KeyHint;
  bool Enabled = false;
};
// {"name","endpoint","has_key","key_hint","enabled"}
void to_json(nlohmann::json& j, const ProviderStatusDTO& p);

struct ConfigDTO {
  std::string DefaultModel;
  std::map<std::string, ProviderStatusDTO> Providers;
  bool Debug = false, DisableCondense = false;
  std::string Locale;
};
// {"default_model","providers","debug","disable_condense","locale"}
void to_json(nlohmann::json& j, const ConfigDTO& c);

struct BootstrapSnapshot {
  bool NeedsBootstrap = false;
  std::vector<storage::Project> Projects;
  std::string ActiveProjectID;
  std::vector<storage::ChatInfo> Chats;
  std::string ActiveChatID;
  std::string CurrentModel;
};
// {"needs_bootstrap","projects","active_project_id","chats","active_chat_id","current_model"}:
// empty lists are null, active_chat_id is left out when empty.
void to_json(nlohmann::json& j, const BootstrapSnapshot& b);

struct ConnectionInfo {
  std::string Name;
  bool Connected = false;
  int64_t ToolCount = 0;
};
// {"name","connected","toolCount"}
void to_json(nlohmann::json& j, const ConnectionInfo& c);

// What the settings page shows of a key: its first four characters, "..." and its last four for a
// key longer than eight characters; its first character and "***" for a shorter one; empty for
// none. Characters are UTF-8 code points, so a hint never splits one.
std::string KeyHint(std::string_view key);

// Whether the interface speaks English, as the page decides it: the configured locale ("en",
// "ru"), or for "system" (or none) the process's locale (LC_ALL, else LC_MESSAGES, else LANG; the
// web view reports the same): English only when it names English. Native dialogs follow it.
bool EnglishInterface(std::string_view configured, const char* lcAll, const char* lcMessages, const char* lang);

}  // namespace orvex::desktop
