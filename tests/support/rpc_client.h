// A small RPC client for tests: builds calls and exchanges them with a
// server over UDP or TCP on loopback, with bounded waits.
#pragma once
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "rpc/xdr.h"

namespace testrpc {

// Words in the server's own XDR encoding, appended to or read from a
// growing message.
inline void put32(std::vector<uint8_t>& b, uint32_t v) {
  b.resize(b.size() + 4);
  rpc::xdr_put_long(b.data() + b.size() - 4, v);
}

// The word at `off`; 0xDEADBEEF (which no test expects) past the end.
inline uint32_t get32(const std::vector<uint8_t>& b, size_t off) {
  if (off > b.size() || b.size() - off < 4) return 0xDEADBEEF;
  return rpc::xdr_get_long(b.data() + off);
}

// A call message with an AUTH_NULL verifier. `unix_uid` >= 0 gives an
// AUTH_UNIX credential with that uid and gid `unix_gid`.
inline std::vector<uint8_t> make_call(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc,
                                      const std::vector<uint8_t>& args = {}, long unix_uid = -1, uint32_t unix_gid = 0,
                                      const std::string& machine = "client") {
  std::vector<uint8_t> b;
  put32(b, xid);
  put32(b, 0);
  put32(b, 2);
  put32(b, prog);
  put32(b, vers);
  put32(b, proc);
  if (unix_uid >= 0) {
    std::vector<uint8_t> cred;
    put32(cred, 12345);  // stamp
    put32(cred, static_cast<uint32_t>(machine.size()));
    for (char c : machine) cred.push_back(static_cast<uint8_t>(c));
    while (cred.size() % 4) cred.push_back(0);
    put32(cred, static_cast<uint32_t>(unix_uid));
    put32(cred, unix_gid);
    put32(cred, 1);
    put32(cred, unix_gid);
    put32(b, 1);
    put32(b, static_cast<uint32_t>(cred.size()));
    b.insert(b.end(), cred.begin(), cred.end());
  } else {
    put32(b, 0);
    put32(b, 0);
  }
  put32(b, 0);
  put32(b, 0);
  b.insert(b.end(), args.begin(), args.end());
  return b;
}

class Client {
 public:
  Client(bool tcp, uint16_t port) : tcp_(tcp) {
    fd_ = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    addr_.sin_family = AF_INET;
    addr_.sin_port = htons(port);
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (tcp)
      connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_) == 0;
    else
      connected_ = true;
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return connected_; }
  int fd() const { return fd_; }

  // Sends raw bytes: a datagram, or on TCP one record in one fragment.
  void send_raw(const std::vector<uint8_t>& msg) {
    if (!tcp_) {
      sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_);
      return;
    }
    std::vector<uint8_t> rec;
    put32(rec, 0x80000000u | static_cast<uint32_t>(msg.size()));
    rec.insert(rec.end(), msg.begin(), msg.end());
    send_bytes(rec);
  }
  void send_bytes(const std::vector<uint8_t>& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

  // Receives one reply within timeout_ms; empty when none came (or, on
  // TCP, when the server closed the connection: closed() tells).
  std::vector<uint8_t> receive(int timeout_ms = 2000) {
    std::vector<uint8_t> out;
    if (!tcp_) {
      if (!wait(timeout_ms)) return out;
      out.resize(65536);
      ssize_t n = recv(fd_, out.data(), out.size(), 0);
      out.resize(n > 0 ? static_cast<size_t>(n) : 0);
      return out;
    }
    std::vector<uint8_t> hdr;
    if (!read_n(hdr, 4, timeout_ms)) return out;
    last_mark_ = get32(hdr, 0);
    read_n(out, last_mark_ & 0x7FFFFFFF, timeout_ms);
    return out;
  }
  uint32_t last_mark() const { return last_mark_; }
  bool closed() const { return closed_; }

  std::vector<uint8_t> call(const std::vector<uint8_t>& msg, int timeout_ms = 2000) {
    send_raw(msg);
    return receive(timeout_ms);
  }

 private:
  bool wait(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
  }
  bool read_n(std::vector<uint8_t>& out, size_t n, int timeout_ms) {
    out.clear();
    while (out.size() < n) {
      if (!wait(timeout_ms)) return false;
      uint8_t buf[16384];
      size_t want = std::min(n - out.size(), sizeof buf);
      ssize_t r = recv(fd_, buf, want, 0);
      if (r <= 0) {
        closed_ = true;
        return false;
      }
      out.insert(out.end(), buf, buf + r);
    }
    return true;
  }
  bool tcp_;
  int fd_ = -1;
  sockaddr_in addr_{};
  bool connected_ = false;
  bool closed_ = false;
  uint32_t last_mark_ = 0;
};

}  // namespace testrpc
