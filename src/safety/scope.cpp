/*
 * Records which folders, hosts and repeated calls a user has granted, and holds the process-wide
 * data directory. Text the user wrote goes through HostsIn, which cuts out host-like runs and
 * lower-cases them, then through AllowHost into the host set, which HostAllowed later matches by
 * suffix. The Grants methods that touch the sets lock the object's own mutex; the data directory
 * has a separate one.
 */
#include "safety/scope.h"

#include <cctype>
#include <cstdlib>

#include "safety/place.h"

namespace orvex::safety {
namespace {

std::mutex& dataDirMutex() {
  static std::mutex m;
  return m;
}

// Allocated once and never freed, so a call made while static objects are being destroyed still
// finds a live string.
std::string& dataDirValue() {
  static auto* v = new std::string();
  return *v;
}

bool hostChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'; }

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A run of host characters that names a host: labels joined by dots, the last one letters only
// (a top-level domain), or four numeric labels (an IPv4 address).
bool looksLikeHost(std::string_view run) {
  if (run.find('.') == std::string_view::npos) return false;
  std::vector<std::string_view> labels;
  size_t start = 0;
  // With <=, a trailing dot yields a last empty label, which is refused: "a." has size 2, and its
  // second pass starts at 2. Otherwise start ends at size + 1 and the loop stops.
  while (start <= run.size()) {
    size_t dot = run.find('.', start);
    if (dot == std::string_view::npos) dot = run.size();
    std::string_view label = run.substr(start, dot - start);
    if (label.empty() || label.size() > 63) return false;
    labels.push_back(label);
    start = dot + 1;
  }
  std::string_view last = labels.back();
  bool letters = last.size() >= 2;
  for (char c : last) letters = letters && std::isalpha(static_cast<unsigned char>(c));
  if (letters) return true;
  if (labels.size() != 4) return false;
  for (auto l : labels) {
    if (!allDigits(l)) return false;
  }
  return true;
}

}  // namespace

void Grants::AllowFolder(const std::string& dir) {
  std::lock_guard lk(mu_);
  folders_.insert(dir);
}

bool Grants::FolderAllowed(std::string_view resolvedPath) const {
  std::lock_guard lk(mu_);
  for (const auto& f : folders_) {
    if (Within(resolvedPath, f)) return true;
  }
  return false;
}

void Grants::AllowHost(std::string_view host) {
  std::string h(host);
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (h.empty()) return;
  std::lock_guard lk(mu_);
  hosts_.insert(std::move(h));
}

bool Grants::HostAllowed(std::string_view host) const {
  std::lock_guard lk(mu_);
  for (const auto& h : hosts_) {
    // Each entry is tried in turn because it also covers subdomains: an exact lookup of
    // "docs.example.com" would miss the entry "example.com".
    if (HostMatches(host, h)) return true;
  }
  return false;
}

void Grants::AddUserText(std::string_view text) {
  // No lock is taken here: AllowHost locks for each host, and one thread must not lock a
  // std::mutex twice.
  for (const auto& h : HostsIn(text)) AllowHost(h);
}

void Grants::Remember(const std::string& key) {
  if (key.empty()) return;
  std::lock_guard lk(mu_);
  remembered_.insert(key);
}

bool Grants::Remembered(const std::string& key) const {
  if (key.empty()) return false;
  std::lock_guard lk(mu_);
  return remembered_.count(key) > 0;
}

const Scope* ScopeOf(const Context& ctx) { return ctx.Value(ScopeKey); }

std::string WorkDir(const Context& ctx) {
  const Scope* scope = ScopeOf(ctx);
  return scope != nullptr ? scope->ProjectDir : std::string();
}

void SetDataDir(const std::string& dir) {
  std::lock_guard lk(dataDirMutex());
  // An empty dir brings back the default under $HOME.
  dataDirValue() = dir.empty() ? std::string() : CleanPath(dir);
}

std::string DataDir() {
  {
    std::lock_guard lk(dataDirMutex());
    if (!dataDirValue().empty()) return dataDirValue();
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "";
  return CleanPath(std::string(home) + "/.orvex");
}

std::vector<std::string> HostsIn(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    if (!hostChar(text[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && hostChar(text[j])) ++j;
    std::string_view run = text.substr(i, j - i);
    while (!run.empty() && (run.front() == '.' || run.front() == '-')) run.remove_prefix(1);
    while (!run.empty() && (run.back() == '.' || run.back() == '-')) run.remove_suffix(1);
    if (looksLikeHost(run)) {
      std::string h(run);
      for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.push_back(std::move(h));
    }
    i = j;
  }
  return out;
}

bool HostMatches(std::string_view host, std::string_view allowed) {
  if (allowed.empty() || host.size() < allowed.size()) return false;
  auto eq = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  };
  std::string_view tail = host.substr(host.size() - allowed.size());
  for (size_t k = 0; k < tail.size(); ++k) {
    if (!eq(tail[k], allowed[k])) return false;
  }
  // The suffix must begin at a label boundary. For "docs.example.com" (16) against "example.com"
  // (11) the index is 4, a dot; for "badexample.com" (14) it is 2, a 'd', so that host is refused.
  // Equal sizes are tested first, as the index would wrap below zero.
  return host.size() == allowed.size() || host[host.size() - allowed.size() - 1] == '.';
}

}  // namespace orvex::safety
