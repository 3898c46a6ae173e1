// The table of embedded front-end files, generated at build time from the front end's build
// output (cmake/embed_frontend.cmake), and the MIME type rule FindAsset applies to it.
//
// Thread safety: read-only data; safe from any thread.
#pragma once
#include <cstddef>
#include <span>
#include <string_view>

namespace orvex::shell::detail {

struct EmbeddedFile {
  std::string_view Path;  // below the build output, no leading "/": "assets/index-abc.js"
  const unsigned char* Data;
  size_t Size;
};

// Defined by the generated source.
std::span<const EmbeddedFile> EmbeddedFiles();

// By the path's extension, case-insensitively; "application/octet-stream" when unknown.
std::string_view MimeTypeFor(std::string_view path);

}  // namespace orvex::shell::detail
