// Debug views and export. Every view takes the application lock only to find the active
// session, then reads it unlocked (memory and working memory lock themselves) and prepares a
// block of its own, so it may run beside a run. The export takes the host under hostMu_ only to copy the
// pointer: the save dialog may stay open for minutes.
#include <re2/re2.h>

#include <string_view>

#include "agent/memory/memory.h"
#include "core/json.h"
#include "core/text.h"
#include "desktop/app.h"
#include "desktop/bind_parts.h"
#include "fs/fs.h"

namespace orvex::desktop {
namespace {

constexpr std::string_view kSaveTitle = "Сохранить чат в Markdown";
constexpr std::string_view kNoSession = "{\"error\": \"no active session\"}";
constexpr std::string_view kBlockNotFound = "{\"error\": \"block not found\"}";
constexpr mode_t kExportMode = 0644;

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Re-indents valid JSON text by two spaces a level, in the layout of DumpJSON(j, 2), while keeping
// every scalar byte for byte: tool-call arguments are raw JSON, and a parse and dump would
// rewrite their numbers (2.50 becomes 2.5, large integers lose digits).
std::string indentJSON(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 4);
  int depth = 0;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    switch (c) {
      case '"': {
        size_t j = i + 1;
        while (j < in.size() && in[j] != '"') j += in[j] == '\\' ? 2 : 1;
        out.append(in.substr(i, j + 1 - i));
        i = j;
        break;
      }
      case '{':
      case '[': {
        size_t j = i + 1;
        while (j < in.size() && isJSONSpace(in[j])) ++j;
        if (j < in.size() && (in[j] == '}' || in[j] == ']')) {  // empty: stays on one line
          out += c;
          out += in[j];
          i = j;
          break;
        }
        out += c;
        ++depth;
        newline();
        break;
      }
      case '}':
      case ']':
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += ',';
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        if (!isJSONSpace(c)) out += c;
    }
  }
  return out;
}

std::string messagesJSON(const std::vector<provider::Message>& ms) { return indentJSON(provider::MarshalMessages(ms)); }

// The chosen path gets ".md" when its last element has no extension at all.
std::string withMarkdownExtension(std::string path) {
  size_t slash = path.rfind('/');
  std::string_view last =
      slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  if (last.find('.') == std::string_view::npos) path += ".md";
  return path;
}

}  // namespace

void App::SetDebugMode(bool on) {
  std::lock_guard lk(mu_);
  debugMode_ = on;
}

bool App::IsDebugMode() const {
  std::lock_guard lk(mu_);
  return debugMode_;
}

std::string App::DumpContext() const {
  auto s = activeSession();
  if (!s) return "[]";
  memory::Block block = s->Mem->Prepare();
  return messagesJSON(block.BuildContext());
}

std::string App::DumpWorkingMemory() const {
  auto s = activeSession();
  if (!s) return "";
  return s->WM->Render();
}

std::string App::DumpBlocks() const {
  auto s = activeSession();
  if (!s) return "[]";
  return DumpJSON(memory::BlockInfosToJSON(s->Mem->BlockInfos()), 2);
}

std::string App::DumpBlockFull(int64_t index) const {
  auto s = activeSession();
  if (!s) return std::string(kNoSession);
  auto ms = s->Mem->BlockMessages(index);
  if (!ms) return std::string(kBlockNotFound);
  return messagesJSON(*ms);
}

std::map<std::string, int64_t> App::GetContextStats() const {
  auto s = activeSession();
  if (!s) return {{"messages", 0}, {"tokens", 0}, {"blocks", 0}};
  return s->ContextStats();
}

Result<void> App::ExportConversationMarkdown(const std::string& /*id: not part of the name*/,
                                             const std::string& content, const std::string& title) {
  if (TrimUnicodeSpace(content).empty()) return tl::unexpected(Error::New("empty content"));
  std::string defaultName = detail::SanitizeFileName(title) + ".md";
  shell::Host* host = nullptr;
  {
    std::lock_guard lk(hostMu_);
    host = shutDown_ ? nullptr : host_;
  }
  if (!host) return tl::unexpected(Error::New("the window is not ready"));
  // In browser mode this is the "not available" error, passed on as it is: the front end
  // recognises it and downloads the document itself.
  shell::DialogTexts texts = englishInterface() ? shell::DialogTexts{"Save the chat as Markdown", "Save", "Cancel"}
                                                : shell::DialogTexts{std::string(kSaveTitle), "Сохранить", "Отмена"};
  auto chosen = host->SaveFile(texts, defaultName, {shell::FileFilter{"Markdown", {"*.md"}}});
  if (!chosen) return tl::unexpected(chosen.error());
  if (chosen->empty()) return {};
  // Writing where the user chose is the point of the operation; the path is not second-guessed.
  return fs::ReplaceFile(withMarkdownExtension(std::move(*chosen)), content, {.Mode = kExportMode}, env_);
}

namespace detail {

std::string SanitizeFileName(std::string_view name) {
  constexpr std::string_view kFallback = "chat";
  std::string_view trimmed = TrimUnicodeSpace(name);
  if (trimmed.empty()) return std::string(kFallback);
  // RE2's Unicode classes decide what a letter or a decimal digit is in any script. RE2 skips
  // bytes that are not UTF-8 instead of matching them, so they become U+FFFD (a symbol) first.
  static const RE2 other(R"([^\p{L}\p{Nd}_-]+)");
  std::string out = SanitizeUTF8(trimmed);
  RE2::GlobalReplace(&out, other, "-");
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return std::string(kFallback);
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e + 1 - b);
}

}  // namespace detail

namespace bindparts {

void bindDebug(App& app, shell::Bindings& b) {
  bind<bool>(b, "SetDebugMode", [&app](bool on) { app.SetDebugMode(on); });
  bind(b, "IsDebugMode", [&app] { return app.IsDebugMode(); });
  bind(b, "DumpContext", [&app] { return app.DumpContext(); });
  bind(b, "DumpWorkingMemory", [&app] { return app.DumpWorkingMemory(); });
  bind(b, "DumpBlocks", [&app] { return app.DumpBlocks(); });
  bind<int64_t>(b, "DumpBlockFull", [&app](int64_t index) { return app.DumpBlockFull(index); });
  bind(b, "GetContextStats", [&app] { return app.GetContextStats(); });
  bind<std::string, std::string, std::string>(
      b, "ExportConversationMarkdown",
      [&app](const std::string& id, const std::string& content, const std::string& title) {
        return app.ExportConversationMarkdown(id, content, title);
      });
}

}  // namespace bindparts
}  // namespace orvex::desktop
