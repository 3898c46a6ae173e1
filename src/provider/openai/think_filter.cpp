/*
 * Splits streamed text into visible and thinking parts with a state machine that carries over
 * between pieces. Outside a tag it copies text up to the next "<"; inside one it gathers
 * characters until ">" shows whether the tag switches the target or is given back as text. Flush
 * has to follow the last piece, or an unfinished tag is lost.
 */
#include "provider/openai/think_filter.h"

#include <cstring>

#include "core/text.h"

namespace orvex::openai {

void ThinkFilter::flushTagTo(std::string& visible, std::string& think) {
  std::string& out = inThink_ ? think : visible;
  out += '<';
  out += tag_;
  tag_.clear();
  readingTag_ = false;
}

void ThinkFilter::Process(std::string_view piece, std::string& visible, std::string& think) {
  size_t i = 0;
  while (i < piece.size()) {
    if (!readingTag_) {
      // Everything up to the next "<" goes to the current target as it is.
      const char* lt = static_cast<const char*>(std::memchr(piece.data() + i, '<', piece.size() - i));
      size_t end = lt ? static_cast<size_t>(lt - piece.data()) : piece.size();
      (inThink_ ? think : visible).append(piece.data() + i, end - i);
      if (!lt) return;
      readingTag_ = true;
      tag_.clear();
      i = end + 1;
      continue;
    }
    // Whole characters are taken so that giving up on a tag does not split one; a length of 0
    // counts as 1, or the loop would never advance.
    size_t len = UTF8SequenceLength(piece, i);
    if (len == 0) len = 1;
    std::string_view ch = piece.substr(i, len);
    i += len;
    if (ch == ">") {
      readingTag_ = false;
      if (tag_ == "think") {
        inThink_ = true;
      } else if (tag_ == "/think") {
        inThink_ = false;
      } else {
        std::string& out = inThink_ ? think : visible;
        out += '<';
        out += tag_;
        out += '>';
      }
      tag_.clear();
      continue;
    }
    tag_ += ch;
    if (tag_.size() > kMaxTag) flushTagTo(visible, think);
  }
}

void ThinkFilter::Flush(std::string& visible, std::string& think) {
  if (readingTag_) flushTagTo(visible, think);
}

}  // namespace orvex::openai
