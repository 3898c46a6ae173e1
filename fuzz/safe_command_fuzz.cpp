// The command-line check on arbitrary bytes: it must never crash, and a line it approves must not
// hold a line break or a NUL (the shell would run what follows as another command, or the start
// would cut the line).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/tool/exec/safe_command.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  bool safe = orvex::tool::exec::detail::IsSafeCommand(line);
  (void)orvex::tool::exec::detail::CheckDangerous(line);
  if (safe) {
    if (line.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) std::abort();
  }
  return 0;
}
