// Projects, their conversation lists and conversation snapshots on disk, under one absolute base
// directory (~/.orvex):
//   projects.json                                   the project list and the last active project
//   projects/{project id}/chats.json                one project's conversation list
//   projects/{project id}/conversations/{id}.json   one conversation's snapshot
//
// Every file is replaced whole (unique temporary file, flush, rename), so a failed or interrupted
// save leaves the previous file intact. Saves of one file are serialised; a caller that copies
// its state under its own lock passes a stamp taken under that lock (NextStamp), and a save whose
// stamp is older than one already written to that file is skipped, so the newest state is the one
// that lands. A file that cannot be decoded is moved aside ("<name>.corrupt-<unix ms>") and logged
// before anything can write over it.
//
// Ids become path elements only after ValidID: a project id, a conversation id or a directory
// name that is neither "default" nor a UUID is refused with an error naming it.
//
// Thread safety: FileStore may be used from any thread; it holds no lock while the caller's
// callbacks run (it has none).
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "fs/env.h"

namespace orvex::storage {

inline constexpr std::string_view kDefaultProjectID = "default";
inline constexpr std::string_view kDefaultProjectName = "Общее";
inline constexpr std::string_view kNewChatTitle = "Новый чат";

struct Project {
  std::string ID;
  std::string Name;
  std::string Directory;     // empty: no file tools
  std::string Instructions;  // empty: none
  std::string Model;         // selection overriding the current one while active; empty: none
  std::string Provider;      // stored and returned only
  bool IsolateCommands = false;  // approved commands run with only the directory writable, offline
  int64_t CreatedAt = 0;     // Unix milliseconds
  int64_t UpdatedAt = 0;
  bool operator==(const Project&) const = default;
};

struct ChatInfo {
  std::string ID;
  std::string Title;
  std::string ProjectID;
  std::string Model;  // last selection used; empty: none
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  bool operator==(const ChatInfo&) const = default;
};

// Each member is raw JSON text, kept verbatim. Empty optional members are omitted on disk.
struct ConversationSnapshot {
  std::string Messages = "[]";
  std::string MemoryBlocks;
  std::string Plan;
  std::string TaskContext;
  bool operator==(const ConversationSnapshot&) const = default;
};

// JSON forms with the stored keys ("id", "name", "created_at", ...; empty optional strings omitted).
void to_json(nlohmann::json& j, const Project& p);
void from_json(const nlohmann::json& j, Project& p);
void to_json(nlohmann::json& j, const ChatInfo& c);
void from_json(const nlohmann::json& j, ChatInfo& c);

// "default" or a UUID in its 36-character form (hex digits, lower or upper case, dashes at 8, 13,
// 18, 23).
bool ValidID(std::string_view id);

// Orders saves; 0 means "unordered" (always written). Monotonic across the process.
using Stamp = uint64_t;
Stamp NextStamp();

// Now as Unix milliseconds, the unit of created_at and updated_at.
int64_t NowMillis();

struct LoadedProjects {
  std::vector<Project> Projects;
  std::string LastActiveID;
};

class Store {
 public:
  virtual ~Store() = default;
  // A missing file is fine; any other failure is logged at error level.
  virtual void DeleteSnapshot(const std::string& projectID, const std::string& chatID) = 0;
  // Newest updated_at first. Missing file: empty. Undecodable: moved aside, logged, empty.
  virtual std::vector<ChatInfo> LoadChats(const std::string& projectID) = 0;
  // Missing file: nothing and no error. Undecodable: moved aside, logged, and the error returned.
  virtual Result<LoadedProjects> LoadProjects() = 0;
  // Missing file: Messages "[]". Older bare-array form: the array is the message list.
  virtual Result<ConversationSnapshot> LoadSnapshot(const std::string& projectID, const std::string& chatID) = 0;
  virtual Result<std::string> ProjectDir(const std::string& projectID) const = 0;
  virtual Result<void> SaveChats(const std::string& projectID, const std::vector<ChatInfo>& chats, Stamp stamp = 0) = 0;
  virtual Result<void> SaveProjects(const std::vector<Project>& projects, const std::string& activeID,
                                    Stamp stamp = 0) = 0;
  virtual Result<void> SaveSnapshot(const std::string& projectID, const std::string& chatID,
                                    const ConversationSnapshot& snap, Stamp stamp = 0) = 0;
  // Removes the project's data directory with everything in it.
  virtual Result<void> RemoveProjectDir(const std::string& projectID) = 0;
};

class FileStore final : public Store {
 public:
  // baseDir must be absolute (an error from New otherwise).
  static Result<std::shared_ptr<FileStore>> New(std::string baseDir, fs::Env& env = fs::DefaultEnv());

  const std::string& BaseDir() const { return base_; }

  void DeleteSnapshot(const std::string& projectID, const std::string& chatID) override;
  std::vector<ChatInfo> LoadChats(const std::string& projectID) override;
  Result<LoadedProjects> LoadProjects() override;
  Result<ConversationSnapshot> LoadSnapshot(const std::string& projectID, const std::string& chatID) override;
  Result<std::string> ProjectDir(const std::string& projectID) const override;
  Result<void> SaveChats(const std::string& projectID, const std::vector<ChatInfo>& chats, Stamp stamp = 0) override;
  Result<void> SaveProjects(const std::vector<Project>& projects, const std::string& activeID,
                            Stamp stamp = 0) override;
  Result<void> SaveSnapshot(const std::string& projectID, const std::string& chatID, const ConversationSnapshot& snap,
                            Stamp stamp = 0) override;
  Result<void> RemoveProjectDir(const std::string& projectID) override;

 private:
  FileStore(std::string baseDir, fs::Env& env);
  // Implementation detail: per-file write serialisation and last-written stamps.
  struct Writers;
  std::string base_;
  fs::Env& env_;
  std::shared_ptr<Writers> writers_;
};

}  // namespace orvex::storage
