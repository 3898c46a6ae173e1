// Two detectors that end a run going nowhere: loopDetector sees the same tool call return the
// same result again and again; repetitionDetector sees a streamed answer degenerate into a short
// pattern repeated over and over.
//
// Thread safety: none; each detector belongs to the run (or the request) that made it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace orvex::agent {

class loopDetector {
 public:
  static constexpr size_t kWindow = 10;
  static constexpr size_t kThreshold = 5;

  explicit loopDetector(size_t window = kWindow, size_t threshold = kThreshold)
      : window_(window), threshold_(threshold) {}

  // True once `threshold` of the last `window` calls had this name, these exact arguments and
  // this exact result.
  bool Record(std::string_view name, std::string_view arguments, std::string_view result);

 private:
  using Signature = std::array<uint8_t, 32>;
  static Signature signature(std::string_view name, std::string_view arguments, std::string_view result);

  size_t window_;
  size_t threshold_;
  std::deque<Signature> history_;  // oldest first
};

class repetitionDetector {
 public:
  static constexpr size_t kCap = 256;
  static constexpr size_t kMaxPeriod = 20;

  // Fed answer text only (never reasoning). True when the last 256 bytes of the request's answer
  // follow one period of at most 20 bytes; bytes, not characters, are compared.
  bool Feed(std::string_view text);

 private:
  bool repeats() const;

  std::string buf_;  // the latest answer bytes, at most kCap
  size_t total_ = 0;
};

}  // namespace orvex::agent
