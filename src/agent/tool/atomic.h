// Replacing a file's content so that a crash or a full disk never leaves it half written: the
// new content goes to a temporary file in the same directory, is flushed, and is renamed over
// the target. Shared by "write" and "edit".
//
// Thread safety: safe from any thread; two writers of one file race and the later rename wins.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace orvex::tool {

// Writes content to path. A symbolic link is followed to the file it names, so the link stays
// a link. An existing file keeps its permission bits (and, where allowed, its owner); a new one
// gets 0644 less the umask. Directories, pipes and devices are refused. The error text is what
// follows "write error: ".
Result<void> WriteFileAtomic(const std::string& path, std::string_view content);

// Creates dir and its missing ancestors with mode 0755; the error text follows "mkdir error: ".
Result<void> MakeDirs(const std::string& dir);

}  // namespace orvex::tool
