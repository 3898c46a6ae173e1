// Path handling every file tool shares, checked through each tool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "agent/tool/edit/edit.h"
#include "agent/tool/list/list.h"
#include "agent/tool/read/fixture.h"
#include "agent/tool/read/read.h"
#include "agent/tool/write/write.h"

namespace orvex::tool {
namespace {

using testing::Args;
using testing::Chdir;
using testing::ReadAll;
using testing::TempDir;

// Counts direct children without descending. The empty braces become a default-constructed
// iterator, which marks the end of a directory iteration.
size_t entries(const std::string& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

// At the C boundary a NUL ends the path, so "a.txt\0.bak" would silently act on "a.txt".
TEST(FileToolPaths, NulBytesAreRefusedByEveryTool) {
  TempDir dir;
  auto a = dir.Write("a.txt", "original\n");
  dir.Write("d/inner.txt", "x");
  // Declared after dir and so destroyed before it: the old working directory is restored before
  // the tree is removed.
  Chdir cd(dir.Path());
  // The explicit length is needed, since a string built from the literal alone would end at the
  // NUL. Here 5 + 1 + 4 makes 10 bytes.
  const std::string relA("a.txt\0.bak", 10);
  const std::string absA = a + std::string("\0.bak", 5);
  const std::string relNew("new.txt\0.bak", 12);
  // Cut at the NUL this names the existing directory d, so a list call without the check would
  // succeed.
  const std::string relD("d\0/x", 4);

  struct Case {
    std::shared_ptr<Tool> tool;
    json args;
  } cases[] = {
      {std::make_shared<read::Tool>(), {{"path", relA}}},
      {std::make_shared<read::Tool>(), {{"path", absA}}},
      {std::make_shared<read::Tool>(), {{"path", relD}}},
      {std::make_shared<list::Tool>(), {{"path", relD}}},
      {std::make_shared<list::Tool>(), {{"path", relD}, {"recursive", true}}},
      {std::make_shared<list::Tool>(), {{"path", std::string("\0", 1)}}},
      {std::make_shared<write::Tool>(), {{"path", relNew}, {"content", "x"}}},
      {std::make_shared<write::Tool>(), {{"path", relA}, {"content", "clobbered"}, {"overwrite", true}}},
      {std::make_shared<write::Tool>(), {{"path", absA}, {"content", "clobbered"}, {"overwrite", true}}},
      {std::make_shared<edit::Tool>(),
       {{"path", relA}, {"mode", "replace"}, {"old_string", "original"}, {"new_string", "x"}}},
      {std::make_shared<edit::Tool>(),
       {{"path", absA}, {"mode", "line_range"}, {"start_line", 1}, {"end_line", 1}, {"new_content", "x"}}},
  };
  for (const auto& c : cases) {
    std::string args = Args(c.args);
    // Confirms that the NUL reached the JSON text as an escape; without it the case would prove
    // nothing.
    ASSERT_NE(args.find("\\u0000"), std::string::npos) << args;
    auto r = c.tool->Execute(Context::Background(), args);
    ASSERT_TRUE(r) << args;
    EXPECT_EQ(*r, ErrorOutput("invalid path: path contains a NUL byte")) << c.tool->Name() << " " << args;
  }
  EXPECT_EQ(ReadAll(a), "original\n");
  // The two entries are a.txt and d; a write cut at the NUL would have added new.txt.
  EXPECT_EQ(entries(dir.Path()), 2u) << "nothing created";
}

}  // namespace
}  // namespace orvex::tool
