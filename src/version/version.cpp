/*
 * Builds the version banner and the help text as strings for a terminal: coloured titles inside a
 * frame of box-drawing characters, followed in the help by the usage and option lines. Text is
 * coloured by styled, lined up by padRight and framed by boxLine. The last two measure with
 * VisibleWidth, so colour codes and multi-byte Cyrillic letters do not shift the right border.
 */
#include "version/version.h"

#include <fmt/format.h>

namespace orvex::version {

namespace {

constexpr const char* kDim = "\033[2m";
constexpr const char* kBold = "\033[1m";
constexpr const char* kBoldCyan = "\033[1;36m";
constexpr const char* kReset = "\033[0m";
constexpr int kBoxWidth = 36;

std::string styled(const char* style, std::string_view text) { return fmt::format("{}{}{}", style, text, kReset); }

std::string border() {
  std::string b;
  for (int i = 0; i < kBoxWidth + 2; ++i) b += "─";
  return b;
}

std::string boxLine(std::string_view content) {
  // Content wider than 36 is neither cut nor wrapped: the padding stops at zero and the right
  // border moves out.
  int pad = kBoxWidth - static_cast<int>(VisibleWidth(content));
  std::string padding(pad > 0 ? pad : 0, ' ');
  return fmt::format("  {}│{} {}{} {}│{}\n", kDim, kReset, content, padding, kDim, kReset);
}

std::string top() { return fmt::format("  {}╭{}╮{}\n", kDim, border(), kReset); }
std::string separator() { return fmt::format("  {}├{}┤{}\n", kDim, border(), kReset); }
std::string bottom() { return fmt::format("  {}╰{}╯{}\n", kDim, border(), kReset); }

// Pads by characters, not bytes, as "%-10s" does with Russian labels.
std::string padRight(std::string_view label, size_t width) {
  std::string out(label);
  for (size_t w = VisibleWidth(label); w < width; ++w) out += ' ';
  return out;
}

}  // namespace

size_t VisibleWidth(std::string_view s) {
  size_t width = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x1b) {
      while (i + 1 < s.size() && !std::isalpha(static_cast<unsigned char>(s[i + 1]))) ++i;
      // This lands on the letter and the loop's own ++i steps past it. An escape cut off by the
      // end of the text simply ends the loop.
      ++i;  // the terminating letter
      continue;
    }
    // Skips UTF-8 continuation bytes, so "Ветка" with its 10 bytes counts as 5.
    if ((c & 0xC0) != 0x80) ++width;
  }
  return width;
}

std::string Banner() {
  std::string out = "\n";
  out += top();
  out += boxLine(styled(kBoldCyan, "Орвекс — AI-агент"));
  out += boxLine(styled(kDim, "Домашняя версия"));
  out += separator();
  out += boxLine(padRight("Версия", 10) + styled(kBold, kVersion));
  // The labels and the gap take 10 + 3 + 7 = 20 columns, which leaves 16 for commit and branch
  // together.
  out += boxLine(padRight("Коммит", 10) + styled(kDim, kCommit) + "   " + padRight("Ветка", 7) + styled(kDim, kBranch));
  out += boxLine(padRight("Сборка", 10) + styled(kDim, kBuildTime));
  out += bottom();
  out += "\n";
  return out;
}

std::string Help(std::string_view program) {
  std::string out = "\n";
  out += top();
  out += boxLine(styled(kBoldCyan, "Орвекс — AI-агент"));
  out += boxLine(styled(kDim, "Домашняя версия"));
  out += bottom();
  out += "\n";
  out += fmt::format("  {}Использование:{}  {} [options]\n", kBold, kReset, program);
  out += "\n";
  out += fmt::format("  {}Опции:{}\n", kBold, kReset);
  out += "    -h, --help       Показать справку\n";
  out += "    -v, --version    Показать версию\n";
  out += "\n";
  return out;
}

}  // namespace orvex::version
