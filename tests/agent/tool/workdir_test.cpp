// Runs of different projects side by side: each run's relative paths and commands start in its own
// project directory (carried in its context), and the process's current directory never moves.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/tool/edit/edit.h"
#include "agent/tool/exec/exec.h"
#include "agent/tool/list/list.h"
#include "agent/tool/read/read.h"
#include "agent/tool/search/search.h"
#include "agent/tool/write/write.h"
#include "core/json.h"
#include "safety/place.h"
#include "safety/scope.h"
#include "support/temp_dir.h"

namespace orvex::tool {
namespace {

using orvex::testing::ReadAll;
using orvex::testing::TempDir;

// One call as tool execution makes it: judged first, run as approved when it asks.
Output call(Tool& t, const Context& ctx, const json& arguments) {
  const std::string a = DumpJSON(arguments);
  Verdict v = t.Check(ctx, a);
  // A refusal is turned into an ordinary error output, so the loop in work reports it like a
  // failure of the tool itself.
  if (v.Decision == Verdict::Kind::Refuse) return ErrorOutput(v.Refusal);
  // ApprovedKey is set on both branches: the approval that Check asked for, or an explicit nullopt
  // when it did not ask.
  Context run =
      WithValue(ctx, ApprovedKey, v.Decision == Verdict::Kind::Ask ? std::optional<Approval>(v.Ask) : std::nullopt);
  auto r = t.Execute(run, a);
  return r ? *r : ErrorOutput(r.error().Text());
}

// What one run does with relative paths, in a loop; the failures it saw.
std::vector<std::string> work(const Context& ctx, const std::string& dir, const std::string& name) {
  // Each call of work builds its own tools, so the two threads share no tool object.
  write::Tool writeTool;
  read::Tool readTool;
  edit::Tool editTool;
  list::Tool listTool;
  search::Tool searchTool;
  exec::Tool execTool;
  std::vector<std::string> failures;
  // Failures are collected as text rather than asserted here, because this runs on a worker
  // thread; the test checks the lists after both threads have ended.
  auto expect = [&](bool ok, const std::string& what, const Output& o) {
    if (!ok) failures.push_back(name + ": " + what + " -> " + o.Content);
  };
  for (int i = 0; i < 10; ++i) {
    const std::string text = name + " " + std::to_string(i);
    Output o = call(writeTool, ctx, {{"path", "out/note.txt"}, {"content", text}, {"overwrite", true}});
    expect(!o.IsError, "write", o);
    // The roundabout path must reach the file just written. In round 3 of "alpha" the text "alpha
    // 3" becomes "alpha 3!", which the later steps look for.
    o = call(
        editTool, ctx,
        {{"path", "./out/../out/note.txt"}, {"mode", "replace"}, {"old_string", text}, {"new_string", text + "!"}});
    expect(!o.IsError, "edit", o);
    o = call(readTool, ctx, {{"path", "out/note.txt"}});
    // read puts the line number in a six-column field before the bar and ends the line with a
    // newline that the file itself lacks.
    expect(o.Content == "     1|" + text + "!\n", "read", o);
    o = call(listTool, ctx, {{"path", "out"}});
    expect(o.Content.find("note.txt") != std::string::npos, "list", o);
    o = call(searchTool, ctx, {{"pattern", text + "!"}, {"path", "out"}});
    expect(o.Content.find("out/note.txt") != std::string::npos, "search", o);
    o = call(execTool, ctx, {{"command", "pwd"}});
    expect(!o.IsError && json::parse(o.Content).value("stdout", "") == dir + "\n", "exec", o);
    o = call(execTool, ctx, {{"command", "cat note.txt"}, {"working_dir", "out"}});
    expect(!o.IsError && json::parse(o.Content).value("stdout", "") == text + "!", "exec in working_dir", o);
  }
  return failures;
}

TEST(WorkDir, RunsOfTwoProjectsAtOnceEachWorkInTheirOwnDirectory) {
  TempDir a{"orvex-workdir-a"}, b{"orvex-workdir-b"};
  const std::string dirA = safety::ResolvePath(a.Path()), dirB = safety::ResolvePath(b.Path());
  const std::string before = std::filesystem::current_path().string();
  // If the process already stood in one of the project directories, a tool that ignored its
  // context would still pass.
  ASSERT_NE(before, dirA);
  ASSERT_NE(before, dirB);
  auto scoped = [](const std::string& dir) {
    safety::Scope s;
    s.ProjectDir = dir;
    return WithValue(Context::Background(), safety::ScopeKey, std::move(s));
  };
  EXPECT_EQ(safety::WorkDir(scoped(dirA)), dirA);
  EXPECT_EQ(safety::WorkDir(Context::Background()), "");

  // The lists outlive the inner block, whose closing brace joins both jthreads. Each thread fills
  // only its own list, and neither is read before the join.
  std::vector<std::string> failuresA, failuresB;
  {
    std::jthread runA([&] { failuresA = work(scoped(dirA), dirA, "alpha"); });
    std::jthread runB([&] { failuresB = work(scoped(dirB), dirB, "beta"); });
  }
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(failuresA.empty()) << failuresA.front();
  EXPECT_TRUE(failuresB.empty()) << failuresB.front();
  // The last round has i = 9, and its edit added the exclamation mark.
  EXPECT_EQ(ReadAll(a / "out/note.txt"), "alpha 9!");
  EXPECT_EQ(ReadAll(b / "out/note.txt"), "beta 9!");
  EXPECT_EQ(std::filesystem::current_path().string(), before);
  // A relative path resolved against the process's directory would have left its file here.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(before) / "out/note.txt"));
}

}  // namespace
}  // namespace orvex::tool
