// Arbitrary bytes as a streamed chat body (an event stream, or a whole JSON answer), cut into
// pieces at arbitrary points. Besides not crashing, the parser must give the same answer (or the
// same error) however the body is cut, and what it reported through the callback must be a
// prefix of what it returns.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "provider/httpapi/sse.h"
#include "provider/openai/stream.h"

using orvex::httpapi::SSELineReader;
using orvex::openai::StreamAssembler;
using orvex::provider::ChatDelta;
using orvex::provider::ChatResponse;

namespace {

// What one pass over the body produced, kept for comparison. The reader text stays empty unless
// the status is Failed.
struct Outcome {
  SSELineReader::Status status;
  orvex::Result<ChatResponse> response;
  std::string reportedVisible;
  std::string reportedReasoning;
  std::string reader;  // the reader's error
};

// Feeds the body in pieces that end at the given offsets, which must be in ascending order. A cut
// at or behind the current position, or past the end, is skipped: for a 10-byte body, cuts 0, 4,
// 4, 12 give the pieces 0..4 and 4..10.
Outcome run(std::string_view body, const std::vector<size_t>& cuts) {
  Outcome out;
  orvex::provider::StreamCallback cb = [&](const ChatDelta& d) {
    (d.IsReasoning ? out.reportedReasoning : out.reportedVisible) += d.Content;
  };
  StreamAssembler assembler(&cb);
  SSELineReader reader([&](std::string_view payload) { return assembler.OnData(payload); });
  size_t pos = 0;
  SSELineReader::Status st = SSELineReader::Status::More;
  for (size_t cut : cuts) {
    if (cut <= pos || cut > body.size()) continue;
    st = reader.Feed(body.substr(pos, cut - pos));
    pos = cut;
    if (st != SSELineReader::Status::More) break;
  }
  // The rest is fed even when the last cut fell on the end of the body, and Finish is called only
  // while the reader still wants more.
  if (st == SSELineReader::Status::More) st = reader.Feed(body.substr(pos));
  if (st == SSELineReader::Status::More) st = reader.Finish();
  out.status = st;
  if (st == SSELineReader::Status::Failed) out.reader = reader.Err().Text();
  // The assembler is finished whatever the reader's status, so failed runs have a response or
  // error to compare too.
  out.response = assembler.Finish();
  return out;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t ncuts = data[0] % 8;
  // One count byte, then two bytes per cut; shorter input would be read past its end.
  if (size < 1 + ncuts * 2) return 0;
  std::vector<size_t> cuts;
  // Low byte first: 0x34 0x12 gives 4660. Offsets beyond the body are left for run to skip.
  for (size_t i = 0; i < ncuts; ++i) cuts.push_back(data[1 + 2 * i] | (data[2 + 2 * i] << 8));
  // Unsorted, a smaller cut after a larger one would be dropped by run.
  std::sort(cuts.begin(), cuts.end());
  std::string_view body(reinterpret_cast<const char*>(data) + 1 + ncuts * 2, size - 1 - ncuts * 2);

  Outcome whole = run(body, {});
  Outcome pieces = run(body, cuts);
  check(whole.status == pieces.status);
  if (whole.status == SSELineReader::Status::Failed) check(whole.reader == pieces.reader);
  // This must hold before the code below reads the value or the error of both outcomes.
  check(whole.response.has_value() == pieces.response.has_value());
  check(whole.reportedVisible == pieces.reportedVisible);
  check(whole.reportedReasoning == pieces.reportedReasoning);
  if (!whole.response) {
    check(whole.response.error().Text() == pieces.response.error().Text());
    return 0;
  }
  check(whole.response->Content == pieces.response->Content);
  check(whole.response->Reasoning == pieces.response->Reasoning);
  check(whole.response->StopReason == pieces.response->StopReason);
  check(whole.response->Usage == pieces.response->Usage);
  check(whole.response->ToolCalls == pieces.response->ToolCalls);
  for (const Outcome* o : {&whole, &pieces}) {
    // A reported text longer than the content fails as well, since compare then sees strings of
    // different length.
    check(o->response->Content.compare(0, o->reportedVisible.size(), o->reportedVisible) == 0);
    check(o->response->Reasoning.compare(0, o->reportedReasoning.size(), o->reportedReasoning) == 0);
  }
  return 0;
}
