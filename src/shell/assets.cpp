/*
 * Finds embedded front-end files by request path and labels them with a MIME type. FindAsset first
 * reduces the path to the table's form, then scans the generated table for an exact,
 * case-sensitive match and takes the type from the extension. File contents are not copied: an
 * Asset holds views of the embedded bytes, and a path with no match gives an empty optional.
 */
#include "shell/assets.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <unordered_map>

#include "shell/assets_embedded.h"

namespace orvex::shell {

namespace detail {

std::string_view MimeTypeFor(std::string_view path) {
  static const std::unordered_map<std::string_view, std::string_view> kTypes = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"ttf", "font/ttf"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain; charset=utf-8"},
  };
  constexpr std::string_view kUnknown = "application/octet-stream";
  size_t slash = path.rfind('/');
  // Only the last segment counts, so a dot in a directory name is no extension: "v1.2/LICENSE"
  // gives the unknown type.
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return kUnknown;
  std::string ext(name.substr(dot + 1));
  // The table's keys are lower case. Taking unsigned char keeps tolower defined for bytes above
  // 0x7f.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? kUnknown : it->second;
}

}  // namespace detail

namespace {

std::string_view normalize(std::string_view path) {
  // "/?token=x" shrinks to "/" here and to "" below, which selects the index page.
  path = path.substr(0, path.find_first_of("?#"));
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path.empty() ? std::string_view("index.html") : path;
}

}  // namespace

std::optional<Asset> FindAsset(std::string_view path) {
  path = normalize(path);
  for (const auto& file : detail::EmbeddedFiles()) {
    if (file.Path != path) continue;
    return Asset{std::string_view(reinterpret_cast<const char*>(file.Data), file.Size), detail::MimeTypeFor(path)};
  }
  return std::nullopt;
}

std::vector<std::string_view> AssetPaths() {
  std::vector<std::string_view> paths;
  for (const auto& file : detail::EmbeddedFiles()) paths.push_back(file.Path);
  return paths;
}

}  // namespace orvex::shell
