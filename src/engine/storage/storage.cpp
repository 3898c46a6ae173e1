/*
 * Turns projects, conversation lists and snapshots into JSON files and back. A load checks the
 * ids, takes the file's lock from Writers, reads up to a size limit and decodes; what it cannot
 * decode, or has to drop, is first set aside. A save checks its input, creates the directory,
 * builds the whole text in memory and hands it to Writers::write, which uses the stamp to decide
 * whether it still counts. Loads, saves and snapshot deletion share the same lock per path, so
 * paths must be built the same way everywhere.
 */
#include "engine/storage/storage.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/storage/aside.h"
#include "fs/fs.h"

namespace orvex::storage {

namespace {

// Reads are capped at 64 MiB for the two list files and at 256 MiB for a snapshot, which holds a
// whole message history.
constexpr size_t kListFileLimit = size_t{64} << 20;
constexpr size_t kSnapshotLimit = size_t{256} << 20;
constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;
// Ids longer than this are logged by position only: they are junk, and may be huge.
constexpr size_t kMaxLoggedID = 64;

// Starts at 1 because stamp 0 is reserved for unordered saves.
std::atomic<Stamp> gNextStamp{1};

// Throws the library's own exception type, so that decode catches it together with the errors
// nlohmann raises itself. The from_json functions below therefore throw on a non-object and belong
// inside decode or a similar catch.
void requireObject(const json& j, const char* what) {
  if (!j.is_object()) {
    throw json::type_error::create(302, fmt::format("{} must be an object, but is {}", what, j.type_name()), &j);
  }
}

void putOptional(json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

Error invalidProject(std::string_view id) { return Error::Format("invalid project id {}", Quote(id)); }
Error invalidChat(std::string_view id) { return Error::Format("invalid conversation id {}", Quote(id)); }

Result<void> checkIDs(std::string_view projectID, std::string_view chatID) {
  if (!ValidID(projectID)) return Fail(invalidProject(projectID));
  if (!ValidID(chatID)) return Fail(invalidChat(chatID));
  return Ok();
}

// An id of 64 bytes is logged as it is; one of 65 bytes is logged as "(65 bytes)".
std::string loggedID(std::string_view id) {
  return id.size() <= kMaxLoggedID ? std::string(id) : fmt::format("({} bytes)", id.size());
}

std::string_view trimLeft(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return s.substr(i);
}

// Valid JSON without the white space between tokens; numbers and strings stay byte for byte.
std::string compactJSON(std::string_view s) {
  // Copies byte by byte and only tracks whether it is inside a string: { "a b": 2.50 } becomes {"a
  // b":2.50}, with the space in the key and the trailing zero kept. The input must already have
  // passed ValidJSON, as nothing is checked here.
  std::string out;
  out.reserve(s.size());
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      out += c;
      // The byte after a backslash is copied along with it, so an escaped quote does not end the
      // string and an escaped backslash does not escape the quote behind it.
      if (c == '\\' && i + 1 < s.size()) {
        out += s[++i];
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
      out += c;
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out += c;
    }
  }
  return out;
}

// nlohmann reports a bad document by throwing; these decoders keep that inside. The text is
// parsed by ParseJSON, which refuses a document nested too deep for the recursive steps after it.
template <class F>
auto decode(std::string_view text, F&& f) -> Result<decltype(f(std::declval<const json&>()))> {
  // A parse error is returned before f runs. Exceptions from f become an Error with the library's
  // message; only json exceptions are caught, others pass through.
  auto j = ParseJSON(text);
  if (!j) return Fail(j.error());
  try {
    return f(*j);
  } catch (const json::exception& e) {
    return Fail(Error::New(e.what()));
  }
}

}  // namespace

// The ids, name and times are written even when empty or zero. The other members are left out at
// their default, which from_json restores because it resets the project first.
void to_json(json& j, const Project& p) {
  j = json{{"id", p.ID}, {"name", p.Name}, {"created_at", p.CreatedAt}, {"updated_at", p.UpdatedAt}};
  putOptional(j, "directory", p.Directory);
  putOptional(j, "instructions", p.Instructions);
  putOptional(j, "model", p.Model);
  putOptional(j, "provider", p.Provider);
  if (p.IsolateCommands) j["isolate_commands"] = true;
}

void from_json(const json& j, Project& p) {
  requireObject(j, "project");
  // Resetting first means a key absent from the file gives the default and not whatever a reused
  // object held before.
  p = Project{};
  GetOptionalMember(j, "id", p.ID);
  GetOptionalMember(j, "name", p.Name);
  GetOptionalMember(j, "directory", p.Directory);
  GetOptionalMember(j, "instructions", p.Instructions);
  GetOptionalMember(j, "model", p.Model);
  GetOptionalMember(j, "provider", p.Provider);
  GetOptionalMember(j, "isolate_commands", p.IsolateCommands);
  GetOptionalMember(j, "created_at", p.CreatedAt);
  GetOptionalMember(j, "updated_at", p.UpdatedAt);
}

void to_json(json& j, const ChatInfo& c) {
  j = json{{"id", c.ID},
           {"title", c.Title},
           {"project_id", c.ProjectID},
           {"created_at", c.CreatedAt},
           {"updated_at", c.UpdatedAt}};
  putOptional(j, "model", c.Model);
}

void from_json(const json& j, ChatInfo& c) {
  requireObject(j, "conversation");
  c = ChatInfo{};
  GetOptionalMember(j, "id", c.ID);
  GetOptionalMember(j, "title", c.Title);
  GetOptionalMember(j, "project_id", c.ProjectID);
  GetOptionalMember(j, "model", c.Model);
  GetOptionalMember(j, "created_at", c.CreatedAt);
  GetOptionalMember(j, "updated_at", c.UpdatedAt);
}

// Besides "default" this accepts only hex digits and dashes at a fixed length, so an accepted id
// can hold no slash or dot and names exactly one path element.
bool ValidID(std::string_view id) {
  if (id == kDefaultProjectID) return true;
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison covers both mistakes: a missing dash at one of the four positions and a dash
    // anywhere else.
    if (dash != (id[i] == '-')) return false;
    // The cast is needed because isxdigit is undefined for negative values, which a plain char can
    // have for non-ASCII bytes.
    if (!dash && !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
  }
  return true;
}

// Relaxed order is enough: the counter only has to hand out distinct, growing numbers. The lock
// the caller holds while copying its state is what ties a stamp to that state.
Stamp NextStamp() { return gNextStamp.fetch_add(1, std::memory_order_relaxed); }

// One lock and one last-written stamp per file path. Entries are never removed: there is one per
// file this process touched, and a forgotten stamp would let an older save land again.
struct FileStore::Writers {
  struct File {
    std::mutex mu;
    Stamp last = 0;
  };

  // The map's mutex is held only for the lookup, and the entry's own mutex is taken by the caller
  // afterwards. A slow write to one file thus does not hold up work on another. The key is the
  // path text, so two spellings of one path would get two locks.
  std::shared_ptr<File> get(const std::string& path) {
    std::lock_guard lk(mu);
    auto& f = files[path];
    if (!f) f = std::make_shared<File>();
    return f;
  }

  // Replaces path under its lock unless a newer stamp was written there already (then it is a
  // success: the newer content is what the caller wants on disk anyway).
  Result<void> write(const std::string& path, std::string_view content, Stamp stamp, fs::Env& env) {
    auto f = get(path);
    std::lock_guard lk(f->mu);
    // If stamps 5 and 7 were taken in that order but 7 is written first, the save with 5 finds
    // last at 7 and returns without writing. An equal stamp is written again, and stamp 0 skips
    // this test and leaves last alone.
    if (stamp != 0 && stamp < f->last) return Ok();
    auto r = fs::ReplaceFile(path, content, {.Mode = kFileMode}, env);
    // A failed flush of the directory comes after the rename: the new content is in place.
    const fs::OsError* os = r ? nullptr : As<fs::OsError>(r.error());
    // When landed is false the stamp is not recorded, so a failed save does not block an older one
    // that is still waiting.
    const bool landed = r || (os != nullptr && os->Op == "fsync" && os->Path != path);
    if (landed && stamp != 0) f->last = std::max(f->last, stamp);
    // A failed directory flush is still reported to the caller, even though its stamp now counts
    // as written.
    return r;
  }

  std::mutex mu;
  std::map<std::string, std::shared_ptr<File>> files;
};

FileStore::FileStore(std::string baseDir, fs::Env& env)
    : base_(std::move(baseDir)), env_(env), writers_(std::make_shared<Writers>()) {}

// Trailing slashes are cut, so "/data//" becomes "/data", while "/" alone is kept. The constructor
// is private, which is why the object is created with new and not make_shared.
Result<std::shared_ptr<FileStore>> FileStore::New(std::string baseDir, fs::Env& env) {
  if (baseDir.empty() || baseDir[0] != '/') return Fail(Error::New("store base directory must be absolute"));
  while (baseDir.size() > 1 && baseDir.back() == '/') baseDir.pop_back();
  return std::shared_ptr<FileStore>(new FileStore(std::move(baseDir), env));
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The id is checked before it is joined to the base, so callers that build their path from this
// result need no check of their own.
Result<std::string> FileStore::ProjectDir(const std::string& projectID) const {
  if (!ValidID(projectID)) return Fail(invalidProject(projectID));
  return base_ + "/projects/" + projectID;
}

Result<LoadedProjects> FileStore::LoadProjects() {
  const std::string path = base_ + "/projects.json";
  auto f = writers_->get(path);
  // The lock is held from the read until the file is set aside. Without it a save could land in
  // between, and MoveAside would then rename the new, good file.
  std::lock_guard lk(f->mu);
  auto text = fs::ReadWholeRegularFile(path, kListFileLimit, {}, env_);
  if (!text) {
    if (fs::IsNotExist(text.error())) return LoadedProjects{};
    return Fail(text.error());
  }
  auto decoded = decode(*text, [&](const json& j) {
    LoadedProjects out;
    // A document that is just null counts as an empty list and not as a damaged file. The same
    // goes for a null or absent "projects" member below; any other type there is an error.
    if (j.is_null()) return out;
    requireObject(j, "projects file");
    auto it = j.find("projects");
    if (it != j.end() && !it->is_null()) {
      if (!it->is_array()) throw json::type_error::create(302, "projects must be an array", &*it);
      // An element that is not an object throws and makes the whole file undecodable. Only entries
      // that decode but carry an invalid id are dropped one by one further down.
      out.Projects = it->get<std::vector<Project>>();
    }
    GetOptionalMember(j, "last_active_id", out.LastActiveID);
    return out;
  });
  if (!decoded) {
    Error err = Wrap("parse " + path, decoded.error());
    // The result is not needed: MoveAside logs its own failure, and the caller gets the parse
    // error either way.
    MoveAside(path, err, env_);
    return Fail(err);
  }
  std::vector<Project> kept;
  kept.reserve(decoded->Projects.size());
  for (size_t i = 0; i < decoded->Projects.size(); ++i) {
    Project& p = decoded->Projects[i];
    if (!ValidID(p.ID)) {
      log::Error("store: project with invalid id dropped", {{"index", i}, {"id", loggedID(p.ID)}});
      continue;
    }
    kept.push_back(std::move(p));
  }
  // Moving projects out of the decoded vector leaves its length unchanged, so the two sizes differ
  // exactly when an entry was skipped. This must be computed before the vector is replaced.
  const bool dropped = kept.size() != decoded->Projects.size();
  decoded->Projects = std::move(kept);
  // The application rewrites the list it got; the dropped entries must survive somewhere.
  if (dropped) CopyAside(path, *text, "projects with invalid ids dropped", env_);
  return decoded;
}

// Every failure ends in an empty list and, except for a missing file, a log entry. The caller
// cannot tell these cases apart from the return value.
std::vector<ChatInfo> FileStore::LoadChats(const std::string& projectID) {
  auto dir = ProjectDir(projectID);
  if (!dir) {
    log::Error("store: load project chats refused", {{"project", loggedID(projectID)}, {"error", dir.error()}});
    return {};
  }
  const std::string path = *dir + "/chats.json";
  auto f = writers_->get(path);
  std::lock_guard lk(f->mu);
  auto text = fs::ReadWholeRegularFile(path, kListFileLimit, {}, env_);
  if (!text) {
    if (!fs::IsNotExist(text.error())) {
      log::Error("read project chats failed", {{"project", projectID}, {"error", text.error()}});
    }
    return {};
  }
  auto decoded = decode(*text, [&](const json& j) {
    if (j.is_null()) return std::vector<ChatInfo>{};
    if (!j.is_array()) throw json::type_error::create(302, "conversation list must be an array", &j);
    return j.get<std::vector<ChatInfo>>();
  });
  if (!decoded) {
    log::Error("parse project chats failed", {{"project", projectID}, {"error", decoded.error()}});
    MoveAside(path, decoded.error(), env_);
    return {};
  }
  std::vector<ChatInfo> chats;
  chats.reserve(decoded->size());
  bool dropped = false;
  for (size_t i = 0; i < decoded->size(); ++i) {
    ChatInfo& c = (*decoded)[i];
    // An entry must name the project whose list it is in. One without project_id reads as owned by
    // "" and is dropped too. SaveChats refuses the same two cases.
    if (!ValidID(c.ID) || c.ProjectID != projectID) {
      log::Error("store: conversation entry dropped",
                 {{"project", projectID}, {"index", i}, {"id", loggedID(c.ID)}, {"owner", loggedID(c.ProjectID)}});
      dropped = true;
      continue;
    }
    chats.push_back(std::move(c));
  }
  if (dropped) CopyAside(path, *text, "conversation entries dropped", env_);
  // The stable sort keeps entries with equal times in the order they have in the file.
  std::stable_sort(chats.begin(), chats.end(),
                   [](const ChatInfo& a, const ChatInfo& b) { return a.UpdatedAt > b.UpdatedAt; });
  return chats;
}

Result<ConversationSnapshot> FileStore::LoadSnapshot(const std::string& projectID, const std::string& chatID) {
  if (auto ok = checkIDs(projectID, chatID); !ok) return Fail(ok.error());
  const std::string path = base_ + "/projects/" + projectID + "/conversations/" + chatID + ".json";
  auto f = writers_->get(path);
  std::lock_guard lk(f->mu);
  auto text = fs::ReadWholeRegularFile(path, kSnapshotLimit, {}, env_);
  if (!text) {
    if (fs::IsNotExist(text.error())) return ConversationSnapshot{};
    return Fail(Wrap("read conversation state", text.error()));
  }
  ConversationSnapshot snap;
  // An empty file gives empty Messages, unlike the "[]" of a missing file. SaveSnapshot writes
  // "[]" for both.
  if (text->empty()) {
    snap.Messages.clear();
    return snap;
  }
  const std::string_view body = trimLeft(*text);
  // The array is kept as the whole file text, surrounding white space included. Text that starts
  // with a bracket but is not valid JSON goes on to the object split below.
  if (!body.empty() && body[0] == '[' && ValidJSON(*text)) {
    snap.Messages = std::move(*text);
    return snap;
  }
  // Only the top level is split; each member stays raw text, so its numbers are not reformatted.
  // Keys other than the four known ones are ignored.
  auto members = SplitJSONObject(*text);
  if (!members) {
    MoveAside(path, Wrap("parse " + path, members.error()), env_);
    // An undecodable snapshot is no error for the caller: snap still has its defaults, with
    // Messages "[]". A failed read, in contrast, was returned as an error above.
    return snap;
  }
  for (const auto& [key, raw] : *members) {
    if (key == "messages") {
      snap.Messages = raw;
    } else if (key == "memory_blocks") {
      snap.MemoryBlocks = raw;
    } else if (key == "plan") {
      snap.Plan = raw;
    } else if (key == "task_context") {
      snap.TaskContext = raw;
    }
  }
  return snap;
}

Result<void> FileStore::SaveChats(const std::string& projectID, const std::vector<ChatInfo>& chats, Stamp stamp) {
  auto dir = ProjectDir(projectID);
  if (!dir) return Fail(dir.error());
  // Entries the reader would drop are refused here, so a save never writes a lossy list.
  for (const ChatInfo& c : chats) {
    if (!ValidID(c.ID)) return Fail(invalidChat(c.ID));
    if (c.ProjectID != projectID) {
      return Fail(Error::Format("conversation {} belongs to project {}, not {}", Quote(c.ID), Quote(c.ProjectID),
                                Quote(projectID)));
    }
  }
  // The directory is created only after all entries have passed, so a refused save leaves nothing
  // behind on disk.
  if (auto r = fs::MakeDirs(*dir, kDirMode, env_); !r) return Fail(Wrap("create project dir", r.error()));
  json list = json::array();
  for (const ChatInfo& c : chats) list.push_back(c);
  if (auto r = writers_->write(*dir + "/chats.json", DumpJSON(list, 2) + "\n", stamp, env_); !r) {
    return Fail(Wrap("write chats", r.error()));
  }
  return Ok();
}

// The list file lies directly in the base directory, so only that is created here. One invalid
// project id refuses the whole save before the disk is touched.
Result<void> FileStore::SaveProjects(const std::vector<Project>& projects, const std::string& activeID, Stamp stamp) {
  for (const Project& p : projects) {
    if (!ValidID(p.ID)) return Fail(invalidProject(p.ID));
  }
  if (auto r = fs::MakeDirs(base_, kDirMode, env_); !r) return Fail(Wrap("create data dir", r.error()));
  json list = json::array();
  for (const Project& p : projects) list.push_back(p);
  json file{{"projects", std::move(list)}, {"last_active_id", activeID}};
  if (auto r = writers_->write(base_ + "/projects.json", DumpJSON(file, 2) + "\n", stamp, env_); !r) {
    return Fail(Wrap("write projects", r.error()));
  }
  return Ok();
}

Result<void> FileStore::SaveSnapshot(const std::string& projectID, const std::string& chatID,
                                     const ConversationSnapshot& snap, Stamp stamp) {
  if (auto ok = checkIDs(projectID, chatID); !ok) return Fail(ok.error());
  const std::string dir = base_ + "/projects/" + projectID + "/conversations";
  if (auto r = fs::MakeDirs(dir, kDirMode, env_); !r) return Fail(Wrap("create conversations dir", r.error()));

  // The members are spliced as text: decoding and encoding them again would change them
  // (2.50 would become 2.5).
  const std::pair<const char*, const std::string*> members[] = {
      {"messages", &snap.Messages},
      {"memory_blocks", &snap.MemoryBlocks},
      {"plan", &snap.Plan},
      {"task_context", &snap.TaskContext},
  };
  std::string out = "{";
  for (const auto& [key, raw] : members) {
    std::string_view value = *raw;
    if (value.empty()) {
      // Comparing the pointers tells the messages member from the others: it is always written,
      // while the other three are left out when empty. With empty Messages and a Plan of { "goal":
      // "x" } the file is {"messages":[],"plan":{"goal":"x"}}.
      if (raw != &snap.Messages) continue;
      value = "[]";
    }
    if (auto deep = CheckJSONDepth(value); !deep)
      return Fail(Wrap(fmt::format("marshal snapshot: {}", key), deep.error()));
    // Each value is spliced in unparsed, so one broken member would make the whole file
    // undecodable. Refusing it here keeps the previous snapshot on disk.
    if (!ValidJSON(value)) return Fail(Error::Format("marshal snapshot: {} is not valid JSON", key));
    // The size is above 1 once something follows the opening brace, so the comma comes before each
    // member but the first.
    if (out.size() > 1) out += ',';
    out += fmt::format("\"{}\":", key);
    out += compactJSON(value);
  }
  out += '}';
  const std::string path = dir + "/" + chatID + ".json";
  if (auto r = writers_->write(path, out, stamp, env_); !r) return Fail(Wrap("write snapshot", r.error()));
  return Ok();
}

// The file's last stamp is kept. A save that was stamped before the last written one is still
// skipped after the deletion, while a newer or unstamped save creates the file again.
void FileStore::DeleteSnapshot(const std::string& projectID, const std::string& chatID) {
  if (auto ok = checkIDs(projectID, chatID); !ok) {
    log::Error("delete conversation state failed", {{"chat", loggedID(chatID)}, {"error", ok.error()}});
    return;
  }
  const std::string path = base_ + "/projects/" + projectID + "/conversations/" + chatID + ".json";
  auto f = writers_->get(path);
  std::lock_guard lk(f->mu);
  if (auto r = fs::Remove(path, env_); !r && !fs::IsNotExist(r.error())) {
    log::Error("delete conversation state failed", {{"chat", chatID}, {"error", r.error()}});
  }
}

// The id check matters most here: with an empty id the path would be the directory holding all
// projects, and RemoveAll would take them with it.
Result<void> FileStore::RemoveProjectDir(const std::string& projectID) {
  auto dir = ProjectDir(projectID);
  if (!dir) return Fail(dir.error());
  return fs::RemoveAll(*dir, env_);
}

}  // namespace orvex::storage
