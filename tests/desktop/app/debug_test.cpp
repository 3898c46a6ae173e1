// Debug views of the active conversation and the Markdown export through the save dialog.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <thread>

#include "agent/memory/stored_block.h"
#include "core/text.h"
#include "engine/storage/storage.h"
#include "fixture.h"
#include "fs/env.h"
#include "support/scripted_provider.h"

namespace orvex::desktop::apptest {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Checks what a user can take out of a conversation: a Markdown export written where the save
// dialog says, and text dumps of the active conversation's memory. The export path goes from the
// title to a suggested file name, through the fake host's answer, to a write that can be made to
// fail through a replaced environment. The dump tests either load a conversation saved in advance
// or hold a scripted model call open, so that they can look at the memory while a run is in
// progress.
constexpr char kChatID[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(SanitizeFileName, KeepsLettersAndDigitsOfAnyScript) {
  // A run of other characters becomes one "-", "-" and "_" are kept, "-" is trimmed at both ends,
  // and an empty result becomes "chat". In "a  ,;  b" six characters shrink to one "-"; in the
  // first title ": " and " / " give one each and the final "?" is trimmed away.
  struct Case {
    const char* title;
    const char* want;
  } cases[] = {
      {"Привет: мир / что?", "Привет-мир-что"},
      {"", "chat"},
      {" \t\n", "chat"},
      {"\u00a0\u3000", "chat"},  // non-breaking and ideographic spaces only
      {"?!… / :", "chat"},
      {"--__--", "__"},
      {"---", "chat"},
      {"report_v2-final", "report_v2-final"},
      {"a  ,;  b", "a-b"},
      {"a - b", "a---b"},  // "-" is kept, the spaces around it become one "-" each
      {"日本語 テスト ١٢٣", "日本語-テスト-١٢٣"},
      {"Ünïcödé café", "Ünïcödé-café"},
      {"x² ½ 3", "x-3"},  // superscripts and fractions are numbers but not decimal digits
      {"🙂 smile 🙂", "smile"},
      {"x\xff\xfey", "x-y"},              // bytes that are not UTF-8 are never letters
      {"Привет, мир\xd0", "Привет-мир"},  // a title cut inside a character
      {"tab\tand\nline", "tab-and-line"},
  };
  // Quote keeps control characters and broken bytes readable in the failure message.
  for (const auto& c : cases) EXPECT_EQ(detail::SanitizeFileName(c.title), c.want) << Quote(c.title);
}

// Full-disk failures on writes, switched on by the test.
class FullDiskEnv : public fs::EnvWrapper {
 public:
  // Wraps the default environment, so everything except Write works on the real file system.
  FullDiskEnv() : EnvWrapper(fs::DefaultEnv()) {}
  int Write(int fd, const char* data, size_t size, size_t& wrote) override {
    // The failure is reported as an errno value before anything is written. The flag is read on
    // every call, so it takes effect at once for files that are already open.
    if (full.load()) return ENOSPC;
    return EnvWrapper::Write(fd, data, size, wrote);
  }
  // Atomic because the test changes it while the application's threads may be writing.
  std::atomic<bool> full{false};
};

class ExportTest : public AppTest {
 protected:
  void SetUp() override {
    auto o = options();
    // The options hold only a pointer to the fixture's member, so env has to outlive the
    // application.
    o.Env = &env;
    app = start(std::move(o));
    ASSERT_TRUE(app);
    app->Startup(host);
    out = home / "out";
    stdfs::create_directories(out);
  }
  void TearDown() override {
    // googletest runs TearDown even when an assertion in SetUp failed, and then there may be no
    // application.
    if (app) app->Shutdown();
  }
  // The names in the output directory.
  std::vector<std::string> written() {
    // Lists one level only: a subdirectory counts as one name and its files are not seen. Hidden
    // files are included.
    std::vector<std::string> names;
    for (auto& e : stdfs::directory_iterator(out)) names.push_back(e.path().filename().string());
    return names;
  }

  // The order matters: members are destroyed in reverse, so the application goes before the host
  // and the environment it points to.
  FullDiskEnv env;
  FakeHost host;
  std::unique_ptr<App> app;
  std::string out;
};

TEST_F(ExportTest, AsksTheDialogWithTheNameFromTheTitle) {
  struct Case {
    const char* title;
    const char* defaultName;
  } cases[] = {
      {"Привет: мир / что?", "Привет-мир-что.md"},
      {"?!", "chat.md"},
      {"", "chat.md"},
  };
  ASSERT_TRUE(app->UpdateConfig(R"({"locale":"ru"})"));
  for (const auto& c : cases) {
    // An empty path stands for a cancelled dialog. The export still counts as successful, since
    // cancelling is not an error.
    host.saveAnswer = std::string();  // cancelled
    ASSERT_TRUE(app->ExportConversationMarkdown(kChatID, "# t\n", c.title)) << c.title;
    EXPECT_EQ(host.saveTitle, "Сохранить чат в Markdown");
    EXPECT_EQ(host.saveTexts.Accept, "Сохранить");
    // "?!" and "" leave nothing usable, so the name falls back to "chat", and ".md" is added to
    // whatever the title gave.
    EXPECT_EQ(host.saveDefaultName, c.defaultName) << c.title;
    ASSERT_EQ(host.saveFilters.size(), 1u);
    EXPECT_EQ(host.saveFilters[0].Name, "Markdown");
    EXPECT_EQ(host.saveFilters[0].Patterns, std::vector<std::string>{"*.md"});
  }
  EXPECT_THAT(written(), IsEmpty()) << "a cancelled dialog writes nothing";
}

TEST_F(ExportTest, WritesWhereChosenAddingTheExtensionOnlyWhenThereIsNone) {
  // Only the chosen path "/v1.2/plain" needs this directory; its dot must not be taken for a file
  // extension.
  stdfs::create_directories(out + "/v1.2");
  struct Case {
    std::string chosen;
    std::string file;
  } cases[] = {
      {out + "/notes", out + "/notes.md"},
      {out + "/notes.txt", out + "/notes.txt"},
      {out + "/.hidden", out + "/.hidden"},
      {out + "/v1.2/plain", out + "/v1.2/plain.md"},  // a dot in a directory name does not count
  };
  for (const auto& c : cases) {
    // The chosen path is part of the content, so each file is different and a write to the wrong
    // one would show.
    const std::string content = "# Чат\n\n## Пользователь\n\n" + c.chosen + "\n";
    host.saveAnswer = c.chosen;
    auto r = app->ExportConversationMarkdown(kChatID, content, "t");
    ASSERT_TRUE(r) << c.chosen << ": " << r.error().Text();
    EXPECT_EQ(testing::ReadAll(c.file), content) << c.chosen;
    struct stat st {};
    ASSERT_EQ(::stat(c.file.c_str(), &st), 0) << c.file;
    // The mask keeps the special bits as well as the permissions, so the mode must be exactly
    // 0644.
    EXPECT_EQ(st.st_mode & 07777, 0644u) << c.file;
    // When the extension was added, the name without it must not have been created as well.
    if (c.file != c.chosen) {
      EXPECT_FALSE(stdfs::exists(c.chosen)) << c.chosen;
    }
  }
  // The four names are notes.md, notes.txt, .hidden and the directory v1.2, which holds plain.md.
  EXPECT_EQ(written().size(), 4u) << "nothing but the chosen files (no temporary leftovers)";
}

TEST_F(ExportTest, ReplacesAnExistingFile) {
  std::string path = out + "/old.md";
  // The old text is longer on purpose: writing over it without dropping the rest would leave its
  // tail behind the new content.
  home.Write("out/old.md", "previous content that is longer than the new one");
  ::chmod(path.c_str(), 0600);
  host.saveAnswer = path;
  ASSERT_TRUE(app->ExportConversationMarkdown(kChatID, "new\n", "t"));
  EXPECT_EQ(testing::ReadAll(path), "new\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file had mode 0600 before the export, so the result does not inherit the mode of the file
  // it replaces.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Bad content never opens the dialog; dialog and write failures come back as they are, and leave
// what was on disk.
TEST_F(ExportTest, FailuresAreReturnedAndLoseNothing) {
  // Empty, ASCII white space, and a non-breaking space: content counts as empty by Unicode white
  // space, not just by length.
  for (const char* content : {"", " \n\t ", "\u00a0\n"}) {
    // Cleared so that any title found afterwards would prove that the dialog was opened.
    host.saveTitle.clear();
    auto r = app->ExportConversationMarkdown(kChatID, content, "t");
    ASSERT_FALSE(r) << Quote(content);
    EXPECT_EQ(r.error().Text(), "empty content");
    EXPECT_THAT(host.saveTitle, IsEmpty()) << "no dialog for empty content";
  }

  host.saveAnswer = tl::unexpected(Error::New(std::string(shell::kNotInBrowserMode)));
  auto r = app->ExportConversationMarkdown(kChatID, "x", "t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), shell::kNotInBrowserMode) << "the front end recognises this text";

  // The parent directories do not exist and are not created for the user. The error names the path
  // so that the user can see which choice failed.
  host.saveAnswer = out + "/missing/dir/chat.md";
  r = app->ExportConversationMarkdown(kChatID, "x", "t");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr(out + "/missing/dir/"));

  home.Write("out/kept.md", "old");
  host.saveAnswer = out + "/kept.md";
  // Switched on only around the export, so that no other write of the test or of the shutdown
  // fails.
  env.full = true;
  r = app->ExportConversationMarkdown(kChatID, "new content", "t");
  env.full = false;
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("write"));
  // The old text survives because the failed write never touches the target, and the listing below
  // shows that no partial file stays beside it.
  EXPECT_EQ(testing::ReadAll(out + "/kept.md"), "old");
  EXPECT_EQ(written(), std::vector<std::string>{"kept.md"});
}

// Startup is never called, so there is no host to show a dialog. Only the presence of an error
// text is required, not its wording.
TEST_F(AppTest, ExportWithoutAWindowFails) {
  auto app = start();
  ASSERT_TRUE(app);
  auto r = app->ExportConversationMarkdown(kChatID, "x", "t");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), Not(IsEmpty()));
}

// The debug flag starts off whatever config.json says, and every dump has its answer for "no
// active conversation".
TEST_F(AppTest, NoActiveConversationAnswersAndTheFlag) {
  home.Write(".orvex/config.json", R"({"debug": true})");
  auto app = start();
  ASSERT_TRUE(app);
  shell::Bindings b;
  Bind(*app, b);

  EXPECT_EQ(*b.Call("IsDebugMode", json::array()), false);
  ASSERT_TRUE(b.Call("SetDebugMode", json::array({true})));
  EXPECT_EQ(*b.Call("IsDebugMode", json::array()), true);
  ASSERT_TRUE(b.Call("SetDebugMode", json::array({false})));
  EXPECT_EQ(*b.Call("IsDebugMode", json::array()), false);

  EXPECT_EQ(*b.Call("DumpContext", json::array()), "[]");
  EXPECT_EQ(*b.Call("DumpWorkingMemory", json::array()), "");
  EXPECT_EQ(*b.Call("DumpBlocks", json::array()), "[]");
  // The dumps answer with text, so this error is JSON inside a successful result and not a failed
  // call.
  EXPECT_EQ(*b.Call("DumpBlockFull", json::array({0})), "{\"error\": \"no active session\"}");
  EXPECT_EQ(*b.Call("GetContextStats", json::array()), (json{{"messages", 0}, {"tokens", 0}, {"blocks", 0}}));

  // Conversion is strict: the string "true" is not a boolean and "0" is not an integer. The last
  // row passes conversion and fails in the export itself, and it reports the empty content
  // although there is no window either.
  struct Bad {
    const char* method;
    json args;
    const char* want;
  } bad[] = {
      {"SetDebugMode", json::array({"true"}), "argument 1: expected true or false"},
      {"DumpBlockFull", json::array({"0"}), "argument 1: expected an integer"},
      {"DumpBlockFull", json::array(), "argument 1: expected an integer"},
      {"ExportConversationMarkdown", json::array({kChatID, "x"}), "argument 3: expected a string"},
      {"ExportConversationMarkdown", json::array({kChatID, "", "t"}), "empty content"},
  };
  for (const auto& c : bad) {
    auto r = b.Call(c.method, c.args);
    ASSERT_FALSE(r) << c.method << " " << c.args;
    EXPECT_EQ(r.error().Text(), c.want) << c.method << " " << c.args;
  }
}

provider::Message msg(const char* role, const char* content) {
  provider::Message m;
  m.Role = role;
  m.Content = content;
  return m;
}

// Two closed blocks from a stored conversation: the second asked for a tool whose arguments carry
// a number that a parse and re-dump would rewrite.
std::vector<memory::StoredBlock> storedBlocks() {
  memory::StoredBlock b0;
  b0.ID = 0;
  b0.Query = "first question";
  b0.Summary = "first question -> first answer";
  b0.Messages = {msg("user", "first question"), msg("assistant", "first answer")};
  // Nothing to shorten in a plain question and answer, so both forms are the same.
  b0.Compact = b0.Messages;
  b0.Tokens = memory::EstimateTokens(b0.Messages);

  memory::StoredBlock b1;
  b1.ID = 1;
  b1.Query = "read the file";
  b1.Summary = "read the file -> read x1 -> done";
  provider::Message call = msg("assistant", "");
  // The ratio is written 2.50 because parsing it and dumping it again would give 2.5, which shows
  // up in the text of the dump.
  call.ToolCalls = {{"c1", "read", R"({"path":"a.txt","ratio":2.50})"}};
  provider::Message result = msg("tool", "file text");
  // Must repeat the id of the call above, as this is what pairs a tool result with its request.
  result.ToolCallID = "c1";
  b1.Messages = {msg("user", "read the file"), call, result, msg("assistant", "done")};
  // The compact form drops the tool call and its result, so four messages become two. This lets
  // the test tell which form a dump used.
  b1.Compact = {msg("user", "read the file"), msg("assistant", "done")};
  b1.Tokens = memory::EstimateTokens(b1.Messages);
  return {b0, b1};
}

TEST_F(AppTest, DumpsOfAStoredConversation) {
  auto blocks = storedBlocks();
  {
    // The store lives only in this scope, so it is closed before the application opens the same
    // directory.
    auto store = storage::FileStore::New(home / ".orvex");
    ASSERT_TRUE(store);
    storage::ConversationSnapshot snap;
    snap.MemoryBlocks = memory::MarshalStoredBlocks(blocks);
    snap.TaskContext = R"({"task":"fix the parser"})";
    // Saved under the same project and chat id that the chat record gets below; otherwise the
    // switch would find no blocks.
    ASSERT_TRUE((*store)->SaveSnapshot("default", kChatID, snap));
  }
  auto app = start();
  ASSERT_TRUE(app);
  storage::ChatInfo info;
  info.ID = kChatID;
  info.Title = "t";
  info.ProjectID = "default";
  ASSERT_TRUE(app->AddChat(info));
  EXPECT_EQ(app->DumpBlocks(), "[]") << "a conversation that is not active shows nothing";
  // The switch makes the conversation active and brings its saved blocks into the session that the
  // dumps read.
  auto sw = app->SwitchConversation(kChatID);
  ASSERT_TRUE(sw) << sw.error().Text();

  std::string infos = app->DumpBlocks();
  EXPECT_THAT(infos, StartsWith("[\n  {\n    \"ID\": 0,\n")) << "two-space indentation";
  json wantInfos = json::array();
  for (const auto& blk : blocks)
    wantInfos.push_back({{"ID", blk.ID}, {"Summary", blk.Summary}, {"Tokens", blk.Tokens}});
  EXPECT_EQ(json::parse(infos), wantInfos);

  std::string full = app->DumpBlockFull(1);
  // Checked on the raw text, because the parsed comparison below would treat 2.50 and 2.5 as
  // equal.
  EXPECT_THAT(full, HasSubstr("\"ratio\": 2.50")) << full;
  EXPECT_THAT(full, StartsWith("[\n  {\n    \"role\": \"user\",\n    \"content\": \"read the file\"\n  },\n"));
  EXPECT_EQ(json::parse(full), json::parse(provider::MarshalMessages(blocks[1].Messages)));

  // Blocks 0 and 1 exist, so 2 is the first index past the end; a negative index gets the same
  // answer instead of wrapping round.
  for (int64_t index : {2, 100, -1}) {
    EXPECT_EQ(app->DumpBlockFull(index), "{\"error\": \"block not found\"}") << index;
  }

  // The next request would carry the compacted blocks; the dump prepares its own empty block.
  std::vector<provider::Message> want = blocks[0].Compact;
  // Block order is kept: two compact messages from the first block followed by two from the
  // second, hence the count of 4 below.
  want.insert(want.end(), blocks[1].Compact.begin(), blocks[1].Compact.end());
  EXPECT_EQ(json::parse(app->DumpContext()), json::parse(provider::MarshalMessages(want)));
  EXPECT_EQ(app->DumpContext(), app->DumpContext()) << "a dump leaves nothing behind";

  auto stats = app->GetContextStats();
  EXPECT_EQ(stats["messages"], 4);
  EXPECT_EQ(stats["tokens"], memory::EstimateTokens(want));
  EXPECT_EQ(stats["blocks"], 2);

  std::string wm = app->DumpWorkingMemory();
  EXPECT_THAT(wm, HasSubstr("fix the parser"));
  EXPECT_THAT(wm, HasSubstr(blocks[1].Summary));

  // Deleting the active conversation leaves none active, so the answer changes from "block not
  // found" to "no active session".
  app->DeleteConversation(kChatID);
  EXPECT_EQ(app->DumpBlocks(), "[]");
  EXPECT_EQ(app->DumpBlockFull(0), "{\"error\": \"no active session\"}");
}

// Dumps taken while a run is inside its model call see only closed blocks: the run's open block
// is its own. Once the run has closed its block, the dumps show it.
TEST_F(AppTest, DumpsBesideARunNeverSeeOrTouchItsOpenBlock) {
  home.Write(".orvex/config.json",
             json{{"providers",
                   {{"openai", {{"api_key", "k"}, {"enabled", true}, {"models", {{"m1", {{"enabled", true}}}}}}}}},
                  {"default_model", "openai:m1"}}
                 .dump());
  // Shared with the application through the factory below, so the test can script replies for the
  // client that the run uses.
  auto llm = std::make_shared<orvex::testing::ScriptedProvider>();
  auto o = options();
  o.ClientFactory = [llm](const std::string&, const std::string&, const std::string&, const std::string&) {
    return llm;
  };
  auto app = start(std::move(o));
  ASSERT_TRUE(app);
  FakeHost host;
  app->Startup(host);
  ASSERT_TRUE(app->CreateConversation());

  // One promise tells the test that the run has reached the model call, the other keeps it there
  // until the dumps have been checked. The second is read through a shared future, which can be
  // copied into the callback while a plain future cannot.
  std::promise<void> inCall, release;
  auto released = release.get_future().share();
  auto reply = orvex::testing::ScriptedReply::Text("the answer");
  // Runs on the run's side. It may be called only once, because setting the same promise twice
  // throws.
  reply.OnCall = [&inCall, released] {
    inCall.set_value();
    released.wait();
  };
  // Queued before the message is sent, since the run may ask for its reply at once.
  llm->Push(reply);
  ASSERT_TRUE(app->SendMessage("the question"));
  auto reached = inCall.get_future();
  // A limit is set so that a run that never reaches the model fails the test here instead of
  // blocking it.
  ASSERT_EQ(reached.wait_for(std::chrono::seconds(20)), std::future_status::ready);

  // Repeated to show that a dump does not change what the next one sees, nor close the run's
  // block.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(app->DumpContext(), "[]");
    EXPECT_EQ(app->DumpBlocks(), "[]");
    EXPECT_EQ(app->DumpBlockFull(0), "{\"error\": \"block not found\"}");
    EXPECT_EQ(app->GetContextStats(), (std::map<std::string, int64_t>{{"messages", 0}, {"tokens", 0}, {"blocks", 0}}));
    EXPECT_THAT(app->DumpWorkingMemory(), HasSubstr("the question")) << "the run set its task";
  }
  release.set_value();

  // The block closes some time after the reply, so this polls up to 4000 times at 5 ms, about 20
  // seconds. If it never closes, the array check below fails.
  for (int i = 0; i < 4000 && app->GetContextStats()["blocks"] == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  json block = json::parse(app->DumpBlockFull(0));
  ASSERT_TRUE(block.is_array()) << block;
  // At least the question and the answer; only the first and last messages are compared, so others
  // may stand between them.
  ASSERT_GE(block.size(), 2u);
  EXPECT_EQ(block.front(), (json{{"role", "user"}, {"content", "the question"}}));
  EXPECT_EQ(block.back()["content"], "the answer");
  EXPECT_EQ(json::parse(app->DumpBlocks()).size(), 1u);
  EXPECT_THAT(app->DumpContext(), HasSubstr("the question"));
  // The block can be closed while the run is still finishing, so the test gives it about 10
  // seconds to end before shutting down.
  for (int i = 0; i < 2000 && app->IsRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  app->Shutdown();
}

}  // namespace
}  // namespace orvex::desktop::apptest
