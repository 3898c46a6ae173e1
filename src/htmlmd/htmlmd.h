// HTML to Markdown for a model to read: a walk over gumbo's document tree that keeps headings,
// paragraphs, emphasis, links, images, lists, code, quotes, tables and rules, and drops scripts,
// styles and the head.
//
// Thread safety: stateless functions; a Document may be read from several threads, but it is
// owned by one.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <gumbo.h>

#include "core/error.h"

namespace orvex::htmlmd {

// Tags nested deeper than this make parsing fail: gumbo's time and memory grow with the square
// of the depth, and no real page comes near it.
inline constexpr int kMaxNesting = 512;

// A parsed HTML document (gumbo's output), freed with the object.
class Document {
 public:
  // Fails only when the markup nests deeper than kMaxNesting.
  static Result<Document> Parse(std::string_view html);

  const GumboNode* Root() const;

 private:
  struct Output;
  explicit Document(std::shared_ptr<Output> out) : out_(std::move(out)) {}
  std::shared_ptr<Output> out_;
};

// The document as Markdown: blocks separated by one blank line, no trailing line feed.
Result<std::string> Convert(std::string_view html);

// The Markdown of an already parsed document.
std::string Convert(const Document& doc);

}  // namespace orvex::htmlmd
