/*
 * Covers the file-system helpers against real temporary directories: an owning descriptor, errors
 * that carry an errno, creating directory chains, listing, and removing single entries or whole
 * trees. Error texts are compared in full, so the operation and the path that an error names are
 * part of what is fixed here. FaultEnv makes a chosen system call fail where a real directory
 * wouldn't easily do so.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "fs/fault_env.h"
#include "fs/fs.h"
#include "fs/helpers.h"

namespace orvex::fs {
namespace {

using testing::FaultEnv;
using testing::Names;
using testing::Op;
using testing::TempDir;

// Asks the kernel about the number itself. Numbers of closed descriptors are reused, so the answer
// means something only while nothing else has been opened since the close.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesWhatItOwnsOnce) {
  int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  {
    UniqueFd fa(a);
    UniqueFd moved(std::move(fa));
    EXPECT_FALSE(fa.Valid());
    EXPECT_EQ(moved.Get(), a);
    UniqueFd fb(b);
    fb = std::move(moved);  // b is closed, a changes hands
    EXPECT_FALSE(isOpen(b));
    EXPECT_TRUE(isOpen(a));
    EXPECT_EQ(fb.Get(), a);
  }
  EXPECT_FALSE(isOpen(a));

  int c = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    UniqueFd fc(c);
    EXPECT_EQ(fc.Release(), c);
    EXPECT_FALSE(fc.Valid());
  }
  // Release gave the descriptor up, so the end of the block must not have closed it.
  EXPECT_TRUE(isOpen(c));
  UniqueFd again(c);
  again.Reset();
  EXPECT_FALSE(isOpen(c));
}

TEST(SysError, TextAndMissingPaths) {
  struct Case {
    std::string op, path;
    int err;
    std::string text;
    bool notExist;
  } cases[] = {
      {"open", "/x/y", ENOENT, "open /x/y: No such file or directory", true},
      {"pipe", "", EMFILE, "pipe: Too many open files", false},
      {"mkdir", "/a", EACCES, "mkdir /a: Permission denied", false},
  };
  // With an empty path the text is just "pipe: Too many open files", without a gap where the path
  // would be.
  for (const auto& c : cases) {
    Error e = SysError(c.op, c.path, c.err);
    EXPECT_EQ(e.Text(), c.text);
    // Still recognised under a step that wraps it.
    EXPECT_EQ(IsNotExist(Wrap("load", e)), c.notExist) << c.text;
    ASSERT_NE(As<OsError>(e), nullptr);
    EXPECT_EQ(As<OsError>(e)->Errno, c.err);
  }
  // The same words in a plain error don't count: a missing path is recognised by the stored errno,
  // not by its text.
  EXPECT_FALSE(IsNotExist(Error::New("open x: No such file or directory")));
  EXPECT_EQ(ErrnoText(ENOSPC), "No space left on device");
}

TEST(MakeDirs, CreatesTheMissingPartWithItsMode) {
  TempDir dir;
  // A mode set by hand, so the last check can tell that an existing parent directory isn't
  // changed.
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::optional<mode_t> mode;
    mode_t want;
  } cases[] = {
      {"exact mode", 0755, 0755},
      {"umask applies", std::nullopt, 0700},
  };
  // Under this mask a plain mkdir with 0755 gives 0700, so the first case passes only if the mode
  // is set explicitly afterwards. The mask belongs to the whole process and is put back after the
  // loop.
  const mode_t old = ::umask(077);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = dir / c.name;
    ASSERT_TRUE(MakeDirs(base + "/b/c", c.mode));
    for (const std::string& p : {base, base + "/b", base + "/b/c"}) {
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.want) << p;
    }
    // Existing directories are fine and keep their mode.
    ASSERT_TRUE(MakeDirs(base + "/b", 0711));
    ASSERT_TRUE(MakeDirs(base + "/b/", 0711));
    struct stat st {};
    ASSERT_EQ(::stat((base + "/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want);
  }
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(dir.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(MakeDirs, NamesTheComponentThatFailed) {
  TempDir dir;
  dir.Write("file", "x");
  // Longer than the 255 bytes that common Linux file systems allow for one name. Here the error
  // names the whole path, not the part that is too long.
  const std::string longName(300, 'n');
  struct Case {
    std::string path;
    std::function<void(FaultEnv&)> arm;
    std::string error;
  } cases[] = {
      {dir / "file/a/b", nullptr, "mkdir " + dir / "file" + ": Not a directory"},
      {dir / "file", nullptr, "mkdir " + dir / "file" + ": Not a directory"},
      {dir / longName + "/x", nullptr, "mkdir " + dir / longName + "/x: File name too long"},
      {dir / "a/b", [](FaultEnv& e) { e.Fail(Op::Mkdir, EACCES); }, "mkdir " + dir / "a" + ": Permission denied"},
      {dir / "c/d", [](FaultEnv& e) { e.Fail(Op::Chmod, EPERM, 2); },
       "chmod " + dir / "c/d" + ": Operation not permitted"},
  };
  // The error names the directory where work stopped: "a" when its mkdir fails, although "a/b" was
  // asked for. In the chmod case the argument 2 lets the call for "c" through and fails the one
  // for "c/d".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    FaultEnv env;
    if (c.arm) c.arm(env);
    auto r = MakeDirs(c.path, 0755, env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(ListDir, SortedEntriesWithTheirTypes) {
  TempDir dir;
  dir.Write("b.txt", "x");
  dir.Write(".hidden", "x");
  std::filesystem::create_directory(dir / "a");
  ASSERT_EQ(::symlink("b.txt", (dir / "c").c_str()), 0);
  auto entries = ListDir(dir.Path());
  ASSERT_TRUE(entries) << entries.error().Text();
  // The dot sorts before letters, and the symlink is reported as a link, not as the file it points
  // to.
  EXPECT_EQ(*entries, (std::vector<DirEntry>{{".hidden", DT_REG}, {"a", DT_DIR}, {"b.txt", DT_REG}, {"c", DT_LNK}}));

  EXPECT_TRUE(ListDir(dir / "a")->empty());
  auto missing = ListDir(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + dir / "nope" + ": No such file or directory");
  EXPECT_TRUE(IsNotExist(missing.error()));
  auto file = ListDir(dir / "b.txt");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Text(), "open " + dir / "b.txt" + ": Not a directory");
}

TEST(Remove, OneEntry) {
  TempDir dir;
  dir.Write("f", "x");
  dir.Write("full/f", "x");
  std::filesystem::create_directory(dir / "empty");
  // Points at a directory that isn't empty. Removing "full" itself has to fail, while removing the
  // link has to work, which shows that the link isn't followed.
  ASSERT_EQ(::symlink("full", (dir / "link").c_str()), 0);
  struct Case {
    std::string path;
    std::string error;  // empty: removed
  } cases[] = {
      {dir / "f", ""},
      {dir / "empty", ""},
      {dir / "link", ""},
      {dir / "full", "remove " + dir / "full" + ": Directory not empty"},
      {dir / "nope", "remove " + dir / "nope" + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Remove(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  EXPECT_TRUE(IsNotExist(Remove(dir / "nope").error()));
  // The link went, not what it named.
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"full"});
  EXPECT_EQ(Names(dir / "full"), std::vector<std::string>{"f"});
}

TEST(RemoveAll, TreeGoesLinkedDirectoriesStay) {
  TempDir dir;
  dir.Write("keep/precious", "x");
  dir.Write("tree/a/b/c.txt", "x");
  dir.Write("tree/.hidden", "x");
  std::filesystem::create_directory(dir / "tree/empty");
  // If RemoveAll went through this link, it would delete "precious" outside the tree.
  ASSERT_EQ(::symlink((dir / "keep").c_str(), (dir / "tree/a/outside").c_str()), 0);

  ASSERT_TRUE(RemoveAll(dir / "tree"));
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"keep"});
  EXPECT_EQ(Names(dir / "keep"), std::vector<std::string>{"precious"});
  // A missing path counts as success here, unlike with Remove, which reports it.
  EXPECT_TRUE(RemoveAll(dir / "tree"));  // already gone
  dir.Write("single", "x");
  EXPECT_TRUE(RemoveAll(dir / "single"));
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"keep"});

  dir.Write("t2/x", "x");
  FaultEnv env;
  env.Fail(Op::Unlink, EIO);
  auto r = RemoveAll(dir / "t2", env);
  ASSERT_FALSE(r);
  // Names the entry inside the tree that couldn't be removed, not the directory that was passed
  // in.
  EXPECT_EQ(r.error().Text(), "remove " + dir / "t2/x" + ": Input/output error");
}

}  // namespace
}  // namespace orvex::fs
