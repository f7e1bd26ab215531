// The system's rpcbind, spoken through libtirpc's client (RPC over the
// local socket /run/rpcbind.sock, else TCP to the loopback address): SET and
// UNSET in version 4 with the netid and universal address, falling back to
// version 2 (PMAPPROC_SET/UNSET with the protocol number) when rpcbind
// speaks only that. Every answer is read: accepted, refused (rpcbind said
// no: the program, version and netid are another's), or absent (nothing
// answered). Built apart from the rest of the platform (see
// CMakeLists.txt): this header uses the standard library only.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

enum class RpcbindAnswer { accepted, refused, absent };

// One registration: program, version, netid ("udp", "tcp", "udp6",
// "tcp6") and the port it is served on.
struct RpcbindMapping {
  uint32_t program;
  uint32_t version;
  std::string netid;
  uint16_t port;
};

class Rpcbind {
 public:
  virtual ~Rpcbind() = default;
  // RPCBPROC_SET / RPCBPROC_UNSET (PMAPPROC_SET / PMAPPROC_UNSET in version
  // 2). *detail says why when the answer is not accepted.
  virtual RpcbindAnswer set(const RpcbindMapping& m, std::string* detail) = 0;
  virtual RpcbindAnswer unset(const RpcbindMapping& m, std::string* detail) = 0;
};

// The rpcbind of this machine. `loopback_port` (network order as in a
// sockaddr_in, with the address 127.0.0.1) is where it listens; when it is
// the standard port 111, the local socket is tried first, as libtirpc's own
// rpcb_set does. Each call waits at most `timeout_ms` for an answer.
std::unique_ptr<Rpcbind> system_rpcbind(uint16_t loopback_port_net, int timeout_ms = 5000);

}  // namespace platform
