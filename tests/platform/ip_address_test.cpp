// Client addresses as values: IPv4 and IPv6 read, written, compared and
// hashed; an IPv4 client seen through an IPv6 socket stays its IPv4 address.
#include "platform/system/ip_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <unordered_set>

namespace {

using platform::IpAddress;
using platform::SocketAddress;

IpAddress parsed(const char* text) {
  IpAddress a;
  EXPECT_TRUE(IpAddress::parse(text, &a)) << text;
  return a;
}

TEST(IpAddress, ReadsAndWritesBothFamilies) {
  struct Case {
    const char* in;
    int family;
    const char* text;
  } cases[] = {
      {"10.1.2.200", AF_INET, "10.1.2.200"},
      {"::1", AF_INET6, "::1"},
      {"2001:DB8:0:0::5", AF_INET6, "2001:db8::5"},
      // A mapped IPv4 address is that IPv4 address.
      {"::ffff:10.1.2.3", AF_INET, "10.1.2.3"},
      {"fe80::1%1", AF_INET6, nullptr},  // the zone by its interface's name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    IpAddress a = parsed(c.in);
    EXPECT_EQ(a.family(), c.family);
    if (c.text) {
      EXPECT_EQ(a.text(), c.text);
    }
  }
  IpAddress z = parsed("fe80::1%1");
  EXPECT_EQ(z.scope(), 1u);
  EXPECT_NE(z, parsed("fe80::1"));
  // Not addresses: names, halves, ports, zones of global addresses.
  for (const char* bad : {"", "alpha", "10.1.2", "10.1.2.3.4", "1.2.3.256", "2001:db8::5::1", "[::1]", "::1:2049x",
                          "2001:db8::5%1", "fe80::1%", "fe80::1%no-such-interface"}) {
    IpAddress a;
    EXPECT_FALSE(IpAddress::parse(bad, &a)) << bad;
    EXPECT_TRUE(a.empty()) << bad;
  }
}

TEST(IpAddress, ComparesAndHashesByFamilyAndBytes) {
  IpAddress v4 = parsed("127.0.0.1"), mapped = parsed("::ffff:127.0.0.1"), v6 = parsed("::1");
  EXPECT_EQ(v4, mapped);
  EXPECT_EQ(v4.hash(), mapped.hash());
  EXPECT_NE(v4, v6);
  EXPECT_NE(IpAddress(), v4);
  EXPECT_EQ(IpAddress(), IpAddress());
  EXPECT_EQ(v4.v4_wire(), htonl(INADDR_LOOPBACK));
  EXPECT_EQ(v6.v4_wire(), 0u);
  std::unordered_set<IpAddress, platform::IpAddressHash> seen{v4, mapped, v6, parsed("::2"), parsed("127.0.0.2")};
  EXPECT_EQ(seen.size(), 4u);
}

TEST(SocketAddress, CarriesHostAndPortOfEitherFamily) {
  for (const char* host : {"10.9.9.9", "2001:db8::9"}) {
    SCOPED_TRACE(host);
    SocketAddress s = SocketAddress::of(parsed(host), 2049);
    EXPECT_EQ(s.port(), 2049);
    EXPECT_EQ(s.host(), parsed(host));
    EXPECT_EQ(s.length, s.get()->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  }
  // An IPv4 client of an IPv6 socket, as accept or recvmsg gives it.
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(800);
  inet_pton(AF_INET6, "::ffff:192.168.1.63", &a.sin6_addr);
  SocketAddress s;
  memcpy(&s.address, &a, sizeof a);
  s.length = sizeof a;
  EXPECT_TRUE(s.host().is_v4());
  EXPECT_EQ(s.host().text(), "192.168.1.63");
  EXPECT_EQ(s.port(), 800);
  // A length too short for its family, or another family: no host.
  s.length = sizeof(sockaddr_in);
  EXPECT_TRUE(s.host().empty());
  SocketAddress unix_socket;
  unix_socket.address.any.sa_family = AF_UNIX;
  unix_socket.length = sizeof unix_socket.address;
  EXPECT_TRUE(unix_socket.host().empty());
}

}  // namespace
