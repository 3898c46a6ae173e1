// A temporary directory for the file-tool tests, removed with everything in it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "agent/tool/tool.h"
#include "core/json.h"
#include "support/temp_dir.h"

namespace orvex::tool {
// Readable failures for Output comparisons (found by argument lookup, so beside Output).
inline void PrintTo(const Output& r, std::ostream* os) { *os << (r.IsError ? "error: " : "ok: ") << r.Content; }
}  // namespace orvex::tool

namespace orvex::tool::testing {

class TempDir : public orvex::testing::TempDir {
 public:
  TempDir() : orvex::testing::TempDir("orvex-ftools") {}
};

using orvex::testing::ReadAll;

// Arguments as the model would send them.
inline std::string Args(const json& j) { return j.dump(); }

// Changes the working directory for one scope.
class Chdir {
 public:
  explicit Chdir(const std::string& dir) : old_(std::filesystem::current_path()) { std::filesystem::current_path(dir); }
  ~Chdir() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

}  // namespace orvex::tool::testing
