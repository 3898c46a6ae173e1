// Helpers the scripted mock services share around cpp-httplib.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace orvex::testing {

// Pseudo-headers httplib adds to every request; they never crossed the wire.
bool IsPseudoHeader(const std::string& name);

// httplib idles a keep-alive connection for up to five seconds and does not notice stop() meanwhile,
// which would hold the server's destructor. Shutting the server side of the connections to port
// down ends the wait.
void ShutdownServerConnections(int port);

// What a mock program's start function returns: the running mock (kept alive until the program is
// told to stop) and the addresses printed after "NAME: listening ".
struct StartedMock {
  std::shared_ptr<void> Mock;
  std::string Addresses;
};

// The main() of a mock program "NAME [--script FILE] [--port N]": reads the JSON script (an empty
// object without --script), calls start, prints "NAME: listening ADDRESSES" and serves until SIGTERM
// or SIGINT. Returns the exit status: 2 for bad arguments, 1 when the script cannot be read or the
// mock cannot start.
int RunMockProgram(int argc, char** argv, std::string_view name,
                   const std::function<StartedMock(const nlohmann::json& script, int port)>& start);

}  // namespace orvex::testing
