// Version banner, help text and the informational command-line words of the executable.
#include "version/version.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "support/temp_dir.h"

namespace orvex::version {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A final newline adds no extra element, but blank lines are kept: "a\n\n" gives "a" and "".
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

TEST(Version, VisibleWidthCountsCharactersOutsideEscapes) {
  struct Case {
    std::string text;
    // Width is counted in characters, not bytes: "Версия" takes 12 bytes in UTF-8 but counts 6,
    // and the colour sequences count nothing.
    size_t want;
  } cases[] = {{"", 0}, {"abc", 3}, {"Версия", 6}, {"\033[1;36mОрвекс\033[0m", 6}, {"a\033[2mb", 2}, {"─", 1}};
  for (const auto& c : cases) EXPECT_EQ(VisibleWidth(c.text), c.want) << c.text;
}

TEST(Version, EveryBoxLineIsAsWideAsTheBorder) {
  auto banner = lines(Banner());
  // One blank line, eight box lines, one blank line; the fixed indexes below rely on this layout.
  ASSERT_EQ(banner.size(), 10u);
  EXPECT_EQ(banner[0], "");
  EXPECT_EQ(banner[9], "");
  size_t width = VisibleWidth(banner[1]);
  EXPECT_EQ(width, 2u + 40u);
  for (size_t i = 1; i <= 8; ++i) {
    // Version, branch and build time vary in length, so a wider line is let through and only a
    // narrower one can fail.
    if (VisibleWidth(banner[i]) > width) continue;  // a value wider than the box pushes its border out
    EXPECT_EQ(VisibleWidth(banner[i]), width) << i << ": " << banner[i];
  }
  EXPECT_THAT(banner[2], HasSubstr("Орвекс — AI-агент"));
  EXPECT_THAT(banner[5], HasSubstr(kVersion));
  EXPECT_THAT(banner[6], HasSubstr(kBranch));
  EXPECT_THAT(banner[7], HasSubstr(kBuildTime));
}

TEST(Version, HelpShowsTheProgramName) {
  std::string help = Help("tool");
  EXPECT_THAT(help, HasSubstr("  \033[1mИспользование:\033[0m  tool [options]\n"));
  EXPECT_THAT(help, HasSubstr("    -h, --help       Показать справку\n    -v, --version    Показать версию\n\n"));
  // The match is case-sensitive, so the lowercase "версию" in the option list does not trip it.
  EXPECT_THAT(help, Not(HasSubstr("Версия")));
}

#ifdef ORVEX_EXE
struct ExeRun {
  // Holds the raw wait status from std::system, not the exit code: on Linux an exit with 2 is
  // stored as 512, hence the WIFEXITED and WEXITSTATUS macros in the test.
  int status = -1;
  std::string out, err;
};

// Runs the executable through the shell with HOME pointing at the given directory. Input comes
// from /dev/null, so a run that reads it gets end of file instead of waiting. Both output files
// must be read before returning, because their directory is removed when io goes out of scope.
ExeRun runExe(const std::string& home, const std::string& arg) {
  testing::TempDir io("orvex-exe-io");
  std::string cmd = "HOME='" + home + "' '" + std::string(ORVEX_EXE) + "' " + arg + " >'" + (io / "out") + "' 2>'" +
                    (io / "err") + "' </dev/null";
  ExeRun r;
  r.status = std::system(cmd.c_str());
  r.out = testing::ReadAll(io / "out");
  r.err = testing::ReadAll(io / "err");
  return r;
}

TEST(Version, InformationalWordsPrintToStderrAndTouchNothing) {
  testing::TempDir home("orvex-exe-home");
  struct Case {
    const char* arg;
    std::string want;
  } cases[] = {{"--version", Banner()},   {"-v", Banner()},      {"version", Banner()},
               {"--help", Help("orvex")}, {"-h", Help("orvex")}, {"help", Help("orvex")}};
  for (const auto& c : cases) {
    ExeRun r = runExe(home.Path(), c.arg);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << c.arg;
    EXPECT_EQ(r.out, "") << c.arg;
    EXPECT_EQ(r.err, c.want) << c.arg;
  }
  // All six runs share one home, so an entry left behind by any of them shows up here.
  EXPECT_TRUE(std::filesystem::is_empty(home.Path())) << "no data directory is created";
}
#endif

}  // namespace
}  // namespace orvex::version
