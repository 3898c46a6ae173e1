// What every built-in tool tells the model and the confirmation step about itself, one row per
// tool; the model sees these names, flags and schemas verbatim, so a change here changes what it
// is asked to do.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/tool/ask/ask.h"
#include "agent/tool/edit/edit.h"
#include "agent/tool/exec/exec.h"
#include "agent/tool/fetch/fetch.h"
#include "agent/tool/list/list.h"
#include "agent/tool/plan/plan.h"
#include "agent/tool/read/read.h"
#include "agent/tool/recall/recall.h"
#include "agent/tool/search/search.h"
#include "agent/tool/subagent/subagent.h"
#include "agent/tool/title/title.h"
#include "agent/tool/websearch/websearch.h"
#include "agent/tool/write/write.h"
#include "core/json.h"

namespace orvex::tool {
namespace {

using Keys = std::vector<std::string>;

// What one tool is expected to say about itself. The row shares ownership of the tool, so
// references taken from it are valid as long as the row is.
struct Row {
  std::shared_ptr<Tool> tool;
  std::string name;
  // In the present table these two flags are opposites in each row: write, edit and exec change
  // things and need confirmation. They are checked separately, so a tool may break that pattern.
  bool readOnly;
  bool confirm;
  Keys required;  // none: the schema has no "required" list at all
  Keys properties;  // in the order the model reads them
  // Further parts of the schema the model relies on, by JSON pointer.
  std::map<std::string, ordered_json> schemaParts;
  // An empty string matches any description, because ends_with("") is true. It is filled in only
  // where the closing words matter.
  std::string descriptionEnd;
};

// Builds new tools on each call. A range-for over the returned vector keeps it alive for the whole
// loop.
std::vector<Row> rows() {
  // Null dependencies and an empty weak_ptr are enough here, since the tests ask only for names,
  // flags, schemas, descriptions and labels and never execute a tool.
  auto plan = std::make_shared<plan::Tool>(nullptr, nullptr, std::weak_ptr<const Registry>());
  auto recall = std::make_shared<recall::Tool>(nullptr, nullptr);
  // A new built-in tool needs a row here to be covered by the three tests below. Brace lists of
  // plain strings turn into JSON arrays, so the enum values are compared together with their
  // order.
  return {
      {std::make_shared<read::Tool>(), "read", true, false, {"path"}, {"path", "offset", "limit"}, {},
       "absolutely necessary.\n"},
      {std::make_shared<list::Tool>(), "list", true, false, {"path"}, {"path", "recursive", "max_depth"}, {}, ""},
      {std::make_shared<write::Tool>(), "write", false, true, {"path", "content"},
       {"path", "content", "create_dirs", "overwrite"}, {}, ""},
      {std::make_shared<edit::Tool>(), "edit", false, true, {"path", "mode"},
       {"path", "mode", "old_string", "new_string", "start_line", "end_line", "new_content", "confirmed"},
       {{"/properties/mode/enum", {"replace", "line_range"}}}, ""},
      {std::make_shared<search::Tool>(), "search", true, false, {"pattern"},
       {"pattern", "path", "include", "fixed_strings", "context_lines", "max_results"},
       {{"/properties/include/description", "File glob filter, e.g. \"*.go\", \"*.ts\""}}, ""},
      {std::make_shared<exec::Tool>(), "exec", false, true, {"command"},
       {"command", "working_dir", "timeout_seconds", "confirmed"}, {}, ""},
      {std::make_shared<fetch::Tool>(), "fetch", true, false, {"url"}, {"url", "timeout_seconds"}, {},
       "always fetch the actual pages.\n"},
      {std::make_shared<websearch::Tool>(), "web_search", true, false, {"query"}, {"query", "region", "max_results"},
       {}, ""},
      {plan, "plan", true, false, {}, {"task", "goal", "steps", "notes"},
       {{"/properties/steps/items/required", {"id", "description", "status"}}}, "\n"},
      {recall, "recall", true, false, {"block_id"}, {"block_id"}, {}, ""},
      {std::make_shared<ask::Tool>(), "ask", true, false, {"questions"}, {"questions"}, {}, ""},
      {std::make_shared<title::Tool>(), "set_title", true, false, {"title"}, {"title"}, {}, ""},
      {std::make_shared<subagent::Tool>(nullptr), "subagent", true, false, {"task"},
       {"task", "context", "role", "return_format", "tools", "can_plan", "can_spawn", "plan_step", "skills"},
       {{"/properties/role/enum", {"explorer", "coder", "architect", "reviewer", "custom"}}}, ""},
  };
}

TEST(BuiltinTools, NamesFlagsAndSchemas) {
  for (const Row& r : rows()) {
    SCOPED_TRACE(r.name);
    const Tool& t = *r.tool;
    EXPECT_EQ(t.Name(), r.name);
    EXPECT_EQ(t.IsReadOnly(), r.readOnly);
    EXPECT_EQ(t.RequiresConfirm(), r.confirm);

    // The ordered parse keeps keys as written. The default json type sorts them, which would turn
    // read's path, offset, limit into limit, offset, path and make the order check meaningless.
    auto schema = ParseOrderedJSON(t.Parameters());
    ASSERT_TRUE(schema) << t.Parameters();
    ASSERT_TRUE(schema->is_object());
    EXPECT_EQ(schema->value("type", ""), "object");
    // Presence is checked first because operator[] on a non-const object would insert a missing
    // key as null.
    ASSERT_TRUE(schema->contains("properties") && (*schema)["properties"].is_object());
    Keys properties;
    for (const auto& [k, v] : (*schema)["properties"].items()) properties.push_back(k);
    EXPECT_EQ(properties, r.properties);
    // A tool with no mandatory parameter, such as plan, must omit the key altogether; an empty
    // list would fail here.
    if (r.required.empty()) {
      EXPECT_FALSE(schema->contains("required"));
    } else {
      // Array comparison includes the order, so the row must list the keys as the schema does.
      EXPECT_EQ((*schema)["required"], ordered_json(r.required));
    }
    for (const auto& [pointer, want] : r.schemaParts) {
      const ordered_json::json_pointer at(pointer);
      // The pointer is tested before at(), which throws when a step of the path is missing. For
      // example /properties/steps/items/required descends through four nested keys.
      ASSERT_TRUE(schema->contains(at)) << pointer;
      EXPECT_EQ(schema->at(at), want) << pointer;
    }

    // Needed next to the suffix check, which an empty description would pass in the rows where
    // descriptionEnd is empty.
    EXPECT_FALSE(t.Description().empty());
    EXPECT_TRUE(t.Description().ends_with(r.descriptionEnd)) << t.Description();
  }
}

// Holds for every tool, whatever its row says.
TEST(BuiltinTools, RequiredKeysAreProperties) {
  for (const Row& r : rows()) {
    auto schema = ParseOrderedJSON(r.tool->Parameters());
    ASSERT_TRUE(schema) << r.name;
    // When the schema has no "required" list the default is an empty array, so the loop simply
    // does nothing for that tool.
    for (const auto& key : schema->value("required", ordered_json::array())) {
      EXPECT_TRUE((*schema)["properties"].contains(key.get<std::string>())) << r.name << ": " << key;
    }
  }
}

// The label of a call the model garbled still names the tool, so the user sees what was tried.
TEST(BuiltinTools, LabelsOfUndecodableArgumentsStartWithTheName) {
  // Besides broken text this includes valid JSON that is not an object, an object without keys and
  // a path of the wrong type. One entry holds a byte that is invalid in UTF-8 and a NUL; its
  // length of 7 is given because the NUL would otherwise end the string after 5 bytes.
  const std::string garbage[] = {"", "{", "not json", "[]", "[1,2]", "null", "42", "\"x\"", "{}",
                                 std::string("{\"\xff\":\0}", 7), R"({"path":{"a":[]}})"};
  for (const Row& r : rows()) {
    for (const auto& args : garbage) {
      // Declared outside the macro so that the next check can read it. If FormatCall throws, it
      // stays empty and that check fails as well.
      std::string label;
      EXPECT_NO_THROW(label = r.tool->FormatCall(args)) << r.name << ": " << args;
      // Only the beginning is fixed, because some of these arguments are valid JSON and a tool may
      // add something after its name.
      EXPECT_TRUE(label.starts_with(r.name)) << r.name << ": " << args << " -> " << label;
    }
  }
}

}  // namespace
}  // namespace orvex::tool
