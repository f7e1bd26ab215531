// The server the fuzz targets and their corpus generator run: drive C:
// (NTFS) over a fresh temporary directory, the export C:\exp holding a
// file, a directory and a second file, and every program installed. Built
// the same way each time, so the handles the generator's calls carry are
// valid handles of the fuzzer's server (handles carry no path, only the
// nodes the handle table hands out in order).
#pragma once
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "export_lock/exports.h"
#include "fs/handles.h"
#include "host/pcnfsd_host.h"
#include "host/program_handlers.h"
#include "host/server_context.h"
#include "identity/identity_maps.h"
#include "rpc/request.h"

namespace fuzzsrv {

class FuzzServer {
 public:
  FuzzServer() {
    char tmpl[] = "/tmp/zrfuzzXXXXXX";
    if (!mkdtemp(tmpl)) abort();
    dir_ = tmpl;
    for (const char* d : {"/c", "/c/zrwinsvr", "/c/exp", "/c/exp/sub"}) mkdir((dir_ + d).c_str(), 0755);
    std::ofstream(dir_ + "/c/exp/file.txt") << "some data of a file\n";
    std::ofstream(dir_ + "/c/exp/other.txt") << "more\n";
    std::ofstream(dir_ + "/c/zrwinsvr/exports") << "C:\\exp\n";
    std::ofstream(dir_ + "/registry.reg")
        << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Volumes\\C]\n\"Root\"=\"" << dir_
        << "/c\"\n\"FileSystem\"=\"NTFS\"\n\n"
        << "[HKEY_LOCAL_MACHINE\\SYSTEM\\EventLog]\n\"File\"=\"" << dir_ << "/events.log\"\n\n"
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvantis\\Veltrano\\ZODIvivuv\\"
           "CurrentVersion]\n\"Installation Directory\"=\"c:\\\\zrwinsvr\"\n"
        << client_ids();
    ctx_ = std::make_unique<ServerContext>(dir_ + "/registry.reg");
    ctx_->volume_flags.set_kind(3, platform::VolumeKind::of("NTFS", 255));
    req_ = static_cast<rpc::RpcRequest*>(calloc(1, sizeof(rpc::RpcRequest)));
    ctx_->rpc.bind(req_);
    std::string state;
    if (fs::load_handle_state(*ctx_, &state) != 1) abort();
    if (export_lock::load_exports(*ctx_, req_) != 0) abort();
    ctx_->identity->load_identity_maps();
    host::install_program_handlers(*ctx_);
    // PCNFSD without a registered logon process: every AUTH fails at once,
    // and no PAM stack is run on fuzzed names.
    ctx_->settings.spool_dir = "c:\\zrwinsvr\\spool";
    ctx_->pcnfsd->start();
  }

  // The calls' uid 1000 and gid 100 are the account that owns the files
  // (callers no mapping names are refused), so that calls reach the
  // operations.
  static std::string client_ids() {
    auto value = [](uint32_t id, uint32_t account, int kind) {
      char buf[160];
      snprintf(buf, sizeof buf, "hex:%02x,%02x,%02x,%02x,01,02,00,00,00,00,00,16,%02x,00,00,00,%02x,%02x,%02x,%02x\n",
               id & 255, id >> 8 & 255, id >> 16 & 255, id >> 24, kind, account & 255, account >> 8 & 255,
               account >> 16 & 255, account >> 24);
      return std::string(buf);
    };
    const std::string key = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvantis\\Veltrano\\ZODIvivuv\\CurrentVersion\\";
    return "\n" + key + "UidMapping]\n\"u1000\"=" + value(1000, getuid(), 1) + key +
           "GidMapping]\n\"g100\"=" + value(100, getgid(), 2);
  }
  ~FuzzServer() {
    ctx_.reset();
    free(req_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) perror("rm");
  }
  FuzzServer(const FuzzServer&) = delete;
  FuzzServer& operator=(const FuzzServer&) = delete;

  ServerContext& ctx() { return *ctx_; }
  rpc::RpcRequest* req() { return req_; }

 private:
  std::string dir_;
  std::unique_ptr<ServerContext> ctx_;
  rpc::RpcRequest* req_ = nullptr;
};

}  // namespace fuzzsrv
