// The bound operations: JSON positional arguments in, JSON results out.
#include <nlohmann/json.hpp>

#include "desktop/app.h"
#include "desktop/bind_parts.h"

namespace orvex::desktop {
using namespace bindparts;

// Registers the project and usage operations here, then passes the same table to bindMessages,
// bindSettings and bindDebug for their groups. When an entry is called, invokeBound reads the
// positional arguments as the types listed in the angle brackets and runs the lambda only if all
// of them fit; replyOf then turns the returned value or error into the reply. The lambdas hold app
// by reference, so it must outlive every call made through the table.
void Bind(App& app, shell::Bindings& b) {
  bind(b, "ListProjects", [&app] { return app.ListProjects(); });
  bind(b, "GetActiveProject", [&app] { return app.GetActiveProject(); });
  bind<std::string, std::string, std::string>(
      b, "CreateProject", [&app](const std::string& name, const std::string& dir, const std::string& instructions) {
        return app.CreateProject(name, dir, instructions);
      });
  bind<std::string, JSONText>(b, "UpdateProject", [&app](const std::string& id, const std::string& patch) {
    return app.UpdateProject(id, patch);
  });
  bind<std::string>(b, "DeleteProject", [&app](const std::string& id) { return app.DeleteProject(id); });
  bind<std::string>(b, "SwitchProject", [&app](const std::string& id) { return app.SwitchProject(id); });
  // An empty list reaches the page as null here, whereas ListProjects, which does not go through
  // listOrNull, sends [].
  bind<std::string>(b, "GetProjectChats",
                    [&app](const std::string& id) { return listOrNull(app.GetProjectChats(id)); });
  bind(b, "SelectDirectory", [&app] { return app.SelectDirectory(); });
  bind<std::string, std::string, std::string>(
      b, "GetUsageSeries", [&app](const std::string& range, const std::string& granularity, const std::string& group) {
        return listOrNull(app.GetUsageSeries(range, granularity, group));
      });
  bind<std::string, std::string, int64_t>(b, "GetUsageTop",
                                          [&app](const std::string& range, const std::string& group, int64_t limit) {
                                            return listOrNull(app.GetUsageTop(range, group, static_cast<int>(limit)));
                                          });
  bindMessages(app, b);
  bindSettings(app, b);
  bindDebug(app, b);
}

}  // namespace orvex::desktop
