/*
 * Dispatches named calls to bound functions and shapes their outcome into reply JSON. Call turns
 * an unknown name, arguments that are not an array, or a thrown exception into an ordinary error,
 * and CallReply writes success and failure alike as one object.
 */
#include "shell/bindings.h"

#include <exception>

#include "core/text.h"

namespace orvex::shell {

// A second Add under the same name replaces the first method.
void Bindings::Add(std::string name, Method method) { methods_[std::move(name)] = std::move(method); }

Result<nlohmann::json> Bindings::Call(std::string_view name, const nlohmann::json& args) const {
  // The map's transparent comparator allows a lookup by string_view without building a string.
  auto it = methods_.find(name);
  if (it == methods_.end()) return Fail(Error::Format("unknown method {}", Quote(name)));
  if (!args.is_array()) return Fail(Error::Format("{}: args must be an array", name));
  // A front end that sends the wrong argument types makes json accessors throw; that must end
  // as a failed call, not take down the thread serving it.
  try {
    return it->second(args);
  } catch (const std::exception& e) {
    return Fail(Error::Format("{}: {}", name, e.what()));
  } catch (...) {
    return Fail(Error::Format("{}: unknown failure", name));
  }
}

std::vector<std::string> Bindings::Names() const {
  std::vector<std::string> names;
  names.reserve(methods_.size());
  for (const auto& [name, method] : methods_) names.push_back(name);
  return names;
}

nlohmann::json CallReply(Result<nlohmann::json> result) {
  nlohmann::json reply = nlohmann::json::object();
  if (result) {
    reply["result"] = std::move(*result);
    return reply;
  }
  reply["error"] = result.error().Text();
  if (const CodedError* coded = As<CodedError>(result.error())) {
    reply["code"] = coded->Code;
    // A coded error without parameters gets no "params" key, so readers must accept its absence.
    if (!coded->Params.empty()) {
      nlohmann::json params = nlohmann::json::object();
      for (const auto& [k, v] : coded->Params) params[k] = v;
      reply["params"] = std::move(params);
    }
  }
  return reply;
}

}  // namespace orvex::shell
