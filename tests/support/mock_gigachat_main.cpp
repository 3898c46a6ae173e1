// orvex-mock-gigachat [--script FILE] [--port N]: the GigaChat mock as a program, for clients that
// cannot link it (the SDK check, manual runs). Serves until SIGTERM or SIGINT and prints one line:
//   orvex-mock-gigachat: listening BASE_URL TOKEN_URL
//
// Script: {"auth_key": "...", "scope": "GIGACHAT_API_PERS", "token_lifetime_ms": N,
//          "replies": [REPLY...], "default": REPLY, "models": ["id", ...]}
// (REPLY as in mock_gigachat.h; every key optional).
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/mock_gigachat.h"
#include "support/server_util.h"

int main(int argc, char** argv) {
  using namespace orvex::testing;
  return RunMockProgram(argc, argv, "orvex-mock-gigachat", [](const nlohmann::json& script, int port) {
    auto mock = std::make_shared<MockGigaChat>(script.value("auth_key", ""), port);
    if (script.contains("scope")) mock->SetScope(script["scope"].get<std::string>());
    if (script.contains("token_lifetime_ms")) {
      mock->SetTokenLifetime(std::chrono::milliseconds(script["token_lifetime_ms"].get<long long>()));
    }
    for (const auto& r : script.value("replies", nlohmann::json::array())) mock->Push(r);
    if (script.contains("default")) mock->SetDefault(script["default"]);
    if (script.contains("models")) mock->SetModels(script["models"].get<std::vector<std::string>>());
    return StartedMock{mock, mock->BaseURL() + " " + mock->TokenURL()};
  });
}
