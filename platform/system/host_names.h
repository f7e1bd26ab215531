// Host names: the look-up of a host by name (gethostbyname on NT) with its
// official name, aliases and addresses, through NSS.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/system/ip_address.h"

namespace platform {

struct HostEntry {
  std::string official_name;
  std::vector<std::string> aliases;
  std::vector<IpAddress> addresses;  // IPv4 (gethostbyname knows no other)
};

// gethostbyname: the host's entry from the system's host databases
// (gethostbyname_r, so files, DNS and the other NSS sources answer). False
// when the name is unknown or empty.
bool get_host_by_name(const std::string& name, HostEntry* out);

// The IPv4 and IPv6 addresses a host name resolves to (getaddrinfo,
// AF_UNSPEC; a mapped IPv4 address as IPv4), each once; empty when it
// resolves to none.
std::vector<IpAddress> host_addresses(const std::string& name);

}  // namespace platform
