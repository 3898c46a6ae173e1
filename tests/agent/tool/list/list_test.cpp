/*
 * Drives the list tool on real temporary directory trees and compares the complete text it
 * returns. Calls go through Execute with JSON text as arguments, so parsing, the directory walk
 * and the line format are checked together. The flat and the recursive test share the tree built
 * by populate, so a changed entry there changes the expected text of both. The other tests cover
 * link loops, a deep tree on a small stack, error texts, call labels and file type labels.
 */
#include "agent/tool/list/list.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/tool/files.h"
#include "agent/tool/read/fixture.h"

namespace orvex::tool::list {
namespace {

using testing::Args;
using testing::TempDir;

// If the Result itself fails, the expectation is recorded and an empty Output comes back, so the
// caller goes on to a readable mismatch instead of dereferencing nothing.
Output run(const json& args) {
  Tool t;
  auto r = t.Execute(Context::Background(), Args(args));
  EXPECT_TRUE(r);
  return r ? *r : Output{};
}

// root: a.go, .env, CHANGELOG, x.csv, link -> sub (a link to a directory), .git/config,
// sub/b.md, sub/deep/c.txt, sub/deep/deeper/d.txt, sub/deep/deeper/e/f.txt
void populate(const TempDir& dir) {
  dir.Write("a.go", "abc");
  dir.Write(".env", "K=V\n");
  // 1536 bytes are one and a half times 1024, which the listings show as 1.5K.
  dir.Write("CHANGELOG", std::string(1536, 'c'));
  dir.Write("x.csv", "");
  dir.Write(".git/config", "");
  dir.Write("sub/b.md", "# b");
  dir.Write("sub/deep/c.txt", "c");
  dir.Write("sub/deep/deeper/d.txt", "d");
  dir.Write("sub/deep/deeper/e/f.txt", "f");
  ::symlink("sub", (dir / "link").c_str());
}

TEST(Tool, FlatShowsHiddenEntriesAndDescribesLinks) {
  TempDir dir;
  populate(dir);
  // Entries come in byte order of their names: the dot sorts before capitals, and capitals before
  // small letters. The link counts as a file of 3 bytes, the length of its target text "sub", so
  // it is described without being followed.
  EXPECT_EQ(run({{"path", dir.Path()}}),
            Output{"[file]  .env  4B  Env\n"
                   "[dir]   .git/\n"
                   "[file]  CHANGELOG  1.5K  Changelog\n"
                   "[file]  a.go  3B  Go\n"
                   "[file]  link  3B\n"
                   "[dir]   sub/\n"
                   "[file]  x.csv  0B  CSV\n"});
  EXPECT_EQ(run({{"path", dir / "sub/deep/deeper/e"}, {"recursive", false}}), Output{"[file]  f.txt  1B  Text\n"});
}

TEST(Tool, RecursiveHonoursDepthAndSkipsHidden) {
  TempDir dir;
  populate(dir);
  // Recursive lines carry no [file] or [dir] tag, and directories get no line of their own.
  const std::string top = "CHANGELOG  1.5K  Changelog\na.go  3B  Go\nlink  3B\n";
  struct Case {
    // A null depth leaves max_depth out of the arguments. That case, 0 and -2 give the same text,
    // which reaches sub/deep/c.txt but not sub/deep/deeper/d.txt, so the default is three levels.
    json depth;
    std::string want;
  } cases[] = {
      {1, top + "x.csv  0B  CSV\n"},
      {nullptr, top + "sub/b.md  3B  Markdown\nsub/deep/c.txt  1B  Text\nx.csv  0B  CSV\n"},
      {0, top + "sub/b.md  3B  Markdown\nsub/deep/c.txt  1B  Text\nx.csv  0B  CSV\n"},
      {-2, top + "sub/b.md  3B  Markdown\nsub/deep/c.txt  1B  Text\nx.csv  0B  CSV\n"},
      {10, top +
               "sub/b.md  3B  Markdown\nsub/deep/c.txt  1B  Text\nsub/deep/deeper/d.txt  1B  Text\n"
               "sub/deep/deeper/e/f.txt  1B  Text\nx.csv  0B  CSV\n"},
  };
  for (const auto& c : cases) {
    json args = {{"path", dir.Path()}, {"recursive", true}};
    if (!c.depth.is_null()) args["max_depth"] = c.depth;
    EXPECT_EQ(run(args), Output{c.want}) << args.dump();
  }
}

TEST(Tool, LinkLoopsDoNotHang) {
  TempDir dir;
  dir.Write("d/file.txt", "x");
  ::symlink("..", (dir / "d/up").c_str());
  ::symlink("self", (dir / "self").c_str());
  // Neither link is entered: d/up leads back to the root and self to itself. Both are listed with
  // the length of their target text, 2 for ".." and 4 for "self", and file.txt appears once
  // although 50 levels are allowed.
  auto r = run({{"path", dir.Path()}, {"recursive", true}, {"max_depth", 50}});
  EXPECT_EQ(r, Output{"d/file.txt  1B  Text\nd/up  2B\nself  4B\n"});
}

// Agent runs execute tools on background threads; a walk that recursed per level would run out
// of such a thread's stack long before the descriptor limit stops the descent.
TEST(Tool, DeepTreesDoNotExhaustTheStack) {
  TempDir dir;
  std::string deep;
  for (int i = 0; i < 400; ++i) deep += "d/";
  dir.Write(deep + "f.txt", "x");
  // Shared with the thread by pointer. The join comes before the comparison, so call outlives the
  // thread and got is complete when it is read.
  struct Call {
    std::string args;
    Output got;
  } call{Args({{"path", dir.Path()}, {"recursive", true}, {"max_depth", 100000}}), {}};
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  // 128 KiB spread over 400 levels leaves about 327 bytes for each, too little for a call frame
  // per level.
  ASSERT_EQ(::pthread_attr_setstacksize(&attr, size_t{128} << 10), 0);
  pthread_t th;
  auto body = [](void* p) -> void* {
    auto* c = static_cast<Call*>(p);
    auto r = Tool().Execute(Context::Background(), c->args);
    // A failed Result leaves got empty, and the comparison after the join then reports it.
    if (r) c->got = *r;
    return nullptr;
  };
  ASSERT_EQ(::pthread_create(&th, &attr, body, &call), 0);
  ::pthread_join(th, nullptr);
  ::pthread_attr_destroy(&attr);
  EXPECT_EQ(call.got, Output{deep + "f.txt  1B  Text\n"});
}

TEST(Tool, Failures) {
  TempDir dir;
  auto file = dir.Write("f.txt", "x");
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      {"{}", "path is required"},
      {R"({"path":"x","recursive":"yes"})", "invalid parameters: cannot unmarshal string into field \"recursive\" of type bool"},
      {Args({{"path", file}}), file + " is not a directory"},
      {Args({{"path", dir / "nope"}}), "stat error: stat " + dir / "nope" + ": No such file or directory"},
  };
  Tool t;
  for (const auto& c : cases) {
    auto r = t.Execute(Context::Background(), c.args);
    ASSERT_TRUE(r);
    // The tool reports its failures as an error Output inside a successful Result, so the Result
    // has to hold before its content is compared.
    EXPECT_EQ(*r, ErrorOutput(c.want)) << c.args;
  }
}

TEST(Tool, Labels) {
  Tool t;
  EXPECT_EQ(t.FormatCall(R"({"path":"src"})"), "list (path=src)");
  EXPECT_EQ(t.FormatCall(R"({"path":3})"), "list");
  // The path is fine here, but one field of the wrong type makes the whole argument text unusable
  // for the label.
  EXPECT_EQ(t.FormatCall(R"({"path":"src","recursive":"yes"})"), "list");
  EXPECT_EQ(t.FormatCall("{}"), "list");
}

TEST(TypeLabel, WholeNamesThenExtensions) {
  // An empty string means no label. Whole names are matched with their case, so README is Markdown
  // and readme is nothing, while extensions ignore it, so x.GO is Go. Some names are known to the
  // list table alone, such as CHANGELOG.
  struct {
    const char* name;
    const char* list;
    const char* read;
  } cases[] = {
      {"README.md", "Markdown", "Markdown"}, {"readme", "", ""},          {"README", "Markdown", "Markdown"},
      {"Makefile", "Makefile", "Makefile"}, {"CHANGELOG", "Changelog", ""}, {"x.GO", "Go", "Go"},
      {".gitignore", "Git", ""},            {"a.zsh", "Shell", ""},        {"app.log", "Log", ""},
      {"archive.tar.gz", "", ""},           {"noext", "", ""},             {"Dockerfile", "Dockerfile", "Dockerfile"},
      {"x.Dockerfile", "Dockerfile", "Dockerfile"},
  };
  for (auto c : cases) {
    EXPECT_EQ(TypeLabel(c.name, LabelTable::List), c.list) << c.name;
    EXPECT_EQ(TypeLabel(c.name, LabelTable::Read), c.read) << c.name;
  }
}

}  // namespace
}  // namespace orvex::tool::list
