#include "http/address.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace orvex::http {

// GoogleTest finds this through the namespace of its argument, so it has to stay outside the
// unnamed namespace below. The enum value is the index, so the names must follow the order of
// AddressScope, and a new scope needs its name in the same place.
void PrintTo(AddressScope s, std::ostream* os) {
  static const char* const names[] = {"Public",    "Unspecified",  "Loopback",  "Private", "LinkLocal",
                                      "SharedNAT", "Benchmarking", "Multicast", "Reserved"};
  *os << names[static_cast<int>(s)];
}

namespace {

using S = AddressScope;

TEST(Address, ScopeAtTheEdgesOfEveryRange) {
  struct Case {
    const char* address;
    AddressScope want;
  };
  const Case cases[] = {
      // IPv4, each range with its first and last address and the neighbours just outside.
      {"0.0.0.0", S::Unspecified},
      {"0.255.255.255", S::Unspecified},
      {"1.0.0.0", S::Public},
      {"9.255.255.255", S::Public},
      {"10.0.0.0", S::Private},
      {"10.255.255.255", S::Private},
      {"11.0.0.0", S::Public},
      {"100.63.255.255", S::Public},
      {"100.64.0.0", S::SharedNAT},
      {"100.127.255.255", S::SharedNAT},
      {"100.128.0.0", S::Public},
      {"126.255.255.255", S::Public},
      {"127.0.0.0", S::Loopback},
      {"127.0.0.1", S::Loopback},
      {"127.255.255.255", S::Loopback},
      {"128.0.0.0", S::Public},
      {"169.253.255.255", S::Public},
      {"169.254.0.0", S::LinkLocal},
      {"169.254.169.254", S::LinkLocal},
      {"169.254.255.255", S::LinkLocal},
      {"169.255.0.0", S::Public},
      {"172.15.255.255", S::Public},
      {"172.16.0.0", S::Private},
      {"172.31.255.255", S::Private},
      {"172.32.0.0", S::Public},
      {"192.167.255.255", S::Public},
      {"192.168.0.0", S::Private},
      {"192.168.255.255", S::Private},
      {"192.169.0.0", S::Public},
      {"198.17.255.255", S::Public},
      {"198.18.0.0", S::Benchmarking},
      {"198.19.255.255", S::Benchmarking},
      {"198.20.0.0", S::Public},
      {"223.255.255.255", S::Public},
      {"224.0.0.0", S::Multicast},
      {"239.255.255.255", S::Multicast},
      {"240.0.0.0", S::Reserved},
      {"255.255.255.255", S::Reserved},
      {"8.8.8.8", S::Public},
      // IPv6.
      {"::", S::Unspecified},
      {"::1", S::Loopback},
      {"::2", S::Reserved},
      {"::127.0.0.1", S::Reserved},  // the old IPv4-compatible form
      {"fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", S::Public},
      {"fc00::", S::Private},
      {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", S::Private},
      {"fe00::", S::Public},
      {"fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff", S::Public},
      {"fe80::", S::LinkLocal},
      {"febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", S::LinkLocal},
      {"fec0::1", S::Private},
      {"ff02::1", S::Multicast},
      {"2001:4860:4860::8888", S::Public},
      {"2001:db8::1", S::Public},
      // IPv4-mapped: judged as the IPv4 address.
      {"::ffff:127.0.0.1", S::Loopback},
      {"::ffff:7f00:1", S::Loopback},
      {"::ffff:0.0.0.0", S::Unspecified},
      {"::ffff:10.1.2.3", S::Private},
      {"::ffff:169.254.169.254", S::LinkLocal},
      {"::ffff:100.64.0.1", S::SharedNAT},
      {"::ffff:172.32.0.0", S::Public},
      {"::ffff:8.8.8.8", S::Public},
      {"::fffe:127.0.0.1", S::Public},  // not the mapped prefix
      // NAT64 well-known prefix: judged as the embedded IPv4 address.
      {"64:ff9b::127.0.0.1", S::Loopback},
      {"64:ff9b::a01:203", S::Private},
      {"64:ff9b::192.168.1.1", S::Private},
      {"64:ff9b::198.18.0.1", S::Benchmarking},
      {"64:ff9b::8.8.8.8", S::Public},
      {"64:ff9a::127.0.0.1", S::Public},  // not the NAT64 prefix
      {"64:ff9b:0:0:1::7f00:1", S::Public},
  };
  for (const Case& c : cases) {
    auto a = IPAddress::Parse(c.address);
    ASSERT_TRUE(a) << c.address;
    EXPECT_EQ(ScopeOf(*a), c.want) << c.address;
    // IsPublic has to agree with ScopeOf in each row, so Reserved and Multicast count as not
    // public too.
    EXPECT_EQ(IsPublic(*a), c.want == S::Public) << c.address;
  }
}

TEST(Address, ParsesOnlyStrictLiteralsAndWritesThemBack) {
  // Older parsers such as inet_aton read 127.1, 2130706433 and 0x7f.0.0.1 all as 127.0.0.1.
  // Brackets, ports and zone names are not part of an address either.
  for (const char* bad : {"", "127.1", "2130706433", "0x7f.0.0.1", "127.0.0.1.", "1.2.3.4.5", "[::1]", "fe80::1%eth0",
                          "localhost", "::ffff:127.0.0.1:80", "256.0.0.1"}) {
    EXPECT_FALSE(IPAddress::Parse(bad)) << bad;
  }
  // No valid literal is this long; the longest IPv6 text has 45 characters.
  EXPECT_FALSE(IPAddress::Parse(std::string(100, '1')));

  struct Case {
    const char* in;
    const char* text;
    bool v6;
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1", false},
      {"0:0:0:0:0:0:0:1", "::1", true},
      {"::FFFF:7F00:1", "::ffff:127.0.0.1", true},
  };
  for (const Case& c : cases) {
    auto a = IPAddress::Parse(c.in);
    ASSERT_TRUE(a) << c.in;
    // A mapped address stays IPv6 after parsing, although its text ends in dotted form. Only
    // Embedded turns it into an IPv4 value.
    EXPECT_EQ(a->v6, c.v6) << c.in;
    EXPECT_EQ(a->Text(), c.text) << c.in;
  }
  EXPECT_EQ(IPAddress::Parse("10.0.0.1"), IPAddress::V4(10, 0, 0, 1));
}

TEST(Address, EmbeddedIPv4OfMappedAndNAT64Forms) {
  EXPECT_EQ(Embedded(*IPAddress::Parse("::ffff:1.2.3.4")), IPAddress::V4(1, 2, 3, 4));
  EXPECT_EQ(Embedded(*IPAddress::Parse("64:ff9b::1.2.3.4")), IPAddress::V4(1, 2, 3, 4));
  // A dotted ending is not enough: without one of the two prefixes the address comes back
  // unchanged, and so does plain IPv4.
  for (const char* same : {"1.2.3.4", "::1", "2001:db8::1.2.3.4", "::1.2.3.4"}) {
    EXPECT_EQ(Embedded(*IPAddress::Parse(same)), *IPAddress::Parse(same)) << same;
  }
}

}  // namespace
}  // namespace orvex::http
