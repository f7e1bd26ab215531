// A host's IP address, IPv4 or IPv6, as a value: what the server knows of
// a caller (the request record, the duplicate-request cache, lock holders,
// host rules, the mount log, callbacks). The port is not part of it.
//
// An IPv4 host that reaches an IPv6 socket appears there as ::ffff:a.b.c.d;
// such an address is kept as the IPv4 address it maps, so the one client
// shows and matches as a.b.c.d whichever socket its call came on.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

class IpAddress {
 public:
  // No address: equal only to another empty one, matching no host.
  IpAddress() = default;

  // An IPv4 address in network byte order (0.0.0.0 is kept as an address).
  static IpAddress v4(uint32_t address_wire);
  // An IPv6 address (16 bytes); a mapped IPv4 one becomes that IPv4 address.
  // `scope` is the zone of a link-local address (the interface index).
  static IpAddress v6(const in6_addr& address, uint32_t scope = 0);
  // The host of a socket address (AF_INET or AF_INET6); empty for any other
  // family or a length too short for its family.
  static IpAddress of(const sockaddr* address, socklen_t length);
  // Reads a numeric address: dotted decimal IPv4 or any IPv6 text form
  // (with a %zone for link-local ones); false when it is neither.
  static bool parse(std::string_view text, IpAddress* out);

  bool empty() const { return family_ == 0; }
  bool is_v4() const { return family_ == AF_INET; }
  bool is_v6() const { return family_ == AF_INET6; }
  int family() const { return family_; }
  // The IPv4 address in network byte order; 0 when it is not IPv4.
  uint32_t v4_wire() const;
  // The 16 bytes of an IPv6 address (zeros when it is not IPv6).
  in6_addr v6_address() const;
  uint32_t scope() const { return scope_; }
  // The 4 or 16 bytes of the address (0 when empty).
  const uint8_t* bytes() const { return bytes_; }
  size_t byte_count() const { return is_v4() ? 4 : is_v6() ? 16 : 0; }

  // 10.1.2.3, 2001:db8::5, fe80::1%eth0 (the zone by interface name, else
  // its number); "" when empty.
  std::string text() const;
  // The socket address of this host at `port` (host order) in `out`; its
  // length, 0 when empty.
  socklen_t to_socket_address(uint16_t port, sockaddr_storage* out) const;

  size_t hash() const;
  friend bool operator==(const IpAddress& a, const IpAddress& b);
  friend bool operator!=(const IpAddress& a, const IpAddress& b) { return !(a == b); }

 private:
  uint8_t family_ = 0;  // 0, AF_INET or AF_INET6
  uint8_t bytes_[16] = {};
  uint32_t scope_ = 0;
};

struct IpAddressHash {
  size_t operator()(const IpAddress& a) const { return a.hash(); }
};

// A socket address (IPv4 or IPv6, with its port) as a socket call gives or
// takes it: where a call came from and its reply goes.
struct SocketAddress {
  union {
    sockaddr any;
    sockaddr_in v4;
    sockaddr_in6 v6;
  } address{};
  socklen_t length = 0;

  sockaddr* get() { return &address.any; }
  const sockaddr* get() const { return &address.any; }
  // The host: a mapped IPv4 address as IPv4; empty for another family.
  IpAddress host() const { return IpAddress::of(&address.any, length); }
  // The port in host order (0 for another family).
  uint16_t port() const;
  // The socket address of `host` at `port` (host order).
  static SocketAddress of(const IpAddress& host, uint16_t port);
};

}  // namespace platform
