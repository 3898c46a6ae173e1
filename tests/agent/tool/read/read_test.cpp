/*
 * Exercises the read tool on real files: numbered windows, the cap on kept bytes, raw bytes,
 * directory listings and refused paths. Long expected texts are put together by small helpers,
 * while short ones are written out so that the exact line format is pinned as well. The last tests
 * call the shared file helpers directly, for size texts, path normalization and whole-file reads
 * with a limit.
 */
#include "agent/tool/read/read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/tool/files.h"
#include "agent/tool/read/fixture.h"

namespace orvex::tool::read {
namespace {

using testing::Args;
using testing::Chdir;
using testing::TempDir;

// An error reported by the tool also comes back as an Output, so callers compare the whole value
// or check IsError.
Output run(const json& args) {
  Tool t;
  auto r = t.Execute(Context::Background(), Args(args));
  EXPECT_TRUE(r);
  return r ? *r : Output{};
}

// Both ends are included: numbered(599, 600) gives two lines.
std::string numbered(int from, int to, const std::string& prefix = "line") {
  std::string out;
  for (int i = from; i <= to; ++i) AppendNumberedLine(out, i, prefix + std::to_string(i));
  return out;
}

// Puts newlines between the lines but none after the last, so lines(3) holds two. A caller that
// needs a final newline adds it.
std::string lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += (i > 1 ? "\n" : "") + std::string("line") + std::to_string(i);
  return s;
}

TEST(Tool, Windows) {
  TempDir dir;
  auto ten = dir.Write("ten.txt", lines(10) + "\n");
  auto big = dir.Write("big.txt", lines(600));

  // The final newline opens one more, empty line, so ten lines of text come back as eleven.
  // Numbers are padded to six columns.
  EXPECT_EQ(run({{"path", ten}}), Output{numbered(1, 10) + "    11|\n"});

  const std::string footer1 = "\n[Lines 1-250 of 600. Use offset=251 to continue reading.]";
  struct Case {
    json args;
    std::string want;
  } cases[] = {
      {{{"path", big}}, numbered(1, 250) + footer1},
      {{{"path", big}, {"offset", 0}}, numbered(1, 250) + footer1},
      {{{"path", big}, {"offset", 1}, {"limit", -5}}, numbered(1, 250) + footer1},
      {{{"path", big}, {"offset", 251}, {"limit", 500}},
       numbered(251, 500) + "\n[Lines 251-500 of 600. Use offset=501 to continue reading.]"},
      {{{"path", big}, {"offset", 599}, {"limit", 5}}, numbered(599, 600)},
      {{{"path", big}, {"offset", 10}, {"limit", 2}},
       numbered(10, 11) + "\n[Lines 10-11 of 600. Use offset=12 to continue reading.]"},
      {{{"path", big}, {"offset", 601}}, ""},
      {{{"path", big}, {"offset", int64_t{1} << 62}, {"limit", int64_t{1} << 62}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.args), Output{c.want}) << c.args.dump();
}

TEST(Tool, KeepsOnlyTheFirst256KiB) {
  TempDir dir;
  // 300 lines of 1024 bytes: the kept 262144 bytes are 256 whole lines and an empty last one.
  std::string text;
  for (int i = 0; i < 300; ++i) text += std::string(1023, 'x') + "\n";
  auto p = dir.Write("wide.txt", text);
  auto r = run({{"path", p}, {"offset", 250}});
  EXPECT_FALSE(r.IsError);
  EXPECT_NE(r.Content.find("   257|\n"), std::string::npos);
  EXPECT_EQ(r.Content.find("   258|"), std::string::npos);

  // A 10 GB sparse file is never read beyond the kept prefix.
  std::string sparse = dir / "sparse.bin";
  // truncate extends the empty file without writing data, and the part never written reads back as
  // zero bytes.
  ASSERT_EQ(::truncate(dir.Write("sparse.bin", "").c_str(), int64_t{10} << 30), 0);
  r = run({{"path", sparse}});
  EXPECT_FALSE(r.IsError);
  // There is no newline among the zero bytes, so all 262144 of them form one line.
  EXPECT_EQ(r.Content, "     1|" + std::string(262144, '\0') + "\n");
}

TEST(Tool, BinaryAndInvalidUTF8ComeBackAsTheyAre) {
  TempDir dir;
  // The length 8 is given because the third byte is a NUL, where a plain literal would end.
  std::string bytes("\xff\xfe\x00\x01\nok\x80", 8);
  auto p = dir.Write("blob.bin", bytes);
  EXPECT_EQ(run({{"path", p}}), Output{"     1|" + std::string("\xff\xfe\x00\x01", 4) + "\n     2|ok\x80\n"});
}

TEST(Tool, DirectoryUsesTheReadLabels) {
  TempDir dir;
  dir.Write("CHANGELOG", "c");
  dir.Write("a.bash", "");
  dir.Write("main.go", "package main\n");
  dir.Write("README", "r");
  ::mkdir((dir / "sub").c_str(), 0755);
  // A name without a label in the read table ends after its size: CHANGELOG has none here,
  // although the list tool labels it.
  EXPECT_EQ(run({{"path", dir.Path()}}),
            Output{"[file]  CHANGELOG  1B\n[file]  README  1B  Markdown\n[file]  a.bash  0B\n"
                   "[file]  main.go  13B  Go\n[dir]   sub/\n"});
}

TEST(Tool, Failures) {
  TempDir dir;
  ::symlink("loop2", (dir / "loop1").c_str());
  ::symlink("loop1", (dir / "loop2").c_str());
  ::mkfifo((dir / "fifo").c_str(), 0644);
  ::symlink("/proc/self/environ", (dir / "notes.txt").c_str());
  // The refusal is the same for the direct path, for one with ".." in it and for a link with an
  // ordinary name, so it depends on where the path leads and not on its spelling.
  const std::string environ = "refused: a process environment is never read (it may hold keys)";
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      {"{}", "path is required"},
      {R"({"path":""})", "path is required"},
      {R"({"path":7})", "invalid parameters: cannot unmarshal number into field \"path\" of type string"},
      {R"({"path":"x","offset":1.5})",
       "invalid parameters: cannot unmarshal number 1.5 into field \"offset\" of type int"},
      {R"({"path":"x","limit":"3"})", "invalid parameters: cannot unmarshal string into field \"limit\" of type int"},
      {R"(["x"])", "invalid parameters: cannot unmarshal array into an object of parameters"},
      {Args({{"path", dir / "missing"}}), "stat error: stat " + dir / "missing" + ": No such file or directory"},
      {Args({{"path", dir / "loop1"}}), "stat error: stat " + dir / "loop1" + ": Too many levels of symbolic links"},
      // A named pipe without a writer would block a plain read forever.
      {Args({{"path", dir / "fifo"}}), "read error: read " + dir / "fifo" + ": not a regular file"},
      {Args({{"path", "/dev/zero"}}), "read error: read /dev/zero: not a regular file"},
      // Keys the process started with stay readable there, however they were hidden since.
      {Args({{"path", "/proc/self/environ"}}), environ},
      {Args({{"path", "/proc/1/../self/task/../environ"}}), environ},
      {Args({{"path", dir / "notes.txt"}}), environ},
  };
  Tool t;
  for (const auto& c : cases) {
    auto r = t.Execute(Context::Background(), c.args);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, ErrorOutput(c.want)) << c.args;
  }
  // Checked by prefix alone, as the rest of the message depends on how the parser words the error.
  auto broken = t.Execute(Context::Background(), "{\"path\":");
  ASSERT_TRUE(broken);
  EXPECT_TRUE(broken->IsError);
  EXPECT_TRUE(broken->Content.starts_with("invalid parameters: ")) << broken->Content;
}

TEST(Tool, RelativePathsResolveAgainstTheWorkingDirectory) {
  TempDir dir;
  dir.Write("sub/a.txt", "hello");
  Chdir cd(dir.Path());
  EXPECT_EQ(run({{"path", "sub/../sub/./a.txt"}}), Output{"     1|hello\n"});
}

TEST(Tool, Labels) {
  Tool t;
  EXPECT_EQ(t.FormatCall(R"({"path":"a/b.go"})"), "read a/b.go");
  EXPECT_EQ(t.FormatCall(R"({"path":""})"), "read");
  // Text that is not JSON gives the bare tool name, the same as an empty path.
  EXPECT_EQ(t.FormatCall("not json"), "read");
}

TEST(FileHelpers, SizeTextAndAbsPath) {
  // Below 1024 the byte count is exact, above it one decimal is kept. The unit is chosen before
  // rounding: 1048575 / 1024 is just under 1024 and rounds to 1024.0K, not to 1.0M.
  struct {
    uint64_t n;
    const char* want;
  } sizes[] = {{0, "0B"}, {1023, "1023B"}, {1024, "1.0K"}, {1536, "1.5K"}, {1048575, "1024.0K"}, {1048576, "1.0M"}};
  for (auto s : sizes) EXPECT_EQ(SizeText(s.n), s.want) << s.n;

  // Doubled and trailing slashes vanish and "c/.." cancels out, without these directories having
  // to exist. Going above the root stays at the root.
  EXPECT_EQ(*AbsPath("/a/./b//c/../d/"), "/a/b/d");
  EXPECT_EQ(*AbsPath("/../.."), "/");
  EXPECT_EQ(*AbsPath("x"), std::filesystem::current_path().string() + "/x");
}

TEST(FileHelpers, ReadWholeRegularFileRefusesWhatIsOverTheLimit) {
  TempDir dir;
  auto p = dir.Write("ten.txt", "0123456789");
  struct Case {
    size_t limit;
    std::string want;  // the text, or the error's text
    bool refused;
  } cases[] = {
      {10, "0123456789", false},
      {4096, "0123456789", false},
      {9, p + " is 10 bytes, over the limit of 9 bytes", true},
      {0, p + " is 10 bytes, over the limit of 0 bytes", true},
  };
  for (const auto& c : cases) {
    // The limit is inclusive: ten bytes pass with limit 10 and are refused with 9. Too large a
    // file is an error here, whereas the read tool returns its first part.
    auto r = ReadWholeRegularFile(p, c.limit);
    if (c.refused) {
      ASSERT_FALSE(r) << c.limit;
      const auto* big = As<fs::FileTooLarge>(r.error());
      ASSERT_NE(big, nullptr) << r.error().Text();
      EXPECT_EQ(big->Text(), c.want);
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    }
  }
  // A /proc file reports size 0 but holds more: the cap, not the size, stops the read.
  auto proc = ReadWholeRegularFile("/proc/self/status", 16);
  ASSERT_FALSE(proc);
  const auto* big = As<fs::FileTooLarge>(proc.error());
  ASSERT_NE(big, nullptr) << proc.error().Text();
  // This message gives no size, unlike the ones above, since the reported 0 says nothing about the
  // content.
  EXPECT_EQ(big->Text(), "/proc/self/status is over the limit of 16 bytes");
  auto whole = ReadWholeRegularFile("/proc/self/status", 1 << 20);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->starts_with("Name:")) << *whole;

  auto missing = ReadWholeRegularFile(dir / "nope", 100);
  ASSERT_FALSE(missing);
  // A missing file must not look like one that is too large, so that callers can tell the two
  // apart by type.
  EXPECT_EQ(As<fs::FileTooLarge>(missing.error()), nullptr);
  EXPECT_EQ(missing.error().Text(), "open " + dir / "nope" + ": No such file or directory");
}

}  // namespace
}  // namespace orvex::tool::read
