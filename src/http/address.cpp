/*
 * Turns address literals into bytes and back, and sorts addresses into scopes. ScopeOf first
 * reduces an IPv6 address that carries an IPv4 one to that IPv4 address, then tests the leading
 * bytes in scopeV4 or scopeV6. An address that matches none of the special ranges there comes out
 * as Public.
 */
#include "http/address.h"

#include <arpa/inet.h>

#include <cstring>

namespace orvex::http {

namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
constexpr uint8_t kNAT64Prefix[12] = {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};

// The v6 test comes first because an IPv4 address uses only four of the bytes and must not match a
// prefix.
bool hasPrefix(const IPAddress& a, const uint8_t (&prefix)[12]) {
  return a.v6 && std::memcmp(a.bytes.data(), prefix, sizeof prefix) == 0;
}

AddressScope scopeV4(const uint8_t* a) {
  if (a[0] == 0) return AddressScope::Unspecified;
  if (a[0] == 127) return AddressScope::Loopback;
  // The mask keeps the top four bits, so 172.16 to 172.31 match: 20 & 0xF0 is 16, but 32 & 0xF0 is
  // 32.
  if (a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168)) {
    return AddressScope::Private;
  }
  if (a[0] == 169 && a[1] == 254) return AddressScope::LinkLocal;
  if (a[0] == 100 && (a[1] & 0xC0) == 64) return AddressScope::SharedNAT;
  if (a[0] == 198 && (a[1] & 0xFE) == 18) return AddressScope::Benchmarking;
  if ((a[0] & 0xF0) == 224) return AddressScope::Multicast;
  if ((a[0] & 0xF0) == 240) return AddressScope::Reserved;
  return AddressScope::Public;
}

AddressScope scopeV6(const uint8_t* a) {
  static constexpr uint8_t zero[15] = {};
  if (std::memcmp(a, zero, 15) == 0) {
    if (a[15] == 0) return AddressScope::Unspecified;
    if (a[15] == 1) return AddressScope::Loopback;
  }
  // The rest of ::/96: the deprecated IPv4-compatible form, never routed.
  if (std::memcmp(a, zero, 12) == 0) return AddressScope::Reserved;
  if ((a[0] & 0xFE) == 0xFC) return AddressScope::Private;
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return AddressScope::LinkLocal;
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0xC0) return AddressScope::Private;  // site-local
  if (a[0] == 0xFF) return AddressScope::Multicast;
  return AddressScope::Public;
}

}  // namespace

std::optional<IPAddress> IPAddress::Parse(std::string_view text) {
  // inet_pton's IPv4 form is the strict dotted quad; longer input cannot be an address.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  // inet_pton needs a terminated string, which a string_view does not promise; the size check
  // above leaves room for the zero.
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IPAddress a;
  if (inet_pton(AF_INET, buf, a.bytes.data()) == 1) return a;
  if (inet_pton(AF_INET6, buf, a.bytes.data()) == 1) {
    a.v6 = true;
    return a;
  }
  return std::nullopt;
}

IPAddress IPAddress::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IPAddress r;
  r.bytes[0] = a;
  r.bytes[1] = b;
  r.bytes[2] = c;
  r.bytes[3] = d;
  return r;
}

std::string IPAddress::Text() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (!inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf)) return {};
  return buf;
}

IPAddress Embedded(const IPAddress& a) {
  if (!hasPrefix(a, kMappedPrefix) && !hasPrefix(a, kNAT64Prefix)) return a;
  return IPAddress::V4(a.bytes[12], a.bytes[13], a.bytes[14], a.bytes[15]);
}

AddressScope ScopeOf(const IPAddress& a) {
  IPAddress e = Embedded(a);
  return e.v6 ? scopeV6(e.bytes.data()) : scopeV4(e.bytes.data());
}

}  // namespace orvex::http
