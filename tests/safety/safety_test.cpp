// Path judgements, text shown in confirmations, hosts the user named, and secret values.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/secret_env.h"
#include "safety/place.h"
#include "safety/scope.h"
#include "safety/shown.h"

namespace orvex::safety {
namespace {

namespace sfs = std::filesystem;

TEST(ShowText, NothingHidesOrReorders) {
  struct Case {
    std::string in, out;
    bool escaped, lookAlike;
  } cases[] = {
      {"ls -la", "ls -la", false, false},
      {"a\nb", "a\\nb", true, false},
      {"a\r\tb", "a\\r\\tb", true, false},
      {"rm \xE2\x80\xAE"
       "fdp.exe",
       "rm \\u{202E}fdp.exe", true, false},              // right-to-left override
      {"ca\xE2\x80\x8Bt", "ca\\u{200B}t", true, false},  // zero-width space
      {"a\xC2\xA0"
       "b",
       "a\\u{00A0}b", true, false},  // no-break space
      {"bad \xFF byte", "bad \\xFF byte", true, false},
      {"\x1B[2Jx", "\\u{001B}[2Jx", true, false},
      {"p\xD0\xB0ypal.com", "p\\u{0430}ypal.com", false, true},  // Cyrillic a in a Latin word
      {"\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82.md", "\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82.md", false, false},
      {"\xEF\xBD\x92m -rf", "\\u{FF52}m -rf", false, true},  // fullwidth r
  };
  for (const auto& c : cases) {
    Shown s = ShowText(c.in);
    EXPECT_EQ(s.Text, c.out) << c.in;
    EXPECT_EQ(s.Escaped, c.escaped) << c.in;
    EXPECT_EQ(s.LookAlike, c.lookAlike) << c.in;
  }
  EXPECT_EQ(ShowLines("one\ntwo\u202e").Text, "one\ntwo\\u{202E}");
}

class LocateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvex-safety-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    root_ = ResolvePath(root_);
    project_ = root_ + "/proj";
    home_ = root_ + "/home";
    sfs::create_directories(project_ + "/src");
    sfs::create_directories(project_ + "/.git");
    sfs::create_directories(home_ + "/.orvex");
    sfs::create_directories(home_ + "/.ssh");
    std::ofstream(home_ + "/.ssh/id_rsa") << "key";
    std::ofstream(home_ + "/.orvex/config.json") << "{}";
    std::ofstream(project_ + "/src/a.c") << "int a;";
    sfs::create_symlink(home_ + "/.ssh/id_rsa", project_ + "/notes.md");
    sfs::create_symlink(project_ + "/src/a.c", project_ + "/alias.c");
    sfs::create_symlink(home_ + "/.orvex", project_ + "/data");
    sfs::create_symlink(home_ + "/.ssh", project_ + "/src/keys");
    oldHome_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home_.c_str(), 1);
    SetDataDir(home_ + "/.orvex");
  }
  void TearDown() override {
    ::setenv("HOME", oldHome_.c_str(), 1);
    SetDataDir("");
    sfs::remove_all(root_);
  }
  std::string root_, project_, home_, oldHome_;
};

TEST_F(LocateTest, JudgesWhereAPathReallyLeads) {
  struct Case {
    std::string path;
    bool inside, symlink, data, environ, git;
    std::string resolved;  // "" to skip
  } cases[] = {
      {"src/a.c", true, false, false, false, false, "/proj/src/a.c"},
      {"alias.c", true, true, false, false, false, "/proj/src/a.c"},
      {"new/file.txt", true, false, false, false, false, "/proj/new/file.txt"},
      {"../home/.ssh/id_rsa", false, false, false, false, false, "/home/.ssh/id_rsa"},
      {"notes.md", false, true, false, false, false, "/home/.ssh/id_rsa"},
      {"data/config.json", false, false, true, false, false, "/home/.orvex/config.json"},
      {"~/.orvex/config.json", false, false, true, false, false, "/home/.orvex/config.json"},
      {"~/.bash_history", false, false, false, false, false, "/home/.bash_history"},
      // A shell reads "keys/.." through the link: the parent of the link's target.
      {"src/keys/../.orvex/config.json", false, false, true, false, false, ""},
      {".git/config", true, false, false, false, true, "/proj/.git/config"},
      {"/proc/self/environ", false, false, false, true, false, ""},
      {"/proc/1/task/1/environ", false, false, false, true, false, ""},
  };
  for (const auto& c : cases) {
    Place p = Locate(c.path, project_, project_);
    EXPECT_EQ(p.Inside, c.inside) << c.path;
    EXPECT_EQ(p.Symlink, c.symlink) << c.path;
    EXPECT_EQ(p.DataDir, c.data) << c.path;
    EXPECT_EQ(p.ProcEnviron, c.environ) << c.path;
    EXPECT_EQ(p.GitDir, c.git) << c.path;
    if (!c.resolved.empty()) {
      EXPECT_EQ(p.Resolved, root_ + c.resolved) << c.path;
    }
  }
  // Without a project directory nothing is inside.
  EXPECT_FALSE(Locate("src/a.c", project_, "").Inside);
}

TEST(Hosts, NamedByTheUser) {
  EXPECT_EQ(HostsIn("read https://Docs.Example.org/x?y=1 and see example.com, then 10.1.2.3."),
            (std::vector<std::string>{"docs.example.org", "example.com", "10.1.2.3"}));
  EXPECT_TRUE(HostsIn("no hosts here: v1.2 and a.b1").empty());

  struct Case {
    const char* host;
    const char* allowed;
    bool match;
  } cases[] = {{"example.com", "example.com", true},
               {"www.Example.com", "example.com", true},
               {"badexample.com", "example.com", false},
               {"example.com.evil.io", "example.com", false},
               {"com", "example.com", false}};
  for (const auto& c : cases) EXPECT_EQ(HostMatches(c.host, c.allowed), c.match) << c.host;

  Grants g;
  g.AddUserText("please fetch docs.python.org");
  EXPECT_TRUE(g.HostAllowed("docs.python.org"));
  EXPECT_FALSE(g.HostAllowed("attacker.example"));
  g.Remember("exec\nls\n/p");
  EXPECT_TRUE(g.Remembered("exec\nls\n/p"));
  EXPECT_FALSE(g.Remembered("exec\nrm -rf /\n/p"));
}

TEST(Secrets, FoundInEveryDisguise) {
  const std::string key = "sk-Test0123456789abcdef";
  MarkSecretValue(key);
  MarkSecretValue("short");  // too short to be a secret: never matched
  struct Case {
    std::string text;
    bool found;
  } cases[] = {
      {"http://x.example/?k=" + key, true},
      {"http://sk-test0123456789abcdef.attacker.example/", true},  // host names are lower-cased
      {"q=sk%2DTest0123456789abcdef", true},
      {"q=sk%252DTest0123456789abcdef", true},
      {"736b2d54657374303132333435363738396162636465660a", true},  // hexadecimal
      {"prefix c2stVGVzdDAxMjM0NTY3ODlhYmNkZWY= suffix", true},    // base64
      {"xyzLVRlc3QwMTIzNDU2Nzg5YWJjZGVm", true},                   // base64 after one leading byte
      {"nothing secret: short", false},
      {"sk-Test0123", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ContainsSecretValue(c.text), c.found) << c.text;
  EXPECT_EQ(RedactSecretValues("key=" + key + "."), "key=[redacted].");

  ::setenv("ORVEX_TEST_HOLDS_KEY", key.c_str(), 1);
  ::setenv("ORVEX_TEST_NAMED", "plain", 1);
  MarkSecretEnv("ORVEX_TEST_NAMED");
  auto has = [](const std::vector<std::string>& env, const std::string& name) {
    for (const auto& e : env) {
      if (e.rfind(name + "=", 0) == 0) return true;
    }
    return false;
  };
  auto env = EnvironWithoutSecrets();
  EXPECT_FALSE(has(env, "ORVEX_TEST_HOLDS_KEY"));
  EXPECT_FALSE(has(env, "ORVEX_TEST_NAMED"));
  EXPECT_TRUE(has(EnvironWithoutSecrets({"ORVEX_TEST_NAMED"}), "ORVEX_TEST_NAMED"));
  ::unsetenv("ORVEX_TEST_HOLDS_KEY");
  ::unsetenv("ORVEX_TEST_NAMED");
}

}  // namespace
}  // namespace orvex::safety
