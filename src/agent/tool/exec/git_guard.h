// What keeps a reading git command that exec runs unasked from starting a program the repository
// names. A repository's configuration and hooks can make even "git status" run programs
// (core.fsmonitor, filters, diff drivers, hooks, signature checks, pagers). Two parts:
//
//   - GitOverrideEnv: environment entries that switch off, with command-line priority over every
//     configuration file, everything a single setting can switch off;
//   - RepoConfigRunsPrograms: a scan of the configuration of the repository git would use (and of
//     its submodules, which "git status" and "git diff" visit) for what no setting can switch
//     off, such as a filter or diff driver defined under a name .gitattributes picks.
//
// A command may run unasked only when the scan finds nothing and it runs with the inherited
// environment less every IsGitControlEnv name, plus GitOverrideEnv(). Internal to the exec tool;
// its tests and fuzz target reach it here. Stateless, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace orvex::tool::exec::detail {

// NAME=value entries to append to the environment of a command that runs unasked. Through
// GIT_CONFIG_COUNT / GIT_CONFIG_KEY_<n> / GIT_CONFIG_VALUE_<n> (git 2.31 and later) they set
// core.fsmonitor=false, core.hooksPath=/dev/null, log.showSignature=false, gpg.program,
// gpg.openpgp.program, gpg.ssh.program and gpg.x509.program to "false" (the program),
// core.pager=cat, core.sshCommand=false, core.editor=false and sequence.editor=false; and
// GIT_PAGER=cat (it beats pager.<command>), PAGER=cat, GIT_OPTIONAL_LOCKS=0 (status leaves the
// index alone). System configuration is left on: it is the administrator's.
std::vector<std::string> GitOverrideEnv();

// True for a variable of the inherited environment that must go before GitOverrideEnv() is
// appended: every GIT_* name (GIT_DIR, GIT_WORK_TREE, GIT_CONFIG*, GIT_EXEC_PATH,
// GIT_EXTERNAL_DIFF, GIT_SSH_COMMAND, ... pick the repository, the configuration or a program,
// and a second GIT_CONFIG_COUNT would clash with ours) and PAGER.
bool IsGitControlEnv(std::string_view name);

// Why git started in workingDir might run a program despite GitOverrideEnv(), as one English
// sentence; nullopt when nothing was found, also when there is no repository at all.
//
// The repository is found as git finds it: from workingDir up to the root, a ".git" directory,
// a ".git" file ("gitdir: PATH"), or a directory that is itself a repository (bare); a
// "commondir" file leads a linked worktree to the shared configuration. Read are its "config",
// its "config.worktree", and the same files of every submodule it holds (gitlinks of the index
// whose directory has a ".git", and the repositories under "modules"). The reason names the
// first key that can start a program no override stops (filter.*.clean/smudge/process,
// diff.external, diff.*.command/textconv, merge.*.driver, include.path, includeIf.*.path, and the
// other keys that name programs), or says what could not be read or understood: an unreadable or
// malformed configuration, index or ".git" file, or more submodules than are vetted.
std::optional<std::string> RepoConfigRunsPrograms(const std::string& workingDir);

// One setting of a git configuration file, named as git names it: "section.key" or
// "section.subsection.key", with section and key in lower case and the subsection as written
// (the old "[section.subsection]" form gives it in lower case). A key without "=" has no value
// (git reads it as true).
struct GitConfigEntry {
  std::string Name;
  std::optional<std::string> Value;
  int Line = 0;
  bool operator==(const GitConfigEntry&) const = default;
};

// Reads text with git's configuration syntax: sections, [section "subsection"] (a quote or a
// backslash escaped by a backslash), [section.subsection], "#" and ";" comments, quoted values,
// the value escapes for line feed, tab, backspace, quote and backslash, a backslash before a line
// break to continue, a byte-order mark at the start. Anything git would refuse is an error naming
// the line; so is a NUL byte anywhere (git reads names and values only up to a NUL, so a NUL
// inside a subsection could hide a name such as filter.x.clean). Never throws.
Result<std::vector<GitConfigEntry>> ParseGitConfig(std::string_view text);

// The end of the reason sentence when the configuration key name (as ParseGitConfig gives it)
// can start a program that GitOverrideEnv() does not stop ("runs a program",
// "includes another file, whose settings cannot be vetted"); nullopt otherwise.
std::optional<std::string> GitKeyRunsProgram(std::string_view name);

}  // namespace orvex::tool::exec::detail
