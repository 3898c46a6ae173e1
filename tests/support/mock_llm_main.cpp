// orvex-mock-llm [--script FILE] [--port N]: the scripted model service as a program, for
// clients that cannot link it (the SDK check, manual runs). Serves until SIGTERM or SIGINT.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/mock_llm.h"

namespace {

int Usage() {
  std::cerr << "usage: orvex-mock-llm [--script FILE] [--port N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scriptPath;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if ((arg == "--script" || arg == "--port") && i + 1 < argc) {
      std::string value = argv[++i];
      if (arg == "--script") {
        scriptPath = value;
      } else {
        char* end = nullptr;
        long n = std::strtol(value.c_str(), &end, 10);
        if (end == value.c_str() || *end != '\0' || n < 0 || n > 65535) return Usage();
        port = static_cast<int>(n);
      }
    } else {
      return Usage();
    }
  }

  // Blocked before any thread starts, so every server thread inherits the mask and the signals
  // reach sigwait below instead of killing the process mid-answer.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    nlohmann::json script;
    if (!scriptPath.empty()) {
      std::ifstream in(scriptPath);
      if (!in) {
        std::cerr << "orvex-mock-llm: cannot read " << scriptPath << "\n";
        return 1;
      }
      script = nlohmann::json::parse(in);
    }
    orvex::testing::MockLLM mock(script, port);
    std::cout << "orvex-mock-llm: listening " << mock.BaseURL() << std::endl;
    int sig = 0;
    sigwait(&stopSignals, &sig);
  } catch (const std::exception& e) {
    std::cerr << "orvex-mock-llm: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
