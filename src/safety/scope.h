// The scope of a run's tool calls: the project directory the calls may read freely, and the
// grants the user gave in this conversation (folders outside the project, hosts to fetch from,
// exact calls not to ask about again). The desktop puts a Scope into each run's context; tools
// judge their calls against it. Without a Scope in the context (unit tests, a host that asks
// nothing) tools behave as their plain contract says.
//
// The project directory is also the run's working directory: relative paths of its tool calls and
// the commands it starts begin there, never in the process's current directory, so runs of
// different projects go on side by side. Sub-agents share the scope of the run that spawned them.
//
// Thread safety: Grants locks itself; a Scope is an immutable value shared by a run and its
// sub-agents. SetDataDir is called once at start-up, before runs start.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"

namespace orvex::safety {

class Grants {
 public:
  // A folder (a resolved absolute path) whose contents calls may read without asking.
  void AllowFolder(const std::string& dir);
  bool FolderAllowed(std::string_view resolvedPath) const;

  // A host the user allowed, or named in something they wrote (AddUserText). Subdomains of an
  // allowed host are allowed too.
  void AllowHost(std::string_view host);
  bool HostAllowed(std::string_view host) const;
  // Remembers every host named in a text the user wrote (a message, a typed answer).
  void AddUserText(std::string_view text);

  // A call the user said not to ask about again (the key says exactly which).
  void Remember(const std::string& key);
  bool Remembered(const std::string& key) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> folders_;
  std::set<std::string, std::less<>> hosts_;
  std::set<std::string> remembered_;
};

struct Scope {
  // The project directory with symbolic links resolved; empty: no project directory, so every
  // path is outside.
  std::string ProjectDir;
  std::shared_ptr<safety::Grants> Grants = std::make_shared<safety::Grants>();
  // Approved commands run isolated: the project writable, the rest read-only, no network.
  bool IsolateApproved = false;
};

inline const ContextKey<Scope> ScopeKey{"tool scope"};

// The scope of ctx's run, or nullptr.
const Scope* ScopeOf(const Context& ctx);

// Where ctx's run starts relative paths and commands: its scope's project directory; empty (the
// process's current directory) without a scope or a project directory, where no file tool runs.
std::string WorkDir(const Context& ctx);

// The program's data directory (keys, server commands): never read or written by a tool.
// Defaults to $HOME/.orvex; the application sets the one it uses.
void SetDataDir(const std::string& dir);
std::string DataDir();

// The host names a text mentions, lower-cased: of URLs ("https://docs.example.org/x") and of
// bare names with a dot and a letter-only last label ("see example.com").
std::vector<std::string> HostsIn(std::string_view text);

// True when host is allowed itself or is a subdomain of an allowed name.
bool HostMatches(std::string_view host, std::string_view allowed);

}  // namespace orvex::safety
