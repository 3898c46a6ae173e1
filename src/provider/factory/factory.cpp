/*
 * Picks the client class by an exact comparison of the provider type and hands it the settings
 * that were filled in, as a list of that class's own options.
 */
#include "provider/factory/factory.h"

#include "provider/openai/client.h"
#include "provider/sber/client.h"

namespace orvex::factory {

std::shared_ptr<provider::Provider> New(const std::string& providerType, const std::string& endpoint,
                                        const std::string& apiKey, const http::HeaderMap& extraHeaders,
                                        const std::string& scope, const std::string& tokenURL) {
  if (providerType == "sber") {
    std::vector<sber::Option> opts;
    if (!apiKey.empty()) opts.push_back(sber::WithAuthKey(apiKey));
    if (!extraHeaders.empty()) opts.push_back(sber::WithExtraHeaders(extraHeaders));
    if (!scope.empty()) opts.push_back(sber::WithScope(scope));
    if (!tokenURL.empty()) opts.push_back(sber::WithTokenURL(tokenURL));
    return std::make_shared<sber::Client>(endpoint, opts);
  }
  // Every type but the exact text "sber" ends here, so "Sber" does too; scope and tokenURL are not
  // read on this path.
  std::vector<openai::Option> opts;
  if (!apiKey.empty()) opts.push_back(openai::WithAPIKey(apiKey));
  if (!extraHeaders.empty()) opts.push_back(openai::WithExtraHeaders(extraHeaders));
  return std::make_shared<openai::Client>(endpoint, opts);
}

}  // namespace orvex::factory
