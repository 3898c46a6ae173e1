// File helpers shared by the file tools (read, list, write, edit): absolute paths, size texts,
// file-type labels, the flat directory listing, numbered lines and the reads the tools allow.
//
// Thread safety: pure functions over the file system; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool/tool.h"
#include "core/context.h"
#include "core/error.h"
#include "fs/fs.h"
#include "safety/place.h"

namespace orvex::tool {

// path made absolute against base (empty: the current directory) and cleaned lexically ("a/../b"
// is "b", no trailing slash). Tools pass their run's directory (safety::WorkDir). Fails when the
// path holds a NUL byte (the system would silently cut it there) or when the current directory is
// needed and cannot be read.
Result<std::string> AbsPath(std::string_view path, const std::string& base = {});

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

// The refusal of a path no tool may touch, whatever the user approves: the program's data
// directory (keys, the commands of MCP servers) and process environments. nullopt: allowed.
std::optional<std::string> ForbiddenPath(const safety::Place& place);

// Where path leads for the run in ctx: relative to the run's directory (safety::WorkDir), judged
// against the run's project (none without a scope).
safety::Place LocateForRun(const Context& ctx, std::string_view path);

// The verdict of a call that only reads path (a file, or a directory it lists or searches):
// inside the project, or below a folder the user allowed in this conversation, it runs;
// elsewhere it asks, showing where the path really leads and offering its folder; forbidden
// paths are refused. Without a scope in ctx only the refusals apply. label: the call as the
// user reads it ("read notes.md").
Verdict CheckReadPath(const Context& ctx, std::string_view path, std::string_view label);

// The approval of a call that changes path, before the user sees it: where the path leads (its
// target, marked when outside the project, through a symbolic link or into a ".git" directory),
// and the state Execute must still find (ExpectTarget, ExpectSHA256 of current, when given).
// label: the call as the user reads it.
Approval ChangeApproval(const safety::Place& place, std::string_view label, const std::optional<std::string>& current);

// For a call the user approved (ApprovedCall(ctx)): the error text when the path no longer leads
// to the approved target or the file no longer holds what the change was shown against; nullopt
// when it still does, or when the call was not asked about.
std::optional<std::string> StaleApproval(const Context& ctx, const safety::Place& place,
                                         const std::optional<std::string>& current);

// text split at every "\n"; a text ending in a line feed gives a last, empty line.
std::vector<std::string_view> SplitLines(std::string_view text);

// The first lines of content as a confirmation shows them (at most 40 lines and 4 KiB).
Detail ContentPreview(std::string_view content);

// A unified diff of one changed region of a file (the part of the two texts between their common
// leading and trailing lines), three lines of context, headed "--- a/PATH" and "+++ b/PATH";
// shown lines are escaped and the text is cut at 500 lines.
Detail UnifiedDiff(std::string_view path, std::string_view before, std::string_view after);

}  // namespace orvex::tool
