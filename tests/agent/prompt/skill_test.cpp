/*
 * Follows a skill from its text to the instructions handed out for it. SplitFrontMatter cuts the
 * text in two, ParseEmbed and Parse turn text or a file into a Skill, and Validate, LoadContent
 * and ResolveSkillContent work on the result. Many expectations compare complete error messages,
 * so rewording a message or changing how errors are wrapped breaks them. Cases that need real
 * files build them in a TempTree.
 */
#include "agent/prompt/skill.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "agent/prompt/temp_tree.h"
#include "core/log.h"
#include "core/text.h"

namespace orvex::prompt {
namespace {

using testing::SkillText;
using testing::TempTree;

// The body begins right after the third closing dash, so it keeps the line break that follows:
// "---\nname: a\n---\nbody\n" gives "name: a" and "\nbody\n". For the same reason a fourth dash or
// a tail on the closing line lands in the body. CRLF becomes LF, but a lone CR stays. The break
// that ends the opening line does not also count as the one before the closing dashes, so
// "---\n---\nbody" is unclosed.
TEST(FrontMatter, SplitTable) {
  struct Case {
    const char* what;
    std::string text;
    Error err;  // no error: success
    std::string frontMatter;
    std::string body;
  } cases[] = {
      {"plain", "---\nname: a\n---\nbody\n", {}, "name: a", "\nbody\n"},
      {"windows line endings", "---\r\nname: a\r\n---\r\nbody\r\n", {}, "name: a", "\nbody\n"},
      {"lone CR stays", "---\nname: a\rb\n---\n", {}, "name: a\rb", "\n"},
      {"blank lines before", "\n\n  \n---\nname: a\n---\nbody", {}, "name: a", "\nbody"},
      {"four dashes close", "---\nname: a\n----\nbody", {}, "name: a", "-\nbody"},
      {"text after the closing dashes", "---\nname: a\n--- tail\nbody", {}, "name: a", " tail\nbody"},
      {"closing at the end", "---\nname: a\n---", {}, "name: a", ""},
      {"first dash line wins", "---\nname: a\n---\nx\n---\ny", {}, "name: a", "\nx\n---\ny"},
      {"opening after CR", "---\rname: a\n---\nbody", {}, "name: a", "\nbody"},
      {"empty", "", ErrNoFrontMatter, "", ""},
      {"only white space", " \r\n\t\n", ErrNoFrontMatter, "", ""},
      {"text before", "intro\n---\nname: a\n---\n", ErrNoFrontMatter, "", ""},
      {"dashes alone", "---", ErrNoFrontMatter, "", ""},
      {"no closing line", "---\nname: a\ndescription: b\n", ErrUnclosedFrontMatter, "", ""},
      {"empty front matter does not close itself", "---\n---\nbody", ErrUnclosedFrontMatter, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = SplitFrontMatter(c.text);
    if (c.err) {
      ASSERT_FALSE(got);
      // Compares the kind of error, not its wording; the two texts are checked once after the
      // loop.
      EXPECT_TRUE(Is(got.error(), c.err)) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->FrontMatter, c.frontMatter);
    EXPECT_EQ(got->Body, c.body);
  }
  EXPECT_EQ(ErrNoFrontMatter.Text(), "no YAML frontmatter found");
  EXPECT_EQ(ErrUnclosedFrontMatter.Text(), "unclosed frontmatter");
}

// The value runs from the first colon to the end of the line and is trimmed, so "description:d"
// gives "d" and a later colon or quotes stay in the value. Parsing succeeds even without a name or
// description; reporting those is left to Validate.
TEST(ParseEmbed, ReadsNameDescriptionAndBody) {
  struct Case {
    const char* what;
    std::string text;
    std::string name, description, instructions;
  } cases[] = {
      {"plain", SkillText("go", "Go rules.", "\n\n# Go\n\nUse gofmt.\n\n"), "go", "Go rules.", "# Go\n\nUse gofmt."},
      {"quotes are kept", "---\nname: q\ndescription: \"quoted: yes\"\n---\nx", "q", "\"quoted: yes\"", "x"},
      {"later key wins, others ignored",
       "---\nname: first\nversion: 2\n\nno colon here\nname:   second  \ndescription:d\n---\nx", "second", "d", "x"},
      {"keys are trimmed", "---\n  name  : n\n\tdescription\t:\tt\n---\n", "n", "t", ""},
      {"missing keys stay empty", "---\nauthor: me\n---\nbody", "", "", "body"},
      {"bytes that are not UTF-8", "---\nname: caf\xE9\ndescription: d\n---\nna\xEFve", "caf\xEF\xBF\xBD", "d",
       "na\xEF\xBF\xBDve"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = ParseEmbed(c.text);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->Name, c.name);
    EXPECT_EQ(s->Description, c.description);
    EXPECT_EQ(s->Instructions, c.instructions);
    // Text that came from memory has no location, so both paths stay empty.
    EXPECT_EQ(s->Path, "");
    EXPECT_EQ(s->FilePath, "");
  }
  std::string lf = SkillText("w", "Windows.", "line one\nline two\n");
  std::string crlf;
  // Turns each LF into CRLF, so the two texts differ in line endings alone and must give equal
  // skills in every field compared.
  for (char ch : lf) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  EXPECT_EQ(ParseEmbed(crlf).value(), ParseEmbed(lf).value());
}

TEST(Skill, ValidateCollectsEveryProblem) {
  EXPECT_TRUE(Skill({.Name = "a", .Description = "b"}).Validate());
  EXPECT_EQ(Skill({.Description = "b"}).Validate().error().Text(), "name is required");
  EXPECT_EQ(Skill({.Name = "a"}).Validate().error().Text(), "description is required");
  // Both problems are reported together, one per line, with the name first.
  EXPECT_EQ(Skill().Validate().error().Text(), "name is required\ndescription is required");
}

TEST(Skill, ParseSetsPathsAndLoadContentKeepsWhatWasRead) {
  TempTree t;
  std::string file = t.Write("skills/go/SKILL.md", SkillText("go", "Go rules.", "old body\n"));
  auto s = Parse(file);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Path, t.Path("skills/go"));
  EXPECT_EQ(s->FilePath, file);

  // Changes the file after it was parsed. The skill still holds its instructions in memory, so
  // LoadContent must not look at the disk again.
  t.Write("skills/go/SKILL.md", SkillText("go", "Go rules.", "new body\n"));
  EXPECT_EQ(s->LoadContent().value(), "old body");

  Skill fromFile = *s;
  // With empty instructions LoadContent goes back to FilePath, which now holds the new text. The
  // final line break is trimmed on both routes.
  fromFile.Instructions.clear();
  EXPECT_EQ(fromFile.LoadContent().value(), "new body");
}

TEST(Skill, LoadContentErrorsNameTheSkill) {
  TempTree t;
  std::string unclosed = t.Write("u/SKILL.md", "---\nname: u\n");
  Skill bad{.Name = "u", .FilePath = unclosed};
  auto r = bad.LoadContent();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "skill \"u\": unclosed frontmatter");
  // The prefix with the skill name wraps the cause without hiding it, so callers can still test
  // for the original error.
  EXPECT_TRUE(Is(r.error(), ErrUnclosedFrontMatter));

  // The quote in the name must come out escaped in the message: g"x appears as "g\"x".
  Skill gone{.Name = "g\"x", .FilePath = t.Path("missing/SKILL.md")};
  EXPECT_EQ(gone.LoadContent().error().Text(),
            "skill \"g\\\"x\": open " + t.Path("missing/SKILL.md") + ": No such file or directory");

  // Neither instructions nor a file path are set, so there is nothing to load and an error is
  // returned instead of an empty string.
  EXPECT_EQ(Skill{.Name = "n"}.LoadContent().error().Text(), "skill \"n\": no content and no file path");
}

TEST(Skill, ParseRefusesWhatIsNotARegularFile) {
  TempTree t;
  t.Mkdir("f");
  ASSERT_EQ(::mkfifo(t.Path("f/SKILL.md").c_str(), 0644), 0);
  // A FIFO without a writer would block a plain read forever.
  auto fifo = Parse(t.Path("f/SKILL.md"));
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().Text(), "read " + t.Path("f/SKILL.md") + ": not a regular file");
  // Here SKILL.md is itself a directory, which must be refused as well.
  EXPECT_FALSE(Parse(t.Mkdir("d/SKILL.md")));
}

TEST(ResolveSkillContent, NamedOrderUnknownAndFailingSkills) {
  // The first two entries carry their instructions. The third has only a path that cannot be
  // opened, so loading it fails.
  std::vector<Skill> catalog = {
      {.Name = "a", .Description = "A", .Instructions = "alpha"},
      {.Name = "b", .Description = "B", .Instructions = "beta"},
      {.Name = "broken", .Description = "X", .FilePath = "/nonexistent/orvex/SKILL.md"},
  };
  log::Capture logs;
  // Sections follow the order of the request, b before a, not that of the catalog. Each one starts
  // and ends with a line break, which leaves one blank line between neighbours. The unknown and
  // the failing skill add no text and are only logged.
  EXPECT_EQ(ResolveSkillContent(catalog, {"b", "missing", "a", "broken"}),
            "\n## Skill: b\nbeta\n\n## Skill: a\nalpha\n");
  EXPECT_NE(logs.All().find("skill not found in catalog name=missing"), std::string::npos) << logs.All();
  // The error text contains quotes of its own, so they appear with backslashes inside the quoted
  // log value.
  EXPECT_NE(logs.All().find("failed to load skill content name=broken error=\"skill \\\"broken\\\": open"),
            std::string::npos)
      << logs.All();

  EXPECT_EQ(ResolveSkillContent(catalog, {}), "");
  EXPECT_EQ(ResolveSkillContent({}, {"a"}), "");
  // When no requested skill can be resolved the result is fully empty, without a stray heading or
  // line break.
  EXPECT_EQ(ResolveSkillContent(catalog, {"missing"}), "");
}

TEST(Skill, BuiltinMermaidSkill) {
  const auto& builtins = BuiltinSkills();
  ASSERT_EQ(builtins.size(), 1u);
  const Skill& m = builtins[0];
  EXPECT_EQ(m.Name, "mermaid-diagrams");
  EXPECT_EQ(m.Description,
            "Mermaid diagram syntax rules and best practices. Load this skill before generating any Mermaid diagram.");
  EXPECT_EQ(m.Path, "");
  EXPECT_EQ(m.FilePath, "");
  EXPECT_TRUE(StartsWith(m.Instructions, "## Diagrams\n"));
  for (const char* heading : {"\n### Syntax rules (violating these WILL cause render failures)\n",
                              "\n### Common mistakes — NEVER do this\n"}) {
    EXPECT_NE(m.Instructions.find(heading), std::string::npos) << heading;
  }
  // The numbered rules must reach item 10, which guards against a text that was cut short.
  EXPECT_NE(m.Instructions.find("\n10. "), std::string::npos);
  // A built-in skill has no file, so its content must come from memory.
  EXPECT_EQ(m.LoadContent().value(), m.Instructions);
}

TEST(Skill, JSONKeys) {
  Skill s{.Name = "n", .Description = "d", .Path = "/p", .FilePath = "/p/SKILL.md", .Instructions = "i"};
  json j = s;
  EXPECT_EQ(j, json::parse(R"({"name":"n","description":"d","path":"/p","file_path":"/p/SKILL.md","instructions":"i"})"));
  // Reading back what was written must give an equal skill, so each field needs its key in both
  // directions.
  EXPECT_EQ(SkillFromJSON(j).value(), s);
  // A value of the wrong type and a document that is not an object are errors; they do not turn
  // into a skill with empty fields.
  EXPECT_FALSE(SkillFromJSON(json{{"name", 3}}));
  EXPECT_FALSE(SkillFromJSON(json::array()));
}

}  // namespace
}  // namespace orvex::prompt
