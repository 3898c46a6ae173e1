// Build-time version texts, the version banner and the help text of the command line.
#pragma once

#include <string>
#include <string_view>

namespace orvex::version {

// Fixed when the executable is built: a source-control description (tag, commit count, short
// commit id), the commit id, the branch and the build time in UTC.
extern const char* const kVersion;
extern const char* const kCommit;
extern const char* const kBranch;
extern const char* const kBuildTime;

std::string Banner();
// program: the file name the executable was started by (last path element).
std::string Help(std::string_view program);

// Characters outside terminal escape sequences (an escape runs from ESC to the first ASCII letter).
size_t VisibleWidth(std::string_view s);

}  // namespace orvex::version
