// The front end's built files, embedded in the executable at build time.
//
// Thread safety: read-only data; safe from any thread.
#pragma once
#include <optional>
#include <string_view>
#include <vector>

namespace orvex::shell {

struct Asset {
  std::string_view Data;
  std::string_view MimeType;  // "text/javascript", "text/html; charset=utf-8", ...
};

// path: "/" or "" for "index.html", otherwise the file's path below the build output with or
// without a leading "/" ("assets/index-abc.js"). A query or fragment is ignored.
std::optional<Asset> FindAsset(std::string_view path);
// Every embedded path (for tests).
std::vector<std::string_view> AssetPaths();

}  // namespace orvex::shell
