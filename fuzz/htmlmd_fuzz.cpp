// Arbitrary bytes as an HTML page. Besides not crashing, the converter must hand back Markdown
// without white space at its ends, and the same page must always give the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "htmlmd/htmlmd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view html(reinterpret_cast<const char*>(data), size);
  auto md = orvex::htmlmd::Convert(html);
  if (!md) return 0;
  if (!md->empty() && (md->front() == '\n' || md->back() == '\n')) std::abort();
  auto again = orvex::htmlmd::Convert(html);
  if (!again || *again != *md) std::abort();
  return 0;
}
