// Project operations. They run under the application lock, projects.json writes included: the file
// is small and every change must reach the disk in the order it was made. Sessions dropped by a
// change are retired after the lock is released (their runs are waited for).
#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/json.h"
#include "core/log.h"
#include "desktop/app.h"
#include "fs/fs.h"
#include "safety/place.h"

namespace orvex::desktop {
namespace {

constexpr std::string_view kChooseDirectoryTitle = "Выберите директорию проекта";

Error notFound(const std::string& id) { return Error::Format("project {} not found", id); }

// A project's directory as it is kept: absolute, so that no run depends on where the process
// happens to be ("~" is the home directory, a relative path is taken from the directory the
// program started in). Empty stays empty: no directory.
std::string absoluteDirectory(const std::string& dir) {
  if (dir.empty()) return dir;
  return safety::CleanPath(safety::Absolute(dir, ""));
}

// The patch of UpdateProject: absent and null keys leave a field alone.
struct ProjectPatch {
  std::optional<std::string> Name, Directory, Instructions, Model, Provider;
  std::optional<bool> IsolateCommands;
};

Result<ProjectPatch> decodePatch(const std::string& text) {
  auto parsed = ParseJSON(text);
  if (!parsed && As<JSONTooDeep>(parsed.error())) return tl::unexpected(Wrap("decode project patch", parsed.error()));
  if (!parsed || !parsed->is_object()) return tl::unexpected(Error::New("decode project patch: not a JSON object"));
  const nlohmann::json& j = *parsed;
  ProjectPatch p;
  std::pair<const char*, std::optional<std::string>*> fields[] = {{"name", &p.Name},
                                                                  {"directory", &p.Directory},
                                                                  {"instructions", &p.Instructions},
                                                                  {"model", &p.Model},
                                                                  {"provider", &p.Provider}};
  for (auto& [key, dst] : fields) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return tl::unexpected(Error::Format("decode project patch: {} must be a string", key));
    *dst = it->get<std::string>();
  }
  if (auto it = j.find("isolate_commands"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean())
      return tl::unexpected(Error::New("decode project patch: isolate_commands must be a boolean"));
    p.IsolateCommands = it->get<bool>();
  }
  return p;
}

}  // namespace

std::vector<storage::Project> App::ListProjects() const {
  std::lock_guard lk(mu_);
  return projects_;
}

storage::Project App::GetActiveProject() const {
  std::lock_guard lk(mu_);
  if (const auto* p = findProject(activeProjectID_)) return *p;
  storage::Project def;
  def.ID = storage::kDefaultProjectID;
  def.Name = storage::kDefaultProjectName;
  return def;
}

std::vector<storage::ChatInfo> App::GetProjectChats(const std::string& projectID) const {
  std::lock_guard lk(mu_);
  auto it = projectChats_.find(projectID);
  if (it == projectChats_.end()) return {};
  return it->second;
}

void App::saveProjectsMeta() {
  if (auto r = store_->SaveProjects(projects_, activeProjectID_, storage::NextStamp()); !r) {
    log::Error("save projects failed", {{"error", r.error()}});
  }
}

Result<std::string> App::CreateProject(const std::string& name, const std::string& directory,
                                       const std::string& instructions) {
  std::lock_guard lk(mu_);
  int64_t now = storage::NowMillis();
  storage::Project p;
  p.ID = NewUUID();
  p.Name = name;
  p.Directory = absoluteDirectory(directory);
  p.Instructions = instructions;
  p.CreatedAt = p.UpdatedAt = now;
  projects_.push_back(p);
  auto dir = store_->ProjectDir(p.ID);
  if (!dir) return tl::unexpected(dir.error());
  if (auto r = fs::MakeDirs(*dir, 0755, env_); !r) return tl::unexpected(r.error());
  saveProjectsMeta();
  return p.ID;
}

Result<void> App::UpdateProject(const std::string& id, const std::string& patchText) {
  std::vector<std::shared_ptr<sessions::Session>> gone;
  {
    std::lock_guard lk(mu_);
    storage::Project* p = nullptr;
    for (auto& candidate : projects_) {
      if (candidate.ID == id) p = &candidate;
    }
    if (!p) return tl::unexpected(notFound(id));
    auto patch = decodePatch(patchText);
    if (!patch) return tl::unexpected(patch.error());
    if (patch->Directory) patch->Directory = absoluteDirectory(*patch->Directory);

    if (patch->Name) p->Name = *patch->Name;
    bool changed = false;
    auto apply = [&changed](std::string& field, const std::optional<std::string>& v) {
      if (v && *v != field) {
        field = *v;
        changed = true;
      }
    };
    apply(p->Directory, patch->Directory);
    apply(p->Instructions, patch->Instructions);
    apply(p->Model, patch->Model);
    apply(p->Provider, patch->Provider);
    // Read by every run as it starts: no session needs rebuilding.
    if (patch->IsolateCommands) p->IsolateCommands = *patch->IsolateCommands;
    p->UpdatedAt = storage::NowMillis();
    const storage::Project updated = *p;
    saveProjectsMeta();
    if (changed) {
      // Sessions carry the directory, instructions and model they were built with: rebuilt on
      // next use, after their runs have stopped and saved.
      gone = takeProjectSessions(id);
      if (id == activeProjectID_) enterProjectDir(updated);
    }
  }
  retireSessions(std::move(gone));
  return {};
}

Result<void> App::DeleteProject(const std::string& id) {
  std::vector<std::shared_ptr<sessions::Session>> gone;
  std::vector<std::string> chats;
  {
    std::lock_guard lk(mu_);
    if (id == storage::kDefaultProjectID) return tl::unexpected(Error::New("cannot delete default project"));
    auto it = std::find_if(projects_.begin(), projects_.end(), [&](const auto& p) { return p.ID == id; });
    if (it == projects_.end()) return tl::unexpected(notFound(id));
    projects_.erase(it);
    gone = takeProjectSessions(id);
    if (activeProjectID_ == id) {
      activeProjectID_ = std::string(storage::kDefaultProjectID);
      activeID_.clear();
      if (const auto* def = findProject(activeProjectID_)) enterProjectDir(*def);
    }
    // With the conversations gone from the lists, the runs' final saves find nothing to write.
    if (auto c = projectChats_.find(id); c != projectChats_.end()) {
      for (const auto& chat : c->second) chats.push_back(chat.ID);
    }
    projectChats_.erase(id);
    saveProjectsMeta();
  }
  retireSessions(std::move(gone));
  for (const auto& chat : chats) dropLive(chat);
  if (auto r = store_->RemoveProjectDir(id); !r) {
    log::Error("remove project dir failed", {{"project", id}, {"error", r.error()}});
  }
  return {};
}

Result<void> App::SwitchProject(const std::string& id) {
  CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    const storage::Project* p = findProject(id);
    if (!p) return tl::unexpected(notFound(id));
    if (auto s = sessions_.find(activeID_); s != sessions_.end()) {
      std::lock_guard slk(s->second->Mu);
      cancel = s->second->CancelFn;
    }
    activeProjectID_ = id;
    activeID_.clear();
    enterProjectDir(*p);
    saveProjectsMeta();
  }
  if (cancel) cancel();
  return {};
}

Result<std::string> App::SelectDirectory() {
  shell::Host* host = nullptr;
  {
    std::lock_guard lk(hostMu_);
    host = shutDown_ ? nullptr : host_;
  }
  // The dialog may stay open for minutes: no lock is held while it does.
  if (!host) return tl::unexpected(Error::New("the window is not ready"));
  if (englishInterface()) return host->SelectDirectory({"Choose the project folder", "Choose", "Cancel"});
  return host->SelectDirectory({std::string(kChooseDirectoryTitle), "Выбрать", "Отмена"});
}

}  // namespace orvex::desktop
