/*
 * Resolves host names through the system resolver, once for an IPv4 entry with its aliases and
 * once for a plain list of both address families. Neither look-up keeps state, and both turn away
 * a name with a zero byte, since c_str() would end there and another host would be looked up.
 */
#include "platform/system/host_names.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform {

bool get_host_by_name(const std::string& name, HostEntry* out) {
  if (name.empty() || name.find('\0') != std::string::npos) return false;
  std::vector<char> buf(2048);
  hostent he{};
  hostent* result = nullptr;
  int herr = 0;
  // The buffer grows while the entry does not fit (bounded: 1 MiB).
  for (;;) {
    // The strings and addresses of the result lie in buf, so they are copied to *out before it
    // goes. ERANGE doubles 2048 up to 1048576 bytes; if that is still too small, the look-up
    // fails.
    int rc = gethostbyname_r(name.c_str(), &he, buf.data(), buf.size(), &result, &herr);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !result) return false;
    break;
  }
  *out = HostEntry();
  if (result->h_name) out->official_name = result->h_name;
  for (char** a = result->h_aliases; a && *a; ++a) out->aliases.emplace_back(*a);
  if (result->h_addrtype == AF_INET && result->h_length == 4) {
    for (char** a = result->h_addr_list; a && *a; ++a) {
      uint32_t v;
      memcpy(&v, *a, 4);
      out->addresses.push_back(IpAddress::v4(v));
    }
  }
  return true;
}

std::vector<IpAddress> host_addresses(const std::string& name) {
  std::vector<IpAddress> out;
  if (name.empty() || name.find('\0') != std::string::npos) return out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    IpAddress v = IpAddress::of(a->ai_addr, a->ai_addrlen);
    if (!v.empty() && std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace platform
