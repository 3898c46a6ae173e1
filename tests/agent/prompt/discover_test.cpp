/*
 * Runs the skill search over real directory trees on disk and checks which skills it returns and
 * what it logs about the entries it passes over. Each test builds its tree through TempTree, calls
 * Discover or detail::WalkTree on it and compares the outcome with expected names or visit counts.
 * The trees hold links, loops, a FIFO, over-long paths and a directory without permissions, so the
 * expectations rest on POSIX file behaviour. Where log lines matter, a log::Capture is created
 * before the search, because it has to be in place when the messages are written.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/prompt/skill.h"
#include "agent/prompt/temp_tree.h"
#include "agent/prompt/walk.h"
#include "core/log.h"
#include "core/text.h"

namespace orvex::prompt {
namespace {

using testing::SkillText;
using testing::TempTree;

// Keeps the order of the catalog, so comparing the result with a vector checks the order of the
// skills as well as their presence.
std::vector<std::string> namesOf(const std::vector<Skill>& skills) {
  std::vector<std::string> out;
  for (const Skill& s : skills) out.push_back(s.Name);
  return out;
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

TEST(Discover, BadAndOddFilesTable) {
  enum class Kind { Text, Fifo, Link };
  // One entry placed at skills/<dir>/SKILL.md. All rows go into one tree and one search, so a
  // refused entry must also leave the others findable.
  struct Case {
    std::string dir;
    Kind kind;
    std::string content;  // the text, or for Link the target
    std::string found;    // the skill name expected in the catalog, or empty
    std::string log;      // the expected log line; "{path}" stands for the file's path
  } cases[] = {
      {"valid", Kind::Text, SkillText("valid", "Valid.", "body"), "valid", ""},
      {"crlf", Kind::Text, "---\r\nname: crlf\r\ndescription: Windows.\r\n---\r\nbody\r\n", "crlf", ""},
      {"blank-first", Kind::Text, "\n\n---\nname: blank-first\ndescription: d\n---\nbody", "blank-first", ""},
      {"latin1", Kind::Text, SkillText("latin1", "caf\xE9", "body"), "latin1",
       "skill file is not valid UTF-8 path={path}"},
      {"no-name", Kind::Text, "---\ndescription: d\n---\nbody", "",
       "skill validation failed path={path} error=\"name is required\""},
      {"unclosed", Kind::Text, "---\nname: unclosed\ndescription: d\nbody", "",
       "skill parse error path={path} error=\"unclosed frontmatter\""},
      {"empty", Kind::Text, "", "", "skill parse error path={path} error=\"no YAML frontmatter found\""},
      {"text-first", Kind::Text, "# Title\n---\nname: t\ndescription: d\n---\n", "",
       "skill parse error path={path} error=\"no YAML frontmatter found\""},
      {"fifo", Kind::Fifo, "", "", "skill parse error path={path} error=\"read {path}: not a regular file\""},
      {"dangling", Kind::Link, "nowhere/SKILL.md", "", "skill walk error path={path} error=\"No such file or directory\""},
      {"linked-file", Kind::Link, "../../outside/linked-file.md", "linked-file", ""},
  };
  TempTree t;
  // The outside directory lies beside skills, not below it, so a search that starts at skills
  // reaches these two files only through links.
  t.Write("outside/linked-file.md", SkillText("linked-file", "Through a link.", "body"));
  t.Write("outside/dir/SKILL.md", SkillText("linked-dir", "Directory through a link.", "body"));
  // A relative link target counts from the directory that holds the link: from skills/,
  // "../outside/dir" leads to outside/dir.
  t.Link("../outside/dir", "skills/linked-dir");
  t.Write("skills/lower/skill.md", SkillText("lower", "Wrong file name.", "body"));
  for (const Case& c : cases) {
    std::string rel = "skills/" + c.dir + "/SKILL.md";
    switch (c.kind) {
      case Kind::Text: t.Write(rel, c.content); break;
      case Kind::Fifo:
        // mkfifo does not create parent directories, while Write and Link do, so the directory has
        // to be made first.
        t.Mkdir("skills/" + c.dir);
        ASSERT_EQ(::mkfifo(t.Path(rel).c_str(), 0644), 0);
        break;
      // These links sit one level deeper, in skills/<dir>/. "../../outside/linked-file.md"
      // therefore climbs two levels to the root of the tree, while "nowhere/SKILL.md" resolves to
      // a path inside skills/dangling that does not exist.
      case Kind::Link: t.Link(c.content, rel); break;
    }
  }

  log::Capture logs;
  std::vector<Skill> skills = Discover({t.Path("skills")});
  std::string all = logs.All();
  std::vector<std::string> names = namesOf(skills);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    std::string path = t.Path("skills/" + c.dir + "/SKILL.md");
    // The lookup uses the directory name, and the found column only tells whether a hit is
    // expected. A row that expects a skill must therefore give the skill the same name as its
    // directory.
    bool found = std::find(names.begin(), names.end(), c.dir) != names.end();
    EXPECT_EQ(found, !c.found.empty());
    if (!c.log.empty()) {
      std::string want = c.log;
      // Replaces every placeholder, since the fifo row has two; 6 is the length of "{path}". The
      // search restarts at the front each time and ends because the inserted path contains no
      // placeholder itself.
      for (size_t at; (at = want.find("{path}")) != std::string::npos;) want.replace(at, 6, path);
      EXPECT_TRUE(contains(all, want)) << "want: " << want << "\nlogs:\n" << all;
    }
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "linked-dir"), names.end());
  // The file name must match exactly: skill.md in lower case is not picked up.
  EXPECT_EQ(std::find(names.begin(), names.end(), "lower"), names.end());

  auto latin = std::find_if(skills.begin(), skills.end(), [](const Skill& s) { return s.Name == "latin1"; });
  ASSERT_NE(latin, skills.end());
  // The single byte E9 is not a complete UTF-8 sequence. It comes back as EF BF BD, the encoding
  // of the replacement character U+FFFD, and the skill stays in the catalog in spite of the logged
  // message.
  EXPECT_EQ(latin->Description, "caf\xEF\xBF\xBD");
  auto crlf = std::find_if(skills.begin(), skills.end(), [](const Skill& s) { return s.Name == "crlf"; });
  ASSERT_NE(crlf, skills.end());
  EXPECT_EQ(crlf->Description, "Windows.");
  EXPECT_EQ(crlf->Instructions, "body");
  EXPECT_EQ(crlf->FilePath, t.Path("skills/crlf/SKILL.md"));
  EXPECT_EQ(crlf->Path, t.Path("skills/crlf"));
}

TEST(Discover, EarlierDirectoryWinsAndMissingDirectoriesAreSkipped) {
  TempTree t;
  t.Write("one/b/SKILL.md", SkillText("shared", "from one", "1"));
  t.Write("one/a/SKILL.md", SkillText("alpha", "from one", "a"));
  t.Write("two/shared/SKILL.md", SkillText("shared", "from two", "2"));
  // Written before two/w, so the order of creation alone would not produce the winner expected
  // below.
  t.Write("two/x/SKILL.md", SkillText("twin", "later path", "x"));
  t.Write("two/w/SKILL.md", SkillText("twin", "earlier path", "w"));

  // The list also holds a path that does not exist and one that names a file inside an earlier
  // directory. Neither may stop the search or add a second alpha.
  std::vector<Skill> skills = Discover({t.Path("missing"), t.Path("one"), t.Path("one/a/SKILL.md"), t.Path("two")});
  // In path order the survivors are one/a, one/b and two/w. The skill in two/shared drops out
  // because one/b already supplied that name.
  EXPECT_EQ(namesOf(skills), (std::vector<std::string>{"alpha", "shared", "twin"}));
  EXPECT_EQ(skills[1].Description, "from one");
  // Within one directory the order of workers is not kept: the catalog is ordered by path.
  EXPECT_EQ(skills[2].Description, "earlier path");
  EXPECT_TRUE(Discover({}).empty());
}

TEST(WalkTree, LinkCyclesEndAndEachRealDirectoryIsReadOnce) {
  TempTree t;
  t.Write("root/a/SKILL.md", SkillText("a", "A", "a"));
  t.Write("root/a/deeper/note.txt", "x");
  t.Write("root/c/SKILL.md", SkillText("c", "C", "c"));
  t.Link("..", "root/a/up");                 // back to the root
  t.Link(".", "root/a/self");                // to itself
  t.Link("../../a", "root/a/deeper/again");  // to an ancestor
  t.Link("a", "root/b");                     // a second name for a
  t.Link(t.Path("root"), "root/c/top");      // absolute, to the root
  t.Link("../c", "root/a/toC");              // a and c link to each other
  t.Link("../a", "root/c/toA");

  // The counts must be the same with one worker and with four. With several workers the callback
  // can run on more than one thread, hence the mutex around the map.
  for (int workers : {1, 4}) {
    SCOPED_TRACE(workers);
    std::mutex mu;
    std::map<std::string, int> seen;  // file name -> visits, whichever link led there
    detail::WalkTree(
        t.Path("root"),
        [&](const std::string& path, std::string_view name) {
          std::lock_guard lk(mu);
          // The name arrives as a view, so the key is copied into a string that the map owns.
          ++seen[std::string(name)];
        },
        {.Workers = workers});
    // There are three real files: SKILL.md in a and in c, and one note.txt. Reading a again
    // through the link b would raise SKILL.md to 3.
    EXPECT_EQ(seen, (std::map<std::string, int>{{"SKILL.md", 2}, {"note.txt", 1}}));
  }
  // Discover keeps one skill per name, so a repeated read would not show in this list; the counts
  // above are what reveal it.
  EXPECT_EQ(namesOf(Discover({t.Path("root")})), (std::vector<std::string>{"a", "c"}));
}

// Builds a chain of nested directories without ever naming a long path: level i is called
// nameAt(i), and skillsAt puts a skill file at some levels.
void makeDeepChain(const std::string& base, int depth, const std::function<std::string(int)>& nameAt,
                   const std::map<int, std::string>& skillsAt) {
  // fd stands for the current level. mkdirat and openat resolve one short name against it, so the
  // length of the whole path never matters here.
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int level = 1; level <= depth; ++level) {
    std::string name = nameAt(level);
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    // The parent was closed as soon as its child was open, so the number of open descriptors does
    // not grow with the depth.
    fd = next;
    if (auto it = skillsAt.find(level); it != skillsAt.end()) {
      int f = ::openat(fd, "SKILL.md", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(f, 0);
      std::string text = SkillText(it->second, "deep", "body");
      ASSERT_EQ(::write(f, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      ::close(f);
    }
  }
  ::close(fd);
}

// The short part adds 300 * 2 = 600 bytes ("/d" per level) and each long level adds 121. Level 329
// thus lies 600 + 29 * 121 = 4109 bytes below the base, over the Linux limit of 4096, while level
// 300 is well within it. The first skill must be returned and the second must be lost with a
// logged error, not a crash or an endless walk.
TEST(Discover, VeryDeepTreeEndsCleanly) {
  TempTree t;
  // 300 short levels, then 30 long ones that take the path past the longest the system opens.
  makeDeepChain(
      t.Mkdir("deep"), 330, [](int level) { return level <= 300 ? std::string("d") : std::string(120, 'n'); },
      {{300, "level-300"}, {329, "too-deep"}});
  log::Capture logs;
  EXPECT_EQ(namesOf(Discover({t.Path("deep")})), std::vector<std::string>{"level-300"});
  EXPECT_TRUE(contains(logs.All(), "skill walk error")) << logs.All();
  EXPECT_TRUE(contains(logs.All(), "File name too long")) << logs.All();
}

// Root reads every directory, so the unreadable case runs in a child that gives up root first.
TEST(Discover, UnreadableDirectoryIsSkipped) {
  TempTree t;
  // mkdtemp makes the directory accessible to its owner only. The child may run as another user
  // and must be able to pass through it.
  ASSERT_EQ(::chmod(t.Root().c_str(), 0755), 0);
  t.Write("skills/open/SKILL.md", SkillText("open", "Readable.", "body"));
  t.Write("skills/locked/inner/SKILL.md", SkillText("locked", "Behind a locked directory.", "body"));
  // Done after the files are written, because a mode of 0 would also keep an ordinary user from
  // creating anything inside.
  ASSERT_EQ(::chmod(t.Path("skills/locked").c_str(), 0), 0);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. Exit status 77 tells the parent that the switch failed.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(77);
    }
    log::Capture logs;
    // Expectations that fail in the child would not reach the parent's results, so the child only
    // sends text: names ending in ";" on the first line, then the log. It leaves through _exit,
    // which runs no destructors; otherwise its copy of the TempTree would delete the tree the
    // parent still uses.
    std::string out;
    for (const Skill& s : Discover({t.Path("skills")})) out += s.Name + ";";
    out += "\n" + logs.All();
    ssize_t ignored = ::write(fds[1], out.data(), out.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  // Reads to the end before waiting for the child, which could otherwise block on a full pipe. The
  // end is seen only because the parent has closed its own write end.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::chmod(t.Path("skills/locked").c_str(), 0755);
  // The mode has been restored by now, so the tree can be removed whichever check below ends the
  // test.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot give up root to make a directory unreadable";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The line break directly after "open;" also proves that no second skill was returned.
  EXPECT_TRUE(StartsWith(got, "open;\n")) << got;
  EXPECT_TRUE(contains(got, "skill walk error path=" + t.Path("skills/locked") + " error=\"Permission denied\""))
      << got;
}

}  // namespace
}  // namespace orvex::prompt
