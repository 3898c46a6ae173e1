// Helpers the scripted mock services share around cpp-httplib.
#pragma once

#include <string>

namespace orvex::testing {

// Pseudo-headers httplib adds to every request; they never crossed the wire.
bool IsPseudoHeader(const std::string& name);

// httplib idles a keep-alive connection for up to five seconds and does not notice stop() meanwhile,
// which would hold the server's destructor. Shutting the server side of the connections to port
// down ends the wait.
void ShutdownServerConnections(int port);

}  // namespace orvex::testing
