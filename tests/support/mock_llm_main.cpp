// orvex-mock-llm [--script FILE] [--port N]: the scripted model service as a program, for
// clients that cannot link it (the SDK check, manual runs). Serves until SIGTERM or SIGINT and
// prints one line:
//   orvex-mock-llm: listening BASE_URL
#include <memory>

#include "support/mock_llm.h"
#include "support/server_util.h"

int main(int argc, char** argv) {
  using namespace orvex::testing;
  return RunMockProgram(argc, argv, "orvex-mock-llm", [](const nlohmann::json& script, int port) {
    auto mock = std::make_shared<MockLLM>(script, port);
    return StartedMock{mock, mock->BaseURL()};
  });
}
