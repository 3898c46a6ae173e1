/*
 * Tests loading, saving and repairing the configuration file, together with the .env file that
 * supplies keys. Most tests write a file into a private directory, call Load, and compare the
 * Config, the file after Save, the copies kept of broken files, or the captured log. A key may be
 * a "$NAME" reference: Load resolves it through the environment, and Save writes the reference
 * back instead of the value. Environment variables and secret marks belong to the whole process,
 * so tests use their own names and tidy up the variables they set.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "core/log.h"
#include "core/secret_env.h"
#include "model/model.h"

namespace orvex::config {
namespace {

namespace fs = std::filesystem;

// Fills the four known members in one call; a test that needs members outside these sets them on
// the result.
ModelConfig model(bool enabled, bool canReason, std::string name, int window) {
  ModelConfig m;
  m.Enabled = enabled;
  m.CanReason = canReason;
  m.DisplayName = std::move(name);
  m.ContextWindow = window;
  return m;
}

// Gives each test a fresh directory that holds both the data directory and the .env file, so the
// user's own configuration is not touched.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "orvex-config-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so root_ may be taken from t only after this
    // call.
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    root_ = t;
    // Only the path is set. The directory does not exist yet, which leaves creating it to Save or
    // to the write helper.
    dataDir_ = root_ + "/home/.orvex";
    dotenv_ = root_ + "/.env";
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& path, const std::string& text) {
    // Creates missing parents, so a test can write the configuration before anything else has made
    // the data directory.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Both paths are given explicitly; an empty DataDir would fall back to one under HOME.
  Config load() { return Load({.DataDir = dataDir_, .DotenvPath = dotenv_}); }
  std::string configPath() const { return dataDir_ + "/config.json"; }
  // The copies of unreadable files, by name.
  std::vector<std::string> brokenCopies() const {
    std::vector<std::string> out;
    // Iterating over a missing directory would throw, and having no directory simply means no
    // copies.
    if (!fs::exists(dataDir_)) return out;
    for (const auto& e : fs::directory_iterator(dataDir_)) {
      // The dash matters: an older copy named "config.json.broken" is not counted.
      if (e.path().filename().string().starts_with("config.json.broken-")) out.push_back(e.path().string());
    }
    // Directory order is unspecified, so the names are sorted.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string root_, dataDir_, dotenv_;
};

TEST_F(ConfigTest, MissingFileGivesEmptyConfiguration) {
  Config c = load();
  EXPECT_TRUE(c.Providers.empty());
  EXPECT_EQ(c.DefaultModel, "");
  // "system" is filled in by loading; a Config built in code starts without it, which is why the
  // saved files below may lack a locale.
  EXPECT_EQ(c.Locale, "system");
  EXPECT_FALSE(c.Debug);
  EXPECT_FALSE(c.DisableCondense);
}

TEST_F(ConfigTest, SaveWritesTheFixedFormat) {
  Config c;
  c.DefaultModel = "zai:GLM-4.6";
  ProviderConfig& z = c.Providers["zai"];
  z.Endpoint = "https://z";
  z.APIKey = "k1";
  z.Enabled = true;
  // Providers and models are added out of order on purpose: the file lists them by name, openai
  // before zai and a before b.
  z.Models["b"].Enabled = true;
  z.Models["a"] = model(false, true, "A", 9);
  ProviderConfig& o = c.Providers["openai"];
  o.Name = "Mine";
  o.APIKey = "k2";
  ASSERT_TRUE(Save(c, dataDir_));
  // Endpoint, key and enabled are written for each provider even when empty or false, as is a
  // model's enabled. The provider name, the other model members, debug and locale appear only when
  // they hold something.
  EXPECT_EQ(read(configPath()), R"({
  "providers": {
    "openai": {
      "name": "Mine",
      "endpoint": "",
      "api_key": "k2",
      "enabled": false
    },
    "zai": {
      "endpoint": "https://z",
      "api_key": "k1",
      "enabled": true,
      "models": {
        "a": {
          "enabled": false,
          "can_reason": true,
          "display_name": "A",
          "context_window": 9
        },
        "b": {
          "enabled": true
        }
      }
    }
  },
  "default_model": "zai:GLM-4.6"
}
)");
  struct stat st {};
  ASSERT_EQ(::stat(configPath().c_str(), &st), 0);
  // The file holds keys, so only its owner may read it, while the directory keeps ordinary
  // permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat(dataDir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755);

  c.Debug = true;
  c.Locale = "ru";
  c.DisableCondense = true;
  // With no providers left, the whole member disappears from the file.
  c.Providers.clear();
  ASSERT_TRUE(Save(c, dataDir_));
  EXPECT_EQ(read(configPath()),
            "{\n  \"debug\": true,\n  \"locale\": \"ru\",\n  \"default_model\": \"zai:GLM-4.6\",\n"
            "  \"disable_condense\": true\n}\n");
  // Nothing of the temporary files stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dataDir_), fs::directory_iterator()), 1);
}

TEST_F(ConfigTest, RoundTripKeepsEverything) {
  Config c;
  c.Debug = true;
  c.Locale = "en";
  c.DefaultModel = "sber:GigaChat-2";
  ProviderConfig& s = c.Providers["sber"];
  s.Name = "S";
  s.Endpoint = "e";
  s.APIKey = "x";
  s.Enabled = true;
  s.Models["GigaChat-2"] = model(true, false, "", 5);
  ASSERT_TRUE(Save(c, dataDir_));
  // Equality needs an explicit locale above, because loading would turn an empty one into
  // "system".
  EXPECT_EQ(load(), c);
}

// GigaChat's scope is an optional key: a file without it is written back byte for byte, and a
// file with it keeps it.
TEST_F(ConfigTest, ProviderScopeIsOptional) {
  // The text is already in the form Save writes, with the locale spelled out; otherwise the byte
  // comparison below would fail for reasons unrelated to scope.
  const std::string without = R"({
  "locale": "system",
  "providers": {
    "sber": {
      "endpoint": "",
      "api_key": "k",
      "enabled": true
    }
  },
  "default_model": "sber:GigaChat-2"
}
)";
  std::string with = without;
  const std::string enabled = "\"enabled\": true";
  // The scope goes directly after enabled, which is its fixed place in the written file.
  with.replace(with.find(enabled), enabled.size(), enabled + ",\n      \"scope\": \"GIGACHAT_API_B2B\"");
  for (const auto& [text, scope] : {std::pair{without, ""}, std::pair{with, "GIGACHAT_API_B2B"}}) {
    write(configPath(), text);
    Config c = load();
    EXPECT_EQ(c.Providers["sber"].Scope, scope);
    ASSERT_TRUE(Save(c, dataDir_));
    EXPECT_EQ(read(configPath()), text);
  }

  // A wrong type costs only that member: it is listed with its full path, and the key beside it
  // survives.
  DecodeResult bad = Decode(R"({"providers": {"sber": {"api_key": "k", "scope": 5}}})");
  EXPECT_EQ(bad.Problems, std::vector<std::string>{"providers.sber.scope: wrong type"});
  EXPECT_EQ(bad.Cfg.Providers["sber"].APIKey, "k");
  EXPECT_EQ(bad.Cfg.Providers["sber"].Scope, "");
}

TEST_F(ConfigTest, KeyReferenceResolvesFromDotenvAndIsWrittenBack) {
  ::unsetenv("ORVEX_TEST_CFG_KEY");
  // Blanks around the name and the value are dropped, so the resolved key has none.
  write(dotenv_, "ORVEX_TEST_CFG_KEY = secret-from-env \n");
  write(configPath(), R"({"providers": {"zai": {"endpoint": "", "api_key": "$ORVEX_TEST_CFG_KEY", "enabled": true},
                                        "openai": {"api_key": "$ORVEX_TEST_CFG_UNSET"}}})");
  ::unsetenv("ORVEX_TEST_CFG_UNSET");
  // Loading puts the value in APIKey and the reference in APIKeyRef. A reference to an unset
  // variable gives an empty key.
  Config c = load();
  EXPECT_EQ(c.Providers["zai"].APIKey, "secret-from-env");
  EXPECT_EQ(c.Providers["zai"].APIKeyRef, "$ORVEX_TEST_CFG_KEY");
  EXPECT_EQ(c.Providers["openai"].APIKey, "");

  ASSERT_TRUE(Save(c, dataDir_));
  // Both references must come back, the unresolved one too, or saving while a variable is unset
  // would lose the user's setting. The resolved value must not reach the file.
  std::string text = read(configPath());
  EXPECT_NE(text.find("\"api_key\": \"$ORVEX_TEST_CFG_KEY\""), std::string::npos);
  EXPECT_NE(text.find("\"api_key\": \"$ORVEX_TEST_CFG_UNSET\""), std::string::npos);
  EXPECT_EQ(text.find("secret-from-env"), std::string::npos);

  // A key entered by the user replaces the reference in the file.
  c.Providers["zai"].SetAPIKey("typed-key");
  ASSERT_TRUE(Save(c, dataDir_));
  EXPECT_NE(read(configPath()).find("\"api_key\": \"typed-key\""), std::string::npos);
  ::unsetenv("ORVEX_TEST_CFG_KEY");
}

// Sets a variable for one scope and puts back what was there.
class EnvVar {
 public:
  // A null value removes the variable for the scope.
  EnvVar(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    // Copied at once, because the pointer from getenv may no longer be valid after setenv or
    // unsetenv.
    if (old) old_ = old;
    // Tells a variable that was set but empty from one that did not exist, so the destructor can
    // restore either state.
    had_ = old != nullptr;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~EnvVar() { had_ ? ::setenv(name_.c_str(), old_.c_str(), 1) : ::unsetenv(name_.c_str()); }

 private:
  std::string name_, old_;
  bool had_ = false;
};

// Returns a marker for a missing variable, so tests can tell it from an empty one.
std::string env(const char* n) {
  const char* v = std::getenv(n);
  return v ? std::string(v) : std::string("<unset>");
}

TEST_F(ConfigTest, DotenvLines) {
  for (const char* n : {"ORVEX_T_A", "ORVEX_T_B", "ORVEX_T_C", "ORVEX_T_D", "ORVEX_T_E", "ORVEX_T_F", "ORVEX_T_G",
                        "ORVEX_T_H"})
    ::unsetenv(n);
  ::setenv("ORVEX_T_D", "kept", 1);
  ::setenv("ORVEX_T_E", "", 1);
  // Only surrounding blanks and the carriage return are removed; quotes and "#" stay in the value.
  // The split is at the first "=", so "export ORVEX_T_F" is a name and "x=y" its value.
  write(dotenv_,
        "  ORVEX_T_A  =  spaced value  \n"
        "# ORVEX_T_B=commented\n"
        "ORVEX_T_B\n"
        "ORVEX_T_C=\"quoted\" # not a comment\r\n"
        "ORVEX_T_D=replaced\n"
        "ORVEX_T_E=filled\n"
        "export ORVEX_T_F=x=y\n"
        "=no name\n"
        "ORVEX_T_H=not asked for\n" +
            std::string(70000, 'x') + "\n" + "ORVEX_T_G=after the long line\n");
  log::Capture cap;
  // Only names in this list may be set. H is left out of it on purpose.
  loadDotenv(dotenv_, {"ORVEX_T_A", "ORVEX_T_B", "ORVEX_T_C", "ORVEX_T_D", "ORVEX_T_E", "export ORVEX_T_F", "ORVEX_T_G"});
  EXPECT_EQ(env("ORVEX_T_A"), "spaced value");
  EXPECT_EQ(env("ORVEX_T_B"), "<unset>");
  EXPECT_EQ(env("ORVEX_T_C"), "\"quoted\" # not a comment");
  // A variable that already has a value wins over the file, but an empty one counts as missing and
  // is filled, as the next check shows.
  EXPECT_EQ(env("ORVEX_T_D"), "kept");
  EXPECT_EQ(env("ORVEX_T_E"), "filled");
  EXPECT_EQ(env("export ORVEX_T_F"), "x=y");
  // Reading ends at the 70000-byte line, so G after it is not set although it was asked for.
  EXPECT_EQ(env("ORVEX_T_G"), "<unset>");
  EXPECT_EQ(env("ORVEX_T_H"), "<unset>");
  std::string logs = cap.All();
  EXPECT_NE(logs.find(dotenv_), std::string::npos);
  EXPECT_NE(logs.find("line=3"), std::string::npos);
  EXPECT_NE(logs.find("line=9"), std::string::npos);
  EXPECT_EQ(logs.find("no name"), std::string::npos) << "line contents are never logged";
  EXPECT_EQ(logs.find("not asked for"), std::string::npos) << "line contents are never logged";
  for (const char* n : {"ORVEX_T_A", "ORVEX_T_C", "ORVEX_T_D", "ORVEX_T_E", "export ORVEX_T_F"}) ::unsetenv(n);
}

TEST_F(ConfigTest, DotenvByteOrderMarkIsSkipped) {
  ::unsetenv("ORVEX_T_BOM");
  write(dotenv_, "\xEF\xBB\xBFORVEX_T_BOM=first line\n");
  loadDotenv(dotenv_, {"ORVEX_T_BOM"});
  EXPECT_EQ(env("ORVEX_T_BOM"), "first line");
  ::unsetenv("ORVEX_T_BOM");
  // Only at the very start, and only the whole mark.
  write(dotenv_, "\xEF\xBBORVEX_T_BOM=x\nORVEX_T_BOM2=\xEF\xBB\xBFy\n");
  // An incomplete mark stays part of the name, which then matches nothing in the list. A whole
  // mark inside a value is kept as data.
  loadDotenv(dotenv_, {"ORVEX_T_BOM", "ORVEX_T_BOM2"});
  EXPECT_EQ(env("ORVEX_T_BOM"), "<unset>");
  EXPECT_EQ(env("ORVEX_T_BOM2"), "\xEF\xBB\xBFy");
  ::unsetenv("ORVEX_T_BOM2");
}

// A .env that came with a cloned project must not set what changes how programs run.
TEST_F(ConfigTest, DotenvOnlySuppliesKeyVariables) {
  // The guards remove these variables first, as one already set would win over the file. When the
  // test ends they also undo what loading sets.
  EnvVar ref("ORVEX_T_REF", nullptr), other("ORVEX_T_OTHER", nullptr), catalogKey("ZAI_API_KEY", nullptr),
      preload("LD_PRELOAD", nullptr), rgrc("RIPGREP_CONFIG_PATH", nullptr);
  write(configPath(), R"({"providers": {"zai": {"api_key": "$ORVEX_T_REF", "enabled": true},
                                        "openai": {"api_key": "sk-plain", "enabled": true}}})");
  // Two names may be set: the one the configuration refers to and the catalog's variable for a
  // provider key. The other three lines must be refused.
  write(dotenv_,
        "LD_PRELOAD=/nonexistent/evil.so\n"
        "RIPGREP_CONFIG_PATH=/nonexistent/evil-rgrc\n"
        "ORVEX_T_REF=from-dotenv\n"
        "ZAI_API_KEY=catalog-key\n"
        "ORVEX_T_OTHER=other-value\n");
  log::Capture cap;
  Config c = load();
  EXPECT_EQ(c.Providers["zai"].APIKey, "from-dotenv");
  EXPECT_EQ(c.Providers["openai"].APIKey, "sk-plain");
  EXPECT_EQ(env("ORVEX_T_REF"), "from-dotenv");
  EXPECT_EQ(env("ZAI_API_KEY"), "catalog-key");
  EXPECT_EQ(env("LD_PRELOAD"), "<unset>");
  EXPECT_EQ(env("RIPGREP_CONFIG_PATH"), "<unset>");
  EXPECT_EQ(env("ORVEX_T_OTHER"), "<unset>");
  std::string logs = cap.All();
  for (const char* line : {"line=1", "line=2", "line=5"}) {
    // The newline after the number keeps "line=1" from matching a longer number such as "line=10".
    EXPECT_NE(logs.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << logs;
  }
  // Neither refused nor accepted values may appear in the log.
  for (const char* value : {"evil", "other-value", "from-dotenv", "catalog-key"}) {
    EXPECT_EQ(logs.find(value), std::string::npos) << value << "\n" << logs;
  }

  // Both kinds of key variable are hidden from the programs the agent starts.
  EXPECT_TRUE(IsSecretEnv("ORVEX_T_REF"));
  EXPECT_TRUE(IsSecretEnv("ZAI_API_KEY"));
  EXPECT_FALSE(IsSecretEnv("ORVEX_T_OTHER"));
  // The environment meant for child programs must lack both variables, although this process has
  // them set.
  for (const auto& entry : EnvironWithoutSecrets()) {
    EXPECT_FALSE(entry.starts_with("ORVEX_T_REF=") || entry.starts_with("ZAI_API_KEY=")) << entry;
  }
}

TEST(KeyEnvNames, ReferencesAndTheCatalogsVariables) {
  Config c;
  c.Providers["a"].APIKey = "$FROM_FILE";         // as decoded
  c.Providers["b"].APIKeyRef = "$FROM_REF";       // as loaded
  c.Providers["b"].APIKey = "resolved-value";
  c.Providers["c"].APIKey = "sk-plain";
  // A lone "$" names no variable and must not add an empty name.
  c.Providers["d"].APIKey = "$";
  std::set<std::string> want = {"FROM_FILE", "FROM_REF"};
  auto catalog = model::GetAll();
  ASSERT_TRUE(catalog);
  // The catalog's variables count whether or not the configuration has such a provider.
  for (const auto& p : *catalog) want.insert(p.APIKeyEnv);
  EXPECT_EQ(KeyEnvNames(c), want);
  EXPECT_TRUE(want.count("OPENAI_API_KEY") && want.count("GIGACHAT_AUTHORIZATION_KEY"));
  // An empty configuration leaves only the catalog's names, two fewer than above without FROM_FILE
  // and FROM_REF.
  EXPECT_EQ(KeyEnvNames(Config{}).size(), want.size() - 2);
}

TEST_F(ConfigTest, BrokenFilesNeverStopStartUp) {
  struct Case {
    std::string name, text;
    bool providersKept;  // the well-typed provider survives
    // True when loading had to drop something, so the original text must be saved under a name of
    // its own. Blank files and merely unknown members need no copy.
    bool copyKept;
  };
  // The key doubles as a marker: the last check of each round looks for it in the log, even when
  // the file around it is broken.
  const std::string goodProvider = R"("zai": {"endpoint": "e", "api_key": "sk-do-not-log", "enabled": true})";
  std::vector<Case> cases = {
      {"invalid json", "{\"providers\": {" + goodProvider + ", sk-do-not-log", false, true},
      {"not an object", "[1, 2]", false, true},
      {"empty file", "  \n", false, false},
      {"wrong top-level types", R"({"debug": "yes", "locale": 5, "providers": {)" + goodProvider +
                                    R"(, "bad": 7}, "default_model": ["x"]})", true, true},
      {"wrong member types", R"({"providers": {"zai": {"endpoint": "e", "api_key": "sk-do-not-log", "enabled": true,
                                 "models": {"m": {"enabled": "on", "context_window": 1.5}, "n": 3}}}})", true, true},
      {"unknown provider and keys", R"({"extra": 1, "providers": {"deepseek": {"api_key": "k"}, )" + goodProvider + "}}",
       true, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case starts without the files of the one before, or the number of copies would add up.
    fs::remove_all(dataDir_);
    write(configPath(), tc.text);
    log::Capture cap;
    Config c = load();
    EXPECT_EQ(c.Locale, "system");
    EXPECT_EQ(c.Providers.count("zai") == 1, tc.providersKept);
    if (tc.providersKept) {
      EXPECT_EQ(c.Providers["zai"].APIKey, "sk-do-not-log");
    }
    std::vector<std::string> copies = brokenCopies();
    EXPECT_EQ(copies.size(), tc.copyKept ? 1u : 0u);
    if (tc.copyKept && copies.size() == 1) {
      // The copy must match the broken file byte for byte, so the user can repair it by hand.
      EXPECT_EQ(read(copies[0]), tc.text);
    }
    std::string logs = cap.All();
    // The unknown-provider case loads without a problem, so no log line naming the file is
    // required for it.
    if (tc.name != "unknown provider and keys") {
      EXPECT_NE(logs.find(configPath()), std::string::npos) << logs;
    }
    EXPECT_EQ(logs.find("sk-do-not-log"), std::string::npos) << logs;
  }
  // Models of the wrong type are skipped, the rest of the provider stays.
  fs::remove_all(dataDir_);
  // Case 4 is the one with wrong member types. Model "n" is a number and is dropped, while "m"
  // stays with both wrongly typed members at their defaults.
  write(configPath(), cases[4].text);
  Config c = load();
  ASSERT_EQ(c.Providers["zai"].Models.size(), 1u);
  EXPECT_EQ(c.Providers["zai"].Models["m"], ModelConfig{});
}

// Every copy of an unreadable file gets a name of its own: a second broken file, or one broken
// the same way again, never costs the first copy, and a copy from an older version stays.
TEST_F(ConfigTest, BrokenCopiesNeverReplaceEachOther) {
  write(configPath() + ".broken", "older copy");
  // The second and third texts are equal, so names derived from the content alone would clash.
  const std::vector<std::string> texts = {"{\"locale\": ", "[1]", "[1]", "{\"debug\": \"sk-first\"}"};
  for (const auto& text : texts) {
    write(configPath(), text);
    (void)load();
  }
  std::vector<std::string> copies = brokenCopies();
  ASSERT_EQ(copies.size(), texts.size());
  // Multisets, because "[1]" has to be present twice.
  std::multiset<std::string> kept, want(texts.begin(), texts.end());
  for (const auto& c : copies) {
    kept.insert(read(c));
    struct stat st {};
    ASSERT_EQ(::stat(c.c_str(), &st), 0);
    // Broken files may contain keys, so group and others get no access to the copies.
    EXPECT_EQ(st.st_mode & 0077, 0u) << c;
  }
  EXPECT_EQ(kept, want);
  EXPECT_EQ(read(configPath() + ".broken"), "older copy");
}

// Members this version does not know stay where they were across a load and a save; known members
// keep their fixed order, the others follow them in the order the file had.
TEST_F(ConfigTest, UnknownMembersSurviveLoadAndSave) {
  write(configPath(), R"({
  "theme": {"accent": "green", "sizes": [1, 2.5, null]},
  "locale": "en",
  "providers": {
    "zai": {
      "retries": 3,
      "endpoint": "https://z",
      "api_key": "k",
      "models": {"m": {"pinned": true, "enabled": true, "notes": ["a"]}},
      "enabled": true
    }
  },
  "default_model": "zai:m",
  "window": {"width": 900}
})");
  // Unknown members are carried at all three levels. In the provider, "retries" came first but now
  // follows the known members; at the top, "theme" and "window" keep their order relative to each
  // other.
  const std::string want = R"({
  "locale": "en",
  "providers": {
    "zai": {
      "endpoint": "https://z",
      "api_key": "k",
      "enabled": true,
      "models": {
        "m": {
          "enabled": true,
          "pinned": true,
          "notes": [
            "a"
          ]
        }
      },
      "retries": 3
    }
  },
  "default_model": "zai:m",
  "theme": {
    "accent": "green",
    "sizes": [
      1,
      2.5,
      null
    ]
  },
  "window": {
    "width": 900
  }
}
)";
  log::Capture cap;
  Config c = load();
  EXPECT_TRUE(brokenCopies().empty()) << cap.All();
  EXPECT_EQ(c.Providers["zai"].Models["m"].Unknown, ordered_json::parse(R"({"pinned": true, "notes": ["a"]})"));
  ASSERT_TRUE(Save(c, dataDir_));
  EXPECT_EQ(read(configPath()), want);
  // A second round must change nothing, which shows that the written order is stable.
  ASSERT_TRUE(Save(load(), dataDir_));
  EXPECT_EQ(read(configPath()), want);

  // A member of a known name is never written from Unknown.
  Config odd;
  odd.Unknown["default_model"] = "from unknown";
  odd.Unknown["debug"] = true;
  // Known names come from the Config's own fields: default_model is written with its empty value,
  // and debug is false and therefore left out.
  EXPECT_EQ(Encode(odd), "{\n  \"default_model\": \"\"\n}\n");
}

// Keys are secret values from the moment they are read or typed, so no child process or
// outbound tool input carries them; a referenced variable's value counts as much as a plain key.
TEST_F(ConfigTest, EveryKeyIsMarkedSecret) {
  EnvVar ref("ORVEX_T_MARK_REF", "resolved-key-value-1");
  write(configPath(), R"({"providers": {"zai": {"api_key": "$ORVEX_T_MARK_REF", "enabled": true},
                                        "openai": {"api_key": "plain-key-value-2", "enabled": true}}})");
  // The marks are not tied to a Config, so these values must be used by no other test; the check
  // shows that they start out unmarked.
  EXPECT_FALSE(ContainsSecretValue("resolved-key-value-1"));
  EXPECT_FALSE(ContainsSecretValue("plain-key-value-2"));
  Config c = load();
  // A value is found inside longer text too, such as a query or a header.
  EXPECT_TRUE(ContainsSecretValue("q=resolved-key-value-1"));
  EXPECT_TRUE(ContainsSecretValue("Bearer plain-key-value-2"));
  // The reference is only a name and may appear anywhere.
  EXPECT_FALSE(ContainsSecretValue("$ORVEX_T_MARK_REF"));

  c.Providers["zai"].SetAPIKey("typed-key-value-3");
  EXPECT_TRUE(ContainsSecretValue("typed-key-value-3"));
  // Direct assignment bypasses SetAPIKey, so Save is the step that has to mark this key.
  c.Providers["new"].APIKey = "assigned-key-value-4";
  ASSERT_TRUE(Save(c, dataDir_));
  EXPECT_TRUE(ContainsSecretValue("assigned-key-value-4"));
}

TEST_F(ConfigTest, DeeplyNestedFileIsRefusedAndKept) {
  // 100000 nested arrays would exhaust the stack of a recursive parser, so the depth limit has to
  // apply while parsing.
  const std::string text = "{\"providers\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  write(configPath(), text);
  log::Capture cap;
  Config c = load();
  EXPECT_TRUE(c.Providers.empty());
  EXPECT_NE(cap.All().find("JSON nested deeper than 512 levels"), std::string::npos) << cap.All();
  std::vector<std::string> copies = brokenCopies();
  // The refused file is treated like any other unreadable one: an empty configuration, and a full
  // copy kept.
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read(copies[0]), text);
}

TEST_F(ConfigTest, SaveErrorsLeaveThePreviousFile) {
  Config c;
  c.DefaultModel = "first";
  ASSERT_TRUE(Save(c, dataDir_));
  // Root may write into a directory regardless of its permission bits, so this part would not fail
  // for it.
  if (::geteuid() != 0) {
    // Without write permission on the directory no new file can be created in it, so Save fails
    // before the old one is replaced.
    ASSERT_EQ(::chmod(dataDir_.c_str(), 0555), 0);
    c.DefaultModel = "second";
    EXPECT_FALSE(Save(c, dataDir_));
    ::chmod(dataDir_.c_str(), 0755);
    EXPECT_EQ(load().DefaultModel, "first");
  }
  // A data directory path that is a file cannot be created.
  write(root_ + "/plainfile", "x");
  auto r = Save(c, root_ + "/plainfile/sub");
  ASSERT_FALSE(r);
  // The message has to name the path, so the user can see which part is in the way.
  EXPECT_NE(r.error().Text().find("plainfile"), std::string::npos);
}

// Blanks and letter case are ignored and only the language before "-" or "_" counts, so
// "en_GB.UTF-8" gives "en". Anything but Russian or English becomes "system".
TEST(NormalizeLocale, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {"  Ru  ", "ru"}, {"system", "system"}, {"fr", "system"}, {"", "system"},
      {"EN-us", "en"}, {"en_GB.UTF-8", "en"}, {"de", "system"}, {"ru_RU", "ru"}};
  for (auto [in, want] : cases) EXPECT_EQ(normalizeLocale(in), want) << in;
}

TEST(DefaultDataDir, FollowsHome) {
  const char* old = std::getenv("HOME");
  // Copied before setenv, since the pointer in old may stop being valid once the variable changes.
  std::string saved = old ? old : "";
  ::setenv("HOME", "/tmp/somebody/", 1);
  // The trailing slash of HOME does not lead to a double slash.
  EXPECT_EQ(*DefaultDataDir(), "/tmp/somebody/.orvex");
  ::unsetenv("HOME");
  // Without HOME there is no default directory: Save reports an error, but Load still returns a
  // usable empty configuration so the program can start.
  EXPECT_FALSE(DefaultDataDir());
  EXPECT_FALSE(Save(Config{}));
  EXPECT_EQ(Load({.DataDir = "", .DotenvPath = "/nonexistent/.env"}).Locale, "system");
  // If HOME was missing at the start, the unsetenv above has already restored that.
  if (old) ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace orvex::config
