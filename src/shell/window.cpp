#include "shell/window.h"

#include <dlfcn.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/log.h"
#include "core/secret_env.h"
#include "core/text.h"
#include "shell/assets.h"
#include "shell/window_bridge.h"
#include "shell/window_pool.h"

namespace orvex::shell {

namespace {

using detail::EventQueue;
using detail::Navigation;

constexpr std::string_view kMessageHandler = "orvex";
// Calls may block for minutes (a dialog, a question to the user), so the pool grows well past
// the core count; beyond this, calls wait for a free thread.
constexpr size_t kMaxCallThreads = 32;
constexpr auto kCallDrainTimeout = std::chrono::seconds(3);
constexpr int kFallbackWidth = 1024, kFallbackHeight = 768;
constexpr size_t kLoggedURIBytes = 200;

constexpr const char* kCancelLabel = "Отмена";
constexpr const char* kChooseLabel = "Выбрать";
constexpr const char* kSaveLabel = "Сохранить";

// Runs fn once on the GTK main thread. The window drains these before it is destroyed, so a
// closure may hold pointers into it.
void runOnMain(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string displayName() {
  if (const char* d = std::getenv("WAYLAND_DISPLAY"); d != nullptr && *d != '\0') return d;
  if (const char* d = std::getenv("DISPLAY"); d != nullptr && *d != '\0') return d;
  return "(DISPLAY is not set)";
}

std::string forLog(std::string_view uri) { return Truncate(uri, kLoggedURIBytes, "..."); }

// Its own function so that the leak checker's suppressions can name it: the web engine keeps a
// few objects from a view's construction for the rest of the process.
WebKitWebView* newWebView(WebKitWebContext* context, WebKitUserContentManager* content) {
  return WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
}

// The user's browser or mail program opens the link. An argument vector, never a shell, and the
// environment without the model-service keys.
void openExternally(const std::string& uri) {
  std::vector<std::string> env = EnvironWithoutSecrets();
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = "xdg-open";
  std::string arg = uri;
  char* argv[] = {program.data(), arg.data(), nullptr};
  GError* err = nullptr;
  if (!g_spawn_async(nullptr, argv, envp.data(),
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr,
                     nullptr, &err)) {
    log::Warn("window: cannot open link", {{"uri", forLog(uri)}, {"error", err != nullptr ? err->message : "?"}});
    if (err != nullptr) g_error_free(err);
    return;
  }
  log::Info("window: link opened outside", {{"uri", forLog(uri)}});
}

struct DialogRequest {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  DialogTexts texts{""};
  std::string defaultName;
  std::vector<FileFilter> filters;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string answer;

  GtkWidget* dialog = nullptr;  // main thread only
};

// Mesa's software GL (LLVM inside, some 20 MiB) would come into this process twice though the
// window draws nothing with GL (hardware acceleration is off): GDK probes GLX at gtk_init, and the
// web context opens an EGL display. So GDK's GL is switched off for gtk_init, and the EGL
// dispatcher makes its one search for drivers while it is told that there are none. The
// environment is put back right after gtk_init, before WebKit starts a thread or a process: the
// web process needs EGL. A variable the user set is left alone.
//
// Changing the environment is safe only while no other thread reads it: this runs before the
// program starts threads, and the only one the libraries have started by then is the JavaScript
// engine's idle memory scavenger.
class GLKeptOut {
 public:
  GLKeptOut() {
    set("GDK_GL", "disable");
    if (set("__EGL_VENDOR_LIBRARY_FILENAMES", "/dev/null")) {
      // The dispatcher (a library WebKit links) reads the variable once, on its first call.
      using QueryString = const char* (*)(void*, int);
      constexpr int kEGLExtensions = 0x3055;
      if (auto query = reinterpret_cast<QueryString>(dlsym(RTLD_DEFAULT, "eglQueryString")); query != nullptr) {
        query(nullptr, kEGLExtensions);
      }
    }
  }
  ~GLKeptOut() { Restore(); }
  GLKeptOut(const GLKeptOut&) = delete;
  GLKeptOut& operator=(const GLKeptOut&) = delete;

  void Restore() {
    for (const std::string& name : set_) unsetenv(name.c_str());
    set_.clear();
  }

 private:
  bool set(const char* name, const char* value) {
    if (std::getenv(name) != nullptr || setenv(name, value, 0) != 0) return false;
    set_.emplace_back(name);
    return true;
  }

  std::vector<std::string> set_;
};

class Window final : public Host {
 public:
  explicit Window(WindowOptions options) : options_(std::move(options)) {}
  ~Window() override;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Opens the display and starts loading the page; WebKit's processes start now.
  Result<void> Open();
  // Serves the page until the window closes.
  Result<void> Run(const Bindings& bindings, const Hooks& hooks);

  void Emit(const std::string& name, const nlohmann::json& payload) override;
  Result<std::string> SelectDirectory(const DialogTexts& texts) override;
  Result<std::string> SaveFile(const DialogTexts& texts, const std::string& defaultName,
                               const std::vector<FileFilter>& filters) override;

 private:
  void build();
  void applyBackground();
  void requestClose();
  void teardown();

  // Signal handlers (main thread).
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean onUnixSignal(gpointer self);
  static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer);
  static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self);
  static void onSchemeRequest(WebKitURISchemeRequest* request, gpointer self);
  static gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self);

  void serveCall(JSCValue* value, WebKitScriptMessageReply* reply);
  void reply(JSCContext* jsContext, WebKitScriptMessageReply* reply, const std::string& text);
  bool showsApp() const;
  void flushEvents(std::vector<detail::OutEventPtr> events);

  Result<std::string> runDialog(const std::shared_ptr<DialogRequest>& req);
  void showDialog(const std::shared_ptr<DialogRequest>& req);
  void finishDialog(const std::shared_ptr<DialogRequest>& req, std::string answer);

  const WindowOptions options_;
  const Bindings* bindings_ = nullptr;  // set by Run, before the first call is served
  bool opened_ = false;
  std::thread::id mainThread_;

  GMainLoop* loop_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  guint sigint_ = 0, sigterm_ = 0;
  bool firstCallLogged_ = false;  // main thread
  bool pageReady_ = false;        // main thread: the current page has made a call

  detail::WorkerPool pool_{kMaxCallThreads};
  // The browser's per-reader bounds (browser_http.h), so that both transports act alike.
  EventQueue events_{detail::OutboxLimits{}};

  std::mutex mu_;  // guards closing_ and dialogs_
  bool closing_ = false;
  std::vector<std::shared_ptr<DialogRequest>> dialogs_;
  std::atomic<bool> closed_{false};  // mirrors closing_ for lock-free reads on the main thread
};

Result<void> Window::Open() {
  GLKeptOut gl;
  if (!gtk_init_check(nullptr, nullptr)) return Fail(Error::Format("cannot open display {}", displayName()));
  gl.Restore();
  mainThread_ = std::this_thread::get_id();
  if (g_get_prgname() == nullptr) g_set_prgname("orvex");
  loop_ = g_main_loop_new(nullptr, FALSE);

  build();
  opened_ = true;
  // The web process starts loading its libraries and then the page while the caller and Run go
  // on; no call is served before Run, since calls arrive on this thread.
  webkit_web_view_load_uri(view_, std::string(detail::kAppIndex).c_str());
  sigint_ = g_unix_signal_add(SIGINT, onUnixSignal, this);
  sigterm_ = g_unix_signal_add(SIGTERM, onUnixSignal, this);
  gtk_widget_show_all(window_);
  return Ok();
}

Window::~Window() {
  if (!opened_) return;
  // Opened and never run: the caller could not build what the calls need.
  g_source_remove(sigint_);
  g_source_remove(sigterm_);
  pool_.Close();
  teardown();
}

Result<void> Window::Run(const Bindings& bindings, const Hooks& hooks) {
  bindings_ = &bindings;
  if (hooks.Startup) hooks.Startup(*this);

  // A signal during Startup has already asked to close.
  if (!closed_.load()) g_main_loop_run(loop_);

  g_source_remove(sigint_);
  g_source_remove(sigterm_);
  if (!pool_.WaitIdle(kCallDrainTimeout)) {
    log::Warn("window: calls still running at shutdown", {{"waited", kCallDrainTimeout}});
  }
  if (hooks.Shutdown) hooks.Shutdown();
  // Shutdown has cancelled what could still be running; the threads must be joined before the
  // bindings and this window go away.
  pool_.Close();
  teardown();
  opened_ = false;
  return Ok();
}

void Window::build() {
  content_ = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kMessageHandler.data(), nullptr);
  std::string signal = "script-message-with-reply-received::" + std::string(kMessageHandler);
  g_signal_connect(content_, signal.c_str(), G_CALLBACK(onScriptMessage), this);

  context_ = webkit_web_context_new();
  // Every page is served from memory with no-store: a web cache would only hold memory.
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  std::string scheme(detail::kAppScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  // Module scripts and their chunks are fetched in CORS mode (crossorigin).
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), onSchemeRequest, this, nullptr);

  view_ = newWebView(context_, content_);
  const char* devtools = std::getenv("ORVEX_DEVTOOLS");
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, devtools != nullptr && std::string_view(devtools) == "1");
  // The page is a plain document with no WebGL or heavy animation: drawing it in software costs
  // the GL driver's memory in both the web process and ours (a software GL under a virtual X
  // server) and starts no faster.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(onLoadFailed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options_.Title.c_str());
  if (options_.MinWidth > 0 && options_.MinHeight > 0) {
    GdkGeometry geometry{};
    geometry.min_width = options_.MinWidth;
    geometry.min_height = options_.MinHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_default_size(GTK_WINDOW(window_), std::max(options_.MinWidth, kFallbackWidth),
                              std::max(options_.MinHeight, kFallbackHeight));
  applyBackground();
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
}

void Window::applyBackground() {
  GdkRGBA rgba{options_.R / 255.0, options_.G / 255.0, options_.B / 255.0, options_.A / 255.0};
  webkit_web_view_set_background_color(view_, &rgba);
  std::string css = fmt::format("window {{ background-color: rgba({}, {}, {}, {:.3f}); }}", options_.R, options_.G,
                                options_.B, options_.A / 255.0);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// The window stays on screen (hidden) until the calls in flight are done, so their replies and
// dialogs still have a view to refer to; from here on nothing new starts.
void Window::requestClose() {
  std::vector<std::shared_ptr<DialogRequest>> open;
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    closing_ = true;
    open.swap(dialogs_);
  }
  closed_.store(true);
  events_.Close();
  for (const auto& req : open) finishDialog(req, "");
  gtk_widget_hide(window_);
  g_main_loop_quit(loop_);
}

void Window::teardown() {
  gtk_widget_destroy(window_);
  window_ = nullptr;
  view_ = nullptr;
  // Replies, flushes and dialogs queued for the main thread find the window closed and only
  // release what they hold.
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  g_object_unref(content_);
  g_object_unref(context_);
  g_main_loop_unref(loop_);
}

gboolean Window::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<Window*>(self)->requestClose();
  return TRUE;
}

gboolean Window::onUnixSignal(gpointer self) {
  log::Info("window: closing on signal");
  // What the close button does. Not through a delete event: GTK drops that while a modal
  // dialog holds the grab.
  static_cast<Window*>(self)->requestClose();
  return G_SOURCE_CONTINUE;
}

void Window::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A new page: its script has not set up window.__orvex yet.
  if (event == WEBKIT_LOAD_STARTED) {
    auto* w = static_cast<Window*>(self);
    w->pageReady_ = false;
    w->events_.SetReady(false);
  }
}

gboolean Window::onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  // A refused navigation also ends here, as a cancelled load.
  if (!g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
    log::Error("window: page load failed", {{"uri", forLog(uri != nullptr ? uri : "")}, {"error", error->message}});
  }
  return FALSE;
}

void Window::onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  log::Error("window: web process ended",
             {{"reason", reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                         : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
                                                                              : "terminated"}});
}

gboolean Window::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = raw != nullptr ? raw : "";
  Navigation kind = detail::ClassifyNavigation(uri);
  // The app never opens a second window; an app link with target=_blank is refused too.
  if (kind == Navigation::App && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (kind == Navigation::External) {
    openExternally(uri);
  } else {
    log::Warn("window: navigation refused", {{"uri", forLog(uri)}});
  }
  return TRUE;
}

void Window::onSchemeRequest(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<std::string_view> path = detail::AppAssetPath(uri != nullptr ? uri : "");
  std::optional<Asset> asset = path ? FindAsset(*path) : std::nullopt;

  static constexpr std::string_view kNotFound = "not found";
  std::string_view body = asset ? asset->Data : kNotFound;
  GInputStream* stream = g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  std::string mime = asset ? std::string(asset->MimeType) : "text/plain; charset=utf-8";
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  if (asset) {
    webkit_uri_scheme_response_set_status(response, 200, "OK");
  } else {
    // A status rather than a failed load, so the page can tell a missing file from a broken one.
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    log::Warn("window: asset not found", {{"uri", forLog(uri != nullptr ? uri : "")}});
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", mime.c_str());
  // The files change with every build; an old cached chunk next to a new index breaks the page.
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

bool Window::showsApp() const {
  const char* uri = webkit_web_view_get_uri(view_);
  return uri != nullptr && detail::IsAppURI(uri);
}

gboolean Window::onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer self) {
  static_cast<Window*>(self)->serveCall(value, reply);
  return TRUE;
}

void Window::serveCall(JSCValue* value, WebKitScriptMessageReply* reply) {
  JSCContext* jsContext = jsc_value_get_context(value);
  if (closed_.load()) {
    this->reply(jsContext, reply, detail::ReplyText(Fail(Error::New("the window is closing"))));
    return;
  }
  if (!showsApp()) {
    const char* uri = webkit_web_view_get_uri(view_);
    log::Warn("window: call refused from a foreign page", {{"uri", forLog(uri != nullptr ? uri : "")}});
    this->reply(jsContext, reply, detail::ReplyText(Fail(Error::New("calls are accepted only from the app's pages"))));
    return;
  }
  char* text = jsc_value_to_json(value, 0);
  auto call = detail::ParseCallMessage(text != nullptr ? text : "");
  g_free(text);
  if (!call) {
    this->reply(jsContext, reply, detail::ReplyText(Fail(call.error())));
    return;
  }
  if (!firstCallLogged_) {
    firstCallLogged_ = true;
    log::Info("window: first call", {{"method", call->Method}});
  }
  // WebKit reports a finished load before the page's module scripts have run; a page that calls
  // has run its script, and the front end installs window.__orvex before its first call.
  if (!pageReady_) {
    pageReady_ = true;
    flushEvents(events_.SetReady(true));
  }

  webkit_script_message_reply_ref(reply);
  g_object_ref(jsContext);
  bool queued = pool_.Submit([this, call = std::move(*call), reply, jsContext] {
    Result<nlohmann::json> result = bindings_->Call(call.Method, call.Args);
    std::string text = detail::ReplyText(result);
    runOnMain([this, reply, jsContext, text = std::move(text)] {
      this->reply(jsContext, reply, text);
      webkit_script_message_reply_unref(reply);
      g_object_unref(jsContext);
    });
  });
  if (!queued) {
    this->reply(jsContext, reply, detail::ReplyText(Fail(Error::New("the window is closing"))));
    webkit_script_message_reply_unref(reply);
    g_object_unref(jsContext);
  }
}

void Window::reply(JSCContext* jsContext, WebKitScriptMessageReply* reply, const std::string& text) {
  // After the window is gone the page is too; releasing the reply is all that is left.
  if (window_ == nullptr) return;
  JSCValue* value = jsc_value_new_string(jsContext, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

void Window::Emit(const std::string& name, const nlohmann::json& payload) {
  auto pushed = events_.Add(detail::MakeOutEvent(name, payload, detail::EmitScript(name, payload)), payload);
  if (pushed.NeedFlush) runOnMain([this] { flushEvents(events_.TakeForFlush()); });
  if (pushed.Outbox.OverflowBegan) {
    log::Warn("window: event queue full, dropping events",
              {{"event", name}, {"dropped", pushed.Outbox.Dropped}, {"into", detail::kResyncEvent}});
  }
  if (pushed.Outbox.LossBegan) {
    log::Error("window: the page has taken no events for too long, losing the oldest", {{"event", name}});
  }
}

void Window::flushEvents(std::vector<detail::OutEventPtr> events) {
  if (events.empty() || window_ == nullptr) return;
  // The app's events are for the app's page only.
  if (!showsApp()) return;
  std::string made;
  for (const detail::OutEventPtr& ev : events) {
    // Merged pieces and resyncs are written here, on the main thread, once they stop changing.
    if (ev->Encoded.empty()) made = detail::EmitScript(ev->Name, ev->Payload);
    const std::string& script = ev->Encoded.empty() ? made : ev->Encoded;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

Result<std::string> Window::SelectDirectory(const DialogTexts& texts) {
  auto req = std::make_shared<DialogRequest>();
  req->action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  req->texts = texts;
  return runDialog(req);
}

Result<std::string> Window::SaveFile(const DialogTexts& texts, const std::string& defaultName,
                                     const std::vector<FileFilter>& filters) {
  auto req = std::make_shared<DialogRequest>();
  req->action = GTK_FILE_CHOOSER_ACTION_SAVE;
  req->texts = texts;
  req->defaultName = defaultName;
  req->filters = filters;
  return runDialog(req);
}

Result<std::string> Window::runDialog(const std::shared_ptr<DialogRequest>& req) {
  // The answer comes from the main loop, which a wait here would stop.
  if (std::this_thread::get_id() == mainThread_) {
    return Fail(Error::New("a dialog cannot be opened from the window's main thread"));
  }
  {
    std::lock_guard lock(mu_);
    if (closing_) return std::string();
    dialogs_.push_back(req);
  }
  runOnMain([this, req] { showDialog(req); });
  std::unique_lock lock(req->mu);
  req->cv.wait(lock, [&] { return req->done; });
  return req->answer;
}

void Window::showDialog(const std::shared_ptr<DialogRequest>& req) {
  {
    std::lock_guard lock(req->mu);
    if (req->done) return;  // answered by the close
  }
  bool save = req->action == GTK_FILE_CHOOSER_ACTION_SAVE;
  const DialogTexts& texts = req->texts;
  const char* accept = !texts.Accept.empty() ? texts.Accept.c_str() : save ? kSaveLabel : kChooseLabel;
  const char* cancel = !texts.Cancel.empty() ? texts.Cancel.c_str() : kCancelLabel;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(texts.Title.c_str(), GTK_WINDOW(window_), req->action, cancel,
                                                  GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!req->defaultName.empty()) gtk_file_chooser_set_current_name(chooser, req->defaultName.c_str());
  }
  for (const FileFilter& f : req->filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.Name.c_str());
    for (const std::string& pattern : f.Patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  req->dialog = dialog;

  struct Binding {
    Window* window;
    std::shared_ptr<DialogRequest> req;
  };
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* b = static_cast<Binding*>(data);
        std::string answer;
        if (response == GTK_RESPONSE_ACCEPT) {
          if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)); name != nullptr) {
            answer = name;
            g_free(name);
          }
        }
        // Destroying the dialog frees b; keep what is needed.
        Window* window = b->window;
        std::shared_ptr<DialogRequest> req = b->req;
        window->finishDialog(req, std::move(answer));
      }),
      new Binding{this, req}, [](gpointer data, GClosure*) { delete static_cast<Binding*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_widget_show(dialog);
}

// Main thread. Idempotent: the close and the dialog's own response may both arrive.
void Window::finishDialog(const std::shared_ptr<DialogRequest>& req, std::string answer) {
  {
    std::lock_guard lock(mu_);
    std::erase(dialogs_, req);
  }
  if (GtkWidget* dialog = std::exchange(req->dialog, nullptr); dialog != nullptr) gtk_widget_destroy(dialog);
  std::lock_guard lock(req->mu);
  if (req->done) return;
  req->done = true;
  req->answer = std::move(answer);
  req->cv.notify_all();
}

}  // namespace

struct OpenedWindow {
  Window window;
};

void OpenedWindowDeleter::operator()(OpenedWindow* w) const { delete w; }

Result<OpenedWindowPtr> OpenWindow(const WindowOptions& options) {
  OpenedWindowPtr opened(new OpenedWindow{Window(options)});
  if (auto ok = opened->window.Open(); !ok) return Fail(ok.error());
  return opened;
}

Result<void> RunWindow(OpenedWindowPtr window, const Bindings& bindings, const Hooks& hooks) {
  return window->window.Run(bindings, hooks);
}

Result<void> RunWindow(const WindowOptions& options, const Bindings& bindings, const Hooks& hooks) {
  auto opened = OpenWindow(options);
  if (!opened) return Fail(opened.error());
  return RunWindow(std::move(*opened), bindings, hooks);
}

}  // namespace orvex::shell
