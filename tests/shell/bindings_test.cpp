/*
 * Checks the table that maps method names to functions taking and returning JSON. Every test
 * builds the same four methods through sample() and calls them by name; each failure, whether
 * returned, thrown or caused by the arguments, must come back as an error text.
 */
#include "shell/bindings.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace orvex::shell {
namespace {

using nlohmann::json;

Bindings sample() {
  Bindings b;
  b.Add("Echo", [](const json& args) -> Result<json> { return args; });
  b.Add("Fail", [](const json&) -> Result<json> {
    return Fail(Wrap("project \"x\" not found", Error::New("проект не найден")));
  });
  // Reads its first argument as a string, as a bound App method does.
  b.Add("Name", [](const json& args) -> Result<json> { return "hello " + args.at(0).get<std::string>(); });
  b.Add("Throws", [](const json&) -> Result<json> { throw std::runtime_error("boom"); });
  return b;
}

TEST(Bindings, CallsTheNamedMethodWithItsArguments) {
  Bindings b = sample();
  auto r = b.Call("Echo", json::array({1, "two", json::object()}));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, json::array({1, "two", json::object()}));
  // The methods were added in alphabetical order, so this holds for a sorted list and for one in
  // order of addition.
  EXPECT_EQ(b.Names(), (std::vector<std::string>{"Echo", "Fail", "Name", "Throws"}));
}

TEST(Bindings, FailedCallsCarryAClearText) {
  Bindings b = sample();
  struct Case {
    const char* method;
    json args;
    const char* text;
  };
  // Names match by exact case. An error the method returns keeps its own text, while a thrown one
  // gets the method name in front.
  const Case cases[] = {
      {"Nope", json::array(), "unknown method \"Nope\""},
      {"echo", json::array(), "unknown method \"echo\""},
      {"Echo", json::object(), "Echo: args must be an array"},
      {"Echo", nullptr, "Echo: args must be an array"},
      {"Fail", json::array(), "project \"x\" not found: проект не найден"},
      {"Throws", json::array(), "Throws: boom"},
  };
  for (const auto& c : cases) {
    auto r = b.Call(c.method, c.args);
    ASSERT_FALSE(r) << c.method;
    EXPECT_EQ(r.error().Text(), c.text) << c.method;
  }
}

TEST(Bindings, WrongArgumentTypesFailTheCallInsteadOfThrowing) {
  Bindings b = sample();
  // The empty array makes at(0) throw; 42 and null make the string conversion throw.
  for (const json& args : {json::array(), json::array({42}), json::array({nullptr})}) {
    auto r = b.Call("Name", args);
    ASSERT_FALSE(r) << args.dump();
    // Only the prefix is compared, as the rest is the JSON library's wording.
    EXPECT_TRUE(r.error().Text().starts_with("Name: ")) << r.error().Text();
  }
  auto ok = b.Call("Name", json::array({"you"}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "hello you");
}

}  // namespace
}  // namespace orvex::shell
