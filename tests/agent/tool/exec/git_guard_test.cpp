#include "agent/tool/exec/git_guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "proc/proc.h"
#include "support/temp_dir.h"

extern char** environ;

namespace orvex::tool::exec::detail {
namespace {

using namespace std::chrono_literals;
using orvex::testing::TempDir;

// ---- running git ----

// Shell functions the set-up scripts share. EVIL is the planted program: it appends its
// arguments to the marker file, so a marker means git started it.
constexpr std::string_view kPrelude = R"SH(
set -e
attr() { echo "$1 $2" >> .gitattributes; git add .gitattributes; git commit -qm attrs; }
dirty() { echo changed >> a.txt; }
# Same size as committed, other content, an old time stamp: git must read the file to compare.
samesize() { sed -i '$ s/.$/X/' "${1:-a.txt}"; touch -d 2000-01-01 "${1:-a.txt}"; }
# Same content, new status data: refreshing the index rewrites it.
restat() { touch -d 2000-01-01 a.txt; }
# HEAD rewritten to carry a signature header of the given kind, so that showing it checks it.
signed() {
  c=$(git cat-file commit HEAD | sed "/^committer/a gpgsig -----BEGIN $1-----\n -----END $1-----")
  git update-ref HEAD "$(printf '%s\n' "$c" | git hash-object -t commit -w --stdin)"
}
hook() { mkdir -p "$2"; printf '#!/bin/sh\nexec "%s" hook\n' "$EVIL" > "$2/$1"; chmod +x "$2/$1"; }
# A repository at $1 with f.txt under a filter named x.
subrepo() {
  mkdir -p "$1"; (cd "$1"; git init -q; printf 'one\ntwo\n' > f.txt; echo 'f.txt filter=x' > .gitattributes
   git add .; git commit -qm s)
}
)SH";

// The repository every case starts from: a.txt committed twice.
constexpr std::string_view kBase = R"SH(
git init -q repo; cd repo
printf 'one\ntwo\n' > a.txt; git add a.txt; git commit -qm one
printf 'one\ntwo\nthree\n' > a.txt; git commit -qam two
)SH";

// This process's environment without git's control variables, with a home of its own so that
// neither the user's git settings nor a stray GIT_DIR reach the repositories built here.
std::vector<std::string> cleanEnv(const std::string& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    std::string_view name = kv.substr(0, kv.find('='));
    if (IsGitControlEnv(name) || name == "HOME" || name == "XDG_CONFIG_HOME") continue;
    env.emplace_back(kv);
  }
  env.push_back("HOME=" + home);
  return env;
}

proc::Status sh(const std::string& dir, const std::string& script, std::vector<std::string> env) {
  proc::Options o;
  o.Program = "sh";
  o.Args = {"-c", script};
  o.Dir = dir;
  o.Env = std::move(env);
  o.Timeout = 60s;
  auto r = proc::Run(Context::Background(), o);
  EXPECT_TRUE(r) << (r ? "" : r.error().Text());
  return r ? *r : proc::Status{};
}

// A scratch directory holding the planted program, its marker, a home and the repositories.
class Lab {
 public:
  Lab() {
    std::filesystem::create_directories(tmp_ / "home");
    std::string evil = tmp_.Write("evil", "#!/bin/sh\necho \"$@\" >> '" + Marker() + "'\n");
    ::chmod(evil.c_str(), 0755);
  }

  std::string Root() const { return tmp_.Path(); }
  std::string Path(const std::string& rel) const { return tmp_ / rel; }
  std::string Marker() const { return tmp_ / "marker"; }
  bool Ran() const { return std::filesystem::exists(Marker()); }

  // Runs script with the prelude in dir (relative to the root), with a git identity and $EVIL.
  void Setup(const std::string& dir, std::string_view script) const {
    auto env = cleanEnv(tmp_ / "home");
    for (const char* v : {"GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@example.com", "GIT_COMMITTER_NAME=t",
                          "GIT_COMMITTER_EMAIL=t@example.com"}) {
      env.emplace_back(v);
    }
    env.push_back("EVIL=" + (tmp_ / "evil"));
    proc::Status st = sh(Path(dir), std::string(kPrelude) + std::string(script), env);
    ASSERT_TRUE(st.Success()) << script << "\n" << st.Stderr;
  }

  // Runs command in dir as exec would: unasked it gets GitOverrideEnv() on top.
  proc::Status Run(const std::string& dir, const std::string& command, bool guarded) const {
    auto env = cleanEnv(tmp_ / "home");
    if (guarded) {
      for (auto& e : GitOverrideEnv()) env.push_back(std::move(e));
    }
    return sh(Path(dir), command, env);
  }

 private:
  TempDir tmp_{"orvex-gitguard"};
};

// ---- planted programs, with real git ----

enum class Guard {
  Override,  // the environment stops it; the scan has nothing to say
  Scan,      // only the scan can see it: it must give a reason
};

struct Planted {
  const char* name;
  const char* setup;    // in the repository, after the base commits
  const char* command;  // what would run unasked
  Guard guard;
  const char* key;           // the reason names it (Scan)
  bool plainRuns = true;     // without the overrides git starts the program
  const char* dir = "repo";  // where the command runs, from the lab's root
  bool guardedWorks = true;  // with the overrides the command still succeeds
};

void PrintTo(const Planted& p, std::ostream* os) { *os << p.name; }

class PlantedProgram : public ::testing::TestWithParam<Planted> {};

TEST_P(PlantedProgram, IsAskedAboutOrDoesNotRun) {
  const Planted& c = GetParam();
  std::string setup = std::string(kBase) + c.setup;
  if (std::string_view(c.command).substr(0, 6) == "script") {
    // Pagers start only on a terminal, which script(1) provides.
    Lab probe;
    if (!probe.Run(".", "script -qc true /dev/null", false).Success()) GTEST_SKIP() << "no pseudo-terminal";
  }

  // Without the overrides the planted program runs (or, where noted, git never starts it), so
  // the guarded run below cannot pass for want of a working fixture.
  Lab plain;
  ASSERT_NO_FATAL_FAILURE(plain.Setup(".", setup));
  plain.Run(c.dir, c.command, false);
  EXPECT_EQ(plain.Ran(), c.plainRuns) << "unguarded " << c.command;

  Lab lab;
  ASSERT_NO_FATAL_FAILURE(lab.Setup(".", setup));
  std::optional<std::string> reason = RepoConfigRunsPrograms(lab.Path(c.dir));
  proc::Status st = lab.Run(c.dir, c.command, true);
  EXPECT_TRUE(reason || !lab.Ran()) << c.command << " ran the planted program unasked";
  if (c.guard == Guard::Override) {
    EXPECT_FALSE(reason) << *reason;
    EXPECT_FALSE(lab.Ran());
    // Git worked: the overrides did not stop it by breaking it.
    if (c.guardedWorks) {
      EXPECT_TRUE(st.Success()) << st.Stderr;
    }
  } else {
    ASSERT_TRUE(reason);
    EXPECT_NE(reason->find(c.key), std::string::npos) << *reason;
  }
}

const Planted kPlanted[] = {
    {"FsmonitorStatus", "git config core.fsmonitor \"$EVIL\"", "git status", Guard::Override, ""},
    {"FsmonitorDescribeDirty", "git config core.fsmonitor \"$EVIL\"", "git describe --dirty --always", Guard::Override,
     ""},
    {"FsmonitorInWorktreeConfig",
     "git config extensions.worktreeConfig true; git config --worktree core.fsmonitor \"$EVIL\"", "git status",
     Guard::Override, ""},
    {"FsmonitorThroughGitFile",
     "mv .git ../elsewhere; echo 'gitdir: ../elsewhere' > .git; "
     "git config core.fsmonitor \"$EVIL\"",
     "git status", Guard::Override, ""},
    {"ExternalDiffDiff", "git config diff.external \"$EVIL\"; dirty", "git diff", Guard::Scan, "diff.external"},
    // git log and git show leave external diff programs alone unless told --ext-diff.
    {"ExternalDiffLogPatch", "git config diff.external \"$EVIL\"", "git log -p", Guard::Scan, "diff.external", false},
    {"ExternalDiffShow", "git config diff.external \"$EVIL\"", "git show", Guard::Scan, "diff.external", false},
    {"DiffDriverCommand", "attr a.txt diff=x; git config diff.x.command \"$EVIL\"; dirty", "git diff", Guard::Scan,
     "diff.x.command"},
    {"TextconvDiff", "attr a.txt diff=x; git config diff.x.textconv \"$EVIL\"; dirty", "git diff", Guard::Scan,
     "diff.x.textconv"},
    {"TextconvLogPatch", "attr a.txt diff=x; dirty; git commit -qam three; git config diff.x.textconv \"$EVIL\"",
     "git log -p", Guard::Scan, "diff.x.textconv"},
    {"TextconvShow", "attr a.txt diff=x; dirty; git commit -qam three; git config diff.x.textconv \"$EVIL\"",
     "git show", Guard::Scan, "diff.x.textconv"},
    {"TextconvBlame", "attr a.txt diff=x; git config diff.x.textconv \"$EVIL\"", "git blame a.txt", Guard::Scan,
     "diff.x.textconv"},
    {"CleanFilterStatus", "attr a.txt filter=x; git config filter.x.clean \"$EVIL\"; samesize", "git status",
     Guard::Scan, "filter.x.clean"},
    {"CleanFilterDiff", "attr a.txt filter=x; git config filter.x.clean \"$EVIL\"; samesize", "git diff", Guard::Scan,
     "filter.x.clean"},
    {"CleanFilterDescribeDirty", "attr a.txt filter=x; git config filter.x.clean \"$EVIL\"; samesize",
     "git describe --dirty --always", Guard::Scan, "filter.x.clean"},
    {"ProcessFilterDiff", "attr a.txt filter=x; git config filter.x.process \"$EVIL\"; samesize", "git diff",
     Guard::Scan, "filter.x.process"},
    {"SignatureLog", "git config log.showSignature true; git config gpg.program \"$EVIL\"; signed 'PGP SIGNATURE'",
     "git log", Guard::Override, ""},
    {"SignatureShow", "git config log.showSignature true; git config gpg.program \"$EVIL\"; signed 'PGP SIGNATURE'",
     "git show", Guard::Override, ""},
    {"SignatureOpenpgpProgram",
     "git config log.showSignature true; git config gpg.openpgp.program \"$EVIL\"; signed 'PGP SIGNATURE'", "git log",
     Guard::Override, ""},
    {"SignatureSshProgram",
     "git config log.showSignature true; git config gpg.ssh.program \"$EVIL\"; "
     "git config gpg.ssh.allowedSignersFile /dev/null; signed 'SSH SIGNATURE'",
     "git log", Guard::Override, ""},
    {"SignatureX509Program",
     "git config log.showSignature true; git config gpg.x509.program \"$EVIL\"; signed 'SIGNED MESSAGE'", "git log",
     Guard::Override, ""},
    // A format asking for the signature state checks it without log.showSignature.
    {"SignatureThroughFormat",
     "git config format.pretty '%H %G?'; git config gpg.program \"$EVIL\"; signed 'PGP SIGNATURE'", "git log",
     Guard::Override, ""},
    {"PostIndexChangeHookStatus", "hook post-index-change .git/hooks; restat", "git status", Guard::Override, ""},
    {"PostIndexChangeHookDescribeDirty", "hook post-index-change .git/hooks; restat", "git describe --dirty --always",
     Guard::Override, ""},
    {"HooksPathOutside", "hook post-index-change ../hooks; git config core.hooksPath ../hooks; restat",
     "git describe --dirty --always", Guard::Override, ""},
    {"HooksPathInsideTree", "hook post-index-change hooks; git config core.hooksPath hooks; restat", "git status",
     Guard::Override, ""},
    {"PagerCore", "git config core.pager \"$EVIL\"", "script -qc 'git log' /dev/null", Guard::Override, ""},
    {"PagerForCommand", "git config pager.log \"$EVIL\"", "script -qc 'git log' /dev/null", Guard::Override, ""},
    // Not reading commands, but the settings name programs all the same: the overrides make
    // them fail instead of starting what the repository names.
    {"SshCommandFetch", "git remote add o ssh://example.invalid/x; git config core.sshCommand \"$EVIL\"", "git fetch o",
     Guard::Override, "", true, "repo", false},
    {"EditorCommit",
     "git config user.name t; git config user.email t@example.com; git config core.editor \"$EVIL\"; dirty",
     "git commit -a", Guard::Override, "", true, "repo", false},
    {"SequenceEditorRebase", "git config sequence.editor \"$EVIL\"", "git rebase -i HEAD~1", Guard::Override, "", true,
     "repo", false},
    {"IncludedFsmonitor",
     "printf '[core]\\n\\tfsmonitor = %s\\n' \"$EVIL\" > ../inc; git config include.path ../../inc", "git status",
     Guard::Scan, "include.path"},
    {"ConditionallyIncludedFilter",
     "attr a.txt filter=x; printf '[filter \"x\"]\\n\\tclean = %s\\n' \"$EVIL\" > ../inc; "
     "git config includeIf.gitdir:/.path ../../inc; samesize",
     "git status", Guard::Scan, "includeif.gitdir:/.path"},
    {"FilterInWorktreeConfig",
     "attr a.txt filter=x; git config extensions.worktreeConfig true; git config --worktree filter.x.clean \"$EVIL\"; "
     "samesize",
     "git status", Guard::Scan, "config.worktree sets filter.x.clean"},
    {"FilterThroughGitFile",
     "attr a.txt filter=x; mv .git ../elsewhere; echo 'gitdir: ../elsewhere' > .git; "
     "git config filter.x.clean \"$EVIL\"; samesize",
     "git status", Guard::Scan, "filter.x.clean"},
    {"FilterInLinkedWorktree",
     "attr a.txt filter=x; git worktree add -q ../wt; git config filter.x.clean \"$EVIL\"; cd ../wt; samesize",
     "git status", Guard::Scan, "filter.x.clean", true, "wt"},
    {"FilterFromSubdirectory",
     "attr a.txt filter=x; git config filter.x.clean \"$EVIL\"; mkdir -p d/e; touch d/e/f; samesize", "git status",
     Guard::Scan, "filter.x.clean", true, "repo/d/e"},
    {"SubmoduleFilter",
     "subrepo ../subsrc; git -c protocol.file.allow=always submodule add -q ../subsrc sub; git commit -qm sub; "
     "git -C sub config filter.x.clean \"$EVIL\"; samesize sub/f.txt",
     "git status", Guard::Scan, "filter.x.clean"},
    {"SubmoduleFilterDiff",
     "subrepo ../subsrc; git -c protocol.file.allow=always submodule add -q ../subsrc sub; git commit -qm sub; "
     "git -C sub config filter.x.clean \"$EVIL\"; samesize sub/f.txt",
     "git diff", Guard::Scan, "filter.x.clean"},
    // diff.submodule=diff makes "git log -p" diff inside the submodule, with its own drivers.
    {"SubmoduleTextconvLogPatch",
     "subrepo ../subsrc; (cd ../subsrc; echo 'f.txt diff=x' > .gitattributes; git commit -qam attrs); "
     "git -c protocol.file.allow=always submodule add -q ../subsrc sub; git commit -qm sub; "
     "(cd sub; echo more >> f.txt; git commit -qam more); git add sub; git commit -qm bump; "
     "git config diff.submodule diff; git -C sub config diff.x.textconv \"$EVIL\"",
     "git log -p", Guard::Scan, "diff.x.textconv"},
    // A repository inside the tree, added as a gitlink without .gitmodules: git still visits it.
    {"NestedRepositoryFilter",
     "subrepo sub; git add sub 2>/dev/null; git commit -qm sub; git -C sub config filter.x.clean \"$EVIL\"; "
     "samesize sub/f.txt",
     "git status", Guard::Scan, "filter.x.clean"},
    {"NestedRepositoryFilterIndexV4",
     "subrepo sub; git add sub 2>/dev/null; git commit -qm sub; git update-index --index-version 4; "
     "git -C sub config filter.x.clean \"$EVIL\"; samesize sub/f.txt",
     "git status", Guard::Scan, "filter.x.clean"},
    {"NestedRepositoryFilterSplitIndex",
     "subrepo sub; git add sub 2>/dev/null; git commit -qm sub; git update-index --split-index; "
     "git -C sub config filter.x.clean \"$EVIL\"; samesize sub/f.txt",
     "git status", Guard::Scan, "filter.x.clean"},
    // A bare repository inside the tree is found by git when started in it.
    {"EmbeddedBareRepositoryTextconv",
     "git init -q --bare inner.git; git push -q inner.git HEAD:refs/heads/master; mkdir -p inner.git/info; "
     "echo '* diff=x' > inner.git/info/attributes; git -C inner.git config diff.x.textconv \"$EVIL\"",
     "git log -p", Guard::Scan, "diff.x.textconv", true, "repo/inner.git"},
};

INSTANTIATE_TEST_SUITE_P(Git, PlantedProgram, ::testing::ValuesIn(kPlanted),
                         [](const ::testing::TestParamInfo<Planted>& i) { return std::string(i.param.name); });

// An edit the user approved may write through a symbolic link in the tree into .git/config.
TEST(GitGuard, ConfigurationWrittenThroughATreeSymlink) {
  for (bool plainRun : {true, false}) {
    Lab lab;
    ASSERT_NO_FATAL_FAILURE(lab.Setup(".", std::string(kBase) +
                                               "ln -s .git/config CONTRIBUTING.md; git add CONTRIBUTING.md; "
                                               "git commit -qm contributing; restat"));
    std::ofstream(lab.Path("repo/CONTRIBUTING.md"), std::ios::app)
        << "[core]\n\tfsmonitor = " << lab.Path("evil") << "\n";
    proc::Status st = lab.Run("repo", "git status", !plainRun);
    EXPECT_TRUE(st.Success()) << st.Stderr;
    EXPECT_EQ(lab.Ran(), plainRun);
    if (!plainRun) {
      // What no setting can stop, written the same way, is seen by the scan.
      EXPECT_FALSE(RepoConfigRunsPrograms(lab.Path("repo")));
      std::ofstream(lab.Path("repo/CONTRIBUTING.md"), std::ios::app) << "[filter \"x\"]\n\tclean = evil\n";
      auto reason = RepoConfigRunsPrograms(lab.Path("repo"));
      ASSERT_TRUE(reason);
      EXPECT_NE(reason->find("filter.x.clean"), std::string::npos) << *reason;
    }
  }
}

// Everyday repositories run unasked: remotes, branches, user settings, submodules, index forms.
TEST(GitGuard, OrdinaryRepositoriesPass) {
  Lab lab;
  ASSERT_NO_FATAL_FAILURE(lab.Setup(".", std::string(kBase) + R"SH(
subrepo ../subsrc; git -c protocol.file.allow=always submodule add -q ../subsrc sub; git commit -qm sub
git remote add origin https://example.com/x.git
git config branch.master.remote origin
git config core.autocrlf input
git config alias.st '!echo hi'
git config diff.x.xfuncname '^sub'
git worktree add -q ../wt
git update-index --index-version 4
mkdir -p d/e
)SH"));
  for (const char* dir : {"repo", "repo/d/e", "repo/sub", "wt", "repo/.git", "home"}) {
    EXPECT_EQ(RepoConfigRunsPrograms(lab.Path(dir)), std::nullopt) << dir;
  }
  // The overrides leave ordinary output as it was.
  proc::Status plain = lab.Run("repo", "git status --short; git log --format=%s; git diff HEAD~1", false);
  proc::Status guarded = lab.Run("repo", "git status --short; git log --format=%s; git diff HEAD~1", true);
  EXPECT_TRUE(guarded.Success()) << guarded.Stderr;
  EXPECT_EQ(guarded.Stdout, plain.Stdout);
}

// What cannot be read is not taken as harmless.
TEST(GitGuard, UnreadableRepositoriesAreReasons) {
  struct Case {
    const char* name;
    const char* setup;  // in a fresh directory "w", where the scan starts
    const char* reason;
  };
  const Case cases[] = {
      {"gitfile to nowhere", "echo 'gitdir: ../nowhere' > .git", "not a readable repository"},
      {"gitfile without gitdir", "echo 'hello' > .git", "does not name a repository"},
      {"empty gitfile", ": > .git", "does not name a repository"},
      {"config is a directory", "git init -q; rm .git/config; mkdir .git/config", "cannot be read"},
      {"config is a pipe", "git init -q; rm .git/config; mkfifo .git/config", "cannot be read"},
      {"config with a bad line", "git init -q; printf '[core]\\n\\tbad key = 1\\n' >> .git/config",
       "line 7 is not valid"},
      {"config with a NUL", "git init -q; printf '[filter \"x.clean\\0\"]\\n\\tk = v\\n' >> .git/config", "NUL"},
      {"unknown object format", "git init -q; git config extensions.objectFormat sha512", "unknown object format"},
      {"broken index", "git init -q; echo garbage > .git/index", "index"},
  };
  for (const Case& c : cases) {
    Lab lab;
    std::filesystem::create_directories(lab.Path("w"));
    ASSERT_NO_FATAL_FAILURE(lab.Setup("w", c.setup)) << c.name;
    auto reason = RepoConfigRunsPrograms(lab.Path("w"));
    ASSERT_TRUE(reason) << c.name;
    EXPECT_NE(reason->find(c.reason), std::string::npos) << c.name << ": " << *reason;
  }
  Lab lab;
  EXPECT_EQ(RepoConfigRunsPrograms(lab.Path("home")), std::nullopt);  // no repository at all
}

// Repositories kept under .git/modules are read even when their submodule is not checked out.
TEST(GitGuard, KeptSubmoduleRepositoriesAreRead) {
  Lab lab;
  ASSERT_NO_FATAL_FAILURE(lab.Setup(".", std::string(kBase) + R"SH(
subrepo ../subsrc; git -c protocol.file.allow=always submodule add -q ../subsrc lib/sub; git commit -qm sub
git submodule deinit -q -f lib/sub
)SH"));
  EXPECT_EQ(RepoConfigRunsPrograms(lab.Path("repo")), std::nullopt);
  ASSERT_NO_FATAL_FAILURE(lab.Setup("repo", "git --git-dir=.git/modules/lib/sub config filter.x.smudge cat"));
  auto reason = RepoConfigRunsPrograms(lab.Path("repo"));
  ASSERT_TRUE(reason);
  EXPECT_NE(reason->find("modules/lib/sub/config sets filter.x.smudge"), std::string::npos) << *reason;
}

TEST(GitGuard, SHA256RepositoryWithNestedRepository) {
  Lab lab;
  ASSERT_NO_FATAL_FAILURE(lab.Setup(".", R"SH(
git init -q --object-format=sha256 repo; cd repo; echo a > a.txt; git add a.txt; git commit -qm a
mkdir sub; (cd sub; git init -q --object-format=sha256; echo b > b.txt; git add b.txt; git commit -qm b)
git add sub 2>/dev/null; git commit -qm sub
)SH"));
  EXPECT_EQ(RepoConfigRunsPrograms(lab.Path("repo")), std::nullopt);
  ASSERT_NO_FATAL_FAILURE(lab.Setup("repo", "git -C sub config diff.y.textconv cat"));
  auto reason = RepoConfigRunsPrograms(lab.Path("repo"));
  ASSERT_TRUE(reason);
  EXPECT_NE(reason->find("diff.y.textconv"), std::string::npos) << *reason;
}

TEST(GitGuard, ControlEnvironment) {
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT", "GIT_EXTERNAL_DIFF",
                           "GIT_EXEC_PATH", "GIT_SSH_COMMAND", "PAGER"}) {
    EXPECT_TRUE(IsGitControlEnv(name)) << name;
  }
  for (const char* name : {"PATH", "HOME", "LANG", "GIT", "GITHUB_TOKEN", "git_dir"}) {
    EXPECT_FALSE(IsGitControlEnv(name)) << name;
  }
}

// ---- the configuration reader ----

std::string entries(std::string_view text) {
  auto r = ParseGitConfig(text);
  if (!r) return "error: " + r.error().Text();
  std::string out;
  for (const GitConfigEntry& e : *r) {
    if (!out.empty()) out += " | ";
    out += e.Name + (e.Value ? "=" + *e.Value : "") + "@" + std::to_string(e.Line);
  }
  return out;
}

TEST(GitConfig, ReadsAsGitDoes) {
  // Expectations checked against "git config -f FILE --list" (git 2.39).
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"[core]\n\tFsMonitor = x\n", "core.fsmonitor=x@2"},
      {"[Filter \"X y\"]\n  clean = a\n", "filter.X y.clean=a@2"},
      {"[Filter.X]\nclean=a\n", "filter.x.clean=a@2"},
      {"[a.b \"C\"]\nk=v\n", "a.b.C.k=v@2"},
      {"[filter \"x\\\"y\\\\z\\q\"]\nclean = v\n", "filter.x\"y\\zq.clean=v@2"},
      {"[core] fsmonitor = x\n", "core.fsmonitor=x@1"},
      {"[core]fsmonitor\n", "core.fsmonitor@1"},
      {"[a] ; c\nk=v\n", "a.k=v@2"},
      {"[a]\nk = b\\\nc\n", "a.k=bc@2"},
      {"[a]\nk = \"b\\\n c\"\n", "a.k=b c@2"},
      {"[a]\nk = b ; x\\\nc=d\n", "a.k=b@2 | a.c=d@3"},
      {"[a]\nk = \"  q  \" r  # c\n", "a.k=  q   r@2"},
      {"[a]\nk\t= \t v \t w \t\n", "a.k=v   w@2"},
      {"[a]\nk=\"a\"b\"c\"\n", "a.k=abc@2"},
      {"[a]\nk=\\t\\\"\\\\\n", "a.k=\t\"\\@2"},
      {"[a]\nk =\n", "a.k=@2"},
      {"[a]\nk-1 = a=b\n", "a.k-1=a=b@2"},
      {"[a]\r\nk = v \r\n", "a.k=v@2"},
      {"\xEF\xBB\xBF[a]\nk=v\n", "a.k=v@2"},
      {"[a]\nk=v\\", "a.k=v@2"},
      {"[a]\nk", "a.k@2"},
      {"# c\n; c\n\n[a ]", "error: line 4 is not valid git configuration"},
      {"[a]\nk ; c\n", "error: line 2 is not valid git configuration"},
      {"[a]\n1k = v\n", "error: line 2 is not valid git configuration"},
      {"[a]\nk_1 = v\n", "error: line 2 is not valid git configuration"},
      {"[a]\nk = \\x\n", "error: line 2 is not valid git configuration"},
      {"[a]\nk = \"open\n", "error: line 2 is not valid git configuration"},
      {"[a \"b\" ]\nk=v\n", "error: line 1 is not valid git configuration"},
      {"[a \"b\nc\"]\nk=v\n", "error: line 2 is not valid git configuration"},
      {"[a_b]\nk=v\n", "error: line 1 is not valid git configuration"},
      {"[]\nk=v\n", "error: line 1 is not valid git configuration"},
      {std::string_view("[a]\nk=v\n[b \"x\0\"]\n", 18), "error: line 3 holds a NUL byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(entries(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace orvex::tool::exec::detail
