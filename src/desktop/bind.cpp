// The bound operations: JSON positional arguments in, JSON results out.
#include <nlohmann/json.hpp>

#include "desktop/app.h"
#include "desktop/bind_parts.h"

namespace orvex::desktop {
using namespace bindparts;

void Bind(App& app, shell::Bindings& b) {
  b.Add("ListProjects", [&app](const json&) -> Result<json> { return json(app.ListProjects()); });
  b.Add("GetActiveProject", [&app](const json&) -> Result<json> { return json(app.GetActiveProject()); });
  b.Add("CreateProject", [&app](const json& a) -> Result<json> {
    auto name = stringArg(a, 0);
    auto dir = stringArg(a, 1);
    auto instr = stringArg(a, 2);
    if (!name) return tl::unexpected(name.error());
    if (!dir) return tl::unexpected(dir.error());
    if (!instr) return tl::unexpected(instr.error());
    auto id = app.CreateProject(*name, *dir, *instr);
    if (!id) return tl::unexpected(id.error());
    return json(*id);
  });
  b.Add("UpdateProject", [&app](const json& a) -> Result<json> {
    auto id = stringArg(a, 0);
    if (!id) return tl::unexpected(id.error());
    auto patch = jsonTextArg(a, 1);
    if (!patch) return tl::unexpected(patch.error());
    if (auto r = app.UpdateProject(*id, *patch); !r) return tl::unexpected(r.error());
    return json(nullptr);
  });
  b.Add("DeleteProject", [&app](const json& a) -> Result<json> {
    auto id = stringArg(a, 0);
    if (!id) return tl::unexpected(id.error());
    if (auto r = app.DeleteProject(*id); !r) return tl::unexpected(r.error());
    return json(nullptr);
  });
  b.Add("SwitchProject", [&app](const json& a) -> Result<json> {
    auto id = stringArg(a, 0);
    if (!id) return tl::unexpected(id.error());
    if (auto r = app.SwitchProject(*id); !r) return tl::unexpected(r.error());
    return json(nullptr);
  });
  b.Add("GetProjectChats", [&app](const json& a) -> Result<json> {
    auto id = stringArg(a, 0);
    if (!id) return tl::unexpected(id.error());
    return listOrNull(app.GetProjectChats(*id));
  });
  b.Add("SelectDirectory", [&app](const json&) -> Result<json> {
    auto dir = app.SelectDirectory();
    if (!dir) return tl::unexpected(dir.error());
    return json(*dir);
  });
  b.Add("GetUsageSeries", [&app](const json& a) -> Result<json> {
    auto range = stringArg(a, 0);
    auto gran = stringArg(a, 1);
    auto group = stringArg(a, 2);
    if (!range) return tl::unexpected(range.error());
    if (!gran) return tl::unexpected(gran.error());
    if (!group) return tl::unexpected(group.error());
    return listOrNull(app.GetUsageSeries(*range, *gran, *group));
  });
  b.Add("GetUsageTop", [&app](const json& a) -> Result<json> {
    auto range = stringArg(a, 0);
    auto group = stringArg(a, 1);
    auto limit = intArg(a, 2);
    if (!range) return tl::unexpected(range.error());
    if (!group) return tl::unexpected(group.error());
    if (!limit) return tl::unexpected(limit.error());
    return listOrNull(app.GetUsageTop(*range, *group, static_cast<int>(*limit)));
  });
  bindMessages(app, b);
  bindSettings(app, b);
  bindDebug(app, b);
}

}  // namespace orvex::desktop
