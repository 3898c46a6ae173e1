// A parallel directory walk that follows symbolic links. Used by skill discovery; kept apart so
// tests can watch what it visits.
//
// Thread safety: WalkTree may be called from any thread; it calls visit from several workers at
// once and returns only after every worker has ended.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace orvex::prompt::detail {

// Called for every entry below the root that is not a directory (after following links):
// path is the entry's path through the names walked, name its last component.
using WalkVisitor = std::function<void(const std::string& path, std::string_view name)>;

struct WalkOptions {
  int Workers = 0;  // 0: a few, by the number of processors
};

// Walks the whole tree below root. Each real directory (device and inode) is read at most once,
// so a link back to an ancestor or two links to one directory cannot repeat or loop. A root that
// does not exist contributes nothing; entries and directories that cannot be read are logged at
// debug level ("skill walk error") and skipped.
void WalkTree(const std::string& root, const WalkVisitor& visit, WalkOptions options = {});

}  // namespace orvex::prompt::detail
