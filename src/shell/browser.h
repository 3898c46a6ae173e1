// Browser mode: the same assets and bindings served over loopback HTTP, for development and
// end-to-end tests:
//   POST /api/call   Authorization: Bearer TOKEN, {"method": "...", "args": [...]}
//                    -> {"result": ...} or {"error": "text"}
//   GET  /api/events?token=TOKEN  server-sent events, "event: NAME" + "data: JSON" per event
//   GET  /...        the embedded assets (the token is not needed for them)
// Only loopback addresses are bound; requests whose Host header does not name the bound address
// are refused; /api requests without the token get 401. Each event reader has its own queue, so a
// stalled reader never delays a call or another reader; one that falls behind gets merged pieces
// and, past a bound, a "chat:resync" in place of what it missed (event_outbox.h). A request head
// over 64 KiB gets 431 and a call body over 64 MiB gets 413, before the body is read; a connection
// has 10 s to send its head. The token is marked secret for the rest of the program
// (core/secret_env.h).
//
// Thread safety: calls are served on the server's worker threads; Emit may be called from any
// thread.
#pragma once
#include <memory>
#include <string>

#include "core/error.h"
#include "shell/bindings.h"

namespace orvex::shell {

// Blocks SIGINT and SIGTERM in the calling thread. Threads started afterwards inherit the mask,
// so the signals reach RunBrowser's waiting thread instead of ending the process mid-call: main()
// calls this before anything starts a thread. RunBrowser calls it too.
void BlockStopSignals();

// Runs until SIGINT or SIGTERM: Startup, serve, then Shutdown. token empty: a random one.
// Prints "orvex: serving http://ADDR/?token=TOKEN" to standard error.
Result<void> RunBrowser(const std::string& addr, const std::string& token, const Bindings& bindings,
                        const Hooks& hooks);

}  // namespace orvex::shell
