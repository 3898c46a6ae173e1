/*
 * Finds an unused name beside a data file, then renames the file to it or writes a copy there.
 * MoveAside and CopyAside both take the name from freeAsideName and fold a later failure into the
 * same result, so each has one failure path. Success and failure are both logged, so a caller may
 * ignore the result.
 */
#include "engine/storage/aside.h"

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "core/log.h"
#include "fs/fs.h"

namespace orvex::storage {

namespace {

// Several files set aside in one millisecond each keep their own name; past this many something
// else is wrong.
constexpr int kMaxAsideNames = 1000;

// At clock value 1700000000000, chats.json becomes chats.json.corrupt-1700000000000, or the same
// name with -2 added when that one exists.
Result<std::string> freeAsideName(const std::string& path, fs::Env& env) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::string base = fmt::format("{}.corrupt-{}", path, ms);
  for (int i = 1; i <= kMaxAsideNames; ++i) {
    std::string name = i == 1 ? base : fmt::format("{}-{}", base, i);
    struct stat st;
    int err = env.Lstat(name, st);
    // Lstat does not follow links, so a dangling symbolic link also counts as taken. Only ENOENT
    // means free; another error ends the search.
    if (err == ENOENT) return name;
    if (err != 0) return Fail(fs::SysError("stat", name, err));
  }
  return Fail(fs::SysError("rename", path, EEXIST));
}

}  // namespace

Result<std::string> MoveAside(const std::string& path, const Error& why, fs::Env& env) {
  auto name = freeAsideName(path, env);
  if (name) {
    if (int err = env.Rename(path, *name)) name = Fail(fs::SysError("rename", path, err));
  }
  if (!name) {
    log::Error("store: could not move undecodable file aside", {{"path", path}, {"error", name.error()}});
    return name;
  }
  log::Error("store: undecodable file moved aside", {{"path", path}, {"to", *name}, {"error", why}});
  return name;
}

Result<std::string> CopyAside(const std::string& path, std::string_view content, std::string_view why, fs::Env& env) {
  auto name = freeAsideName(path, env);
  if (name) {
    if (auto r = fs::ReplaceFile(*name, content, {.Mode = 0644}, env); !r) name = Fail(r.error());
  }
  if (!name) {
    log::Error("store: could not copy file aside", {{"path", path}, {"error", name.error()}});
    return name;
  }
  log::Error("store: file copied aside", {{"path", path}, {"to", *name}, {"reason", why}});
  return name;
}

}  // namespace orvex::storage
