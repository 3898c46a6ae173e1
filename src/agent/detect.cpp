/*
 * Decides whether a run is stuck, by two unrelated tests. Each tool call and its result become one
 * digest, and the recent digests are searched for copies of the newest. Streamed text goes into a
 * bounded tail buffer that is tested for a short repeating pattern.
 */
#include "agent/detect.h"

#include <algorithm>

#include "core/crypto.h"

namespace orvex::agent {

loopDetector::Signature loopDetector::signature(std::string_view name, std::string_view arguments,
                                                std::string_view result) {
  std::string data;
  data.reserve(name.size() + arguments.size() + result.size() + 2);
  data.append(name).append("|").append(arguments).append("|").append(result);
  return SHA256(data);
}

bool loopDetector::Record(std::string_view name, std::string_view arguments, std::string_view result) {
  Signature sig = signature(name, arguments, result);
  history_.push_back(sig);
  while (history_.size() > window_) history_.pop_front();
  auto same = static_cast<size_t>(std::count(history_.begin(), history_.end(), sig));
  return same >= threshold_;
}

bool repetitionDetector::Feed(std::string_view text) {
  if (text.empty()) return false;
  total_ += text.size();
  if (text.size() >= kCap) {
    buf_.assign(text.substr(text.size() - kCap));
  } else {
    buf_.append(text);
    if (buf_.size() > kCap) buf_.erase(0, buf_.size() - kCap);
  }
  if (total_ < kCap) return false;
  return repeats();
}

bool repetitionDetector::repeats() const {
  const size_t n = buf_.size();
  // A period p holds when each byte from index p on equals buf_[j % p]: "ababab" fails at p = 1 on
  // its second byte and passes at p = 2.
  for (size_t p = 1; p <= kMaxPeriod && 3 * p <= n; ++p) {
    size_t j = p;
    while (j < n && buf_[j] == buf_[j % p]) ++j;
    if (j == n) return true;
  }
  return false;
}

}  // namespace orvex::agent
