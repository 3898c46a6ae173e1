#include "agent/tool/search/search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "agent/tool/read/fixture.h"
#include "core/secret_env.h"
#include "proc/proc.h"

namespace orvex::tool::search {
namespace {

using testing::Args;
using testing::Chdir;
using testing::TempDir;

// Sets PATH for one scope.
class PathEnv {
 public:
  explicit PathEnv(const std::string& value) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", value.c_str(), 1);
  }
  ~PathEnv() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// Runs every case with ripgrep and, with rg hidden from the search path, with grep.
class SearchBothPrograms : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "grep") {
      auto grep = proc::LookPath("grep");
      ASSERT_TRUE(grep);
      ::symlink(grep->c_str(), (bin_ / "grep").c_str());
      path_ = std::make_unique<PathEnv>(bin_.Path());
    } else {
      ASSERT_TRUE(proc::LookPath("rg")) << "ripgrep is installed by scripts/setup";
    }
  }
  void TearDown() override { path_.reset(); }

  Output run(const json& args) {
    Tool t;
    auto r = t.Execute(Context::Background(), Args(args));
    EXPECT_TRUE(r);
    return r ? *r : Output{};
  }

  TempDir bin_;
  std::unique_ptr<PathEnv> path_;
};

TEST_P(SearchBothPrograms, MatchesCountsAndCuts) {
  TempDir dir;
  std::string text;
  for (int i = 1; i <= 120; ++i) text += "match " + std::to_string(i) + "\n";
  dir.Write("src/m.txt", text);
  auto root = dir / "src";

  auto r = run({{"pattern", "match"}, {"path", root}});
  EXPECT_FALSE(r.IsError);
  std::string want = "Found 120 matches in 1 files\n\n";
  for (int i = 1; i <= 50; ++i) want += root + "/m.txt:" + std::to_string(i) + ":match " + std::to_string(i) + (i < 50 ? "\n" : "");
  want += "\n\n[output limited to 50 matches, 120 total]";
  EXPECT_EQ(r.Content, want);

  EXPECT_EQ(run({{"pattern", "match 7$"}, {"path", root}, {"max_results", 5}}),
            Output{"Found 1 matches in 1 files\n\n" + root + "/m.txt:7:match 7"});
  EXPECT_EQ(run({{"pattern", "absent"}, {"path", root}}), Output{"No matches found."});
}

TEST_P(SearchBothPrograms, OptionsAndOddPatterns) {
  TempDir dir;
  dir.Write("a.go", "x := a.c\nrun --pre=sh here\n");
  dir.Write("b.ts", "abc\n-n\n");
  dir.Write("-dir/c.go", "abc\n");
  Chdir cd(dir.Path());

  // Patterns and paths that look like options stay a pattern and a path.
  EXPECT_EQ(run({{"pattern", "--pre=sh"}, {"path", "."}}), Output{"Found 1 matches in 1 files\n\n./a.go:2:run --pre=sh here"});
  EXPECT_EQ(run({{"pattern", "-n"}, {"path", "b.ts"}}).Content, "Found 1 matches in 1 files\n\n2:-n");
  EXPECT_EQ(run({{"pattern", "abc"}, {"path", "-dir"}}), Output{"Found 1 matches in 1 files\n\n-dir/c.go:1:abc"});

  // fixed_strings: the dot is literal; include restricts by file name.
  EXPECT_EQ(run({{"pattern", "a.c"}, {"path", "."}, {"fixed_strings", true}}),
            Output{"Found 1 matches in 1 files\n\n./a.go:1:x := a.c"});
  EXPECT_EQ(run({{"pattern", "abc"}, {"include", "*.ts"}}), Output{"Found 1 matches in 1 files\n\n./b.ts:1:abc"});
}

TEST_P(SearchBothPrograms, ContextSeparatorsAreKeptButNotCounted) {
  TempDir dir;
  auto p = dir.Write("d/f.txt", "hit\nb\nc\nd\ne\nhit\ng\n");
  auto r = run({{"pattern", "hit"}, {"path", dir / "d"}, {"context_lines", 1}, {"max_results", 3}});
  std::string f = p;
  EXPECT_EQ(r, Output{"Found 5 matches in 1 files\n\n" + f + ":1:hit\n" + f + "-2-b\n--\n" + f + "-5-e\n\n"
                      "[output limited to 3 matches, 5 total]"});
}

TEST_P(SearchBothPrograms, Failures) {
  TempDir dir;
  dir.Write("a.txt", "[x\n");
  auto r = run({{"pattern", "["}, {"path", dir.Path()}});
  EXPECT_TRUE(r.IsError);
  EXPECT_TRUE(r.Content.starts_with("search error: ")) << r.Content;
  EXPECT_GT(r.Content.size(), std::string("search error: ").size());

  EXPECT_EQ(run({{"path", dir.Path()}}), ErrorOutput("pattern is required"));
  EXPECT_EQ(run({{"pattern", "x"}, {"max_results", "9"}}),
            ErrorOutput("invalid parameters: cannot unmarshal string into field \"max_results\" of type int"));
  r = run({{"pattern", "x"}, {"path", "/nonexistent-orvex"}});
  EXPECT_TRUE(r.IsError);
  EXPECT_NE(r.Content.find("/nonexistent-orvex"), std::string::npos) << r.Content;

  // The run's own deadline bounds the search too.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::nanoseconds(1));
  ctx.Wait();
  Tool t;
  EXPECT_EQ(*t.Execute(ctx, R"({"pattern":"x"})"), ErrorOutput("search timed out"));
}

TEST_P(SearchBothPrograms, NulBytesAreRefusedBeforeAnythingRuns) {
  TempDir dir;
  dir.Write("a.txt", "one\ntwo\n");
  Chdir cd(dir.Path());
  using namespace std::string_literals;
  struct Case {
    json args;
    Output want;
  } cases[] = {
      {{{"pattern", ""}}, ErrorOutput("pattern is required")},
      // Cut at the NUL, these would be the empty pattern (every line) or a shorter one.
      {{{"pattern", "\0"s}}, ErrorOutput("pattern must not contain a NUL byte")},
      {{{"pattern", "o\0zzz"s}}, ErrorOutput("pattern must not contain a NUL byte")},
      {{{"pattern", "one"}, {"path", "a.txt\0/etc"s}}, ErrorOutput("path must not contain a NUL byte")},
      {{{"pattern", "one"}, {"path", "\0"s}}, ErrorOutput("path must not contain a NUL byte")},
      {{{"pattern", "one"}, {"include", "*.txt\0.md"s}}, ErrorOutput("include must not contain a NUL byte")},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.args), c.want) << c.args.dump();
  // The same search without the NUL byte works.
  EXPECT_EQ(run({{"pattern", "one"}, {"path", "a.txt"}, {"include", "*.txt"}}).Content, "Found 1 matches in 1 files\n\n1:one");
}

INSTANTIATE_TEST_SUITE_P(Programs, SearchBothPrograms, ::testing::Values("rg", "grep"));

// Stands in for rg or grep on a path of its own: prints its arguments and its environment.
TEST(Tool, ProgramsGetTheirArgumentsAndNoSecrets) {
  MarkSecretEnv("ORVEX_SEARCH_TEST_SECRET");
  ::setenv("ORVEX_SEARCH_TEST_SECRET", "sk-search-secret", 1);
  ::setenv("ORVEX_SEARCH_TEST_PLAIN", "visible", 1);
  const std::pair<std::string, std::string> programs[] = {
      {"rg", "arg:--no-config\narg:--no-heading\narg:--line-number\narg:--color=never\narg:-e\narg:-x\narg:--\narg:-p\n"},
      {"grep", "arg:-rn\narg:--color=never\narg:-e\narg:-x\narg:--\narg:-p\n"},
  };
  for (const auto& [program, wantArgs] : programs) {
    SCOPED_TRACE(program);
    TempDir bin;
    std::string p = bin.Write(program, "#!/bin/sh\nfor a; do echo \"arg:$a\"; done\nexec /usr/bin/env\n");
    ::chmod(p.c_str(), 0755);
    PathEnv env(bin.Path());
    auto r = Tool().Execute(Context::Background(), R"({"pattern":"-x","path":"-p"})");
    ASSERT_TRUE(r);
    EXPECT_NE(r->Content.find(wantArgs), std::string::npos) << r->Content;
    EXPECT_NE(r->Content.find("\nORVEX_SEARCH_TEST_PLAIN=visible"), std::string::npos) << r->Content;
    EXPECT_EQ(r->Content.find("ORVEX_SEARCH_TEST_SECRET"), std::string::npos) << r->Content;
    EXPECT_EQ(r->Content.find("sk-search-secret"), std::string::npos) << r->Content;
  }
  ::unsetenv("ORVEX_SEARCH_TEST_SECRET");
  ::unsetenv("ORVEX_SEARCH_TEST_PLAIN");
}

TEST(Tool, RipgrepConfigFileIsNeverRead) {
  ASSERT_TRUE(proc::LookPath("rg")) << "ripgrep is installed by scripts/setup";
  TempDir dir;
  dir.Write("a.txt", "Needle\n");
  // A configuration a cloned repository could point at: a preprocessor runs for every file.
  std::string marker = dir / "ran";
  std::string pre = dir.Write("pre.sh", "#!/bin/sh\ntouch '" + marker + "'\ncat \"$1\"\n");
  ::chmod(pre.c_str(), 0755);
  std::string rc = dir.Write("rgrc", "--pre=" + pre + "\n--ignore-case\n");
  ::setenv("RIPGREP_CONFIG_PATH", rc.c_str(), 1);
  auto r = Tool().Execute(Context::Background(), Args({{"pattern", "needle"}, {"path", dir / "a.txt"}}));
  ::unsetenv("RIPGREP_CONFIG_PATH");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Output{"No matches found."}) << "--ignore-case from the file was applied";
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the file's preprocessor ran";
}

TEST(Tool, NeitherProgramOnThePath) {
  TempDir empty;
  PathEnv env(empty.Path());
  Tool t;
  EXPECT_EQ(*t.Execute(Context::Background(), R"({"pattern":"x"})"),
            ErrorOutput("search error: exec: \"grep\": executable file not found in $PATH"));
}

TEST(MatchFormatter, StreamsLikeTheWholeText) {
  struct Case {
    std::string text;
    int64_t max;
    std::string want;
  } cases[] = {
      {"", 50, "No matches found."},
      {"\n\n", 50, "No matches found."},
      {"a:1:x\n\n\n", 50, "Found 1 matches in 1 files\n\na:1:x"},
      {"\na:1:x\n\nno colon\n:lead\nb:2:y", 50, "Found 6 matches in 2 files\n\n\na:1:x\n\nno colon\n:lead\nb:2:y"},
      {"a:1\n--\na:2\n--\na:3\n", 2, "Found 3 matches in 1 files\n\na:1\n--\na:2\n\n[output limited to 2 matches, 3 total]"},
      {"a:1\r\n", 50, "Found 1 matches in 1 files\n\na:1\r"},
  };
  for (const auto& c : cases) {
    // Every split point of the text must give the same answer.
    for (size_t cut = 0; cut <= c.text.size(); ++cut) {
      detail::MatchFormatter f(c.max);
      f.Feed(std::string_view(c.text).substr(0, cut));
      f.Feed(std::string_view(c.text).substr(cut));
      EXPECT_EQ(f.Finish(), c.want) << c.text << " cut at " << cut;
    }
  }
}

TEST(Tool, Labels) {
  Tool t;
  EXPECT_EQ(t.FormatCall(R"({"pattern":"func main"})"), "search func main");
  std::string longPattern(61, 'p');
  EXPECT_EQ(t.FormatCall(Args({{"pattern", longPattern}})), "search " + std::string(57, 'p') + "...");
  EXPECT_EQ(t.FormatCall(Args({{"pattern", std::string(60, 'p')}})), "search " + std::string(60, 'p'));
  EXPECT_EQ(t.FormatCall("{}"), "search");
}

}  // namespace
}  // namespace orvex::tool::search
