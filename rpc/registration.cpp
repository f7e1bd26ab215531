// The transport's registrations with rpcbind: every served row under the
// netids of its protocol, each answer read, and at the stop exactly what
// this process registered taken back.
#include <arpa/inet.h>

#include "platform/system/rpcbind.h"
#include "rpc/request.h"
#include "rpc/transport.h"

namespace rpc {

namespace {

// All bits set reads the same in either byte order, so it compares with row.program unconverted.
constexpr uint32_t ROW_REMOVED = 0xFFFFFFFFu;

std::string describe(uint32_t program, uint32_t version, const char* netid) {
  return "program " + std::to_string(program) + " version " + std::to_string(version) + " " + netid;
}

}  // namespace

// An rpcbind client set from outside wins; otherwise one is created on first use and kept. The
// callers here hold pmap_mu_, which keeps two threads from creating it at once.
platform::Rpcbind& Transport::rpcbind_client() {
  if (rpcbind) return *rpcbind;
  if (!own_rpcbind_) own_rpcbind_ = platform::system_rpcbind(portmapper.sin_port);
  return *own_rpcbind_;
}

// Can be called again: what is already in registered_ is skipped, while a refused registration is
// tried anew. The lock is held across the calls to rpcbind, so registered() waits for them.
std::vector<std::string> Transport::register_programs() {
  std::lock_guard<std::mutex> g(pmap_mu_);
  std::vector<std::string> problems;
  platform::Rpcbind& client = rpcbind_client();
  // A host without IPv6 serves no IPv6 socket: its netids stay unregistered.
  const bool ipv6 = host_has_ipv6();
  for (const PortRegistration& row : rows_) {
    if (row.program == ROW_REMOVED || row.program == htonl(PROG_PORTMAP)) continue;
    for (const RegistrationNetid& n : REGISTRATION_NETIDS) {
      // The rows are in network byte order, hence the htonl. One row gives a registration for each
      // netid of its protocol.
      if (htonl(n.protocol) != row.protocol || (!ipv6 && ipv6_netid(n.netid))) continue;
      Registered r{ntohl(row.program), ntohl(row.version), n.netid, static_cast<uint16_t>(ntohl(row.port))};
      bool already = false;
      for (const Registered& o : registered_)
        already = already || (o.program == r.program && o.version == r.version && o.netid == r.netid);
      if (already) continue;
      std::string detail;
      switch (client.set({r.program, r.version, r.netid, r.port}, &detail)) {
        // Only accepted registrations are remembered, so the stop never takes back one that
        // rpcbind refused.
        case platform::RpcbindAnswer::accepted: registered_.push_back(r); break;
        case platform::RpcbindAnswer::refused:
          problems.push_back(describe(r.program, r.version, r.netid) + " not registered: " + detail);
          break;
        case platform::RpcbindAnswer::absent:
          // Nothing answers: the rest would wait in vain.
          problems.push_back(detail + "; nothing is registered, clients must be given port " + std::to_string(r.port));
          return problems;
      }
    }
  }
  return problems;
}

// The list is cleared whatever rpcbind answers, so a second call does nothing. When rpcbind is
// absent the loop ends early, as the remaining requests would find nobody either.
void Transport::unregister_programs() {
  std::lock_guard<std::mutex> g(pmap_mu_);
  if (registered_.empty()) return;
  platform::Rpcbind& client = rpcbind_client();
  for (const Registered& r : registered_) {
    std::string detail;
    if (client.unset({r.program, r.version, r.netid, r.port}, &detail) == platform::RpcbindAnswer::absent) break;
  }
  registered_.clear();
}

// Takes back one netid and leaves the others registered. The entry goes even if the unset fails,
// and a later register_programs may then register that netid again.
void Transport::unregister_netid(const char* netid) {
  std::lock_guard<std::mutex> g(pmap_mu_);
  platform::Rpcbind& client = rpcbind_client();
  for (auto it = registered_.begin(); it != registered_.end();) {
    if (std::string(it->netid) != netid) {
      ++it;
      continue;
    }
    std::string detail;
    client.unset({it->program, it->version, it->netid, it->port}, &detail);
    // erase returns the entry after the removed one, so the loop must not advance here as well.
    it = registered_.erase(it);
  }
}

std::vector<std::string> Transport::registered() const {
  std::lock_guard<std::mutex> g(pmap_mu_);
  std::vector<std::string> out;
  for (const Registered& r : registered_) out.push_back(describe(r.program, r.version, r.netid));
  return out;
}

}  // namespace rpc
