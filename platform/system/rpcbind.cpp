// Compiled without the source root on the include path: libtirpc's headers
// include <rpc/xdr.h>, which the project's rpc/xdr.h would shadow.
#include "rpcbind.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// clang-format off
#include <rpc/rpc.h>
#include <rpc/pmap_prot.h>
#include <rpc/rpcb_prot.h>
// clang-format on

#include <cerrno>
#include <cstring>

#include "../system_calls.h"

namespace platform {

namespace {

constexpr const char* kLocalSocket = "/run/rpcbind.sock";

// The universal address of a port on every local address of the netid's
// family ("0.0.0.0.8.1", "::.8.1").
std::string universal_address(const std::string& netid, uint16_t port) {
  std::string host = netid.size() > 3 && netid.compare(netid.size() - 1, 1, "6") == 0 ? "::" : "0.0.0.0";
  return host + "." + std::to_string(port >> 8) + "." + std::to_string(port & 0xFF);
}

// The protocol number of version 2 for a netid; 0 when version 2 has none.
unsigned long v2_protocol(const std::string& netid) {
  if (netid == "udp") return IPPROTO_UDP;
  if (netid == "tcp") return IPPROTO_TCP;
  return 0;
}

class SystemRpcbind final : public Rpcbind {
 public:
  SystemRpcbind(uint16_t port_net, int timeout_ms) : port_net_(port_net), timeout_ms_(timeout_ms) {}

  RpcbindAnswer set(const RpcbindMapping& m, std::string* detail) override { return call(m, true, detail); }
  RpcbindAnswer unset(const RpcbindMapping& m, std::string* detail) override { return call(m, false, detail); }

 private:
  // A connected stream socket to rpcbind, or -1 with *why.
  int connect_rpcbind(std::string* why, bool* local) const {
    timeval tv{timeout_ms_ / 1000, (timeout_ms_ % 1000) * 1000};
    if (port_net_ == htons(111)) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un sun{};
      sun.sun_family = AF_UNIX;
      strncpy(sun.sun_path, kLocalSocket, sizeof sun.sun_path - 1);
      if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) == 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        *local = true;
        return fd;
      }
      if (fd >= 0) close(fd);
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      *why = platform::errno_text(errno);
      return -1;
    }
    // A connect that nobody answers gives up with the send timeout.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = port_net_;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      *why = std::string("127.0.0.1 port ") + std::to_string(ntohs(port_net_)) + ": " + platform::errno_text(errno);
      close(fd);
      return -1;
    }
    *local = false;
    return fd;
  }

  // A client of program 100000 in `version` over a fresh connection.
  CLIENT* client(rpcvers_t version, std::string* why) const {
    bool local = false;
    int fd = connect_rpcbind(why, &local);
    if (fd < 0) return nullptr;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    if (local) {
      // An unnamed peer of a Unix socket: the path is the address.
      auto* sun = reinterpret_cast<sockaddr_un*>(&peer);
      sun->sun_family = AF_UNIX;
      strncpy(sun->sun_path, kLocalSocket, sizeof sun->sun_path - 1);
      len = sizeof(sockaddr_un);
    }
    netbuf nb{len, len, &peer};
    CLIENT* c = clnt_vc_create(fd, &nb, RPCBPROG, version, 0, 0);
    if (!c) {
      *why = clnt_spcreateerror("rpcbind");
      close(fd);
      return nullptr;
    }
    clnt_control(c, CLSET_FD_CLOSE, nullptr);
    return c;
  }

  RpcbindAnswer call(const RpcbindMapping& m, bool set, std::string* detail) {
    timeval tv{timeout_ms_ / 1000, (timeout_ms_ % 1000) * 1000};
    std::string why;
    CLIENT* c = client(RPCBVERS4, &why);
    if (!c) {
      *detail = "rpcbind cannot be reached (" + why + ")";
      return RpcbindAnswer::absent;
    }
    std::string addr = set ? universal_address(m.netid, m.port) : std::string();
    std::string owner = std::to_string(geteuid());
    rpcb args{};
    args.r_prog = m.program;
    args.r_vers = m.version;
    args.r_netid = const_cast<char*>(m.netid.c_str());
    args.r_addr = const_cast<char*>(addr.c_str());
    args.r_owner = const_cast<char*>(owner.c_str());
    bool_t ok = FALSE;
    clnt_stat st = clnt_call(c, set ? RPCBPROC_SET : RPCBPROC_UNSET, reinterpret_cast<xdrproc_t>(xdr_rpcb),
                             reinterpret_cast<char*>(&args), reinterpret_cast<xdrproc_t>(xdr_bool),
                             reinterpret_cast<char*>(&ok), tv);
    if (st == RPC_PROGVERSMISMATCH) {
      // An rpcbind (a portmapper) of version 2 only.
      clnt_destroy(c);
      unsigned long protocol = v2_protocol(m.netid);
      if (!protocol) {
        *detail = "rpcbind speaks only version 2, which has no netid " + m.netid;
        return RpcbindAnswer::refused;
      }
      c = client(PMAPVERS, &why);
      if (!c) {
        *detail = "rpcbind cannot be reached (" + why + ")";
        return RpcbindAnswer::absent;
      }
      pmap map{m.program, m.version, protocol, m.port};
      ok = FALSE;
      st = clnt_call(c, set ? PMAPPROC_SET : PMAPPROC_UNSET, reinterpret_cast<xdrproc_t>(xdr_pmap),
                     reinterpret_cast<char*>(&map), reinterpret_cast<xdrproc_t>(xdr_bool), reinterpret_cast<char*>(&ok),
                     tv);
    }
    RpcbindAnswer answer = RpcbindAnswer::accepted;
    if (st != RPC_SUCCESS) {
      *detail = std::string("rpcbind did not answer: ") + clnt_sperrno(st);
      answer = RpcbindAnswer::absent;
    } else if (!ok) {
      *detail = set ? "rpcbind refused it: another registration holds it, or this user may not register"
                    : "rpcbind refused it: it holds no such registration of this owner";
      answer = RpcbindAnswer::refused;
    }
    clnt_destroy(c);
    return answer;
  }

  uint16_t port_net_;
  int timeout_ms_;
};

}  // namespace

std::unique_ptr<Rpcbind> system_rpcbind(uint16_t loopback_port_net, int timeout_ms) {
  return std::make_unique<SystemRpcbind>(loopback_port_net, timeout_ms);
}

}  // namespace platform
