#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/json.h"
#include "core/log.h"
#include "core/secret_env.h"
#include "core/text.h"
#include "model/model.h"

namespace orvex::config {

namespace {

Error sysError(std::string_view what, const std::string& path, int err) {
  return Error::Format("{} {}: {}", what, path, std::strerror(err));
}

// A member of an object: absent and null leave out untouched; another type is a problem.
template <class T>
bool readMember(const json& obj, const char* key, T& out, const std::string& where,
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

ModelConfig decodeModel(const json& j, const std::string& where, std::vector<std::string>& problems) {
  ModelConfig m;
  readMember(j, "enabled", m.Enabled, where, problems);
  readMember(j, "can_reason", m.CanReason, where, problems);
  readMember(j, "display_name", m.DisplayName, where, problems);
  readMember(j, "context_window", m.ContextWindow, where, problems);
  return m;
}

ProviderConfig decodeProvider(const json& j, const std::string& where, std::vector<std::string>& problems) {
  ProviderConfig p;
  readMember(j, "name", p.Name, where, problems);
  readMember(j, "endpoint", p.Endpoint, where, problems);
  readMember(j, "api_key", p.APIKey, where, problems);
  readMember(j, "enabled", p.Enabled, where, problems);
  readMember(j, "scope", p.Scope, where, problems);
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

// Copies the file aside so that a configuration we could not read survives the next Save.
void keepBrokenCopy(const std::string& path, std::string_view text) {
  std::string copy = path + ".broken";
  int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    log::Warn("config: cannot keep a copy of the unreadable file", {{"path", copy}, {"error", std::strerror(errno)}});
    return;
  }
  ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) {
    log::Warn("config: cannot keep a copy of the unreadable file", {{"path", copy}});
    return;
  }
  log::Warn("config: a copy of the unreadable file was kept", {{"path", copy}});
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

bool readFile(const std::string& path, std::string& out, bool& missing) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    missing = errno == ENOENT;
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  out = ss.str();
  return true;
}

// Creates each missing directory of the path with mode 755.
Result<void> makeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::Format("mkdir {}: not a directory", dir));
  }
  if (auto slash = dir.find_last_of('/'); slash != std::string::npos && slash > 0) {
    if (auto r = makeDirs(dir.substr(0, slash)); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Fail(sysError("mkdir", dir, errno));
  // The mode is fixed whatever the process umask says.
  ::chmod(dir.c_str(), 0755);
  return Ok();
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
  auto j = ParseJSON(text);
  if (!j || !j->is_object()) {
    r.Invalid = true;
    r.Problems.push_back(j ? "not a JSON object" : "not valid JSON");
    return r;
  }
  Config& c = r.Cfg;
  readMember(*j, "debug", c.Debug, "", r.Problems);
  readMember(*j, "locale", c.Locale, "", r.Problems);
  readMember(*j, "default_model", c.DefaultModel, "", r.Problems);
  readMember(*j, "disable_condense", c.DisableCondense, "", r.Problems);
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
    std::string text;
    bool missing = false;
    if (!readFile(path, text, missing)) {
      if (!missing) log::Warn("config: cannot read the file, starting with an empty configuration", {{"path", path}});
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
  for (auto& [id, p] : cfg.Providers) resolveEnv(p);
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
          ms[mid] = std::move(mj);
        }
        pj["models"] = std::move(ms);
      }
      ps[id] = std::move(pj);
    }
    j["providers"] = std::move(ps);
  }
  j["default_model"] = cfg.DefaultModel;
  if (cfg.DisableCondense) j["disable_condense"] = true;
  return DumpJSON(j, 2) + "\n";
}

Result<void> Save(const Config& cfg, const std::string& dataDir) {
  std::string dir = dataDir;
  if (dir.empty()) {
    auto d = DefaultDataDir();
    if (!d) return Fail(d.error());
    dir = *d;
  }
  if (auto r = makeDirs(dir); !r) return r;

  const std::string text = Encode(cfg);
  const std::string path = dir + "/" + std::string(kFileName);
  // A unique temporary name: two saves at once never write into the same file.
  std::string tmpl = path + ".tmp.XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail(sysError("create", path + ".tmp", errno));
  const std::string tmp = tmpl;
  auto failWith = [&](std::string_view what, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(sysError(what, path, err));
  };
  if (::fchmod(fd, 0600) != 0) return failWith("chmod", errno);
  for (size_t off = 0; off < text.size();) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failWith("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return failWith("fsync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(sysError("close", path, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(sysError("rename", path, err));
  }
  // The rename itself is durable only once the directory is.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

}  // namespace orvex::config
