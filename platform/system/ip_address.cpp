/*
 * Converts host addresses between socket structures, text and one comparable value. of() and
 * parse() build their results through v4() and v6(), and v6() passes mapped addresses on to v4(),
 * so one host has one form. Bytes an address does not use stay zero, which comparison relies on.
 * SocketAddress adds the port and leaves the host part to IpAddress.
 */
#include "platform/system/ip_address.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstring>

namespace platform {

IpAddress IpAddress::v4(uint32_t address_wire) {
  IpAddress a;
  a.family_ = AF_INET;
  memcpy(a.bytes_, &address_wire, 4);
  return a;
}

IpAddress IpAddress::v6(const in6_addr& address, uint32_t scope) {
  if (IN6_IS_ADDR_V4MAPPED(&address)) {
    uint32_t v4;
    memcpy(&v4, address.s6_addr + 12, 4);
    return IpAddress::v4(v4);
  }
  IpAddress a;
  a.family_ = AF_INET6;
  memcpy(a.bytes_, address.s6_addr, 16);
  // A zone names an interface only for link-local addresses; elsewhere the
  // kernel may still report one, which must not tell two calls of one host
  // apart.
  if (IN6_IS_ADDR_LINKLOCAL(&address) || IN6_IS_ADDR_MC_LINKLOCAL(&address)) a.scope_ = scope;
  return a;
}

IpAddress IpAddress::of(const sockaddr* address, socklen_t length) {
  // The length must cover the family field before that is read, and then the whole structure of
  // that family.
  if (!address || length < static_cast<socklen_t>(sizeof(sa_family_t))) return {};
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in a;
    memcpy(&a, address, sizeof a);
    return v4(a.sin_addr.s_addr);
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 a;
    memcpy(&a, address, sizeof a);
    return v6(a.sin6_addr, a.sin6_scope_id);
  }
  return {};
}

bool IpAddress::parse(std::string_view text, IpAddress* out) {
  // On false *out is left as it was. A zero byte is refused because inet_pton would stop there and
  // accept the text before it.
  if (text.empty() || text.size() > 80 || text.find('\0') != std::string_view::npos) return false;
  std::string s(text);
  in_addr a4;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    *out = v4(a4.s_addr);
    return true;
  }
  uint32_t scope = 0;
  size_t percent = s.find('%');
  if (percent != std::string::npos) {
    std::string zone = s.substr(percent + 1);
    s.resize(percent);
    if (zone.empty()) return false;
    char* end = nullptr;
    // A zone that is a number throughout, as in fe80::1%2, is taken as the interface index without
    // checking that the interface exists. For eth0 the end pointer stops at the e, so the name is
    // looked up, and index 0 means there is none.
    unsigned long n = strtoul(zone.c_str(), &end, 10);
    if (end && *end == '\0' && n <= UINT32_MAX)
      scope = static_cast<uint32_t>(n);
    else if ((scope = if_nametoindex(zone.c_str())) == 0)
      return false;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return false;
  // A zone belongs to link-local addresses only.
  if (percent != std::string::npos && !IN6_IS_ADDR_LINKLOCAL(&a6) && !IN6_IS_ADDR_MC_LINKLOCAL(&a6)) return false;
  *out = v6(a6, scope);
  return true;
}

uint32_t IpAddress::v4_wire() const {
  if (!is_v4()) return 0;
  uint32_t v;
  memcpy(&v, bytes_, 4);
  return v;
}

in6_addr IpAddress::v6_address() const {
  in6_addr a{};
  if (is_v6()) memcpy(a.s6_addr, bytes_, 16);
  return a;
}

std::string IpAddress::text() const {
  char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  if (is_v4()) {
    inet_ntop(AF_INET, bytes_, buf, sizeof buf);
    return buf;
  }
  if (!is_v6()) return "";
  inet_ntop(AF_INET6, bytes_, buf, INET6_ADDRSTRLEN);
  std::string s = buf;
  if (scope_) {
    char name[IF_NAMESIZE] = {};
    s += '%';
    // When index 7 no longer has an interface name the text ends in %7, which parse() reads back
    // to the same scope.
    s += if_indextoname(scope_, name) ? std::string(name) : std::to_string(scope_);
  }
  return s;
}

socklen_t IpAddress::to_socket_address(uint16_t port, sockaddr_storage* out) const {
  memset(out, 0, sizeof *out);
  if (is_v4()) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    memcpy(&a.sin_addr, bytes_, 4);
    memcpy(out, &a, sizeof a);
    return sizeof a;
  }
  if (is_v6()) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    memcpy(&a.sin6_addr, bytes_, 16);
    a.sin6_scope_id = scope_;
    memcpy(out, &a, sizeof a);
    return sizeof a;
  }
  return 0;
}

size_t IpAddress::hash() const {
  // Mixes in the same three fields that operator== compares, so equal addresses hash alike. The
  // last shift folds high bits into the low ones.
  uint64_t h = 0xCBF29CE484222325ULL ^ family_;
  for (size_t i = 0; i < byte_count(); ++i) h = (h ^ bytes_[i]) * 0x100000001B3ULL;
  h ^= scope_;
  return static_cast<size_t>(h ^ (h >> 29));
}

bool operator==(const IpAddress& a, const IpAddress& b) {
  // All 16 bytes can be compared for IPv4 too, as the 12 behind the address are zero.
  return a.family_ == b.family_ && a.scope_ == b.scope_ && memcmp(a.bytes_, b.bytes_, sizeof a.bytes_) == 0;
}

uint16_t SocketAddress::port() const {
  // The length is tested first, so a default SocketAddress, with length 0, gives port 0.
  if (length >= static_cast<socklen_t>(sizeof(sockaddr_in)) && address.any.sa_family == AF_INET)
    return ntohs(address.v4.sin_port);
  if (length >= static_cast<socklen_t>(sizeof(sockaddr_in6)) && address.any.sa_family == AF_INET6)
    return ntohs(address.v6.sin6_port);
  return 0;
}

SocketAddress SocketAddress::of(const IpAddress& host, uint16_t port) {
  SocketAddress s;
  sockaddr_storage st;
  s.length = host.to_socket_address(port, &st);
  // An empty host has length 0: nothing is copied and the address stays zeroed.
  memcpy(&s.address, &st, s.length);
  return s;
}

}  // namespace platform
