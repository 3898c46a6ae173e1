#include <gtest/gtest.h>

#include "mcp/schema.h"

namespace orvex::mcp {
namespace {

TEST(NormalizeSchema, Cases) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"null", R"({"properties":{},"type":"object"})"},
      {R"({})", R"({"properties":{},"type":"object"})"},
      {R"({"type":"object","properties":{"a":{"type":["string","null"]}}})",
       R"({"properties":{"a":{"type":"string"}},"type":"object"})"},
      {R"({"properties":{"n":{"anyOf":[{"type":"null"},{"type":"integer","minimum":1}]}}})",
       R"({"properties":{"n":{"minimum":1,"type":"integer"}},"type":"object"})"},
      // Boolean property schemas, arrays without items, missing types.
      {R"({"properties":{"b":true,"l":{"type":"array"},"x":{"description":"d"}}})",
       R"({"properties":{"b":{"type":"string"},"l":{"items":{"type":"string"},"type":"array"},"x":{"description":"d","type":"string"}},"type":"object"})"},
      // Type lists: the preferred order wins over the list's order; unknown names; nothing usable.
      {R"({"properties":{"a":{"type":["null","number","array"]},"b":{"type":["custom"," "]},"c":{"type":["null"]},"d":{"type":" "}}})",
       R"({"properties":{"a":{"items":{"type":"string"},"type":"array"},"b":{"type":"custom"},"c":{"type":"string"},"d":{"type":"string"}},"type":"object"})"},
      // oneOf then anyOf then allOf; elements that are not objects are passed over; an empty list stays.
      {R"({"properties":{"u":{"oneOf":[1,{"type":"null"}],"anyOf":[],"allOf":[{"description":"all"}]}}})",
       R"({"properties":{"u":{"anyOf":[],"description":"all","type":"string"}},"type":"object"})"},
      // Nested objects and array items are normalised; other members are kept as they are.
      {R"({"type":"object","required":["o"],"$defs":{"k":{"type":["a","b"]}},"properties":{"o":{"type":"object","properties":{"i":{"type":"array","items":{"type":["integer","null"]}}}}}})",
       R"({"$defs":{"k":{"type":["a","b"]}},"properties":{"o":{"properties":{"i":{"items":{"type":"integer"},"type":"array"}},"type":"object"}},"required":["o"],"type":"object"})"},
      // A top level that is not an object type keeps its type and still gets properties.
      {R"({"type":"string"})", R"({"properties":{},"type":"string"})"},
      {R"({"type":"object","properties":[1]})", R"({"properties":{},"type":"object"})"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeSchema(json::parse(c.in));
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(NormalizeSchema, Refusals) {
  EXPECT_EQ(NormalizeSchema(json("text")).error().Text(), "input schema is not an object");
  json deep = json::object();
  json* at = &deep;
  for (int i = 0; i < 500; ++i) at = &((*at)["properties"]["p"] = json::object());
  EXPECT_EQ(NormalizeSchema(deep).error().Text(), "input schema is nested too deeply");
}

}  // namespace
}  // namespace orvex::mcp
