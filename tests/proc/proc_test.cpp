#include "proc/proc.h"

#include <stdlib.h>

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "core/secret_env.h"

namespace orvex::proc {
namespace {

using namespace std::chrono_literals;

Status mustRun(const Context& ctx, Options o) {
  auto r = proc::Run(ctx, o);
  EXPECT_TRUE(r) << (r ? "" : r.error().Text());
  return r ? *r : Status{};
}

Options shell(std::string script, std::string dir = "") {
  Options o;
  o.Program = "sh";
  o.Args = {"-c", std::move(script)};
  o.Dir = std::move(dir);
  return o;
}

Options program(std::string name) {
  Options o;
  o.Program = std::move(name);
  return o;
}

// Alive and not a zombie: a reparented zombie may never be reaped in a container.
bool alive(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(ProcRun, CapturesStreamsSeparatelyWithStatus) {
  auto st = mustRun(Context::Background(), shell("echo out; echo err >&2; cat; exit 3"));
  EXPECT_EQ(st.Stdout, "out\n");  // cat read an empty standard input
  EXPECT_EQ(st.Stderr, "err\n");
  EXPECT_TRUE(st.Exited);
  EXPECT_EQ(st.ExitCode, 3);
  EXPECT_EQ(st.Text(), "exit status 3");
  EXPECT_FALSE(st.TimedOut || st.Canceled);

  auto killed = mustRun(Context::Background(), shell("kill -TERM $$"));
  EXPECT_FALSE(killed.Exited);
  EXPECT_EQ(killed.Signal, SIGTERM);
  EXPECT_EQ(killed.Text(), "signal: terminated");
}

TEST(ProcRun, KeepsTheFirstBytesAndDrainsTheRest) {
  Options o = shell("head -c 3000000 /dev/zero | tr '\\0' a; echo done >&2");
  o.MaxStdout = 10;
  auto st = mustRun(Context::Background(), o);
  EXPECT_EQ(st.Stdout, "aaaaaaaaaa");
  EXPECT_EQ(st.StdoutBytes, 3000000u);
  EXPECT_EQ(st.Stderr, "done\n");
  EXPECT_TRUE(st.Success());

  std::string streamed;
  o.OnStdout = [&](std::string_view chunk) { streamed += chunk; };
  st = mustRun(Context::Background(), o);
  EXPECT_EQ(streamed.size(), 3000000u);
  EXPECT_TRUE(st.Stdout.empty());
}

TEST(ProcRun, TimeLimitKillsTheWholeGroup) {
  Options o = shell("sleep 30 & echo $!; sleep 30");
  o.Timeout = 300ms;
  auto st = mustRun(Context::Background(), o);
  EXPECT_TRUE(st.TimedOut);
  EXPECT_EQ(st.Signal, SIGKILL);
  pid_t bg = std::stoi(st.Stdout);
  for (int i = 0; i < 100 && alive(bg); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(bg));
}

TEST(ProcRun, BackgroundChildHoldingThePipesEndsAtTheLimit) {
  // The shell exits at once; its child keeps the output open until the limit kills the group.
  Options o = shell("sleep 30 &");
  o.Timeout = 300ms;
  auto st = mustRun(Context::Background(), o);
  EXPECT_TRUE(st.TimedOut);
  EXPECT_TRUE(st.Success());

  // A process that left the group is not reachable; the call stops waiting for it anyway, so it
  // is still there when the call returns.
  o = shell("setsid sleep 30 & echo $!");
  o.Timeout = 300ms;
  st = mustRun(Context::Background(), o);
  EXPECT_TRUE(st.TimedOut);
  ASSERT_FALSE(st.Stdout.empty());
  pid_t away = std::stoi(st.Stdout);
  EXPECT_TRUE(alive(away));
  ::kill(away, SIGKILL);
}

TEST(ProcRun, CancelStopsARunningProgram) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled once the program says it has started, so the cancel meets it running.
  Options o = shell("echo started; sleep 30");
  std::string out;
  o.OnStdout = [&, cancel = cancel](std::string_view chunk) {
    out += chunk;
    if (out == "started\n") cancel();
  };
  auto st = mustRun(ctx, o);
  EXPECT_TRUE(st.Canceled);
  EXPECT_EQ(st.Signal, SIGKILL);
  EXPECT_EQ(out, "started\n");

  // A context that has already ended starts nothing.
  auto r = proc::Run(ctx, shell("echo no"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
}

TEST(ProcRun, StartFailures) {
  struct Case {
    Options opts;
    std::string want;
  } cases[] = {
      {program("orvex-no-such-program"), "exec: \"orvex-no-such-program\": executable file not found in $PATH"},
      {shell("true", "/nonexistent/dir"), "chdir /nonexistent/dir: No such file or directory"},
      {shell("true", "/etc/hostname"), "chdir /etc/hostname: Not a directory"},
      // Cut at the NUL, these would run "true" where "true; false" was asked for.
      {shell(std::string("true\0; false", 12)), "start sh: an argument holds a NUL byte"},
      {shell("true", std::string("/tmp\0/x", 7)), "start sh: an argument holds a NUL byte"},
  };
  for (const auto& c : cases) {
    auto r = proc::Run(Context::Background(), c.opts);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(ProcRun, WorkingDirectory) {
  Options o = shell("pwd");
  o.Dir = "/tmp";
  EXPECT_EQ(mustRun(Context::Background(), o).Stdout, "/tmp\n");
}

TEST(ProcRun, EnvironmentWithoutSecrets) {
  ::setenv("ORVEX_TEST_SECRET_KEY", "sk-hidden", 1);
  ::setenv("ORVEX_TEST_PLAIN", "visible", 1);
  MarkSecretEnv("ORVEX_TEST_SECRET_KEY");
  EXPECT_TRUE(IsSecretEnv("ORVEX_TEST_SECRET_KEY"));
  EXPECT_FALSE(IsSecretEnv("ORVEX_TEST_PLAIN"));

  Options o = shell("printenv; echo \"[$ORVEX_TEST_SECRET_KEY]\"");
  o.Env = EnvironWithoutSecrets();
  auto st = mustRun(Context::Background(), o);
  EXPECT_EQ(st.Stdout.find("sk-hidden"), std::string::npos);
  EXPECT_NE(st.Stdout.find("ORVEX_TEST_PLAIN=visible"), std::string::npos);
  EXPECT_NE(st.Stdout.find("[]"), std::string::npos);

  // Without Env the child inherits everything.
  EXPECT_NE(mustRun(Context::Background(), shell("printenv ORVEX_TEST_SECRET_KEY")).Stdout.find("sk-hidden"),
            std::string::npos);
}

}  // namespace
}  // namespace orvex::proc
