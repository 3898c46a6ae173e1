// Condensation: when a request no longer fits the model's context window, everything before the
// last two user turns is rendered as a compact dialog and replaced by a summary that the model
// writes in one non-streaming request, metered as a service request.
//
// Thread-safety: a Condenser keeps no state of its own; concurrent calls are safe when the
// provider's are.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "provider/provider.h"

namespace orvex::condense {

class Condenser {
 public:
  virtual ~Condenser() = default;
  virtual Result<std::vector<provider::Message>> Condense(const Context& ctx,
                                                          const std::vector<provider::Message>& messages,
                                                          const std::string& model, int64_t contextLimit) = 0;
};

// The provider must outlive the condenser.
std::unique_ptr<Condenser> NewLLMCondenser(provider::Provider& p);

}  // namespace orvex::condense
