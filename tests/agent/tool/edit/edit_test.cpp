/*
 * Checks the edit tool on real files in a temporary directory. Replace mode swaps a string that
 * must occur exactly once, and line_range mode swaps a span of numbered lines. A successful call
 * returns a numbered excerpt of the new text around the change, and a refused one returns an error
 * output, so the tests compare both the result and the bytes left on disk. Permissions, symbolic
 * links and the size limit are covered as well.
 */
#include "agent/tool/edit/edit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/tool/files.h"
#include "agent/tool/read/fixture.h"

namespace orvex::tool::edit {
namespace {

using testing::Args;
using testing::ReadAll;
using testing::TempDir;

// Each call gets a new Tool, so no state passes from one edit to the next. Refused edits are still
// successful Results with the error flag set.
Output run(json args) {
  Tool t;
  auto r = t.Execute(Context::Background(), Args(args));
  EXPECT_TRUE(r);
  return r ? *r : Output{};
}

// Joins the lines without a final line feed: lines(1, 3) is "l1\nl2\nl3", which the tool counts as
// exactly three lines.
std::string lines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += (i > from ? "\n" : "") + std::string("l") + std::to_string(i);
  return s;
}

// Numbered lines: each pair is (number, text).
std::string numbered(std::initializer_list<std::pair<int, std::string>> rows) {
  std::string out;
  // The number format comes from the shared helper, so these expectations follow it if it changes.
  // The size limit test below spells the format out.
  for (const auto& [n, l] : rows) AppendNumberedLine(out, static_cast<size_t>(n), l);
  return out;
}

TEST(Tool, ReplaceUniqueString) {
  TempDir dir;
  auto p = dir.Write("a.txt", "one\ntwo\nthree");
  EXPECT_EQ(run({{"path", p}, {"mode", "replace"}, {"old_string", "one"}, {"new_string", "ONE"}}),
            Output{numbered({{1, "ONE"}, {2, "two"}, {3, "three"}})});
  EXPECT_EQ(ReadAll(p), "ONE\ntwo\nthree");

  auto big = dir.Write("big.txt", lines(1, 20));
  EXPECT_EQ(run({{"path", big}, {"mode", "replace"}, {"old_string", "l10\nl11"}, {"new_string", "x\ny\nz"}}),
            Output{numbered({{5, "l5"}, {6, "l6"}, {7, "l7"}, {8, "l8"}, {9, "l9"}, {10, "x"}, {11, "y"}, {12, "z"},
                             {13, "l12"}, {14, "l13"}, {15, "l14"}, {16, "l15"}, {17, "l16"}})});

  auto twice = dir.Write("twice.txt", "x = 1\nx = 1\n");
  // The string occurs twice, so replacing it would be ambiguous. The second case has no new_string
  // either, yet the search failure is what gets reported.
  struct Case {
    json args;
    std::string want;
  } cases[] = {
      {{{"path", twice}, {"mode", "replace"}, {"old_string", "x = 1"}, {"new_string", "y"}},
       "old_string found 2 times, must be unique (include more context)"},
      {{{"path", twice}, {"mode", "replace"}, {"old_string", "nope"}}, "old_string not found in file"},
      {{{"path", twice}, {"mode", "replace"}}, "old_string is required for replace mode"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.args), ErrorOutput(c.want)) << c.args.dump();
  // None of the refused edits may have written anything.
  EXPECT_EQ(ReadAll(twice), "x = 1\nx = 1\n");
}

TEST(Tool, LineRange) {
  TempDir dir;
  struct Case {
    std::string text;
    json args;
    std::string want;        // the result
    std::string wantText;    // the file afterwards; "" when unchanged
    bool error = false;
  } cases[] = {
      {lines(1, 40), {{"start_line", 1}, {"end_line", 22}},
       "line_range replaces 22 of 40 lines (55%). For large edits set confirmed=true, or use smaller ranges.", "", true},
      {lines(1, 40), {{"start_line", 1}, {"end_line", 20}, {"new_content", "X"}},
       numbered({{1, "X"}, {2, "l21"}, {3, "l22"}, {4, "l23"}, {5, "l24"}, {6, "l25"}}), "X\n" + lines(21, 40)},
      {lines(1, 40), {{"start_line", 1}, {"end_line", 22}, {"new_content", "X"}, {"confirmed", true}},
       numbered({{1, "X"}, {2, "l23"}, {3, "l24"}, {4, "l25"}, {5, "l26"}, {6, "l27"}}), "X\n" + lines(23, 40)},
      // The guard needs 20 lines.
      {lines(1, 19), {{"start_line", 1}, {"end_line", 19}, {"new_content", "only"}}, numbered({{1, "only"}}), "only"},
      // The end is clamped; a final line feed in the new content adds an empty line.
      {lines(1, 10), {{"start_line", 5}, {"end_line", 1000}, {"new_content", "a\n"}},
       numbered({{1, "l1"}, {2, "l2"}, {3, "l3"}, {4, "l4"}, {5, "a"}, {6, ""}}), lines(1, 4) + "\na\n"},
      // Empty new content deletes the range.
      {lines(1, 10), {{"start_line", 2}, {"end_line", 9}, {"confirmed", true}},
       numbered({{1, "l1"}, {2, "l10"}}), "l1\nl10"},
      {lines(1, 10), {{"start_line", 0}, {"end_line", 1}}, "start_line must be >= 1", "", true},
      {lines(1, 10), {{"start_line", 3}, {"end_line", 2}}, "end_line must be >= start_line", "", true},
      {lines(1, 10) + "\n", {{"start_line", 12}, {"end_line", 12}}, "start_line 12 exceeds file length (11 lines)", "", true},
  };
  for (const auto& c : cases) {
    // Every case rewrites the same file, so it starts from its own text and not from the result of
    // the case before.
    auto p = dir.Write("f.txt", c.text);
    json args = c.args;
    args["path"] = p;
    args["mode"] = "line_range";
    EXPECT_EQ(run(args), (Output{c.want, c.error})) << args.dump();
    // Rows that expect an error leave wantText empty, so for them the file must still hold the
    // original text.
    EXPECT_EQ(ReadAll(p), c.wantText.empty() ? c.text : c.wantText) << args.dump();
  }
}

TEST(Tool, KeepsPermissionsAndLinks) {
  TempDir dir;
  auto p = dir.Write("script.sh", "echo a\n");
  ::chmod(p.c_str(), 0755);
  ::symlink("script.sh", (dir / "link.sh").c_str());
  // The edit goes through the link, but the content that must change is that of its target.
  EXPECT_FALSE(run({{"path", dir / "link.sh"}, {"mode", "replace"}, {"old_string", "a"}, {"new_string", "b"}}).IsError);
  EXPECT_EQ(ReadAll(p), "echo b\n");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission bits together with setuid, setgid
  // and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // lstat looks at the link itself, where stat would follow it. Had the edit put a new file at the
  // link's path, this would find a regular file.
  ASSERT_EQ(::lstat((dir / "link.sh").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(Tool, Failures) {
  TempDir dir;
  auto p = dir.Write("a.txt", "abc");
  ::mkfifo((dir / "fifo").c_str(), 0644);
  // Arguments are raw text here, so a case can carry a wrongly typed field. The fifo has no
  // writer: a plain blocking open for reading would hang, so the tool has to turn it down without
  // waiting.
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      {R"({"mode":"replace"})", "path is required"},
      {R"({"path":"a","start_line":"1"})", "invalid parameters: cannot unmarshal string into field \"start_line\" of type int"},
      // The file is read before the mode is looked at.
      {Args({{"path", dir / "missing"}, {"mode", "bogus"}}),
       "read error: open " + dir / "missing" + ": No such file or directory"},
      {Args({{"path", p}, {"mode", "bogus"}}), "unknown mode \"bogus\", expected replace or line_range"},
      {Args({{"path", dir.Path()}, {"mode", "replace"}}), "read error: read " + dir.Path() + ": Is a directory"},
      {Args({{"path", dir / "fifo"}, {"mode", "replace"}}), "read error: read " + dir / "fifo" + ": not a regular file"},
  };
  Tool t;
  for (const auto& c : cases) {
    auto r = t.Execute(Context::Background(), c.args);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, ErrorOutput(c.want)) << c.args;
  }
  // The unknown mode was found after this file had been read, but nothing was written back.
  EXPECT_EQ(ReadAll(p), "abc");
}

// Sparse files: a huge size costs no disk and, unless refused, would be read whole.
TEST(Tool, RefusesFilesOverTheLimitWithoutTouchingThem) {
  TempDir dir;
  const std::string sparse = dir.Write("sparse.bin", "a\n");
  // The limit itself is allowed: 16 << 20 is 16777216 bytes and passes, and one byte more is
  // refused. The largest size, 1 << 40, is a tebibyte.
  struct Case {
    int64_t size;
    bool refused;
  } cases[] = {
      {int64_t{16} << 20, false},
      {(int64_t{16} << 20) + 1, true},
      {int64_t{20} << 20, true},
      {int64_t{1} << 40, true},
  };
  for (const auto& c : cases) {
    // Growing a file with truncate adds a hole that reads as zeros, so the content is "a", a line
    // feed and then NUL bytes. The "a" therefore occurs once, as replace mode demands.
    ASSERT_EQ(::truncate(sparse.c_str(), c.size), 0) << c.size;
    struct stat before;
    ASSERT_EQ(::stat(sparse.c_str(), &before), 0);
    auto r = run({{"path", sparse}, {"mode", "replace"}, {"old_string", "a"}, {"new_string", "b"}});
    struct stat after;
    ASSERT_EQ(::stat(sparse.c_str(), &after), 0);
    if (c.refused) {
      EXPECT_EQ(r, ErrorOutput("file too large to edit: " + sparse + " is " + std::to_string(c.size) +
                               " bytes, over the limit of 16777216 bytes"));
      // The same inode shows that the file was not swapped for a copy; size, blocks and
      // modification time show that it was not written in place either.
      EXPECT_EQ(after.st_ino, before.st_ino) << c.size;
      EXPECT_EQ(after.st_size, c.size);
      EXPECT_EQ(after.st_blocks, before.st_blocks);
      EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    } else {
      EXPECT_FALSE(r.IsError) << r.Content.substr(0, 200);
      // The zeros after the line feed form a second line. Messages are cut to 200 bytes because
      // that line is almost 16 MiB long.
      EXPECT_TRUE(r.Content.starts_with("     1|b\n     2|")) << r.Content.substr(0, 200);
      EXPECT_EQ(after.st_size, c.size);
      // The explicit length keeps the NUL in the expected string, which would otherwise end after
      // two bytes.
      EXPECT_EQ(ReadAll(sparse).substr(0, 3), std::string("b\n\0", 3));
      dir.Write("sparse.bin", "a\n");  // the marker back for the next case
    }
    // The directory may hold sparse.bin and nothing else, after a refusal and after a successful
    // edit alike.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1) << "temporary file left";
  }
}

TEST(Tool, Labels) {
  Tool t;
  // The label is the tool name and the path, without the mode. Arguments that are not an object
  // leave just the name.
  EXPECT_EQ(t.FormatCall(R"({"path":"x.go","mode":"replace"})"), "edit x.go");
  EXPECT_EQ(t.FormatCall("[]"), "edit");
}

}  // namespace
}  // namespace orvex::tool::edit
