/*
 * Runs the file-backed store against a temporary directory and checks what it returns, the exact
 * bytes and modes on disk, the names left in the tree and the text it logs. The StoreTest fixture
 * opens a store on a base directory that does not exist yet, and its path helpers spell out the
 * layout by hand, so a change of layout shows up as a failure. Broken input is planted straight on
 * disk, past the store, while failing system calls come from a FaultEnv given to a second store on
 * the same directory. The three kinds of save share one table, so failure handling and stamp
 * ordering are checked alike for projects, chats and snapshots.
 */
#include "engine/storage/storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "engine/storage/aside.h"
#include "fs/fault_env.h"
#include "support/temp_dir.h"

namespace orvex::storage {
namespace {

using fs::testing::FaultEnv;
using fs::testing::Op;
using orvex::testing::ReadAll;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Ids in the UUID form that ValidID accepts; kP2 is in upper case, so tests that use it as a
// project id also cover that spelling.
const std::string kP1 = "0b6f6a8e-3c1d-4f57-9d2a-1f4e5c6b7a80";
const std::string kP2 = "9C1B2A3D-4E5F-4A6B-8C7D-0E1F2A3B4C5D";
const std::string kC1 = "11111111-2222-4333-8444-555555555555";
const std::string kC2 = "66666666-7777-4888-9999-aaaaaaaaaaaa";
const std::string kC3 = "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff";

// Builders: designated initializers that skip members trip -Wmissing-field-initializers.
Project Proj(std::string id, std::string name, int64_t created = 0, int64_t updated = 0) {
  // The text members not set here stay empty, and the round-trip test relies on it: its expected
  // JSON has no keys for them.
  Project p;
  p.ID = std::move(id);
  p.Name = std::move(name);
  p.CreatedAt = created;
  p.UpdatedAt = updated;
  return p;
}

// The update time comes before the creation time, the reverse of Proj, so Chat(kC1, "old", kP1,
// 100, 1) was updated at 100 and created at 1.
ChatInfo Chat(std::string id, std::string title, std::string project, int64_t updated = 0, int64_t created = 0,
              std::string model = "") {
  ChatInfo c;
  c.ID = std::move(id);
  c.Title = std::move(title);
  c.ProjectID = std::move(project);
  c.Model = std::move(model);
  c.CreatedAt = created;
  c.UpdatedAt = updated;
  return c;
}

// Positional initialization, so the order must match the struct: messages, memory blocks, plan,
// task context. An empty string stands for a member that is absent.
ConversationSnapshot Snap(std::string messages, std::string blocks = "", std::string plan = "", std::string task = "") {
  return {std::move(messages), std::move(blocks), std::move(plan), std::move(task)};
}

// Every name below dir, relative to it, sorted; directories end with "/".
std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string rel = std::filesystem::relative(e.path(), dir).string();
    out.push_back(e.is_directory() ? rel + "/" : rel);
  }
  // Directory iteration has no defined order; sorting lets two trees be compared as plain vectors.
  std::sort(out.begin(), out.end());
  return out;
}

// The files beside path whose names start with path's name and ".corrupt-".
std::vector<std::string> AsideFiles(const std::string& path) {
  const std::filesystem::path p(path);
  const std::string prefix = p.filename().string() + ".corrupt-";
  std::vector<std::string> out;
  // directory_iterator throws on a missing directory, and the first snapshot case asks about a
  // file whose conversations directory has not been made yet.
  if (!std::filesystem::exists(p.parent_path())) return out;
  for (const auto& e : std::filesystem::directory_iterator(p.parent_path())) {
    // rfind with position 0 can match just at the start, which makes this a prefix test.
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

mode_t ModeOf(const std::string& path) {
  // Zero-initialized, so a failed stat yields mode 0 in addition to the failed expectation,
  // instead of an indeterminate value.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so an
  // unexpected special bit also fails a comparison with 0644 or 0755.
  return st.st_mode & 07777;
}

class StoreTest : public ::testing::Test {
 protected:
  // Opening the store must not create base_: tests of refused saves and of empty loads check
  // afterwards that the directory is still missing.
  void SetUp() override {
    ASSERT_FALSE(tmp_.Path().empty());
    base_ = tmp_ / "data";
    store_ = Open();
  }

  // Makes a fresh store on the same directory. Tests use a second one to show that data comes back
  // from disk and not from the first object's memory, or to run with injected faults. The
  // environment is passed by reference, and the tests declare theirs before the store built on it,
  // so it is destroyed later.
  std::shared_ptr<FileStore> Open(fs::Env& env = fs::DefaultEnv()) {
    auto s = FileStore::New(base_, env);
    EXPECT_TRUE(s) << s.error().Text();
    return *s;
  }

  // Written out here instead of asking ProjectDir, so the expected location does not depend on the
  // code under test.
  std::string ChatsPath(const std::string& project) const { return base_ + "/projects/" + project + "/chats.json"; }
  std::string SnapPath(const std::string& project, const std::string& chat) const {
    return base_ + "/projects/" + project + "/conversations/" + chat + ".json";
  }
  // Plants a file under base_ without going through the store, which is how content the store
  // would refuse to write gets there. The result is the path that tests compare with error texts
  // and log lines.
  std::string WriteFile(const std::string& rel, const std::string& content) {
    return tmp_.Write("data/" + rel, content);
  }

  // Declared first and so destroyed last: the fixture's store is released before its directory
  // object goes away.
  orvex::testing::TempDir tmp_{"orvex-store"};
  std::string base_;
  std::shared_ptr<FileStore> store_;
};

// Besides the literal "default", an id must have 36 characters, dashes at offsets 8, 13, 18 and
// 23, and hex digits of either case elsewhere. The bad rows break these rules in different ways;
// the last has the right length, so a length check alone would let it through.
TEST(StorageIDs, ValidID) {
  const std::pair<std::string, bool> cases[] = {
      {"default", true},
      {kP1, true},
      {kP2, true},  // upper case
      {"", false},
      {"Default", false},
      {"../x", false},
      {"a/b", false},
      {"default/../..", false},
      {"0b6f6a8e-3c1d-4f57-9d2a-1f4e5c6b7a8", false},    // 35 characters
      {"0b6f6a8e-3c1d-4f57-9d2a-1f4e5c6b7a800", false},  // 37
      {"0b6f6a8e/3c1d-4f57-9d2a-1f4e5c6b7a80", false},   // a slash for a dash
      {"0b6f6a8e-3c1d-4f57-9d2a-1f4e5c6b/a80", false},   // a slash for a digit
      {"0b6f6a8e3-c1d-4f57-9d2a-1f4e5c6b7a80", false},   // dash moved
      {"0b6f6a8g-3c1d-4f57-9d2a-1f4e5c6b7a80", false},   // not hex
      {"../../../../../../../../../../../etc", false},   // 36 characters, no dashes in place
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(ValidID(id), want) << id;
}

TEST(StorageStamps, NextStampNeverRepeats) {
  // Stamps taken on several threads are all distinct, so no two saves can claim the same order.
  std::vector<std::vector<Stamp>> got(4);
  {
    std::vector<std::jthread> threads;
    // Each thread appends to its own vector, and the outer vector already has its final size, so
    // the captured references stay valid and no lock is needed. The jthreads join when the
    // enclosing block ends, before the results are read.
    for (auto& g : got) {
      threads.emplace_back([&g] {
        for (int i = 0; i < 1000; ++i) g.push_back(NextStamp());
      });
    }
  }
  std::set<Stamp> all;
  for (const auto& g : got) {
    // is_sorted accepts equal neighbours; repeats are caught by the set below, which would then
    // hold fewer than 4 x 1000 entries.
    EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
    all.insert(g.begin(), g.end());
  }
  EXPECT_EQ(all.size(), 4000u);
  // A save with stamp 0 counts as unordered and is written regardless of earlier stamps, so
  // NextStamp must not hand out 0.
  EXPECT_EQ(all.count(0), 0u);
}

TEST(FileStoreNew, RefusesARelativeBaseDirectory) {
  // The tilde form is refused like the others: no home directory expansion takes place.
  for (const char* dir : {"", "data", "./data", "~/.orvex"}) {
    auto s = FileStore::New(dir);
    ASSERT_FALSE(s) << dir;
    EXPECT_EQ(s.error().Text(), "store base directory must be absolute") << dir;
  }
  // The trailing slash is dropped, so paths built by appending "/projects" contain no double
  // slash.
  auto s = FileStore::New("/tmp/x/");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->BaseDir(), "/tmp/x");
}

TEST_F(StoreTest, InvalidIDsAreRefusedByEveryMethod) {
  // A directory an escaping id would reach from base/projects: base/projects/../../victim.
  const std::string victim = tmp_.Write("victim/conversations/x.json", "keep");
  // With this file and the one above, "../../victim" names a directory that looks like a real
  // project. A store that skipped the id check would have something to delete or overwrite.
  tmp_.Write("victim/chats.json", "[]");
  const std::string bad[] = {"../x",          "a/b",          "",
                             "default/../..", "../../victim", "0b6f6a8e-3c1d-4f57-9d2a-1f4e5c6b/a80"};
  log::Capture logs;
  for (const std::string& id : bad) {
    SCOPED_TRACE(id);
    const std::string wantProject = "invalid project id " + Quote(id);
    const std::string wantChat = "invalid conversation id " + Quote(id);
    // Generic, because the methods return results of different types. An unexpected success
    // becomes "<ok>", so it shows up as an ordinary string mismatch.
    auto errText = [](const auto& r) { return r ? std::string("<ok>") : r.error().Text(); };

    EXPECT_EQ(errText(store_->ProjectDir(id)), wantProject);
    EXPECT_EQ(errText(store_->RemoveProjectDir(id)), wantProject);
    EXPECT_EQ(errText(store_->SaveChats(id, {})), wantProject);
    EXPECT_EQ(errText(store_->SaveSnapshot(id, kC1, {})), wantProject);
    EXPECT_EQ(errText(store_->SaveSnapshot("default", id, {})), wantChat);
    EXPECT_EQ(errText(store_->LoadSnapshot(id, kC1)), wantProject);
    EXPECT_EQ(errText(store_->LoadSnapshot("default", id)), wantChat);
    // LoadChats returns a plain list with no error, so a refused id looks the same to the caller
    // as a project without conversations.
    EXPECT_TRUE(store_->LoadChats(id).empty());
    store_->DeleteSnapshot(id, "x");
    store_->DeleteSnapshot("default", id);
    // Joined without a check, this would reach base/projects/../../victim/conversations/x.json,
    // the planted file. DeleteSnapshot reports nothing to its caller, so the refusal is seen in
    // the log and in the file surviving.
    store_->DeleteSnapshot("../../victim", "x");

    // Ids inside the records are checked as well as the method arguments: here the project is
    // valid and just the record carries the bad id.
    ChatInfo c = Chat(id, "t", "default");
    EXPECT_EQ(errText(store_->SaveChats("default", {c})), wantChat);
    Project p = Proj(id, "p");
    EXPECT_EQ(errText(store_->SaveProjects({p}, "default")), wantProject);
  }
  EXPECT_THAT(logs.All(), HasSubstr("delete conversation state failed"));
  EXPECT_THAT(logs.All(), HasSubstr("invalid project id"));
  // Nothing was created or removed anywhere.
  EXPECT_EQ(ReadAll(victim), "keep");
  // The list has no "data/" entry either, so the saves were refused before any directory was
  // created.
  EXPECT_EQ(Tree(tmp_.Path()), (std::vector<std::string>{"victim/", "victim/chats.json", "victim/conversations/",
                                                         "victim/conversations/x.json"}));
}

TEST_F(StoreTest, ProjectsRoundTripInTheStoredForm) {
  const std::vector<Project> projects = {
      Proj("default", "Общее", 1, 2),
      {.ID = kP1,
       .Name = "Site",
       .Directory = "/home/u/site",
       .Instructions = "Be brief",
       .Model = "zai:GLM-4.6",
       .Provider = "zai",
       .CreatedAt = 1700000000000,
       .UpdatedAt = 1700000000001},
  };
  ASSERT_TRUE(store_->SaveProjects(projects, kP1));

  const std::string path = base_ + "/projects.json";
  const std::string text = ReadAll(path);
  // The stored form has keys in alphabetical order, two-space indentation, non-ASCII text as plain
  // UTF-8, no keys for empty members and a final newline.
  std::string want = R"({
  "last_active_id": "P1",
  "projects": [
    {
      "created_at": 1,
      "id": "default",
      "name": "Общее",
      "updated_at": 2
    },
    {
      "created_at": 1700000000000,
      "directory": "/home/u/site",
      "id": "P1",
      "instructions": "Be brief",
      "model": "zai:GLM-4.6",
      "name": "Site",
      "provider": "zai",
      "updated_at": 1700000000001
    }
  ]
}
)";
  // The raw text uses "P1" as a placeholder. at + 1 steps over the opening quote and two
  // characters are replaced, so the quotes stay; the loop ends once both places hold the real id.
  for (size_t at; (at = want.find("\"P1\"")) != std::string::npos;) want.replace(at + 1, 2, kP1);
  EXPECT_EQ(text, want);
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_EQ(ModeOf(base_), 0755u);

  // Loaded through a new store, so the values must come from the file.
  auto loaded = Open()->LoadProjects();
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->Projects, projects);
  EXPECT_EQ(loaded->LastActiveID, kP1);
}

TEST_F(StoreTest, LoadProjectsWithoutAFileIsEmpty) {
  // A missing file is a success with an empty list, unlike an undecodable one, which is an error.
  // Loading does not create the base directory.
  auto loaded = store_->LoadProjects();
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_TRUE(loaded->Projects.empty());
  EXPECT_EQ(loaded->LastActiveID, "");
  EXPECT_FALSE(std::filesystem::exists(base_));
}

TEST_F(StoreTest, UndecodableProjectsFileIsMovedAsideAndReported) {
  // From broken syntax to valid JSON of the wrong shape. One value of the wrong type, such as a
  // numeric id, fails the whole file, whereas an id that is a string but not valid costs just its
  // own entry.
  const char* cases[] = {
      "",
      "{",
      "[]",
      R"({"projects": 5})",
      R"({"projects": [{"id": 5, "name": "x"}]})",
      R"({"projects": [7]})",
      R"({"projects": [], "last_active_id": false})",
  };
  for (const char* content : cases) {
    SCOPED_TRACE(content);
    const std::string path = WriteFile("projects.json", content);
    log::Capture logs;
    auto loaded = store_->LoadProjects();
    ASSERT_FALSE(loaded);
    EXPECT_THAT(loaded.error().Text(), StartsWith("parse " + path + ": "));
    EXPECT_FALSE(std::filesystem::exists(path));
    auto aside = AsideFiles(path);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(ReadAll(aside[0]), content);
    EXPECT_THAT(logs.All(), HasSubstr(path));
    // The application then saves its default list; the old bytes stay where they were put.
    ASSERT_TRUE(store_->SaveProjects({Proj("default", "Общее")}, "default"));
    EXPECT_EQ(ReadAll(aside[0]), content);
    // The next case expects exactly one aside file, so this one has to go first.
    std::filesystem::remove(aside[0]);
  }
}

TEST_F(StoreTest, ProjectsWithInvalidIDsAreDroppedAndTheFileCopiedAside) {
  const std::string long_id(300, 'z');
  // Four entries: 0 and 3 are valid, 1 tries to climb out of the directory, and 2 has an id of 300
  // characters.
  const std::string content = R"({"projects":[{"id":"default","name":"A"},{"id":"../evil","name":"B"},)"
                              R"({"id":")" +
                              long_id + R"(","name":"C"},{"id":")" + kP1 +
                              R"(","name":"D"}],)"
                              R"("last_active_id":")" +
                              kP1 + R"("})";
  const std::string path = WriteFile("projects.json", content);
  log::Capture logs;
  auto loaded = store_->LoadProjects();
  ASSERT_TRUE(loaded) << loaded.error().Text();
  ASSERT_EQ(loaded->Projects.size(), 2u);
  EXPECT_EQ(loaded->Projects[0].Name, "A");
  EXPECT_EQ(loaded->Projects[1].Name, "D");
  EXPECT_EQ(loaded->LastActiveID, kP1);
  // The file stays, and a copy with the dropped entries survives the application's next save.
  EXPECT_EQ(ReadAll(path), content);
  auto aside = AsideFiles(path);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadAll(aside[0]), content);
  // The log names dropped entries by their zero-based position in the file; the oversized id must
  // not be copied into the log whole.
  EXPECT_THAT(logs.All(), HasSubstr("index=1"));
  EXPECT_THAT(logs.All(), HasSubstr("index=2"));
  EXPECT_THAT(logs.All(), ::testing::Not(HasSubstr(long_id)));
}

TEST_F(StoreTest, AsideNamesNeverReplaceAnEarlierAsideFile) {
  // Every name the next 200 ms could produce is taken, so the move must pick a "-2" name.
  const std::string path = WriteFile("usage.json", "new broken");
  // Aside names end in milliseconds since the epoch, so the same clock and unit are used here to
  // predict them. The loop below takes ms through ms + 199.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  for (int i = 0; i < 200; ++i) WriteFile(fmt::format("usage.json.corrupt-{}", ms + i), "older");
  auto moved = MoveAside(path, Error::New("bad"), fs::DefaultEnv());
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_THAT(*moved, ::testing::EndsWith("-2"));
  EXPECT_EQ(ReadAll(*moved), "new broken");
  EXPECT_FALSE(std::filesystem::exists(path));
  // 200 older files plus the moved one: a smaller count would mean that one had been replaced.
  EXPECT_EQ(AsideFiles(path).size(), 201u);
}

TEST_F(StoreTest, ChatsRoundTripNewestFirst) {
  // Update times 100, 300, 200 must load as chats[1], chats[2], chats[0]. The creation times 1, 2,
  // 3 run in another order, so sorting by the wrong field would fail.
  const std::vector<ChatInfo> chats = {
      Chat(kC1, "old", kP1, 100, 1),
      Chat(kC2, "new", kP1, 300, 2, "openai:gpt-4o"),
      Chat(kC3, "mid", kP1, 200, 3),
  };
  ASSERT_TRUE(store_->SaveChats(kP1, chats));
  const std::string text = ReadAll(ChatsPath(kP1));
  // The file begins with the first chat passed in, though it is the oldest: saving keeps the
  // caller's order, and the sorting shows when the list is loaded.
  EXPECT_THAT(text, StartsWith("[\n  {\n    \"created_at\": 1,\n    \"id\": \"" + kC1 + "\",\n"));
  EXPECT_THAT(text, ::testing::EndsWith("}\n]\n"));
  EXPECT_THAT(text, HasSubstr("\"model\": \"openai:gpt-4o\""));
  // Finding the same position from both ends means that the key occurs once, for the one chat that
  // has a model.
  EXPECT_EQ(text.find("\"model\""), text.rfind("\"model\""));  // omitted where empty
  EXPECT_THAT(text, HasSubstr("\"project_id\": \"" + kP1 + "\""));
  EXPECT_EQ(ModeOf(ChatsPath(kP1)), 0644u);
  EXPECT_EQ(ModeOf(base_ + "/projects/" + kP1), 0755u);

  auto got = Open()->LoadChats(kP1);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], chats[1]);
  EXPECT_EQ(got[1], chats[2]);
  EXPECT_EQ(got[2], chats[0]);
}

TEST_F(StoreTest, LoadChatsKeepsTheFileOrderOfEqualTimes) {
  std::vector<ChatInfo> chats;
  // With all update times equal to 5, nothing but a sort that keeps ties in place gives back the
  // order of the file.
  for (const auto& id : {kC1, kC2, kC3}) chats.push_back(Chat(id, id, "default", 5));
  ASSERT_TRUE(store_->SaveChats("default", chats));
  EXPECT_EQ(store_->LoadChats("default"), chats);
}

TEST_F(StoreTest, EmptyConversationListForms) {
  // The last conversation deleted: the list is written as [] and reads as empty.
  ASSERT_TRUE(store_->SaveChats(kP1, {Chat(kC1, "t", kP1)}));
  ASSERT_TRUE(store_->SaveChats(kP1, {}));
  EXPECT_EQ(ReadAll(ChatsPath(kP1)), "[]\n");
  EXPECT_TRUE(store_->LoadChats(kP1).empty());
  // An older writer's null and a missing file read as empty too, and neither is set aside.
  WriteFile("projects/" + kP2 + "/chats.json", "null\n");
  log::Capture logs;
  EXPECT_TRUE(store_->LoadChats(kP2).empty());
  EXPECT_TRUE(store_->LoadChats("default").empty());
  EXPECT_TRUE(AsideFiles(ChatsPath(kP2)).empty());
  // Neither form is a fault, so loading them must not log anything.
  EXPECT_EQ(logs.All(), "");
}

TEST_F(StoreTest, UndecodableChatsAreMovedAsideAndReadAsEmpty) {
  // The last row has both an invalid id and a time of the wrong type. The type error wins: the
  // whole file is moved aside instead of one entry being dropped.
  const char* cases[] = {"", "[{", "{}", R"([{"id": 1}])", "[1]", R"([{"id":"x","updated_at":"soon"}])"};
  for (const char* content : cases) {
    SCOPED_TRACE(content);
    const std::string path = WriteFile("projects/" + kP1 + "/chats.json", content);
    log::Capture logs;
    EXPECT_TRUE(store_->LoadChats(kP1).empty());
    // LoadChats cannot return an error, so the log line with the project id is what tells this
    // apart from a project that has no chats.
    EXPECT_THAT(logs.All(), HasSubstr("parse project chats failed"));
    EXPECT_THAT(logs.All(), HasSubstr("project=" + kP1));
    EXPECT_FALSE(std::filesystem::exists(path));
    auto aside = AsideFiles(path);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(ReadAll(aside[0]), content);
    std::filesystem::remove(aside[0]);
  }
}

TEST_F(StoreTest, ForeignAndInvalidChatEntriesAreDroppedAndTheFileCopiedAside) {
  // Doubled braces are literal braces to fmt. Entry 0 belongs to kP1, entry 1 names kP2 as its
  // project although it sits in kP1's file, and entry 2 has an invalid id.
  const std::string content =
      fmt::format(R"([{{"id":"{}","title":"mine","project_id":"{}"}},{{"id":"{}","title":"theirs","project_id":"{}"}},)"
                  R"({{"id":"../../x","title":"bad","project_id":"{}"}}])",
                  kC1, kP1, kC2, kP2, kP1);
  const std::string path = WriteFile("projects/" + kP1 + "/chats.json", content);
  log::Capture logs;
  auto got = store_->LoadChats(kP1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Title, "mine");
  // The file is copied aside and not moved, because its valid entries are still in use.
  EXPECT_EQ(ReadAll(path), content);
  auto aside = AsideFiles(path);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadAll(aside[0]), content);
  EXPECT_THAT(logs.All(), HasSubstr("index=1"));
  EXPECT_THAT(logs.All(), HasSubstr("index=2"));
}

TEST_F(StoreTest, SaveChatsRefusesAnotherProjectsConversation) {
  // Saving is stricter than loading: a foreign entry in a file is dropped on load, but here it
  // fails the whole call before any directory is made.
  auto r = store_->SaveChats(kP1, {Chat(kC1, "t", kP2)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "conversation " + Quote(kC1) + " belongs to project " + Quote(kP2) + ", not " + Quote(kP1));
  EXPECT_FALSE(std::filesystem::exists(base_));
}

TEST_F(StoreTest, LoadSnapshotForms) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    ConversationSnapshot want;
    bool setAside;
  };
  // A missing file gives "[]", while an existing empty file gives an empty string. A bare array
  // becomes the messages byte for byte, leading white space included; an object's members are cut
  // out verbatim, so 2.50 and 1e3 keep their spelling, and unknown members are ignored. Broken
  // content still loads successfully as "[]", with the file moved aside.
  const Case cases[] = {
      {"missing", std::nullopt, Snap("[]"), false},
      {"empty file", "", Snap(""), false},
      {"bare array", R"([{"role":"user","text":"hi"}])", Snap(R"([{"role":"user","text":"hi"}])"), false},
      {"bare array after white space", "\n [1, 2.50]", Snap("\n [1, 2.50]"), false},
      {"object without messages", R"({"plan":{"goal":"g"}})", Snap("[]", "", R"({"goal":"g"})"), false},
      {"object, members verbatim",
       R"({"messages": [{"cost": 2.50}], "memory_blocks":[ ], "plan":{"goal":"g"},"task_context":{"n":1e3},"extra":1})",
       Snap(R"([{"cost": 2.50}])", "[ ]", R"({"goal":"g"})", R"({"n":1e3})"), false},
      {"not JSON", "hello", Snap("[]"), true},
      {"broken array", "[1,", Snap("[]"), true},
      {"broken object", R"({"messages":[)", Snap("[]"), true},
      {"a string", R"("text")", Snap("[]"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = SnapPath(kP1, kC1);
    // Cases that are not set aside leave their file in place, and the "missing" case depends on
    // there being none.
    std::filesystem::remove(path);
    if (c.content) WriteFile("projects/" + kP1 + "/conversations/" + kC1 + ".json", *c.content);
    log::Capture logs;
    auto got = store_->LoadSnapshot(kP1, kC1);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    auto aside = AsideFiles(path);
    if (c.setAside) {
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(ReadAll(aside[0]), *c.content);
      EXPECT_FALSE(std::filesystem::exists(path));
      EXPECT_THAT(logs.All(), HasSubstr(path));
      std::filesystem::remove(aside[0]);
    } else {
      EXPECT_TRUE(aside.empty());
      EXPECT_EQ(std::filesystem::exists(path), c.content.has_value());
    }
  }
}

TEST_F(StoreTest, SaveSnapshotWritesCompactJSONWithMembersVerbatim) {
  // White space between tokens goes, but the two spaces and the escaped quote inside the string
  // must stay, and 2.50 must not turn into 2.5. Empty members are left out of the file.
  ConversationSnapshot snap{
      .Messages = "[\n  {\"text\": \"a  b\\\" c\", \"cost\": 2.50}\n]",
      .MemoryBlocks = "",
      .Plan = R"({ "goal" : "ship", "steps": [] })",
      .TaskContext = "",
  };
  ASSERT_TRUE(store_->SaveSnapshot(kP1, kC1, snap));
  const std::string path = SnapPath(kP1, kC1);
  EXPECT_EQ(ReadAll(path), R"({"messages":[{"text":"a  b\" c","cost":2.50}],"plan":{"goal":"ship","steps":[]}})");
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_EQ(ModeOf(base_ + "/projects/" + kP1 + "/conversations"), 0755u);

  auto got = store_->LoadSnapshot(kP1, kC1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Messages, R"([{"text":"a  b\" c","cost":2.50}])");
  EXPECT_EQ(got->Plan, R"({"goal":"ship","steps":[]})");
  EXPECT_EQ(got->MemoryBlocks, "");
  // All four members, and an empty message list written as [].
  ASSERT_TRUE(store_->SaveSnapshot(kP1, kC1, Snap("", "[1]", "{}", "0.10")));
  // Just an empty string leaves a member out: "{}" is written as it is. A member may be any JSON
  // value, here the bare number 0.10, which keeps its trailing zero.
  EXPECT_EQ(ReadAll(path), R"({"messages":[],"memory_blocks":[1],"plan":{},"task_context":0.10})");
}

TEST_F(StoreTest, SaveSnapshotRefusesAMemberThatIsNotJSON) {
  // A good file to start from; each refusal below must leave these bytes untouched.
  ASSERT_TRUE(store_->SaveSnapshot(kP1, kC1, Snap("[1]")));
  // Each row breaks a different member, and the error has to name it. "{} {}" is refused because a
  // member must be exactly one JSON value, not two in a row.
  const std::pair<ConversationSnapshot, std::string> cases[] = {
      {Snap("[1,"), "marshal snapshot: messages is not valid JSON"},
      {Snap("[]", "blocks"), "marshal snapshot: memory_blocks is not valid JSON"},
      {Snap("[]", "", "{} {}"), "marshal snapshot: plan is not valid JSON"},
      {Snap("[]", "", "", "{\"a\":}"), "marshal snapshot: task_context is not valid JSON"},
  };
  for (const auto& [snap, want] : cases) {
    auto r = store_->SaveSnapshot(kP1, kC1, snap);
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error().Text(), want);
    EXPECT_EQ(ReadAll(SnapPath(kP1, kC1)), R"({"messages":[1]})");
  }
}

// A file nested deeper than any recursive step may go is set aside with an error that says so; a
// member that deep is never written; one at the limit is written and read back whole.
TEST_F(StoreTest, DeeplyNestedFilesAreSetAsideWithAClearError) {
  // 100000 levels is far beyond the limit of 512, deep enough that unbounded recursion could
  // exhaust the stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string kWant = "JSON nested deeper than 512 levels";
  struct Case {
    const char* name;
    std::string rel;
    std::string content;
    std::function<std::string(Store&)> load;  // the error text, or what was logged
  };
  const Case cases[] = {
      {"projects", "projects.json", R"({"projects": )" + deep + "}",
       [](Store& s) {
         auto r = s.LoadProjects();
         return r ? std::string("loaded") : r.error().Text();
       }},
      {"chats", "projects/" + kP1 + "/chats.json", deep,
       [](Store& s) { return s.LoadChats(kP1).empty() ? std::string() : std::string("loaded"); }},
      {"snapshot", "projects/" + kP1 + "/conversations/" + kC1 + ".json", R"({"messages": )" + deep + "}",
       [](Store& s) {
         auto r = s.LoadSnapshot(kP1, kC1);
         return r && r->Messages == "[]" ? std::string() : std::string("loaded");
       }},
      {"bare array snapshot", "projects/" + kP1 + "/conversations/" + kC1 + ".json", deep,
       [](Store& s) {
         auto r = s.LoadSnapshot(kP1, kC1);
         return r && r->Messages == "[]" ? std::string() : std::string("loaded");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteFile(c.rel, c.content);
    log::Capture logs;
    std::string err = c.load(*store_);
    // LoadProjects returns the message as an error, while the other loads succeed with empty
    // content and log it. Joining the two texts lets one check serve both.
    EXPECT_THAT(err + logs.All(), HasSubstr(kWant));
    auto aside = AsideFiles(path);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(ReadAll(aside[0]), c.content);
    // The last two cases share one path, so a leftover would break the count of one.
    std::filesystem::remove(aside[0]);
  }

  auto refused = store_->SaveSnapshot(kP1, kC1, Snap("[]", "", "{\"a\":" + deep + "}"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "marshal snapshot: plan: " + kWant);
  // One bracket plus 510 makes 511 nested arrays; the object that holds the messages member in the
  // file is the 512th level.
  const std::string limit = "[" + std::string(510, '[') + "2.50" + std::string(510, ']') + "]";
  ASSERT_TRUE(store_->SaveSnapshot(kP1, kC1, Snap(limit)));
  auto got = store_->LoadSnapshot(kP1, kC1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Messages, limit);
}

// A file operation of the store, the file it writes and the step a failure names first.
struct SaveKind {
  const char* name;
  // The version ends up in the saved content, as "v1" in a name or title or as [1] in the
  // messages, so successive saves differ. Stamp 0 means unordered.
  std::function<Result<void>(Store&, int version, Stamp)> save;
  std::function<std::string(const std::string& base)> path;
  // The operation that failed follows this prefix in the error text, then the path of the target
  // file.
  const char* errorPrefix;
};

const SaveKind kSaves[] = {
    {"projects",
     [](Store& s, int v, Stamp st) { return s.SaveProjects({Proj("default", fmt::format("v{}", v))}, "default", st); },
     [](const std::string& b) { return b + "/projects.json"; }, "write projects: "},
    {"chats", [](Store& s, int v, Stamp st) { return s.SaveChats(kP1, {Chat(kC1, fmt::format("v{}", v), kP1)}, st); },
     [](const std::string& b) { return b + "/projects/" + kP1 + "/chats.json"; }, "write chats: "},
    {"snapshot", [](Store& s, int v, Stamp st) { return s.SaveSnapshot(kP1, kC1, Snap(fmt::format("[{}]", v)), st); },
     [](const std::string& b) { return b + "/projects/" + kP1 + "/conversations/" + kC1 + ".json"; },
     "write snapshot: "},
};

TEST_F(StoreTest, FailedSavesLeaveTheOldFileAndReportTheError) {
  struct Fault {
    const char* name;
    std::function<void(FaultEnv&)> arm;
    const char* step;
  };
  // The faults hit different steps of a save: flushing the file, renaming it into place, and
  // writing it when 3 bytes of space remain, less than any of these files needs.
  const Fault faults[] = {
      {"fsync", [](FaultEnv& e) { e.Fail(Op::Fsync, EIO); }, "fsync "},
      {"rename", [](FaultEnv& e) { e.Fail(Op::Rename, EACCES); }, "rename "},
      {"disk full", [](FaultEnv& e) { e.SpaceLeft = 3; }, "write "},
  };
  for (const SaveKind& kind : kSaves) {
    for (const Fault& fault : faults) {
      SCOPED_TRACE(std::string(kind.name) + " / " + fault.name);
      // Saved through the healthy store with stamp 0, so version 1 is put back whatever earlier
      // rounds wrote.
      ASSERT_TRUE(kind.save(*store_, 1, 0));
      const std::string path = kind.path(base_);
      const std::string before = ReadAll(path);
      const auto namesBefore = Tree(base_);

      FaultEnv env;
      fault.arm(env);
      auto faulty = Open(env);
      auto r = kind.save(*faulty, 2, 0);
      ASSERT_FALSE(r);
      // For projects and a failing fsync the text starts "write projects: fsync
      // <base>/projects.json: ". It names the target file, not the temporary one.
      EXPECT_THAT(r.error().Text(), StartsWith(std::string(kind.errorPrefix) + fault.step + path + ": "));
      EXPECT_EQ(ReadAll(path), before);
      EXPECT_EQ(Tree(base_), namesBefore);  // no temporary file left behind
    }
  }
}

TEST_F(StoreTest, ConversationsDirectoryThatCannotBeCreated) {
  FaultEnv env;
  // Even the first directory cannot be made, so the error carries the directory prefix instead of
  // "write snapshot: " and base_ stays missing.
  env.Fail(Op::Mkdir, EACCES);
  auto r = Open(env)->SaveSnapshot(kP1, kC1, {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("create conversations dir: mkdir "));
  EXPECT_FALSE(std::filesystem::exists(base_));
}

TEST_F(StoreTest, AnOlderStampIsSkippedPerFile) {
  for (const SaveKind& kind : kSaves) {
    SCOPED_TRACE(kind.name);
    const std::string path = kind.path(base_);
    // Both stamps are taken before any save, then used in reverse: the newer content is written
    // first and the older one arrives late.
    const Stamp older = NextStamp();
    const Stamp newer = NextStamp();
    auto save = [&](int v, Stamp st) { return kind.save(*store_, v, st); };
    ASSERT_TRUE(save(2, newer));
    const std::string written = ReadAll(path);
    ASSERT_TRUE(save(1, older));  // skipped, and still a success
    EXPECT_EQ(ReadAll(path), written);
    ASSERT_TRUE(save(3, newer));  // the same stamp again is written
    EXPECT_THAT(ReadAll(path), HasSubstr("3"));
    ASSERT_TRUE(save(4, 0));  // unordered: always written
    EXPECT_THAT(ReadAll(path), HasSubstr("4"));
  }
  // The stamps of one file do not hold back another.
  const std::string other = "22222222-2222-4222-8222-222222222222";
  // Stamp 1 is enough here because nothing has been saved to this file yet, so there is no earlier
  // stamp to compare with.
  ASSERT_TRUE(store_->SaveSnapshot(kP1, other, Snap("[9]"), 1));
  EXPECT_EQ(ReadAll(SnapPath(kP1, other)), R"({"messages":[9]})");

  // A save that failed only at the directory flush is on disk, so it still holds back older ones.
  FaultEnv env;
  // The directory is flushed after the rename, so when this step fails the new content is already
  // in place although the save returns an error.
  env.Fail(Op::FsyncDir, EIO);
  auto faulty = Open(env);
  const Stamp older = NextStamp();
  const Stamp newer = NextStamp();
  auto r = faulty->SaveSnapshot(kP1, other, Snap(R"(["newer"])"), newer);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("write snapshot: fsync "));
  // The stamp must be remembered despite the earlier error; otherwise this late save would replace
  // "newer" with "older". Being skipped counts as success.
  ASSERT_TRUE(faulty->SaveSnapshot(kP1, other, Snap(R"(["older"])"), older));
  EXPECT_EQ(ReadAll(SnapPath(kP1, other)), R"({"messages":["newer"]})");
}

TEST_F(StoreTest, RacingSavesWithReversedStampsLeaveTheNewest) {
  // Each round takes two stamps in order, then saves the newer and the older content from two
  // threads at once, the older one started first; whichever write runs last, the newer must stay.
  for (int round = 0; round < 50; ++round) {
    const Stamp older = NextStamp();
    const Stamp newer = NextStamp();
    const std::string oldMsgs = fmt::format("[\"old {}\"]", round);
    const std::string newMsgs = fmt::format("[\"new {}\"]", round);
    // Declared outside the block that holds the threads: both are joined at its end, so the
    // results are complete when read.
    Result<void> r1, r2;
    {
      std::jthread a([&] { r1 = store_->SaveSnapshot(kP1, kC1, Snap(oldMsgs), older); });
      std::jthread b([&] { r2 = store_->SaveSnapshot(kP1, kC1, Snap(newMsgs), newer); });
    }
    // The older save succeeds either way: it is written first and then replaced, or it comes
    // second and is skipped.
    ASSERT_TRUE(r1);
    ASSERT_TRUE(r2);
    auto got = store_->LoadSnapshot(kP1, kC1);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->Messages, newMsgs) << "round " << round;
  }
}

TEST_F(StoreTest, DeleteSnapshotAndRemoveProjectDir) {
  ASSERT_TRUE(store_->SaveSnapshot(kP1, kC1, {}));
  ASSERT_TRUE(store_->SaveChats(kP1, {}));
  log::Capture logs;
  store_->DeleteSnapshot(kP1, kC1);
  EXPECT_FALSE(std::filesystem::exists(SnapPath(kP1, kC1)));
  store_->DeleteSnapshot(kP1, kC1);  // missing: fine, nothing logged
  EXPECT_EQ(logs.All(), "");

  // A directory in the snapshot's place cannot be deleted as a file: logged.
  std::filesystem::create_directories(SnapPath(kP1, kC2) + "/x");
  store_->DeleteSnapshot(kP1, kC2);
  EXPECT_THAT(logs.All(), HasSubstr("delete conversation state failed"));
  EXPECT_THAT(logs.All(), HasSubstr("chat=" + kC2));

  // Removes the whole tree, including chats.json and the directory planted in place of a snapshot.
  ASSERT_TRUE(store_->RemoveProjectDir(kP1));
  EXPECT_FALSE(std::filesystem::exists(base_ + "/projects/" + kP1));
  EXPECT_TRUE(store_->RemoveProjectDir(kP1));  // missing is fine
  // ProjectDir works out the path from the id; the directory itself was removed above and need not
  // exist.
  auto dir = store_->ProjectDir(kP1);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, base_ + "/projects/" + kP1);
}

TEST_F(StoreTest, ASpecialFileInPlaceOfADataFileIsAnErrorNotAHang) {
  std::filesystem::create_directories(base_ + "/projects/" + kP1 + "/conversations");
  for (const std::string& p : {base_ + "/projects.json", ChatsPath(kP1), SnapPath(kP1, kC1)}) {
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
    // load that opened it like a plain file would hang the test.
    ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0) << p;
  }
  log::Capture logs;
  auto projects = store_->LoadProjects();
  ASSERT_FALSE(projects);
  EXPECT_THAT(projects.error().Text(), HasSubstr("not a regular file"));
  EXPECT_TRUE(store_->LoadChats(kP1).empty());
  EXPECT_THAT(logs.All(), HasSubstr("not a regular file"));
  auto snap = store_->LoadSnapshot(kP1, kC1);
  // Unlike broken JSON, which loads as "[]", a path that cannot be read as a file is returned to
  // the caller as an error.
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().Text(), "read conversation state: read " + SnapPath(kP1, kC1) + ": not a regular file");
  // None of them is mistaken for a broken file and moved.
  EXPECT_TRUE(AsideFiles(SnapPath(kP1, kC1)).empty());
  EXPECT_TRUE(AsideFiles(ChatsPath(kP1)).empty());
  EXPECT_TRUE(AsideFiles(base_ + "/projects.json").empty());
}

}  // namespace
}  // namespace orvex::storage
