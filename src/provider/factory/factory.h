// Builds the client that serves a provider type: "sber" gets the GigaChat client, every other
// type (matched case-sensitively) the OpenAI-compatible one. Building does no I/O.
//
// Thread safety: New may be called from any thread; the clients it returns are safe for
// concurrent use.
#pragma once

#include <memory>
#include <string>

#include "http/client.h"
#include "provider/provider.h"

namespace orvex::factory {

// Never fails. An empty apiKey sets no key option; empty extraHeaders set no header option. The
// GigaChat client falls back to its default endpoint when endpoint is empty; the OpenAI-compatible
// one uses endpoint exactly as given. Both returned clients also implement provider::ModelLister.
// scope is the GigaChat OAuth scope (empty: the client's default) and means nothing to the other
// types; the GigaChat client refuses an unknown one at its first request. tokenURL is the GigaChat
// OAuth endpoint (empty: the service's own; see sber::WithTokenURL).
std::shared_ptr<provider::Provider> New(const std::string& providerType, const std::string& endpoint,
                                        const std::string& apiKey, const http::HeaderMap& extraHeaders = {},
                                        const std::string& scope = {}, const std::string& tokenURL = {});

}  // namespace orvex::factory
