// A temporary directory for the file tests, removed with everything in it.
#pragma once

#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "support/temp_dir.h"

namespace orvex::fs::testing {

// The directories of these tests are named orvex-fs-XXXXXX.
class TempDir : public orvex::testing::TempDir {
 public:
  TempDir() : orvex::testing::TempDir("orvex-fs") {}
};

using orvex::testing::ReadAll;

// The names in a directory, hidden ones included, sorted.
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace orvex::fs::testing
