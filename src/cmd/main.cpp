#include <cstdio>
#include <string>
#include <string_view>

#include "version/version.h"

int main(int argc, char** argv) {
  if (argc > 1) {
    std::string_view arg = argv[1];
    if (arg == "-h" || arg == "--help" || arg == "help") {
      std::string_view program = argv[0];
      if (auto slash = program.rfind('/'); slash != std::string_view::npos) program.remove_prefix(slash + 1);
      std::fputs(orvex::version::Help(program).c_str(), stderr);
      return 0;
    }
    if (arg == "-v" || arg == "--version" || arg == "version") {
      std::fputs(orvex::version::Banner().c_str(), stderr);
      return 0;
    }
  }
  // No window yet: the program introduces itself and stops.
  std::fputs(orvex::version::Banner().c_str(), stderr);
  return 0;
}
