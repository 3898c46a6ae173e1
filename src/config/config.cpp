#include "config/config.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/json.h"
#include "core/log.h"
#include "core/secret_env.h"
#include "core/text.h"
#include "fs/fs.h"
#include "model/model.h"

namespace orvex::config {

namespace {

// Holds keys: only the owner may read it, from the first byte written.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0755;
// Copies of broken files made within one millisecond each keep their own name; past this many
// something else is wrong.
constexpr int kMaxBrokenNames = 1000;

// The members each object of the file knows, in the order Encode writes them.
constexpr std::string_view kTopMembers[] = {"debug", "locale", "providers", "default_model", "disable_condense"};
constexpr std::string_view kProviderMembers[] = {"name", "endpoint", "api_key", "enabled", "scope", "models"};
constexpr std::string_view kModelMembers[] = {"enabled", "can_reason", "display_name", "context_window"};

bool known(std::span<const std::string_view> names, std::string_view key) {
  return std::find(names.begin(), names.end(), key) != names.end();
}

ordered_json unknownMembers(const ordered_json& obj, std::span<const std::string_view> names) {
  ordered_json out = ordered_json::object();
  for (const auto& [k, v] : obj.items()) {
    if (!known(names, k)) out[k] = v;
  }
  return out;
}

// After the known members: a known name never comes from Unknown, whatever a caller put there.
void appendUnknown(ordered_json& obj, const ordered_json& unknown, std::span<const std::string_view> names) {
  if (!unknown.is_object()) return;
  for (const auto& [k, v] : unknown.items()) {
    if (!known(names, k) && !obj.contains(k)) obj[k] = v;
  }
}

// A member of an object: absent and null leave out untouched; another type is a problem.
template <class T>
bool readMember(const ordered_json& obj, const char* key, T& out, const std::string& where,
                std::vector<std::string>& problems) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  bool ok = false;
  if constexpr (std::is_same_v<T, bool>) {
    ok = it->is_boolean();
  } else if constexpr (std::is_same_v<T, std::string>) {
    ok = it->is_string();
  } else {
    // Whole numbers only; a fraction or an overflowing value is as wrong as text.
    ok = it->is_number_integer() && it->template get<int64_t>() >= INT32_MIN && it->template get<int64_t>() <= INT32_MAX;
  }
  if (!ok) {
    problems.push_back(fmt::format("{}{}: wrong type", where, key));
    return false;
  }
  out = it->template get<T>();
  return true;
}

ModelConfig decodeModel(const ordered_json& j, const std::string& where, std::vector<std::string>& problems) {
  ModelConfig m;
  readMember(j, "enabled", m.Enabled, where, problems);
  readMember(j, "can_reason", m.CanReason, where, problems);
  readMember(j, "display_name", m.DisplayName, where, problems);
  readMember(j, "context_window", m.ContextWindow, where, problems);
  m.Unknown = unknownMembers(j, kModelMembers);
  return m;
}

ProviderConfig decodeProvider(const ordered_json& j, const std::string& where, std::vector<std::string>& problems) {
  ProviderConfig p;
  readMember(j, "name", p.Name, where, problems);
  readMember(j, "endpoint", p.Endpoint, where, problems);
  readMember(j, "api_key", p.APIKey, where, problems);
  readMember(j, "enabled", p.Enabled, where, problems);
  readMember(j, "scope", p.Scope, where, problems);
  p.Unknown = unknownMembers(j, kProviderMembers);
  auto models = j.find("models");
  if (models == j.end() || models->is_null()) return p;
  if (!models->is_object()) {
    problems.push_back(where + "models: wrong type");
    return p;
  }
  for (const auto& [id, mj] : models->items()) {
    if (!mj.is_object()) {
      problems.push_back(fmt::format("{}models.{}: wrong type", where, id));
      continue;
    }
    p.Models[id] = decodeModel(mj, fmt::format("{}models.{}.", where, id), problems);
  }
  return p;
}

std::string homeDir() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

// Writes text to a new file named base, or base-2, base-3, ... when that is taken; an existing
// file is never opened for writing. A failed write removes what it created.
Result<std::string> writeNewFile(const std::string& base, std::string_view text) {
  fs::Env& env = fs::DefaultEnv();
  for (int i = 1; i <= kMaxBrokenNames; ++i) {
    std::string name = i == 1 ? base : fmt::format("{}-{}", base, i);
    int fd = -1;
    int err = env.Open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode, fd);
    if (err == EEXIST) continue;
    if (err != 0) return Fail(fs::SysError("open", name, err));
    fs::UniqueFd file(fd);
    auto fail = [&](const char* op, int e) {
      file.Reset();
      env.Unlink(name);
      return Fail(fs::SysError(op, name, e));
    };
    for (size_t off = 0; off < text.size();) {
      size_t wrote = 0;
      if (int e = env.Write(file.Get(), text.data() + off, text.size() - off, wrote)) {
        if (e == EINTR) continue;
        return fail("write", e);
      }
      off += wrote;
    }
    if (int e = env.Fsync(file.Get())) return fail("fsync", e);
    if (int e = env.Close(file.Release())) return fail("close", e);
    return name;
  }
  return Fail(fs::SysError("open", base, EEXIST));
}

// Copies the file aside under a name no earlier copy has, so that a configuration we could not
// read survives the next Save and the next broken file alike.
void keepBrokenCopy(const std::string& path, std::string_view text) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  auto copy = writeNewFile(fmt::format("{}.broken-{}", path, ms), text);
  if (!copy) {
    log::Warn("config: cannot keep a copy of the unreadable file", {{"path", path}, {"error", copy.error()}});
    return;
  }
  log::Warn("config: a copy of the unreadable file was kept", {{"path", *copy}});
}

// "NAME" of a "$NAME" key, or empty for a plain key.
std::string referencedName(const std::string& key) { return StartsWith(key, "$") ? key.substr(1) : std::string(); }

// "$NAME" -> the variable's value (empty when unset); a plain key stays as it is.
void resolveEnv(ProviderConfig& p) {
  if (!StartsWith(p.APIKey, "$")) return;
  p.APIKeyRef = p.APIKey;
  std::string name = p.APIKey.substr(1);
  const char* v = name.empty() ? nullptr : std::getenv(name.c_str());
  p.APIKey = v ? v : "";
}

}  // namespace

std::string normalizeLocale(std::string_view s) {
  std::string l(TrimSpace(s));
  for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (StartsWith(l, "en")) return "en";
  if (StartsWith(l, "ru")) return "ru";
  return "system";
}

Result<std::string> DefaultDataDir() {
  std::string home = homeDir();
  if (home.empty()) return Fail(Error::New("user home directory: $HOME is not defined"));
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home + "/.orvex";
}

DecodeResult Decode(std::string_view text) {
  DecodeResult r;
  auto j = ParseOrderedJSON(text);
  if (!j || !j->is_object()) {
    r.Invalid = true;
    // The parser's own messages may quote the file; only the depth refusal is ours to show.
    if (!j && As<JSONTooDeep>(j.error())) {
      r.Problems.push_back(j.error().Text());
    } else {
      r.Problems.push_back(j ? "not a JSON object" : "not valid JSON");
    }
    return r;
  }
  Config& c = r.Cfg;
  readMember(*j, "debug", c.Debug, "", r.Problems);
  readMember(*j, "locale", c.Locale, "", r.Problems);
  readMember(*j, "default_model", c.DefaultModel, "", r.Problems);
  readMember(*j, "disable_condense", c.DisableCondense, "", r.Problems);
  c.Unknown = unknownMembers(*j, kTopMembers);
  auto providers = j->find("providers");
  if (providers != j->end() && !providers->is_null()) {
    if (!providers->is_object()) {
      r.Problems.push_back("providers: wrong type");
    } else {
      for (const auto& [id, pj] : providers->items()) {
        if (!pj.is_object()) {
          r.Problems.push_back(fmt::format("providers.{}: wrong type", id));
          continue;
        }
        c.Providers[id] = decodeProvider(pj, fmt::format("providers.{}.", id), r.Problems);
      }
    }
  }
  return r;
}

std::set<std::string> KeyEnvNames(const Config& cfg) {
  std::set<std::string> names;
  for (const auto& [id, p] : cfg.Providers) {
    // A plain key has no reference; after Load the reference is kept in APIKeyRef.
    std::string name = referencedName(p.APIKeyRef.empty() ? p.APIKey : p.APIKeyRef);
    if (!name.empty()) names.insert(std::move(name));
  }
  if (auto catalog = model::GetAll()) {
    for (const auto& p : *catalog) {
      if (!p.APIKeyEnv.empty()) names.insert(p.APIKeyEnv);
    }
  } else {
    log::Warn("config: the model catalog is unreadable, its key variables are not known", {{"error", catalog.error()}});
  }
  return names;
}

Config Load(const LoadOptions& opts) {
  Config cfg;
  std::string dir = opts.DataDir;
  if (dir.empty()) {
    auto d = DefaultDataDir();
    if (!d) log::Warn("config: no data directory", {{"error", d.error()}});
    else dir = *d;
  }
  if (!dir.empty()) {
    std::string path = dir + "/" + std::string(kFileName);
    auto file = fs::ReadRegularFile(path, SIZE_MAX);
    const std::string text = file ? std::move(*file) : std::string();
    if (!file) {
      if (!fs::IsNotExist(file.error())) {
        log::Warn("config: cannot read the file, starting with an empty configuration", {{"path", path}});
      }
    } else if (TrimSpace(text).empty()) {
      log::Warn("config: the file is empty, starting with an empty configuration", {{"path", path}});
    } else {
      DecodeResult d = Decode(text);
      if (!d.Problems.empty()) {
        // Parser messages may quote the file's bytes, keys included, so only our own words go out.
        std::string what;
        for (const auto& p : d.Problems) what += (what.empty() ? "" : "; ") + p;
        log::Warn(d.Invalid ? "config: the file is not valid, starting with an empty configuration"
                            : "config: members of the wrong type were skipped",
                  {{"path", path}, {"problems", what}});
        keepBrokenCopy(path, text);
      }
      cfg = std::move(d.Cfg);
    }
  }

  // The file is read first: .env may only supply the variables it (or the catalog) names.
  const std::set<std::string> keyNames = KeyEnvNames(cfg);
  loadDotenv(opts.DotenvPath, keyNames);
  for (const auto& name : keyNames) MarkSecretEnv(name);
  for (auto& [id, p] : cfg.Providers) {
    resolveEnv(p);
    MarkSecretValue(p.APIKey);
  }
  if (TrimSpace(cfg.Locale).empty()) cfg.Locale = "system";
  return cfg;
}

std::string Encode(const Config& cfg) {
  ordered_json j = ordered_json::object();
  if (cfg.Debug) j["debug"] = true;
  if (!cfg.Locale.empty()) j["locale"] = cfg.Locale;
  if (!cfg.Providers.empty()) {
    ordered_json ps = ordered_json::object();
    for (const auto& [id, p] : cfg.Providers) {  // std::map: ascending byte order
      ordered_json pj = ordered_json::object();
      if (!p.Name.empty()) pj["name"] = p.Name;
      pj["endpoint"] = p.Endpoint;
      pj["api_key"] = p.APIKeyRef.empty() ? p.APIKey : p.APIKeyRef;
      pj["enabled"] = p.Enabled;
      if (!p.Scope.empty()) pj["scope"] = p.Scope;
      if (!p.Models.empty()) {
        ordered_json ms = ordered_json::object();
        for (const auto& [mid, m] : p.Models) {
          ordered_json mj = ordered_json::object();
          mj["enabled"] = m.Enabled;
          if (m.CanReason) mj["can_reason"] = true;
          if (!m.DisplayName.empty()) mj["display_name"] = m.DisplayName;
          if (m.ContextWindow != 0) mj["context_window"] = m.ContextWindow;
          appendUnknown(mj, m.Unknown, kModelMembers);
          ms[mid] = std::move(mj);
        }
        pj["models"] = std::move(ms);
      }
      appendUnknown(pj, p.Unknown, kProviderMembers);
      ps[id] = std::move(pj);
    }
    j["providers"] = std::move(ps);
  }
  j["default_model"] = cfg.DefaultModel;
  if (cfg.DisableCondense) j["disable_condense"] = true;
  appendUnknown(j, cfg.Unknown, kTopMembers);
  return DumpJSON(j, 2) + "\n";
}

Result<void> Save(const Config& cfg, const std::string& dataDir) {
  std::string dir = dataDir;
  if (dir.empty()) {
    auto d = DefaultDataDir();
    if (!d) return Fail(d.error());
    dir = *d;
  }
  for (const auto& [id, p] : cfg.Providers) MarkSecretValue(p.APIKey);
  if (auto r = fs::MakeDirs(dir, kDirMode); !r) return r;
  return fs::ReplaceFile(dir + "/" + std::string(kFileName), Encode(cfg), {.Mode = kFileMode});
}

}  // namespace orvex::config
