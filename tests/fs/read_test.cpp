#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "fs/fault_env.h"
#include "fs/fs.h"
#include "fs/helpers.h"

namespace orvex::fs {
namespace {

using testing::FaultEnv;
using testing::Op;
using testing::TempDir;

TEST(ReadRegularFile, CapsAndLimits) {
  TempDir dir;
  const std::string p = dir.Write("ten.txt", "0123456789");
  // Bigger than the first buffer, so the buffer has to grow.
  const std::string big(10000, 'x');
  const std::string bigPath = dir.Write("big.txt", big);
  struct Case {
    std::string path;
    size_t n;
    bool whole;        // ReadWholeRegularFile with limit n, else ReadRegularFile with cap n
    std::string want;  // the text, or the FileTooLarge text
    bool tooLarge;
  } cases[] = {
      {p, 4, false, "0123", false},
      {p, 0, false, "", false},
      {p, 100, false, "0123456789", false},
      {bigPath, 9999, false, big.substr(0, 9999), false},
      {p, 10, true, "0123456789", false},
      {p, SIZE_MAX, true, "0123456789", false},
      {bigPath, 10000, true, big, false},
      {p, 9, true, p + " is 10 bytes, over the limit of 9 bytes", true},
      {p, 0, true, p + " is 10 bytes, over the limit of 0 bytes", true},
      // A /proc file reports size 0 but holds more: the cap, not the size, stops the read.
      {"/proc/self/status", 16, true, "/proc/self/status is over the limit of 16 bytes", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.n) + (c.whole ? " whole" : " capped"));
    auto r = c.whole ? ReadWholeRegularFile(c.path, c.n) : ReadRegularFile(c.path, c.n);
    if (c.tooLarge) {
      ASSERT_FALSE(r);
      const auto* tl = As<FileTooLarge>(r.error());
      ASSERT_NE(tl, nullptr) << r.error().Text();
      EXPECT_EQ(tl->Text(), c.want);
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    }
  }
}

// Whatever is not a regular file is refused without blocking: a FIFO without a writer would
// hang an open without O_NONBLOCK, and one read would never end on /dev/zero.
TEST(ReadRegularFile, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  struct Case {
    std::string path;
    std::string error;
    bool notExist;
  } cases[] = {
      {dir / "nope", "open " + dir / "nope" + ": No such file or directory", true},
      {dir.Path(), "read " + dir.Path() + ": Is a directory", false},
      {dir / "fifo", "read " + dir / "fifo" + ": not a regular file", false},
      {"/dev/zero", "read /dev/zero: not a regular file", false},
  };
  for (const auto& c : cases) {
    for (bool whole : {false, true}) {
      SCOPED_TRACE(c.path);
      auto r = whole ? ReadWholeRegularFile(c.path, 100) : ReadRegularFile(c.path, 100);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
      EXPECT_EQ(IsNotExist(r.error()), c.notExist);
      EXPECT_EQ(As<FileTooLarge>(r.error()), nullptr);
    }
  }
}

TEST(ReadRegularFile, CheckSeesTheOpenFileBeforeAnythingIsRead) {
  TempDir dir;
  const std::string p = dir.Write("f", "secret");
  for (bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "whole" : "capped");
    // A read before the check would fail with this instead of the check's refusal.
    FaultEnv env;
    env.Fail(Op::Read, EIO);
    int seen = -1;
    auto refuse = [&](int fd) -> Result<void> {
      seen = fd;
      EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);
      return Fail(Error::New("refused"));
    };
    auto r = whole ? ReadWholeRegularFile(p, 100, refuse, env) : ReadRegularFile(p, 100, refuse, env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "refused");
    ASSERT_GE(seen, 0);
    EXPECT_EQ(::fcntl(seen, F_GETFD), -1) << "the descriptor stays open";
  }
  auto allowed = ReadRegularFile(p, 100, [](int) { return Ok(); });
  ASSERT_TRUE(allowed);
  EXPECT_EQ(*allowed, "secret");
}

TEST(ReadRegularFile, FaultsWhileReading) {
  TempDir dir;
  const std::string text(9000, 'r');
  const std::string p = dir.Write("f", text);
  struct Case {
    const char* name;
    std::function<void(FaultEnv&)> arm;
    std::string error;  // empty: the whole text comes back
  } cases[] = {
      {"short reads", [](FaultEnv& e) { e.MaxRead = 7; }, ""},
      {"interrupted read", [](FaultEnv& e) { e.Fail(Op::Read, EINTR); }, ""},
      {"read fails", [](FaultEnv& e) { e.MaxRead = 4096, e.Fail(Op::Read, EIO, 2); },
       "read " + p + ": Input/output error"},
      {"status fails", [](FaultEnv& e) { e.Fail(Op::Fstat, EIO); }, "stat " + p + ": Input/output error"},
      {"open fails", [](FaultEnv& e) { e.Fail(Op::Open, EACCES); }, "open " + p + ": Permission denied"},
  };
  for (const auto& c : cases) {
    for (bool whole : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (whole ? " whole" : " capped"));
      FaultEnv env;
      c.arm(env);
      auto r = whole ? ReadWholeRegularFile(p, text.size(), {}, env) : ReadRegularFile(p, text.size(), {}, env);
      if (c.error.empty()) {
        ASSERT_TRUE(r) << r.error().Text();
        EXPECT_EQ(*r, text);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Text(), c.error);
      }
    }
  }
}

}  // namespace
}  // namespace orvex::fs
