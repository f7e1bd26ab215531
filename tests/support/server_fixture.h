// A server context over temporary directories: drive C: (NTFS) and D:
// (FAT) with an installation directory, for tests of the file system core.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "export_lock/exports.h"
#include "fs/handle_table.h"
#include "fs/handles.h"
#include "host/program_handlers.h"
#include "host/server_context.h"
#include "identity/call_record.h"
#include "identity/identity_maps.h"
#include "platform/files/nt_file_system.h"
#include "rpc/request.h"

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zrsrvXXXXXX";
    dir_ = mkdtemp(tmpl);
    mkdir_p("c/zrwinsvr");
    mkdir_p("d");
    std::ofstream(dir_ + "/registry.reg")
        << "REGEDIT4\n\n"
        << "[HKEY_LOCAL_MACHINE\\SYSTEM\\Volumes\\C]\n\"Root\"=\"" << dir_ << "/c\"\n\"FileSystem\"=\"NTFS\"\n\n"
        << "[HKEY_LOCAL_MACHINE\\SYSTEM\\Volumes\\D]\n\"Root\"=\"" << dir_ << "/d\"\n\"FileSystem\"=\"FAT\"\n\n"
        << "[HKEY_LOCAL_MACHINE\\SYSTEM\\EventLog]\n\"File\"=\"" << dir_ << "/events.log\"\n\n"
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvantis\\Veltrano\\ZODIvivuv\\"
           "CurrentVersion]\n\"Installation Directory\"=\"c:\\\\zrwinsvr\"\n"
        << extra_registry();
    ctx_ = std::make_unique<ServerContext>(dir_ + "/registry.reg");
    ctx_->volume_flags.set_kind(3, platform::VolumeKind::of("NTFS", 255));
    ctx_->volume_flags.set_kind(4, platform::VolumeKind::of("FAT", 12));
    std::string state;
    ASSERT_EQ(fs::load_handle_state(*ctx_, &state), 1);
    req_ = static_cast<rpc::RpcRequest*>(calloc(1, sizeof(rpc::RpcRequest)));
    ctx_->rpc.bind(req_);
  }
  void TearDown() override {
    free(req_);
    ctx_.reset();
    std::system(("rm -rf " + dir_).c_str());
  }
  virtual std::string extra_registry() { return ""; }
  // The uid and gid maps of extra_registry, loaded as start-up loads them.
  void load_identity_maps() { ctx_->identity->load_identity_maps(); }
  // Serves this server's programs on ephemeral UDP and TCP ports (udp_port(),
  // tcp_port()) over the exports file text `exports`, with the uid and gid
  // maps of extra_registry loaded. stop_serving closes both transports.
  void start_serving(const std::string& exports) {
    load_identity_maps();
    write_file("c/zrwinsvr/exports", exports);
    ASSERT_EQ(export_lock::load_exports(*ctx_, req_), 0);
    host::install_program_handlers(*ctx_);
    ctx_->rpc.transport.port = 0;
    ctx_->rpc.transport.open_udp_socket();
    ctx_->rpc.transport.start_server_threads();
  }
  void stop_serving() {
    ctx_->rpc.transport.close_udp_socket();
    ctx_->rpc.transport.close_tcp();
  }
  uint16_t udp_port() { return ctx_->rpc.transport.udp_bound_port(); }
  uint16_t tcp_port() { return ctx_->rpc.transport.tcp_bound_port(); }
  // The registry text that maps client uid `uid` and gid `gid` to the Linux
  // accounts `account_uid` and `account_gid` (callers no mapping names are
  // refused). Mapped to the test's own account, the client owns the files
  // the test makes on the host.
  static std::string mapped_ids(uint32_t uid, uint32_t account_uid, uint32_t gid, uint32_t account_gid) {
    auto value = [](uint32_t id, uint32_t account, int kind) {
      char buf[160];
      snprintf(buf, sizeof buf, "hex:%02x,%02x,%02x,%02x,01,02,00,00,00,00,00,16,%02x,00,00,00,%02x,%02x,%02x,%02x\n",
               id & 255, id >> 8 & 255, id >> 16 & 255, id >> 24, kind, account & 255, account >> 8 & 255,
               account >> 16 & 255, account >> 24);
      return std::string(buf);
    };
    const std::string key = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvantis\\Veltrano\\ZODIvivuv\\CurrentVersion\\";
    return "\n" + key + "UidMapping]\n\"u" + std::to_string(uid) + "\"=" + value(uid, account_uid, 1) + key +
           "GidMapping]\n\"g" + std::to_string(gid) + "\"=" + value(gid, account_gid, 2);
  }
  // The registry text of a further drive over the directory `rel`, for an
  // extra_registry (volume('E', "e", "CDFS")).
  std::string volume(char letter, const std::string& rel, const std::string& file_system) {
    mkdir_p(rel);
    return "\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Volumes\\" + std::string(1, letter) + "]\n\"Root\"=\"" + dir_ + "/" + rel +
           "\"\n\"FileSystem\"=\"" + file_system + "\"\n";
  }

  void mkdir_p(const std::string& rel) { std::system(("mkdir -p '" + dir_ + "/" + rel + "'").c_str()); }
  void write_file(const std::string& rel, const std::string& data) {
    std::ofstream(dir_ + "/" + rel, std::ios::binary) << data;
  }
  std::string linux_path(const std::string& rel) { return dir_ + "/" + rel; }

  // The node-form handle of a drive's root (as an export of X:\ has it).
  static fs::NfsFileHandle root_handle(uint8_t drive) {
    fs::NfsFileHandle h{};
    h.drive = drive;
    h.is_directory = 1;
    return h;
  }
  // The node-form handle of a directory given by its chain of short names.
  fs::NfsFileHandle dir_handle(uint8_t drive, std::initializer_list<const char*> names) {
    fs::NfsFileHandle h = root_handle(drive);
    for (const char* n : names) {
      const fs::NfsFileHandle* c = fs::child_handle(h, n, identity::record_call(req_));
      EXPECT_NE(c, nullptr) << n;
      if (!c) break;
      fs::NfsFileHandle child = *c;
      // node form: the node child_handle gives to any child of it
      fs::NfsFileHandle probe = *fs::child_handle(child, "x", identity::record_call(req_));
      h = child;
      memset(h.name, 0, sizeof h.name);
      memcpy(h.dir_node, probe.dir_node, 4);
      h.is_directory = 1;
    }
    return h;
  }
  std::string path_of(const fs::NfsFileHandle& h) {
    const char* p = identity::record_path(h, req_);
    return p ? p : "<stale>";
  }

  std::string dir_;
  std::unique_ptr<ServerContext> ctx_;
  rpc::RpcRequest* req_ = nullptr;
};
