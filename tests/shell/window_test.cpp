// The real window under Xvfb (ctest starts these through xvfb-run), showing the fixture page of
// window_fixture_assets.cpp. The page asks the bound method "Next" for one step after another and
// sends back what each returned; the last "Next" closes the window with SIGTERM, as a desktop
// session would. A watchdog closes it too when a test goes wrong, so a failure never hangs.
#include "shell/window.h"

#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/log.h"
#include "core/secret_env.h"
#include "support/temp_dir.h"

namespace orvex::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Longer than the 60 s that the slowest bound method here may wait, so that such a wait ends
// before the watchdog steps in.
constexpr auto kWatchdog = 90s;
// The last test also uses this title to tell the app's window from GTK's own top-level windows.
constexpr const char* kTestTitle = "Орвекс - тест";

// The file dialogs keep their settings in memory rather than starting a session bus. Set before
// main, while the process has one thread.
[[maybe_unused]] const bool kMemorySettings = g_setenv("GSETTINGS_BACKEND", "memory", FALSE);

// A step's value, or the error it threw as {"error": text}.
json valueOf(const json& result) {
  // The page wraps what a step returned as {"value": ...}, so a step that returned 42 arrives as
  // {"value": 42} and gives 42 here.
  if (result.is_object() && result.contains("value")) return result["value"];
  return result;
}

// Runs fn on the GTK main thread and returns its value; nullopt when the main loop did not get
// to it in time (the window is closing).
template <class T>
std::optional<T> onMain(std::function<T()> fn) {
  // Shared between this call and the idle source: if the wait below times out, the source can
  // still run the task later without touching freed memory.
  auto task = std::make_shared<std::packaged_task<T()>>(std::move(fn));
  std::future<T> result = task->get_future();
  // The default priority puts the task level with ordinary events; the usual idle priority would
  // let a busy loop postpone it. The last argument frees the source's share of the task even if
  // the source is removed before it runs.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (**static_cast<std::shared_ptr<std::packaged_task<T()>>*>(data))();
        // One run only: a packaged_task throws when it is invoked a second time.
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<std::packaged_task<T()>>(task),
      [](gpointer data) { delete static_cast<std::shared_ptr<std::packaged_task<T()>>*>(data); });
  // Call this from a worker thread. On the main thread it would block the very loop that has to
  // run the task, until the time is up.
  if (result.wait_for(30s) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// The visible file dialog, polled from a worker thread; nullptr when none showed up.
GtkWidget* waitForDialog() {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    auto found = onMain<GtkWidget*>([] {
      GtkWidget* dialog = nullptr;
      GList* all = gtk_window_list_toplevels();
      for (GList* l = all; l != nullptr; l = l->next) {
        auto* w = static_cast<GtkWidget*>(l->data);
        // A dialog can exist before it is shown or after it was hidden, so existing is not enough.
        if (GTK_IS_FILE_CHOOSER_DIALOG(w) && gtk_widget_get_visible(w)) dialog = w;
      }
      // Only the list belongs to the caller; the windows in it do not.
      g_list_free(all);
      return dialog;
    });
    // No value means the main loop did not answer, so polling further is pointless. A null pointer
    // inside the value means no dialog yet, and the loop tries again.
    if (!found) return nullptr;
    if (*found != nullptr) return *found;
    std::this_thread::sleep_for(20ms);
  }
  return nullptr;
}

// Touches widgets, so it has to run on the main thread, as does describeDialog. A response without
// a button gives an empty string.
std::string buttonLabel(GtkWidget* dialog, int response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
  const char* label = button != nullptr && GTK_IS_BUTTON(button) ? gtk_button_get_label(GTK_BUTTON(button)) : nullptr;
  return label != nullptr ? label : "";
}

// What the test can see of a file dialog: title, kind, buttons, name and filters.
json describeDialog(GtkWidget* dialog) {
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  json filters = json::array();
  GSList* list = gtk_file_chooser_list_filters(chooser);
  for (GSList* l = list; l != nullptr; l = l->next)
    filters.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(l->data)));
  // The list is the caller's to free, while the filters still belong to the chooser.
  g_slist_free(list);
  GtkFileChooserAction action = gtk_file_chooser_get_action(chooser);
  bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  // The name field belongs to save dialogs, so a folder dialog reports an empty name.
  char* name = save ? gtk_file_chooser_get_current_name(chooser) : nullptr;
  std::string kind = save ? "save" : action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "folder" : "other";
  json out = {
      {"title", gtk_window_get_title(GTK_WINDOW(dialog))},
      {"action", kind},
      {"cancel", buttonLabel(dialog, GTK_RESPONSE_CANCEL)},
      {"accept", buttonLabel(dialog, GTK_RESPONSE_ACCEPT)},
      {"name", name != nullptr ? name : ""},
      {"filters", filters},
      {"overwriteConfirmation", static_cast<bool>(gtk_file_chooser_get_do_overwrite_confirmation(chooser))},
      {"modal", static_cast<bool>(gtk_window_get_modal(GTK_WINDOW(dialog)))},
      {"hasParent", gtk_window_get_transient_for(GTK_WINDOW(dialog)) != nullptr},
  };
  // GTK returned a copy of the name. It is freed only now, after the JSON above has taken its own.
  g_free(name);
  return out;
}

// One window run over the fixture page.
class PageRun {
 public:
  // The bound methods capture this object, so it has to outlive the window and stay where it is.
  explicit PageRun(std::vector<std::string> steps) : steps_(std::move(steps)) {
    bindings.Add("Next", [this](const json& args) { return next(args); });
    bindings.Add("ListProjects", [this](const json&) -> Result<json> {
      Note("ListProjects");
      return json::array({{{"id", "default"}, {"name", "Общее"}}});
    });
    bindings.Add("GetActiveProject", [](const json&) -> Result<json> {
      return json{{"id", "default"}, {"name", "Общее"}};
    });
  }

  // Public so that a test can add its own methods and hooks, which has to happen before Run hands
  // both to the window.
  Bindings bindings;
  Hooks hooks;

  // Runs the window until the steps are done or the watchdog closes it.
  Result<void> Run() {
    // Recorded before the window starts, so that a test can check afterwards that the bound
    // methods ran on other threads.
    mainThread_ = std::this_thread::get_id();
    std::jthread watchdog([this](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      // The predicate never holds, so the wait ends either on the stop request or after the full
      // time. Both return false, and the stop token tells them apart.
      if (!cv.wait_for(lock, stop, kWatchdog, [] { return false; }) && !stop.stop_requested()) {
        timedOut_ = true;
        ::kill(::getpid(), SIGTERM);
      }
    });
    auto ran =
        RunWindow({.Title = kTestTitle, .MinWidth = 800, .MinHeight = 600, .R = 23, .G = 23, .B = 28}, bindings, hooks);
    // Wakes the watchdog at once. The jthread is joined on leaving Run, so no late SIGTERM can hit
    // the next test.
    watchdog.request_stop();
    return ran;
  }

  // Run succeeds after a watchdog close too, since SIGTERM is a normal way to end the window.
  // Tests therefore check this as well as the result of Run.
  bool TimedOut() const { return timedOut_; }
  std::thread::id MainThread() const { return mainThread_; }

  // Returns a copy taken under the lock, because bound methods write the results from worker
  // threads.
  std::vector<json> Results() {
    std::lock_guard lock(mu_);
    return results_;
  }
  void Note(std::string what) {
    std::lock_guard lock(mu_);
    notes_.push_back(std::move(what));
  }
  std::vector<std::string> Notes() {
    std::lock_guard lock(mu_);
    return notes_;
  }
  // Called by the bound methods: where they ran.
  void NoteThread() {
    std::lock_guard lock(mu_);
    callThreads_.push_back(std::this_thread::get_id());
  }
  std::vector<std::thread::id> CallThreads() {
    std::lock_guard lock(mu_);
    return callThreads_;
  }

 private:
  Result<json> next(const json& args) {
    // Has to come before the lock below: NoteThread takes the same mutex, which is not recursive,
    // and would deadlock under it.
    NoteThread();
    std::lock_guard lock(mu_);
    // The first call has nothing to report. With two steps there are three calls: the first
    // fetches step 0, the second brings its result and fetches step 1, the third brings that
    // result and closes the window.
    if (asked_ > 0) results_.push_back(args.empty() ? json() : args[0]);
    if (asked_ < steps_.size()) return steps_[asked_++];
    ++asked_;
    ::kill(::getpid(), SIGTERM);
    // A null step ends the page's loop.
    return json();
  }

  std::vector<std::string> steps_;
  // Guards asked_, results_, notes_ and callThreads_.
  std::mutex mu_;
  size_t asked_ = 0;
  std::vector<json> results_;
  std::vector<std::string> notes_;
  std::vector<std::thread::id> callThreads_;
  std::thread::id mainThread_;
  // Written by the watchdog thread without mu_, hence atomic.
  std::atomic<bool> timedOut_{false};
};

// Put in front of a step that needs it, since each step is compiled as a function of its own and
// shares no local names with the others.
constexpr const char* kSleep = "const sleep = (ms) => new Promise((r) => setTimeout(r, ms));\n";

TEST(WindowTest, WithoutADisplayRunWindowFails) {
  // Once a display is open, clearing the variables no longer makes the window fail.
  if (gdk_display_get_default() != nullptr) GTEST_SKIP() << "the toolkit already has a display in this process";
  // Put back for the cases that run after this one in the same process.
  class UnsetEnv {
   public:
    explicit UnsetEnv(const char* name) : name_(name) {
      // Copied before the variable is removed, because the pointer from getenv may not survive
      // that.
      if (const char* v = std::getenv(name)) value_ = v;
      ::unsetenv(name);
    }
    ~UnsetEnv() {
      // A variable that was not set before stays unset.
      if (value_) ::setenv(name_, value_->c_str(), 1);
    }
    UnsetEnv(const UnsetEnv&) = delete;
    UnsetEnv& operator=(const UnsetEnv&) = delete;

   private:
    const char* name_;
    std::optional<std::string> value_;
  };
  // Both have to go, as GTK can reach a display through either X11 or Wayland.
  UnsetEnv display("DISPLAY"), wayland("WAYLAND_DISPLAY");
  bool started = false;
  Bindings bindings;
  auto ran = RunWindow({.Title = "x"}, bindings, {.Startup = [&](Host&) { started = true; }, .Shutdown = {}});
  ASSERT_FALSE(ran);
  EXPECT_THAT(ran.error().Text(), HasSubstr("cannot open display"));
  // The start-up hook must not run when there is no window to start.
  EXPECT_FALSE(started);
}

// The program opens its window before its own start-up, which can still fail: the dropped window
// closes without serving a call, and a window opened next serves as usual.
TEST(WindowTest, AnOpenedWindowThatNeverRunsCloses) {
  {
    // Lives only to the end of this block, so the window is destroyed without having run before
    // the next one opens.
    auto opened = OpenWindow({.Title = kTestTitle});
    ASSERT_TRUE(opened) << opened.error().Text();
  }
  PageRun run({"return 41 + 1"});
  ASSERT_TRUE(run.Run());
  ASSERT_FALSE(run.TimedOut());
  auto results = run.Results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(valueOf(results[0]), 42);
}

TEST(WindowTest, ServesTheModulePageAndAnswersCalls) {
  // Starts before the run so that the line about the first call is caught.
  log::Capture logs;
  // The results come back in the order of these steps. A step that throws reports {"error": text}
  // and the loop goes on, which is how the failing calls are checked.
  PageRun run({
      // The module graph: a static import, a lazily imported chunk, the style sheet.
      "return {bridge: window.__bridgeLoaded === true, lazy: (await window.__lazy()).value,"
      " styled: getComputedStyle(document.body).marginTop}",
      "const r = await fetch('./assets/main.js');"
      "return {status: r.status, type: r.headers.get('content-type'), cache: r.headers.get('cache-control')}",
      "const r = await fetch('./assets/missing.js'); return r.status",
      "return await window.__call('Echo', 'привет', [1, {a: null}], 2.5)",
      "return await window.__call('BadText')",
      "await window.__call('Fail')",
      "await window.__call('NoSuchMethod')",
      // Messages the page's helper would never send.
      "return await window.webkit.messageHandlers.orvex.postMessage({args: []})",
      "return await window.webkit.messageHandlers.orvex.postMessage({method: 'Echo', args: 5})",
  });
  // Returns the whole argument array, so the result shows how the page's separate arguments
  // arrive.
  run.bindings.Add("Echo", [&](const json& args) -> Result<json> {
    run.NoteThread();
    return args;
  });
  run.bindings.Add("BadText", [&](const json&) -> Result<json> {
    run.NoteThread();
    // An invalid UTF-8 byte in a result has to reach the page as U+FFFD and not break the reply.
    return json(
        "a\xff"
        "b");
  });
  run.bindings.Add("Fail", [&](const json&) -> Result<json> {
    run.NoteThread();
    return Fail(Wrap("save", Error::New("disk full")));
  });

  ASSERT_TRUE(run.Run());
  ASSERT_FALSE(run.TimedOut());
  auto results = run.Results();
  // Stops here when a result is missing, since the checks below index up to 8.
  ASSERT_EQ(results.size(), 9u) << json(results).dump();

  // The margin shows that the style sheet was applied: browsers give body a margin of 8px by
  // default, and the sheet sets 0.
  EXPECT_EQ(valueOf(results[0]), (json{{"bridge", true}, {"lazy", "lazy chunk"}, {"styled", "0px"}}));
  EXPECT_EQ(valueOf(results[1]),
            (json{{"status", 200}, {"type", "text/javascript; charset=utf-8"}, {"cache", "no-store"}}));
  // A missing asset is an ordinary 404 answer, so fetch returns it and does not throw.
  EXPECT_EQ(valueOf(results[2]), 404);
  EXPECT_EQ(valueOf(results[3]), json::parse(R"(["привет", [1, {"a": null}], 2.5])"));
  EXPECT_EQ(valueOf(results[4]),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(results[5], (json{{"error", "save: disk full"}}));
  ASSERT_TRUE(results[6].contains("error")) << results[6].dump();
  EXPECT_THAT(results[6]["error"].get<std::string>(), HasSubstr("NoSuchMethod"));
  // These two steps post to the handler directly and skip the helper that unpacks replies. The
  // error therefore arrives as JSON text in the value, not as an exception.
  EXPECT_EQ(json::parse(valueOf(results[7]).get<std::string>()),
            (json{{"error", "call message: method must be a non-empty string"}}));
  EXPECT_EQ(json::parse(valueOf(results[8]).get<std::string>()),
            (json{{"error", "call message: args must be an array"}}));

  auto threads = run.CallThreads();
  ASSERT_FALSE(threads.empty());
  for (auto id : threads) EXPECT_NE(id, run.MainThread()) << "a bound method ran on the main thread";

  // The page's first call is ListProjects, logged once.
  auto lines = logs.Lines();
  auto first = std::count_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.find("window: first call") != std::string::npos; });
  // Several calls were served, but only the first of the run may log this line.
  EXPECT_EQ(first, 1);
  EXPECT_THAT(logs.All(), HasSubstr("window: first call method=ListProjects"));
}

TEST(WindowTest, EventsBeforeTheLoadWaitAndAllArriveInOrder) {
  constexpr int kTicks = 300;
  // The second step waits for 3 + 300 + 1 = 304 events: three from start-up, the ticks and one
  // from another thread. It gives up after 30 s, so a lost event shows as a failed comparison and
  // not as a hang. The slice leaves out the three checked by the first step.
  PageRun run({
      "return window.__events",
      std::string(kSleep) + "await window.__call('EmitMany', " + std::to_string(kTicks) +
          ");"
          "const until = Date.now() + 30000;"
          "while (window.__events.length < " +
          std::to_string(3 + kTicks + 1) +
          " && Date.now() < until) await sleep(20);"
          "return window.__events.slice(3)",
  });
  // Starts as a success, so the check below also fails if the hook never ran.
  Result<std::string> fromMain = std::string("not called");
  Host* host = nullptr;
  run.hooks.Startup = [&](Host& h) {
    // Kept for EmitMany, which runs later on a worker while the window is still open.
    host = &h;
    h.Emit("early", json{{"n", 1}});
    h.Emit("bytes", json("a\xff"
                         "b"));
    h.Emit("say \"hi\"</script>", 3);
    // Dialogs are answered by the main loop; asking from it must fail, not hang.
    fromMain = h.SelectDirectory("x");
  };
  run.bindings.Add("EmitMany", [&](const json& args) -> Result<json> {
    int n = args.at(0).get<int>();
    for (int i = 0; i < n; ++i) host->Emit("tick", i);
    std::thread other([&] { host->Emit("other", "from another thread"); });
    // Joined before the call returns, and started after the last tick, so "other" has a definite
    // place at the end.
    other.join();
    return json();
  });

  ASSERT_TRUE(run.Run());
  ASSERT_FALSE(run.TimedOut());
  EXPECT_FALSE(fromMain);
  auto results = run.Results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(valueOf(results[0]), json::parse(R"([
      {"name": "early", "payload": {"n": 1}},
      {"name": "bytes", "payload": "a\ufffdb"},
      {"name": "say \"hi\"</script>", "payload": 3}])"));
  // The 301 events have to arrive one by one and in order, with none merged or dropped.
  json want = json::array();
  for (int i = 0; i < kTicks; ++i) want.push_back({{"name", "tick"}, {"payload", i}});
  want.push_back({{"name", "other"}, {"payload", "from another thread"}});
  EXPECT_EQ(valueOf(results[1]), want);
}

TEST(WindowTest, OnlyTheAppIsShownAndLinksOpenOutside) {
  testing::TempDir dir("orvex-window");
  const std::string log = dir / "xdg-open.log";
  dir.Write("bin/xdg-open",
            "#!/bin/sh\nprintf '%s|%s|%s\\n' \"$#\" \"$1\" \"${ORVEX_TEST_SECRET-unset}\" >> '" + log + "'\n");
  std::filesystem::permissions(dir / "bin/xdg-open", std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (dir / "bin" + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
  MarkSecretEnv("ORVEX_TEST_SECRET");
  ::setenv("ORVEX_TEST_SECRET", "sk-not-for-the-browser", 1);

  // Holds characters that a shell would act on. The address has to reach the opener unchanged and
  // as a single argument.
  const std::string link = "https://example.com/a?q=$(touch%20/tmp/x);b";
  // A link over the whole page, clicked with the pointer: a script's click would be a popup
  // that WebKit blocks before the window is asked.
  const std::string clickLink =
      "const sleep = (ms) => new Promise((r) => setTimeout(r, ms));"
      "async function clickLink(href, target) {"
      "  const a = document.createElement('a'); a.href = href; a.target = target; a.textContent = 'link';"
      "  a.style.cssText = 'position:fixed;left:0;top:0;width:100vw;height:100vh;display:block;z-index:9';"
      "  document.body.append(a); await sleep(100); await window.__call('Click'); await sleep(700); a.remove();"
      "}\n";
  log::Capture logs;
  // The marker is set on the first page's window object, so "kept" proves that the page was not
  // replaced by a link that went outside or was refused. The fifth step does replace the page, so
  // it never returns a value.
  PageRun run({
      clickLink + "window.__marker = 'kept'; location.href = '" + link + "'; await sleep(700); return window.__marker",
      clickLink + "await clickLink('mailto:someone@example.com?subject=hi', '_blank'); return window.__marker",
      clickLink + "await clickLink('file:///etc/passwd', ''); return window.__marker",
      clickLink + "await clickLink('./index.html?popup', '_blank'); return window.__marker",
      // The app's own pages may be shown: this page goes and a new one asks for the next step.
      clickLink + "location.href = './index.html?again'; await sleep(30000); return 'not replaced'",
      "return {search: location.search, marker: window.__marker ?? null}",
  });
  run.bindings.Add("Click", [](const json&) -> Result<json> {
    // Widgets may only be read on the main thread, while this method runs on a worker.
    auto origin = onMain<std::pair<int, int>>([] {
      int x = 0, y = 0;
      GList* all = gtk_window_list_toplevels();
      for (GList* l = all; l != nullptr; l = l->next) {
        auto* w = static_cast<GtkWidget*>(l->data);
        // A window without a GdkWindow has no position on the screen yet.
        if (gtk_widget_get_visible(w) && gtk_widget_get_window(w) != nullptr) {
          gdk_window_get_origin(gtk_widget_get_window(w), &x, &y);
        }
      }
      g_list_free(all);
      return std::pair{x, y};
    });
    if (!origin) return Fail(Error::New("the main loop did not answer"));
    // With a window of at least 800 by 600, a point 300 pixels in from its corner falls on the
    // link that covers the page.
    std::string command = "xdotool mousemove " + std::to_string(origin->first + 300) + " " +
                          std::to_string(origin->second + 300) + " click 1";
    if (std::system(command.c_str()) != 0) return Fail(Error::New("xdotool failed"));
    return json();
  });

  ASSERT_TRUE(run.Run());
  ASSERT_FALSE(run.TimedOut());
  auto results = run.Results();
  // Six steps, six results: the new page's first call brings null in place of the fifth step's
  // value, and then fetches the sixth step.
  ASSERT_EQ(results.size(), 6u) << json(results).dump();
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(valueOf(results[i]), "kept") << "step " << i;
  EXPECT_EQ(results[4], json()) << "the new page starts over";
  // The new page has a window object of its own, so the marker is gone.
  EXPECT_EQ(valueOf(results[5]), (json{{"search", "?again"}, {"marker", nullptr}}));

  // xdg-open runs detached from the window; give it time to write.
  std::string opened;
  // Two lines are expected. Polling ends as soon as both are there, or after 20 s.
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    opened = testing::ReadAll(log);
    if (std::count(opened.begin(), opened.end(), '\n') >= 2) break;
    std::this_thread::sleep_for(20ms);
  }
  // Comparing the whole log also proves that the file address and the app's own popup never
  // reached the opener.
  EXPECT_EQ(opened, "1|" + link + "|unset\n1|mailto:someone@example.com?subject=hi|unset\n");
  // The app never opens a second window, not even for its own pages.
  EXPECT_THAT(logs.All(), HasSubstr("window: navigation refused uri=orvex://app/index.html?popup"));
}

TEST(WindowTest, FileDialogs) {
  testing::TempDir dir("orvex-window");
  // PickDir blocks its worker until the dialog is answered, so the page does not await it first:
  // Answer has to run beside it on another worker.
  PageRun run({
      "const picked = window.__call('PickDir'); const dialog = await window.__call('Answer', 'cancel');"
      "return {dialog, picked: await picked}",
      "const picked = window.__call('PickDir'); const dialog = await window.__call('Answer', 'accept', '" + dir.Path() +
          "'); return {dialog, picked: await picked}",
      "const saved = window.__call('SaveAs'); const dialog = await window.__call('Answer', 'accept', '" + dir.Path() +
          "'); return {dialog, saved: await saved}",
      "return await window.__call('DialogOpen')",
  });
  Host* host = nullptr;
  run.hooks.Startup = [&](Host& h) { host = &h; };
  // A cancelled dialog is not an error: the result is an empty path, as the first step expects.
  run.bindings.Add("PickDir", [&](const json&) -> Result<json> {
    auto r = host->SelectDirectory("Папка проекта");
    if (!r) return Fail(r.error());
    return *r;
  });
  run.bindings.Add("SaveAs", [&](const json&) -> Result<json> {
    auto r = host->SaveFile("Экспорт", "chat.md", {{"Markdown", {"*.md"}}, {"Все файлы", {"*"}}});
    if (!r) return Fail(r.error());
    return *r;
  });
  run.bindings.Add("Answer", [&](const json& args) -> Result<json> {
    GtkWidget* dialog = waitForDialog();
    if (dialog == nullptr) return Fail(Error::New("no dialog showed up"));
    std::string how = args.at(0).get<std::string>();
    std::string folder = args.size() > 1 ? args[1].get<std::string>() : "";
    // Described before the folder changes, so the description shows the dialog as the app opened
    // it.
    auto described = onMain<json>([&] {
      json d = describeDialog(dialog);
      if (!folder.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str());
      return d;
    });
    if (!described) return Fail(Error::New("the main loop did not answer"));
    // The chooser changes folder in the background; answer once it is there, as a user would.
    for (auto until = std::chrono::steady_clock::now() + 20s; !folder.empty();) {
      // Asks anew each time through the main thread, letting the loop run in between so that the
      // folder change can finish.
      auto current = onMain<std::string>([&] {
        char* f = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
        std::string out = f != nullptr ? f : "";
        g_free(f);
        return out;
      });
      if (current && *current == folder) break;
      if (std::chrono::steady_clock::now() >= until) return Fail(Error::New("the dialog did not change folder"));
      std::this_thread::sleep_for(20ms);
    }
    // The dialog may be destroyed once it has its response, so its pointer is not used after this.
    onMain<bool>([&] {
      gtk_dialog_response(GTK_DIALOG(dialog), how == "accept" ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
      return true;
    });
    return *described;
  });
  run.bindings.Add("DialogOpen", [&](const json&) -> Result<json> {
    auto open = onMain<bool>([] {
      bool any = false;
      GList* all = gtk_window_list_toplevels();
      // Counts hidden dialogs too, unlike waitForDialog, because an answered dialog has to be
      // destroyed.
      for (GList* l = all; l != nullptr; l = l->next) any = any || GTK_IS_FILE_CHOOSER_DIALOG(l->data);
      g_list_free(all);
      return any;
    });
    // If the main loop does not answer, report a dialog as open, so that the check fails and does
    // not pass by accident.
    return open.value_or(true);
  });

  ASSERT_TRUE(run.Run());
  ASSERT_FALSE(run.TimedOut());
  auto results = run.Results();
  ASSERT_EQ(results.size(), 4u) << json(results).dump();
  // Shared by the cancelled and the accepted run, since the answer must not change how the dialog
  // looked.
  const json folderDialog = {
      {"title", "Папка проекта"},
      {"action", "folder"},
      {"cancel", "Отмена"},
      {"accept", "Выбрать"},
      {"name", ""},
      {"filters", json::array()},
      {"overwriteConfirmation", false},
      {"modal", true},
      {"hasParent", true},
  };
  EXPECT_EQ(valueOf(results[0]), (json{{"dialog", folderDialog}, {"picked", ""}}));
  EXPECT_EQ(valueOf(results[1]), (json{{"dialog", folderDialog}, {"picked", dir.Path()}}));
  // The saved path joins the folder chosen by Answer with the suggested name, which nobody edited.
  EXPECT_EQ(valueOf(results[2]), (json{{"dialog",
                                        {{"title", "Экспорт"},
                                         {"action", "save"},
                                         {"cancel", "Отмена"},
                                         {"accept", "Сохранить"},
                                         {"name", "chat.md"},
                                         {"filters", {"Markdown", "Все файлы"}},
                                         {"overwriteConfirmation", true},
                                         {"modal", true},
                                         {"hasParent", true}}},
                                       {"saved", dir / "chat.md"}}));
  EXPECT_EQ(valueOf(results[3]), false) << "an answered dialog stays on screen";
}

TEST(WindowTest, ClosingAnswersTheOpenDialogAndWaitsForCallsBeforeShutdown) {
  // Neither call is awaited, so the step ends with both still pending. The next request for a step
  // then closes the window over an open dialog and a running call.
  PageRun run({
      "window.__pick = window.__call('PickDir'); window.__slow = window.__call('Slow');"
      "await window.__call('WaitForDialog'); return true",
  });
  Host* host = nullptr;
  run.hooks.Startup = [&](Host& h) {
    host = &h;
    run.Note("startup");
  };
  run.hooks.Shutdown = [&] { run.Note("shutdown"); };
  run.bindings.Add("PickDir", [&](const json&) -> Result<json> {
    auto r = host->SelectDirectory("Папка проекта");
    // Closing answers the dialog as a cancel, which leaves exactly "picked:". An error would be
    // noted as "picked:<error>" and fail the order check.
    run.Note("picked:" + r.value_or("<error>"));
    return r.value_or("");
  });
  run.bindings.Add("Slow", [&](const json&) -> Result<json> {
    // Still busy well after the window began closing (which is what answers the dialog).
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      auto notes = run.Notes();
      // This note can only appear once the window is closing, because nothing else answers the
      // dialog.
      if (std::find(notes.begin(), notes.end(), "picked:") != notes.end()) break;
      std::this_thread::sleep_for(5ms);
    }
    // Keeps the call busy a little longer, so that a shutdown hook that did not wait would note
    // itself first.
    std::this_thread::sleep_for(300ms);
    run.Note("slow done");
    return json();
  });
  // Holds the step until the dialog is on screen; otherwise the window could close before there is
  // one to answer.
  run.bindings.Add("WaitForDialog", [&](const json&) -> Result<json> { return waitForDialog() != nullptr; });

  ASSERT_TRUE(run.Run());
  ASSERT_FALSE(run.TimedOut());
  auto results = run.Results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(valueOf(results[0]), true);
  auto notes = run.Notes();
  // ListProjects may come before or after the hooks' neighbours; only the order of these counts.
  std::erase(notes, "ListProjects");
  // "slow done" ahead of "shutdown" shows that the hook runs only after the pending calls have
  // returned.
  EXPECT_EQ(notes, (std::vector<std::string>{"startup", "picked:", "slow done", "shutdown"}));
  // The window and the dialog are gone, not just hidden (GTK keeps its own tooltip window).
  GList* left = gtk_window_list_toplevels();
  for (GList* l = left; l != nullptr; l = l->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
    EXPECT_FALSE(GTK_IS_FILE_CHOOSER_DIALOG(l->data));
    // A window may have no title, and building a std::string from a null pointer is undefined, so
    // null is turned into an empty string first.
    EXPECT_NE(std::string(title != nullptr ? title : ""), kTestTitle);
  }
  g_list_free(left);
}

}  // namespace
}  // namespace orvex::shell
