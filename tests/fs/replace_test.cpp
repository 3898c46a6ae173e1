/*
 * Runs ReplaceFile on real temporary directories and checks both the Result it returns and what is
 * then on disk: content through ReadAll, leftovers through Names, permission bits through modeOf.
 * Where a step has to fail or fall short, a FaultEnv stands between ReplaceFile and the file
 * system. Its call counts last as long as the object, so a new one is built for each run. The
 * tests for symbolic links and for racing threads pass no environment.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fs/fault_env.h"
#include "fs/fs.h"
#include "fs/helpers.h"

namespace orvex::fs {
namespace {

using testing::FaultEnv;
using testing::Names;
using testing::Op;
using testing::ReadAll;
using testing::TempDir;

// The mask drops the file type and keeps the set-id and sticky bits next to the permissions, so a
// stray special bit also fails a comparison. If stat fails, that is recorded and the zeroed struct
// gives 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the process umask for one scope.
class Umask {
 public:
  // umask returns the mask it replaces, and the destructor puts that one back. The mask belongs to
  // the whole process, so files that other threads create within the scope get it too.
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Whatever step fails, the file holds the whole old content or the whole new content, and no
// temporary file stays in the directory. An error names the step and the path.
TEST(ReplaceFile, AFailedStepLeavesOldOrNewContentAndNoTemporaryFile) {
  const std::string oldText = "old content\n";
  // At 10001 bytes the text is larger than the 5000 bytes of space and the 4096-byte writes used
  // below, so those cases fail with part of it already written. With MaxWrite at 333 it takes at
  // least 31 writes.
  const std::string newText = std::string(10000, 'n') + "\n";
  // Old means there is still no file when none existed before. New can go together with an error:
  // a failed fsync of the directory is reported, but the rename has already happened.
  enum class Want { Old, New };
  struct Case {
    const char* name;
    std::function<void(FaultEnv&)> arm;
    std::string error;  // "{p}" stands for the file, "{d}" for its directory; empty: success
    Want content;
  } cases[] = {
      {"temporary file not created", [](FaultEnv& e) { e.Fail(Op::Open, EACCES); }, "open {p}: Permission denied",
       Want::Old},
      {"temporary name taken once", [](FaultEnv& e) { e.Fail(Op::Open, EEXIST); }, "", Want::New},
      {"mode not set", [](FaultEnv& e) { e.Fail(Op::Fchmod, EPERM); }, "chmod {p}: Operation not permitted", Want::Old},
      {"disk full at once", [](FaultEnv& e) { e.SpaceLeft = 0; }, "write {p}: No space left on device", Want::Old},
      {"disk full half way", [](FaultEnv& e) { e.SpaceLeft = 5000; }, "write {p}: No space left on device", Want::Old},
      {"write fails later", [](FaultEnv& e) { e.MaxWrite = 4096, e.Fail(Op::Write, EIO, 2); },
       "write {p}: Input/output error", Want::Old},
      {"short writes", [](FaultEnv& e) { e.MaxWrite = 333; }, "", Want::New},
      {"interrupted write", [](FaultEnv& e) { e.Fail(Op::Write, EINTR); }, "", Want::New},
      {"fsync fails", [](FaultEnv& e) { e.Fail(Op::Fsync, EIO); }, "fsync {p}: Input/output error", Want::Old},
      {"close fails", [](FaultEnv& e) { e.Fail(Op::Close, EIO); }, "close {p}: Input/output error", Want::Old},
      {"rename fails", [](FaultEnv& e) { e.Fail(Op::Rename, EXDEV); }, "rename {p}: Invalid cross-device link",
       Want::Old},
      {"directory fsync fails", [](FaultEnv& e) { e.Fail(Op::FsyncDir, EIO); }, "fsync {d}: Input/output error",
       Want::New},
      {"directory cannot be flushed", [](FaultEnv& e) { e.Fail(Op::FsyncDir, EINVAL); }, "", Want::New},
      {"directory cannot be opened", [](FaultEnv& e) { e.Fail(Op::Open, EACCES, 2); }, "", Want::New},
  };
  for (const auto& c : cases) {
    for (bool existed : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (existed ? ", existing file" : ", new file"));
      TempDir dir;
      const std::string p = dir / "f.txt";
      if (existed) dir.Write("f.txt", oldText);
      // The counts start at zero here, and the old file was written without this env, so
      // Fail(Op::Open, EACCES, 2) hits the second open made inside ReplaceFile.
      FaultEnv env;
      c.arm(env);

      auto r = ReplaceFile(p, newText, {.Mode = 0600}, env);

      // The paths exist only once this run's directory does, so the placeholders are filled in
      // here. Each is 3 characters long, and one occurrence of each is replaced.
      std::string want = c.error;
      if (auto at = want.find("{p}"); at != std::string::npos) want.replace(at, 3, p);
      if (auto at = want.find("{d}"); at != std::string::npos) want.replace(at, 3, dir.Path());
      if (want.empty()) {
        EXPECT_TRUE(r) << r.error().Text();
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Text(), want);
      }
      if (c.content == Want::New) {
        EXPECT_EQ(ReadAll(p), newText);
      } else if (existed) {
        EXPECT_EQ(ReadAll(p), oldText);
      } else {
        EXPECT_FALSE(std::filesystem::exists(p));
      }
      // Names lists hidden files as well, so a leftover temporary file shows up whatever it is
      // called.
      const auto names = Names(dir.Path());
      if (existed || c.content == Want::New) {
        EXPECT_EQ(names, std::vector<std::string>{"f.txt"});
      } else {
        // The streamed part is evaluated only when the check fails, so front() is not called on an
        // empty vector.
        EXPECT_TRUE(names.empty()) << names.front();
      }
    }
  }
}

// A new file gets 0666 less the umask: 0666 & ~022 is 0644, and 0666 & ~077 is 0600. Bits from the
// old file or from the option are expected exactly, so 0664 stays 0664 even under 077.
TEST(ReplaceFile, PermissionBits) {
  struct Case {
    const char* name;
    std::optional<mode_t> existing;  // the old file's bits; unset: no old file
    std::optional<mode_t> option;
    mode_t umask;
    mode_t want;
  } cases[] = {
      {"new file follows the umask", std::nullopt, std::nullopt, 022, 0644},
      {"new file under a strict umask", std::nullopt, std::nullopt, 077, 0600},
      {"existing bits are kept", 0640, std::nullopt, 022, 0640},
      {"existing bits beat the umask", 0664, std::nullopt, 077, 0664},
      {"the option beats the old bits", 0644, 0600, 022, 0600},
      {"the option beats the umask", std::nullopt, 0644, 077, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string p = dir / "f";
    if (c.existing) {
      dir.Write("f", "old");
      // chmod ignores the umask, so the old file has exactly these bits whatever mask the test
      // process started with.
      ASSERT_EQ(::chmod(p.c_str(), *c.existing), 0);
    }
    FaultEnv env;
    {
      // The mask is restored at the end of this block, also when the ASSERT returns from the test
      // early.
      Umask u(c.umask);
      ASSERT_TRUE(ReplaceFile(p, "new", {.Mode = c.option}, env));
    }
    EXPECT_EQ(modeOf(p), c.want);
    EXPECT_EQ(ReadAll(p), "new");
    // The temporary file is never created with more bits than the result gets.
    ASSERT_EQ(env.CreateModes.size(), 1u);
    // CreateModes holds the mode passed to Open, before the kernel applies the umask, hence the
    // first mask. With umask 022 and want 0600, creating with 0666 would leave 0644, and the extra
    // 0044 would fail here.
    EXPECT_EQ(env.CreateModes[0] & ~c.umask & ~c.want, 0u) << std::oct << env.CreateModes[0];
  }
}

TEST(ReplaceFile, FollowsLinksAndRefusesWhatIsNotAFile) {
  TempDir dir;
  dir.Write("real.txt", "old");
  dir.Write("sub/deep.txt", "old");
  ASSERT_EQ(::symlink((dir / "real.txt").c_str(), (dir / "abs").c_str()), 0);
  // A relative target is resolved from the directory that holds the link, not from the working
  // directory. The chain link below goes through this one to the same file.
  ASSERT_EQ(::symlink("sub/deep.txt", (dir / "rel").c_str()), 0);
  ASSERT_EQ(::symlink("rel", (dir / "chain").c_str()), 0);
  ASSERT_EQ(::symlink("sub/later.txt", (dir / "dangling").c_str()), 0);
  // symlink does not look at its target, so loop1 can name loop2 before that exists.
  ASSERT_EQ(::symlink("loop2", (dir / "loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", (dir / "loop2").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  std::filesystem::create_directory(dir / "d");

  struct Case {
    std::string write;  // the path given
    std::string lands;  // where the content ends up; empty when refused
    std::string error;
  } cases[] = {
      {dir / "abs", dir / "real.txt", ""},
      {dir / "rel", dir / "sub/deep.txt", ""},
      {dir / "chain", dir / "sub/deep.txt", ""},
      {dir / "dangling", dir / "sub/later.txt", ""},
      {dir / "loop1", "", "open " + dir / "loop1" + ": Too many levels of symbolic links"},
      {dir / "fifo", "", "open " + dir / "fifo" + ": not a regular file"},
      {dir / "d", "", "open " + dir / "d" + ": Is a directory"},
      {dir / "missing/f", "", "open " + dir / "missing/f" + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.write);
    // The cases share one directory, and rel and chain both end at sub/deep.txt. Putting the given
    // path into the content keeps the second from passing on what the first wrote.
    auto r = ReplaceFile(c.write, "new " + c.write);
    if (c.lands.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(ReadAll(c.lands), "new " + c.write);
    // The link stays a link.
    EXPECT_TRUE(std::filesystem::is_symlink(c.write));
  }
  // Besides showing that no temporary file is left, the list proves that the refused write to
  // missing/f did not create its directory.
  EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"abs", "chain", "d", "dangling", "fifo", "loop1", "loop2",
                                                         "real.txt", "rel", "sub"}));
  EXPECT_EQ(Names(dir / "sub"), (std::vector<std::string>{"deep.txt", "later.txt"}));
}

// Writers racing on one file each leave it whole, and a reader never sees a mix.
TEST(ReplaceFile, ConcurrentWritersLeaveACompleteFile) {
  TempDir dir;
  const std::string p = dir / "f";
  constexpr size_t kSize = 64 * 1024;
  // The file must exist before the threads start, since the reader below expects full content from
  // its first pass.
  ASSERT_TRUE(ReplaceFile(p, std::string(kSize, 'a')));
  // A jthread joins when destroyed, and the vector goes before dir and p, so an early return from
  // an ASSERT does not leave threads using them.
  std::vector<std::jthread> writers;
  for (char c : {'b', 'c', 'd'}) {
    writers.emplace_back([&p, c] {
      for (int i = 0; i < 20; ++i) EXPECT_TRUE(ReplaceFile(p, std::string(kSize, c)));
    });
  }
  for (int i = 0; i < 50; ++i) {
    std::string seen = ReadAll(p);
    ASSERT_EQ(seen.size(), kSize);
    // Every version is one repeated letter, so a second letter would mean a mix of two writers,
    // while the size check catches a partly written file.
    EXPECT_EQ(seen.find_first_not_of(seen[0]), std::string::npos);
  }
  // This joins the writers. Listing the directory earlier could catch a temporary file still in
  // use.
  writers.clear();
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"f"});
}

}  // namespace
}  // namespace orvex::fs
