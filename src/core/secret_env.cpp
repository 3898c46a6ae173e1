#include "core/secret_env.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <set>

extern char** environ;

namespace orvex {
namespace {

struct Secrets {
  std::mutex mu;
  std::set<std::string, std::less<>> names;
  std::set<std::string, std::less<>> values;
  // Each value in the lower-case forms it may travel in.
  std::set<std::string, std::less<>> forms;
};

Secrets& secrets() {
  static auto* s = new Secrets();
  return *s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

std::string base64(std::string_view in, bool urlAlphabet) {
  static constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char* a = urlAlphabet ? kURL : kStd;
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += a[v & 63];
  }
  return out;  // the partial last group is left out: only whole groups are stable in any encoding
}

// The stable middle of the value's base64 form when it starts at each of the three byte offsets
// a surrounding text could put it at. Matching is case-sensitive in base64, but the forms set is
// compared in lower case: a lower-cased base64 match is still a near-certain hit for 8+ bytes.
void addForms(std::set<std::string, std::less<>>& forms, std::string_view value) {
  forms.insert(lower(value));
  std::string hex;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : value) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  forms.insert(hex);
  for (size_t shift = 0; shift < 3; ++shift) {
    if (value.size() <= shift + 6) continue;
    // Skip the first bytes so that the encoded groups start on a group boundary of the value's own.
    std::string_view part = value.substr(shift);
    part = part.substr(0, part.size() - part.size() % 3);
    for (bool url : {false, true}) {
      std::string b = base64(part, url);
      if (b.size() >= 8) forms.insert(lower(b));
    }
  }
}

}  // namespace

void MarkSecretEnv(std::string_view name) {
  if (name.empty()) return;
  std::lock_guard lock(secrets().mu);
  secrets().names.emplace(name);
}

bool IsSecretEnv(std::string_view name) {
  std::lock_guard lock(secrets().mu);
  return secrets().names.count(name) > 0;
}

void MarkSecretValue(std::string_view value) {
  if (value.size() < kMinSecretValue) return;
  std::lock_guard lock(secrets().mu);
  secrets().values.emplace(value);
  addForms(secrets().forms, value);
}

std::string RedactSecretValues(std::string_view text) {
  std::string out(text);
  std::lock_guard lock(secrets().mu);
  for (const auto& v : secrets().values) {
    size_t pos = 0;
    while ((pos = out.find(v, pos)) != std::string::npos) {
      out.replace(pos, v.size(), "[redacted]");
      pos += 10;
    }
  }
  return out;
}

bool ContainsSecretValue(std::string_view text) {
  std::lock_guard lock(secrets().mu);
  if (secrets().forms.empty() || text.empty()) return false;
  std::array<std::string, 3> views;
  views[0] = lower(text);
  views[1] = lower(percentDecode(text));
  views[2] = lower(percentDecode(percentDecode(text)));
  for (const auto& form : secrets().forms) {
    for (const auto& v : views) {
      if (v.find(form) != std::string::npos) return true;
    }
  }
  return false;
}

std::vector<std::string> EnvironWithoutSecrets(const std::vector<std::string>& keep) {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  std::vector<std::string> out;
  for (auto& entry : entries) {
    size_t eq = entry.find('=');
    std::string_view name = std::string_view(entry).substr(0, eq);
    bool kept = std::find(keep.begin(), keep.end(), name) != keep.end();
    if (!kept) {
      if (IsSecretEnv(name)) continue;
      if (eq != std::string::npos && ContainsSecretValue(std::string_view(entry).substr(eq + 1))) continue;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace orvex
