// A window over fake bindings, for the smoke test and the start-up measurement: the real window
// code, the app's window options, the embedded front end and a projects list for it to render.
// Closes on the close button, SIGINT or SIGTERM; exits 0 after a clean close.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "shell/bindings.h"
#include "shell/window.h"

namespace {

nlohmann::json projects() {
  return nlohmann::json::array({
      {{"id", "default"}, {"name", "Общее"}, {"created_at", 1767225600000}, {"updated_at", 1767225600000}},
      {{"id", "7d7c52c4-0a51-4d8e-9b1f-2f0a4c1f9e10"},
       {"name", "Сайт"},
       {"directory", "/home/user/site"},
       {"created_at", 1767225600000},
       {"updated_at", 1767312000000}},
      {{"id", "1b4e28ba-2fa1-41d2-883f-0016d3cca427"},
       {"name", "Отчёты"},
       {"directory", "/home/user/reports"},
       {"created_at", 1767225600000},
       {"updated_at", 1767398400000}},
  });
}

}  // namespace

int main() {
  orvex::shell::Bindings bindings;
  bindings.Add("ListProjects", [](const nlohmann::json&) -> orvex::Result<nlohmann::json> { return projects(); });
  bindings.Add("GetActiveProject",
               [](const nlohmann::json&) -> orvex::Result<nlohmann::json> { return projects().at(1); });

  auto ran = orvex::shell::RunWindow(
      {.Title = "Орвекс - домашняя версия", .MinWidth = 1024, .MinHeight = 768, .R = 23, .G = 23, .B = 28, .A = 255},
      bindings, {});
  if (!ran) {
    std::fprintf(stderr, "Error: %s\n", ran.error().Text().c_str());
    return 1;
  }
  return 0;
}
