// Host names: the look-up of a host by name (gethostbyname on NT) with its
// official name, aliases and IPv4 addresses, through NSS.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct HostEntry {
  std::string official_name;
  std::vector<std::string> aliases;
  std::vector<uint32_t> addresses;  // IPv4, network byte order
};

// gethostbyname: the host's entry from the system's host databases
// (gethostbyname_r, so files, DNS and the other NSS sources answer). False
// when the name is unknown or empty.
bool get_host_by_name(const std::string& name, HostEntry* out);

// The IPv4 addresses a host name resolves to (getaddrinfo, AF_INET), in
// network byte order; empty when it resolves to none.
std::vector<uint32_t> host_addresses(const std::string& name);

}  // namespace platform
