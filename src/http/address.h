// IP addresses and their reach: whether an address leaves this machine and its private networks
// (public) or stays on them (loopback, private, link-local and the other special ranges).
//
// Thread safety: plain values and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::http {

struct IPAddress {
  bool v6 = false;
  // Network byte order; an IPv4 address fills the first four bytes, the rest stay zero.
  std::array<uint8_t, 16> bytes{};

  // A literal in the strict dotted or colon form ("10.0.0.1", "::1"; no brackets, no zone, no
  // shorthand such as "127.1"); nothing for anything else.
  static std::optional<IPAddress> Parse(std::string_view text);
  static IPAddress V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

  std::string Text() const;
  bool operator==(const IPAddress&) const = default;
};

enum class AddressScope {
  Public,
  Unspecified,   // 0.0.0.0/8, ::
  Loopback,      // 127.0.0.0/8, ::1
  Private,       // 10/8, 172.16/12, 192.168/16, fc00::/7, fec0::/10
  LinkLocal,     // 169.254/16, fe80::/10
  SharedNAT,     // 100.64.0.0/10 (carrier-grade NAT)
  Benchmarking,  // 198.18.0.0/15
  Multicast,     // 224.0.0.0/4, ff00::/8
  Reserved,      // 240.0.0.0/4 with the broadcast address, ::/96 apart from :: and ::1
};

// The IPv4 address that an IPv6 address carries and that a connection to it reaches: the
// IPv4-mapped form ::ffff:a.b.c.d and the NAT64 form 64:ff9b::a.b.c.d. Any other address is
// returned as it is.
IPAddress Embedded(const IPAddress& a);

// The scope of an address; mapped and NAT64 addresses are judged by the IPv4 address they carry.
AddressScope ScopeOf(const IPAddress& a);

inline bool IsPublic(const IPAddress& a) { return ScopeOf(a) == AddressScope::Public; }

}  // namespace orvex::http
