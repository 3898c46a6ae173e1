// Keeping the only copy of a data file that cannot be decoded: before anything may save over it,
// it is renamed (or, when it is still in use, copied) to "<path>.corrupt-<unix ms>", with "-2",
// "-3", ... appended when that name is taken. Both log at error level with the path.
//
// Thread safety: may be called from any thread; callers serialise work on one path themselves.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "fs/env.h"

namespace orvex::storage {

// Moves path aside because of why; the new name, or the error of the rename.
Result<std::string> MoveAside(const std::string& path, const Error& why, fs::Env& env);

// Writes content (the bytes just read from path) beside it under a fresh aside name; path stays.
Result<std::string> CopyAside(const std::string& path, std::string_view content, std::string_view why, fs::Env& env);

}  // namespace orvex::storage
