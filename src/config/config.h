// The user's settings: config.json in the data directory (~/.orvex unless a caller names
// another) and the .env file of the working directory, which may feed API keys to start-up.
// That file may come with a cloned project, so it only supplies the variables that hold keys
// (KeyEnvNames); Load marks those variables secret so that programs the agent starts never see
// them.
//
// Load never fails: a missing, unreadable or malformed file leaves the configuration empty (a
// malformed one is first copied aside to "config.json.broken-<unix ms>", a name no earlier copy
// has, so that neither the next Save nor the next broken file can destroy what the user wrote),
// and every problem is logged with the file's path. Key values are never logged; every key
// loaded, set or saved is registered with MarkSecretValue so that no program the agent starts
// and no outbound tool input carries it.
//
// Members this version does not know (at the top level, in a provider, in a model) are kept in
// the record's Unknown object and written back after the known members of the same object, so
// a file from a newer version or edited by hand keeps them.
//
// Thread safety: the records are plain values. Load sets process environment variables and is
// meant for start-up, before other threads read the environment. Save may run on any thread;
// concurrent Saves of the same directory each leave a complete file.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/secret_env.h"

namespace orvex::config {

struct ModelConfig {
  bool Enabled = false;
  bool CanReason = false;
  std::string DisplayName;
  int ContextWindow = 0;
  // Members of unknown names, in the file's order.
  ordered_json Unknown = ordered_json::object();
  bool operator==(const ModelConfig&) const = default;
};

// Model id -> the user's settings for that model.
using ModelMap = std::map<std::string, ModelConfig>;

struct ProviderConfig {
  std::string Name;
  std::string Endpoint;
  // The key in use: the plain key from the file, or the value of the variable APIKeyRef names.
  std::string APIKey;
  bool Enabled = false;
  ModelMap Models;
  // GigaChat's OAuth scope as the file gives it ("scope"); empty means the client's default
  // (personal use) and keeps the key out of the file. Other providers ignore it.
  std::string Scope;
  // "$NAME" when the file referred to an environment variable, else empty. Save writes it back
  // instead of the resolved key.
  std::string APIKeyRef;
  // Members of unknown names, in the file's order.
  ordered_json Unknown = ordered_json::object();

  // A key entered by the user replaces the reference as well.
  void SetAPIKey(std::string key) {
    MarkSecretValue(key);
    APIKey = std::move(key);
    APIKeyRef.clear();
  }
  bool operator==(const ProviderConfig&) const = default;
};

struct Config {
  bool Debug = false;
  std::string Locale;
  std::map<std::string, ProviderConfig> Providers;  // by provider id
  std::string DefaultModel;
  bool DisableCondense = false;
  // Members of unknown names, in the file's order.
  ordered_json Unknown = ordered_json::object();
  bool operator==(const Config&) const = default;
};

inline constexpr std::string_view kFileName = "config.json";

// $HOME/.orvex; an error when HOME is unset or empty.
Result<std::string> DefaultDataDir();

struct LoadOptions {
  std::string DataDir;             // empty: DefaultDataDir()
  std::string DotenvPath = ".env";  // relative to the working directory
};

// Reads DataDir/config.json, applies the .env file for KeyEnvNames of what was read, resolves
// "$NAME" keys, marks every KeyEnvNames variable secret (MarkSecretEnv) and every key value
// (MarkSecretValue). An empty locale becomes "system".
Config Load(const LoadOptions& opts = {});

// The variables that hold keys: those named by the providers' "$NAME" references, and the key
// variable of every provider in the built-in model catalog (where a user keeps such a key).
std::set<std::string> KeyEnvNames(const Config& cfg);

// Writes dataDir/config.json (dataDir empty: DefaultDataDir()) with mode 600 through a temporary
// file, fsync and rename, so a failed save leaves the previous file whole. Creates the directory
// with mode 755 when missing. Marks every key written (MarkSecretValue).
Result<void> Save(const Config& cfg, const std::string& dataDir = {});

// The file's text: two-space indentation, a final newline, keys in the file's fixed order, each
// object's Unknown members after its known ones.
std::string Encode(const Config& cfg);

struct DecodeResult {
  Config Cfg;
  // Problems found; the members they concern were skipped. Names keys, never values.
  std::vector<std::string> Problems;
  bool Invalid = false;  // not a JSON object at all: Cfg is empty
};
// Reads the file's text leniently: a member of the wrong type is skipped and named in Problems;
// members of unknown names go to Unknown. Keys are taken as written ("$NAME" references are not
// resolved here). A document nested deeper than kMaxJSONDepth is Invalid.
DecodeResult Decode(std::string_view text);

// Sets each NAME=VALUE of the file whose NAME is in wanted in the environment, unless the
// variable already holds a non-empty value; other lines are skipped and logged by line number.
// No quoting, escapes or "export": values are taken literally after trimming. A byte-order mark
// at the start is skipped; a missing file is ignored; reading stops at a line of 64 KiB or more.
void loadDotenv(const std::string& path, const std::set<std::string>& wanted);

// "system", "en" or "ru".
std::string normalizeLocale(std::string_view s);

}  // namespace orvex::config
