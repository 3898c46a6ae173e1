// What the platform layer needs from the application, and what the application may ask of it.
// No GTK here: the window and the browser bridge both serve the same Bindings and implement the
// same Host.
//
// Thread safety: a Bindings table is filled before serving starts and read-only afterwards; its
// methods may be called from several threads at once. Host methods may be called from any thread.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"

namespace orvex::shell {

// A bound method: the JSON array of positional arguments in, the JSON result out. An error
// becomes a failed call whose message is the error's text.
using Method = std::function<Result<nlohmann::json>(const nlohmann::json& args)>;

class Bindings {
 public:
  void Add(std::string name, Method method);
  // "unknown method %q" for a name not in the table; args must be an array.
  Result<nlohmann::json> Call(std::string_view name, const nlohmann::json& args) const;
  std::vector<std::string> Names() const;

 private:
  std::map<std::string, Method, std::less<>> methods_;
};

// The reply to a call, as both transports send it: {"result": ...}, or {"error": text} with the
// "code" and "params" of a coded error in its chain (core/error.h), which the page translates.
nlohmann::json CallReply(Result<nlohmann::json> result);

// The text of the error that dialogs answer in browser mode.
inline constexpr std::string_view kNotInBrowserMode = "not available in browser mode";

struct FileFilter {
  std::string Name;                   // "Markdown"
  std::vector<std::string> Patterns;  // {"*.md"}
};

// What a native dialog says: its title and the labels of its two buttons; an empty label keeps the
// window's own. A title alone converts, for dialogs that need nothing else.
struct DialogTexts {
  DialogTexts(const char* title) : Title(title) {}
  DialogTexts(std::string title, std::string accept = {}, std::string cancel = {})
      : Title(std::move(title)), Accept(std::move(accept)), Cancel(std::move(cancel)) {}
  std::string Title, Accept, Cancel;
};

class Host {
 public:
  virtual ~Host() = default;
  // Sends a named event with one JSON payload to the front end. Never blocks on a slow reader.
  virtual void Emit(const std::string& name, const nlohmann::json& payload) = 0;
  // The native directory chooser; "" when the user cancelled.
  virtual Result<std::string> SelectDirectory(const DialogTexts& texts) = 0;
  // The native save dialog; "" when the user cancelled.
  virtual Result<std::string> SaveFile(const DialogTexts& texts, const std::string& defaultName,
                                       const std::vector<FileFilter>& filters) = 0;
};

// The application as the platform layer sees it. Startup runs before the first call is served;
// Shutdown after the last window closes or on SIGINT/SIGTERM, before the process ends.
struct Hooks {
  std::function<void(Host& host)> Startup;
  std::function<void()> Shutdown;
};

}  // namespace orvex::shell
