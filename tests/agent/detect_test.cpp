/*
 * Checks two detectors of a model that is stuck. loopDetector is given finished tool calls and
 * reports when the same name, arguments and result come back often enough among recent calls;
 * repetitionDetector is given streamed text piece by piece and reports when its latest bytes are
 * one short pattern over and over. Both keep state between calls, so each sequence needs a fresh
 * detector. The cases sit right at the limits, so a change of a window or a threshold shows up
 * here.
 */
#include "agent/detect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvex::agent {
namespace {

// Each letter is one call; 'A' always returns the same result, every other call a new one.
std::vector<bool> recordSequence(const std::string& seq) {
  loopDetector d;
  std::vector<bool> fired;
  int n = 0;
  for (char c : seq) {
    // Other letters get a result from the growing counter, so those calls never equal one another
    // and only fill up the window.
    std::string name = c == 'A' ? "read" : "list";
    fired.push_back(d.Record(name, R"({"path":"a.txt"})", c == 'A' ? "same" : std::to_string(n++)));
  }
  return fired;
}

TEST(LoopDetector, FiresOnTheFifthEqualCallWithinTheWindow) {
  struct Case {
    std::string seq;
    int firesAt;  // index of the first true, -1 for never
  };
  // In the third case the A's stand at 0, 3, 6, 9 and 12, and the ten calls ending at 12 begin at
  // 3, which leaves out the first. In the fourth, the window ending at 14 begins at 5 and holds 6,
  // 9, 12, 13 and 14.
  const Case cases[] = {
      {"AAAAA", 4},
      {"AxAxAxAxA", 8},
      {"AxxAxxAxxAxxA", -1},  // only four A's among the last ten calls
      {"AxxAxxAxxAxxAAA", 14},
      {"AAAA", -1},
  };
  for (const auto& c : cases) {
    auto fired = recordSequence(c.seq);
    int first = -1;
    for (size_t i = 0; i < fired.size(); ++i) {
      if (fired[i]) {
        first = static_cast<int>(i);
        break;
      }
    }
    EXPECT_EQ(first, c.firesAt) << c.seq;
  }
}

TEST(LoopDetector, ChangingResultsOrArgumentsNeverLoop) {
  loopDetector d;
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(d.Record("exec", R"({"command":"date"})", std::to_string(i)));

  // Arguments are compared byte for byte: a space makes another call.
  loopDetector spaced;
  // Eight calls, four of each spelling. Were the two treated as equal, the fifth call would
  // already fire.
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(spaced.Record("read", R"({"path":"a"})", "x"));
    EXPECT_FALSE(spaced.Record("read", R"({"path": "a"})", "x"));
  }
  // The ninth call is the fifth with this spelling, and all nine fit into the window of ten.
  EXPECT_TRUE(spaced.Record("read", R"({"path":"a"})", "x"));
}

// Stops at the first piece that fires; firedAt is left untouched when none does.
bool feedAll(repetitionDetector& d, const std::vector<std::string>& pieces, int* firedAt = nullptr) {
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (d.Feed(pieces[i])) {
      if (firedAt) *firedAt = static_cast<int>(i);
      return true;
    }
  }
  return false;
}

std::vector<std::string> repeatPiece(const std::string& piece, size_t times) {
  return std::vector<std::string>(times, piece);
}

// Up to a period of 26 the letters are all different, so the text has no shorter period than the
// one asked for.
std::string pattern(size_t period) {
  std::string p;
  for (size_t i = 0; i < period; ++i) p += static_cast<char>('a' + i % 26);
  return p;
}

TEST(RepetitionDetector, Cases) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool fires;
  };
  std::string prose =
      "The loader reads each file once, keeps its modification time and checks it again before "
      "the next build; a changed file is parsed anew, an unchanged one is taken from the cache. "
      "Errors carry the path and the line so that the report points at the right place at once.";
  std::string table;
  for (int i = 0; i < 30; ++i) table += "| " + std::to_string(i) + " | ok |\n";
  std::string cyr;
  for (int i = 0; i < 40; ++i) cyr += "ла";  // 4 bytes a repeat

  // Firing takes 256 bytes with a period of at most 20. Thirteen repeats of 20 make 260 bytes and
  // fire; the 21-byte pattern grows to 420 bytes, so its period and not its length keeps it quiet.
  // One Cyrillic piece has only 160 bytes, so that case also needs the window to reach across
  // pieces.
  const Case cases[] = {
      {"ab 128 times fires", repeatPiece("ab", 128), true},
      {"255 bytes do not", [] {
         auto v = repeatPiece("ab", 127);
         v.push_back("a");
         return v;
       }(), false},
      {"period 20", {std::string(pattern(20)) + pattern(20) + pattern(20) + pattern(20) + pattern(20) +
                     pattern(20) + pattern(20) + pattern(20) + pattern(20) + pattern(20) + pattern(20) +
                     pattern(20) + pattern(20)},
       true},
      {"period 21", {[] {
         std::string s;
         while (s.size() < 400) s += pattern(21);
         return s;
       }()},
       false},
      {"single character", {std::string(300, '=')}, true},
      {"prose", {prose}, false},
      {"table rows differ", {table}, false},
      {"cyrillic syllable", {cyr, cyr}, true},
      {"empty pieces", repeatPiece("", 1000), false},
  };
  for (const auto& c : cases) {
    repetitionDetector d;
    EXPECT_EQ(feedAll(d, c.pieces), c.fires) << c.name;
  }
}

TEST(RepetitionDetector, FiresOnThePieceThatCompletesTheWindow) {
  repetitionDetector d;
  int at = -1;
  ASSERT_TRUE(feedAll(d, repeatPiece("ab", 200), &at));
  // 128 pieces of two bytes are exactly 256, and the last of them has index 127.
  EXPECT_EQ(at, 127);

  // Varied text first, then the loop: it fires once the last 256 bytes are all the loop.
  repetitionDetector late;
  // This piece has index 0, so the 86th "ok " has index 86. After 85 of them the loop covers 255
  // bytes and the window still includes the "!".
  std::vector<std::string> pieces{"Here is the answer you asked for, with details!"};
  for (int i = 0; i < 200; ++i) pieces.push_back("ok ");
  at = -1;
  ASSERT_TRUE(feedAll(late, pieces, &at));
  EXPECT_EQ(at, 86);  // 86 pieces of 3 bytes cover the window: ceil(256/3) = 86
}

}  // namespace
}  // namespace orvex::agent
