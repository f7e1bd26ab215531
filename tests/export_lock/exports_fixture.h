// A server over temporary drives (C: NTFS, D: FAT, E: CDFS) with an
// exports file in its installation directory, a mount log, and a hosts
// file read through nss_wrapper: alpha 10.1.2.3 (alias alpha-gw), beta
// 10.1.2.4, gamma 10.1.2.200.
#pragma once
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "export_lock/exports.h"
#include "export_lock/mount.h"
#include "rpc/rpc_server.h"
#include "tests/support/rpc_client.h"
#include "tests/support/server_fixture.h"

extern char** environ;

namespace exports_test {

using namespace export_lock;

constexpr char kHostsMarker[] = "ZR_EXPORTS_HOSTS_CHILD";
constexpr char kHosts[] =
    "10.1.2.3 alpha alpha-gw\n"
    "10.1.2.4 beta\n"
    "10.1.2.200 gamma\n"
    "10.1.2.5 rooty\n";

// True in the child, where the test body runs with the hosts file above
// in force. In the parent: runs this one test again in a child under
// nss_wrapper (which must be preloaded before the process starts), expects
// it to pass and returns false.
inline bool under_hosts_file() {
  if (getenv(kHostsMarker) != nullptr) return true;
  char tmpl[] = "/tmp/zr-hostsXXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) {
    ADD_FAILURE() << "mkstemp";
    return false;
  }
  ssize_t n = write(fd, kHosts, sizeof kHosts - 1);
  close(fd);
  EXPECT_EQ(n, static_cast<ssize_t>(sizeof kHosts - 1));
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "ASAN_OPTIONS=", 13) != 0 && strncmp(*e, "LD_PRELOAD=", 11) != 0) env.push_back(*e);
  const char* asan = getenv("ASAN_OPTIONS");
  // The sanitizer runtime would refuse a library preloaded ahead of it.
  env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0");
  env.push_back("LD_PRELOAD=libnss_wrapper.so");
  env.push_back(std::string("NSS_WRAPPER_HOSTS=") + tmpl);
  // Its real-libc fallbacks without RTLD_DEEPBIND, which the sanitizer
  // runtimes refuse.
  env.push_back("NSS_WRAPPER_DISABLE_DEEPBIND=1");
  env.push_back(std::string(kHostsMarker) + "=1");
  std::vector<char*> envp;
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    execve(self.c_str(), argv, envp.data());
    _exit(127);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the test failed under nss_wrapper";
  unlink(tmpl);
  return false;
}

// A numeric address, IPv4 or IPv6 (empty when it is neither).
inline platform::IpAddress addr(const char* text) {
  platform::IpAddress a;
  platform::IpAddress::parse(text, &a);
  return a;
}

inline platform::IpAddress client_at(const char* text) { return addr(text); }

// An XDR string argument.
inline std::vector<uint8_t> xdr_string(const std::string& s) {
  std::vector<uint8_t> b;
  testrpc::put32(b, static_cast<uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
  while (b.size() % 4) b.push_back(0);
  return b;
}

class ExportsFixture : public ServerFixture {
 protected:
  std::string extra_registry() override { return volume('E', "e", "CDFS"); }
  void SetUp() override {
    ServerFixture::SetUp();
    ctx_->settings.mount_log_path = "c:\\zrwinsvr\\mount.log";
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
  }
  void TearDown() override {
    close(sv_[0]);
    close(sv_[1]);
    ServerFixture::TearDown();
  }

  void write_exports(const std::string& text) { write_file("c/zrwinsvr/exports", text); }
  int load(const std::string& text) {
    write_exports(text);
    return export_lock::load_exports(*ctx_, req_);
  }

  // The texts of the warnings logged so far (each line's text after
  // "VIVUVIViziri WARNING 100 ").
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    std::ifstream f(linux_path("events.log"));
    std::string line;
    const std::string mark = " VIVUVIViziri WARNING 100 ";
    while (std::getline(f, line)) {
      size_t p = line.find(mark);
      if (p != std::string::npos) out.push_back(unescape(line.substr(p + mark.size())));
    }
    return out;
  }
  // The event log's escapes undone: \\, \n, \xHH.
  static std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '\\' || i + 1 >= s.size()) {
        out.push_back(s[i]);
      } else if (s[i + 1] == 'n') {
        out.push_back('\n');
        ++i;
      } else if (s[i + 1] == 'x' && i + 3 < s.size()) {
        out.push_back(static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16)));
        i += 3;
      } else {
        out.push_back(s[++i]);
      }
    }
    return out;
  }
  std::string file_text(const std::string& rel) {
    std::ifstream f(linux_path(rel), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  std::vector<const ExportEntry*> entries() {
    std::vector<const ExportEntry*> out;
    for (const ExportEntry* e = ctx_->exports->first; e; e = e->next) out.push_back(e);
    return out;
  }
  const ExportEntry* entry(const std::string& path) {
    for (const ExportEntry* e : entries())
      if (e->path == path) return e;
    return nullptr;
  }
  // "name/access/address" of each host in list order.
  static std::string hosts_of(const ExportEntry* e) {
    std::string out;
    for (const ExportHost* h = e->hosts; h; h = h->next) {
      const std::string a = h->address.empty() ? "0" : h->address.text();
      if (!out.empty()) out += " ";
      out += h->name + "/" + std::to_string(h->access) + "/" + a;
    }
    return out;
  }
  static std::string root_hosts_of(const ExportEntry* e) {
    std::string out;
    for (const RootHost* r = e->root_hosts; r; r = r->next) {
      if (!out.empty()) out += " ";
      out += r->name;
      if (!r->address.empty()) out += "[" + r->address.text() + "]";
    }
    return out;
  }

  // A MOUNT call served by mount_dispatch as if it came from `from`
  // (AUTH_UNIX with `machine`, or AUTH_NULL when machine is nullptr). The
  // reply travels over a socket pair as a TCP record; returns its bytes
  // from the xid.
  std::vector<uint8_t> mount_call(uint32_t vers, uint32_t proc, const std::vector<uint8_t>& args, const char* machine,
                                  const char* from) {
    auto msg =
        testrpc::make_call(++xid_, rpc::PROG_MOUNT, vers, proc, args, machine ? 0 : -1, 0, machine ? machine : "");
    return serve(msg, from);
  }
  std::vector<uint8_t> serve(const std::vector<uint8_t>& msg, const char* from) {
    memcpy(req_->receive_area, msg.data(), msg.size());
    req_->receive_length = static_cast<uint32_t>(msg.size());
    rpc::CallHeader h = rpc::parse_call_header(req_);
    EXPECT_TRUE(h.valid);
    memcpy(req_->reply_area, req_->receive_area, 4);
    req_->socket = sv_[0];
    req_->flags |= rpc::REQ_STREAM;
    platform::IpAddress client = client_at(from);
    req_->credential = rpc::decode_credential(h, req_, &client);  // as the dispatch does
    export_lock::mount_dispatch(*ctx_, h, &client, req_);
    uint8_t mark[4];
    if (recv(sv_[1], mark, 4, MSG_WAITALL) != 4) return {};
    uint32_t len = rpc::xdr_get_long(mark) & 0x7FFFFFFF;
    std::vector<uint8_t> out(len);
    if (len && recv(sv_[1], out.data(), len, MSG_WAITALL) != static_cast<ssize_t>(len)) return {};
    return out;
  }
  // MNT: the status, and the handle on success.
  uint32_t mnt(const std::string& path, const char* machine, const char* from, fs::NfsFileHandle* fh = nullptr,
               uint32_t vers = 3) {
    auto r = mount_call(vers, 1, xdr_string(path), machine, from);
    uint32_t status = testrpc::get32(r, 24);
    size_t at = vers == 3 ? 32 : 28;
    if (status == 0 && fh && r.size() >= at + 32) memcpy(fh, r.data() + at, 32);
    return status;
  }

  int sv_[2] = {-1, -1};
  uint32_t xid_ = 0;
};

}  // namespace exports_test
