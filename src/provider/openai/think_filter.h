// Separates <think>...</think> blocks that a model writes into its visible answer while the
// answer streams, also when a tag is split across pieces. Tags are matched exactly; any other
// tag passes through unchanged, and a "<" followed by more than 20 bytes without ">" is ordinary
// text.
//
// Not thread-safe: one filter per stream.
#pragma once

#include <string>
#include <string_view>

namespace orvex::openai {

class ThinkFilter {
 public:
  static constexpr size_t kMaxTag = 20;

  // Appends what this piece produced to visible and think.
  void Process(std::string_view piece, std::string& visible, std::string& think);
  // Writes out a tag still being read, at the end of the stream.
  void Flush(std::string& visible, std::string& think);

  bool InThink() const { return inThink_; }

 private:
  void flushTagTo(std::string& visible, std::string& think);

  bool inThink_ = false;
  bool readingTag_ = false;
  std::string tag_;  // the characters after "<"
};

}  // namespace orvex::openai
