/*
 * Checks how paths are turned into embedded files, first the MIME type taken from a name alone,
 * then lookups against the real built page. The page tests search the listed paths, fetch the file
 * and read its bytes, so they depend on a frontend having been embedded at build time.
 */
#include "shell/assets.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "shell/assets_embedded.h"

namespace orvex::shell {
namespace {

// Only the last extension counts, without regard to case: index-abc.js.map is JSON because of
// .map, and archive.tar.gz falls to the default because .gz is not known. A dot in a directory
// name, as in dir.html/file, does not count.
TEST(Assets, MimeTypeByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"assets/index-abc.js", "text/javascript"},
      {"assets/worker.mjs", "text/javascript"},
      {"assets/index-abc.css", "text/css"},
      {"manifest.json", "application/json"},
      {"assets/index-abc.js.map", "application/json"},
      {"logo.svg", "image/svg+xml"},
      {"logo.PNG", "image/png"},
      {"photo.jpg", "image/jpeg"},
      {"fonts/inter.woff2", "font/woff2"},
      {"fonts/inter.woff", "font/woff"},
      {"fonts/mono.ttf", "font/ttf"},
      {"assets/mermaid.wasm", "application/wasm"},
      {"robots.txt", "text/plain; charset=utf-8"},
      {"favicon.ico", "image/x-icon"},
      {"LICENSE", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
      {"dir.html/file", "application/octet-stream"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(detail::MimeTypeFor(path), want) << path;
}

TEST(Assets, TheBuiltPageIsEmbedded) {
  auto paths = AssetPaths();
  ASSERT_NE(std::find(paths.begin(), paths.end(), "index.html"), paths.end());
  auto page = FindAsset("index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->MimeType, "text/html; charset=utf-8");
  EXPECT_NE(page->Data.find("<title>orvex-desktop</title>"), std::string_view::npos);
  // The page loads its entry script relatively, so it works below orvex://app/ and from /; the
  // script is embedded (later chunks load on first use and are not named in the page).
  constexpr std::string_view kSrc = "src=\"./";
  size_t at = page->Data.find(kSrc);
  ASSERT_NE(at, std::string_view::npos) << page->Data;
  size_t end = page->Data.find('"', at + kSrc.size());
  ASSERT_NE(end, std::string_view::npos);
  // kSrc is 7 characters long, so for src="./assets/a.js" the name starts at at + 7 and runs up to
  // the closing quote.
  std::string entry(page->Data.substr(at + kSrc.size(), end - at - kSrc.size()));
  EXPECT_TRUE(entry.starts_with("assets/") && entry.ends_with(".js")) << entry;
  EXPECT_NE(std::find(paths.begin(), paths.end(), entry), paths.end()) << entry << " is not embedded";

  for (const auto& file : detail::EmbeddedFiles()) {
    auto found = FindAsset(file.Path);
    ASSERT_TRUE(found) << file.Path;
    EXPECT_EQ(found->Data.size(), file.Size) << file.Path;
  }
}

TEST(Assets, PathsAreNormalised) {
  auto page = FindAsset("index.html");
  ASSERT_TRUE(page);
  for (const char* path : {"", "/", "/index.html", "index.html?x=1", "/?token=abc", "/#top", "//index.html"}) {
    auto found = FindAsset(path);
    ASSERT_TRUE(found) << path;
    // Compares addresses, not contents: each spelling must lead to the same embedded bytes.
    EXPECT_EQ(found->Data.data(), page->Data.data()) << path;
  }
  // Near misses find nothing: a directory is not a file, and ".." is not resolved.
  for (const char* path : {"/nope.js", "assets", "/assets/", "index.htm", "../index.html"}) {
    EXPECT_FALSE(FindAsset(path)) << path;
  }
}

}  // namespace
}  // namespace orvex::shell
