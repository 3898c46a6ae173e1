// Metering of requests to a model service: every request is either the conversation's own (the
// agent of a run and its sub-agents) or an auxiliary one the program makes for itself (task
// classification, skill selection, condensation, planning, a provider test). The kind travels in
// the request's context: code that makes an auxiliary request marks its context with
// WithKind(ctx, Kind::Service); anything unmarked is Main.
//
// Meter wraps a client so that each request it answers is reported once, with the token counts
// the service gave: a finished request with its response's usage; a failed one when the service
// had answered (an error status, an error in the stream) or had already reported usage
// (NoteUsage, called by a client as the counts arrive), with what it reported. A request that
// never reached the service (refused before sending, no connection) is not reported.
//
// Thread safety: a metered client is as safe as the client it wraps (any number of calls at once);
// the recorder is called on the requesting thread, after the request, possibly from several
// threads at once. NoteUsage may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "provider/provider.h"

namespace orvex::metering {

enum class Kind { Main, Service };

// "main" or "service": the names the usage statistics keep.
std::string_view KindName(Kind kind);

// A child of ctx whose requests count as kind (the nearest mark wins).
Context WithKind(const Context& ctx, Kind kind);
// The kind of ctx's requests; Main when nothing marked it.
Kind KindOf(const Context& ctx);

// One request to a model service, as it is reported.
struct Request {
  std::string Provider;  // the provider id the client was made for ("openai", "sber", ...)
  std::string Model;     // the model id the request named
  provider::Usage Usage;
  metering::Kind Kind = Kind::Main;
};

using Recorder = std::function<void(const Request&)>;

// For clients: the counts the service has reported so far for the request made with ctx; the
// last call wins. Does nothing outside a metered request.
void NoteUsage(const Context& ctx, const provider::Usage& usage);

// inner reporting each request to record, under providerID. The result lists models exactly when
// inner does (provider::ModelLister). An empty record gives inner itself.
std::shared_ptr<provider::Provider> Meter(std::shared_ptr<provider::Provider> inner, std::string providerID,
                                          Recorder record);

}  // namespace orvex::metering
