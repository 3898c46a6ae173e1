// File helpers shared by the file tools (read, list, write, edit): absolute paths, size texts,
// file-type labels, the flat directory listing, numbered lines and the reads the tools allow.
//
// Thread safety: pure functions over the file system; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "fs/fs.h"

namespace orvex::tool {

// path made absolute against the current directory and cleaned lexically ("a/../b" is "b",
// no trailing slash). Fails when the path holds a NUL byte (the system would silently cut it
// there) or when the current directory cannot be read.
Result<std::string> AbsPath(std::string_view path);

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

// Appends the number right-aligned in six columns, "|", the line and a line break.
void AppendNumberedLine(std::string& out, size_t number, std::string_view line);

// fs::ReadRegularFile, except that a process environment (/proc/<pid>/environ, under any name
// that leads there) is refused: it may hold keys. The error text is what follows "read error: ".
Result<std::string> ReadRegularFile(const std::string& path, size_t maxBytes);

// fs::ReadWholeRegularFile (fs::FileTooLarge over the limit) with the same refusal.
Result<std::string> ReadWholeRegularFile(const std::string& path, size_t limit);

}  // namespace orvex::tool
