// File helpers shared by the file tools (read, list, write, edit): absolute paths, size texts,
// file-type labels, the flat directory listing, numbered lines and bounded, non-blocking reads.
//
// Thread safety: pure functions over the file system; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orvex::tool {

// path made absolute against the current directory and cleaned lexically ("a/../b" is "b",
// no trailing slash). Fails when the path holds a NUL byte (the system would silently cut it
// there) or when the current directory cannot be read.
Result<std::string> AbsPath(std::string_view path);

// "<op> <path>: <system error text>", the form of every file error the tools report.
std::string PathError(std::string_view op, std::string_view path, int err);

// 0 -> "0B", 1536 -> "1.5K", 1048576 -> "1.0M".
std::string SizeText(uint64_t n);

// The two fixed label tables: "read" knows fewer names and extensions than "list".
enum class LabelTable { Read, List };

// The label of a file name by its whole name, then by its lower-cased extension; "" for none.
std::string_view TypeLabel(std::string_view name, LabelTable table);

// One entry per line, sorted by name, hidden entries included: "[dir]   name/" or
// "[file]  name  size[  label]". Symbolic links are described, not followed. Fails with
// "readdir error: ..." text (without that prefix) when the directory cannot be read.
Result<std::string> FlatListing(const std::string& dir, LabelTable table);

// Appends "%6d|%s\n".
void AppendNumberedLine(std::string& out, size_t number, std::string_view line);

// The first maxBytes bytes of a regular file; the rest is never read. Named pipes, devices and
// sockets are refused instead of read, so a call can never block on them. The error text is
// what follows "read error: ".
Result<std::string> ReadRegularFile(const std::string& path, size_t maxBytes);

// The error of ReadWholeRegularFile for a file over its limit. Size is 0 when the file's status
// showed it within the limit but reading found more (it grew, or it is a /proc file).
struct FileTooLarge {
  std::string path;
  uint64_t size = 0;
  uint64_t limit = 0;
  // "<path> is N bytes, over the limit of M bytes"; without the size when it is 0.
  std::string Text() const;
};

// A regular file whole, as ReadRegularFile, but a file of more than limit bytes is refused with
// a FileTooLarge error before anything is read; memory stays within the limit even when the
// file grows meanwhile.
Result<std::string> ReadWholeRegularFile(const std::string& path, size_t limit);

}  // namespace orvex::tool
