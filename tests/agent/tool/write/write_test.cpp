/*
 * Runs the write tool against real files in temporary directories and compares both its exact
 * message and what is left on disk. The tests go through run, which executes the tool with a
 * background context, or call Execute directly when the raw arguments matter. Beyond the content
 * they check permission bits, symbolic links and the number of directory entries, which shows
 * whether a temporary file was left behind. Some of them change process-wide settings such as the
 * umask and the file-size limit.
 */
#include "agent/tool/write/write.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/tool/read/fixture.h"

namespace orvex::tool::write {
namespace {

using testing::Args;
using testing::ReadAll;
using testing::TempDir;

// A problem with the write itself comes back as an Output marked as an error; a result without a
// value fails the test here and yields an empty Output, so the caller's comparison still runs.
Output run(const json& args) {
  Tool t;
  auto r = t.Execute(Context::Background(), Args(args));
  EXPECT_TRUE(r);
  return r ? *r : Output{};
}

// Masking with 07777 drops the file type and keeps the permission bits; a path that cannot be
// examined gives 0.
mode_t modeOf(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Counts direct children only, hidden ones included, so a stray temporary file shows up whatever
// its name.
size_t entries(const std::string& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(Tool, CreatesAndRefusesToOverwriteUnlessAsked) {
  TempDir dir;
  ::umask(022);
  auto p = dir / "new/deeper/a.txt";
  EXPECT_EQ(run({{"path", p}, {"content", "hello"}, {"overwrite", false}}), Output{"wrote 5 bytes to " + p});
  EXPECT_EQ(ReadAll(p), "hello");
  // With the umask at 022, a file asked for as 0666 ends up 0644 and a directory asked for as 0777
  // ends up 0755.
  EXPECT_EQ(modeOf(p), 0644u);
  EXPECT_EQ(modeOf(dir / "new/deeper"), 0755u);

  // Leaving overwrite out has the same effect as false: the size in the message is that of the
  // existing "hello".
  EXPECT_EQ(run({{"path", p}, {"content", "bye"}}),
            ErrorOutput("file already exists (5 bytes, " + p + "). To overwrite, set overwrite: true"));
  EXPECT_EQ(ReadAll(p), "hello");

  // Replacing keeps the permission bits and leaves no temporary file behind.
  ::chmod(p.c_str(), 0600);
  EXPECT_EQ(run({{"path", p}, {"content", "bye"}, {"overwrite", true}}), Output{"wrote 3 bytes to " + p});
  EXPECT_EQ(ReadAll(p), "bye");
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_EQ(entries(dir / "new/deeper"), 1u);
}

TEST(Tool, WritesThroughSymbolicLinks) {
  TempDir dir;
  auto target = dir.Write("real.txt", "old");
  ::symlink("real.txt", (dir / "link").c_str());
  EXPECT_FALSE(run({{"path", dir / "link"}, {"content", "new"}, {"overwrite", true}}).IsError);
  EXPECT_EQ(ReadAll(target), "new");
  struct stat st;
  // lstat looks at the link itself; stat would follow it and could not tell whether the link had
  // been replaced by a regular file.
  ASSERT_EQ(::lstat((dir / "link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(Tool, Failures) {
  TempDir dir;
  auto file = dir.Write("file", "x");
  ::mkdir((dir / "d").c_str(), 0755);
  ::mkfifo((dir / "fifo").c_str(), 0644);
  // The size of a directory depends on the file system, so the expected message is built from what
  // stat reports.
  struct stat dst;
  ::stat((dir / "d").c_str(), &dst);
  // The arguments are raw text so that a row can hold wrongly typed members; want is the whole
  // error message.
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      {R"({"content":"x"})", "path is required"},
      {R"({"path":"a","content":5})", "invalid parameters: cannot unmarshal number into field \"content\" of type string"},
      {R"({"path":"a","overwrite":"true"})", "invalid parameters: cannot unmarshal string into field \"overwrite\" of type bool"},
      {Args({{"path", dir / "missing/f"}, {"content", "x"}, {"create_dirs", false}}),
       "write error: open " + dir / "missing/f" + ": No such file or directory"},
      {Args({{"path", dir / "file/sub/f"}, {"content", "x"}}),
       "mkdir error: mkdir " + dir / "file" + ": Not a directory"},
      {Args({{"path", dir / "d"}, {"content", "x"}}),
       "file already exists (" + std::to_string(dst.st_size) + " bytes, " + dir / "d" + "). To overwrite, set overwrite: true"},
      {Args({{"path", dir / "d"}, {"content", "x"}, {"overwrite", true}}),
       "write error: open " + dir / "d" + ": Is a directory"},
      // Renaming over a pipe would replace it; writing into it could block.
      {Args({{"path", dir / "fifo"}, {"content", "x"}, {"overwrite", true}}),
       "write error: open " + dir / "fifo" + ": not a regular file"},
  };
  Tool t;
  for (const auto& c : cases) {
    auto r = t.Execute(Context::Background(), c.args);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, ErrorOutput(c.want)) << c.args;
  }
  // This file served as a path component in one of the rows and must be unchanged.
  EXPECT_EQ(ReadAll(file), "x");
}

TEST(Tool, ManyPathComponents) {
  TempDir dir;
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "d/";
  EXPECT_EQ(run({{"path", dir / deep + "f"}, {"content", "x"}}), Output{"wrote 1 bytes to " + dir / deep + "f"});
  EXPECT_EQ(ReadAll(dir / deep + "f"), "x");

  // Far past the system's path length: refused at once, not walked up one level at a time.
  std::string huge;
  for (int i = 0; i < 300000; ++i) huge += "a/";
  // The error names the parent directory without its trailing slash, so the last character of the
  // 600000 is cut off here.
  const std::string parent = dir / huge.substr(0, huge.size() - 1);
  EXPECT_EQ(run({{"path", dir / huge + "f"}, {"content", "x"}}),
            ErrorOutput("mkdir error: mkdir " + parent + ": File name too long"));
  // Only the first "d" from the deep path exists; the refused path created no "a".
  EXPECT_EQ(entries(dir.Path()), 1u);
}

TEST(Tool, AFailedWriteLeavesTheOldFileWhole) {
  TempDir dir;
  auto p = dir.Write("keep.txt", "original content");
  // A file-size limit stands in for a full disk: the write stops midway with an error.
  struct sigaction ign {}, old {};
  // By default SIGXFSZ ends the process. Ignored, it lets the write return "File too large" as an
  // error the tool can report.
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ign, &old);
  rlimit saved;
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Only the soft limit is lowered, so it can be raised again without privileges. The 4096 bytes
  // stop after 8.
  small.rlim_cur = 8;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto r = run({{"path", p}, {"content", std::string(4096, 'n')}, {"overwrite", true}});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);

  // Checked only after limit and signal handler are restored, since a failure message written to a
  // file would meet the limit too.
  EXPECT_EQ(r, ErrorOutput("write error: write " + p + ": File too large"));
  EXPECT_EQ(ReadAll(p), "original content");
  EXPECT_EQ(entries(dir.Path()), 1u);
}

TEST(Tool, Labels) {
  Tool t;
  EXPECT_EQ(t.FormatCall(R"({"path":"a.txt","content":"x"})"), "write a.txt");
  EXPECT_EQ(t.FormatCall("{}"), "write");
}

}  // namespace
}  // namespace orvex::tool::write
