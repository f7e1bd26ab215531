// What the in-process benchmarks (micro_*) stand on: a temporary directory
// holding drive C (NTFS, long names) and its registry file, a server
// context over them and a request bound to it; removed at the end.
#pragma once
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "fs/handles.h"
#include "host/server_context.h"
#include "identity/call_record.h"
#include "identity/identity_maps.h"
#include "rpc/request.h"

struct MicroWorld {
  std::string dir;
  std::unique_ptr<ServerContext> ctx;
  rpc::RpcRequest* req = nullptr;

  // `parent`: where the temporary directory goes; `prepare` runs on it
  // (making the drive's files) before the server context is made.
  template <typename Prepare>
  MicroWorld(const char* parent, Prepare&& prepare) {
    std::string tmpl = std::string(parent) + "/zrbenchXXXXXX";
    dir = mkdtemp(tmpl.data());
    std::system(("mkdir -p " + dir + "/c/zrwinsvr").c_str());
    prepare(dir);
    std::ofstream(dir + "/reg.reg") << "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Volumes\\C]\n\"Root\"=\"" << dir
                                    << "/c\"\n\"FileSystem\"=\"NTFS\"\n"
                                    << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvantis\\Veltrano\\ZODIvivuv\\"
                                       "CurrentVersion]\n\"Installation Directory\"=\"c:\\\\zrwinsvr\"\n";
    ctx = std::make_unique<ServerContext>(dir + "/reg.reg");
    ctx->volume_flags.set_kind(3, platform::VolumeKind::of("NTFS", 255));
    ctx->identity->load_identity_maps();
    req = static_cast<rpc::RpcRequest*>(calloc(1, sizeof(rpc::RpcRequest)));
    ctx->rpc.bind(req);
  }
  // The handle of directory `name` in `dir` in its node form (a directory
  // node and no name), the form the server hands out for directories.
  fs::NfsFileHandle directory_handle(const fs::NfsFileHandle& dir, const char* name) {
    fs::NfsFileHandle c = *fs::child_handle(dir, name, identity::record_call(req));
    fs::NfsFileHandle probe = *fs::child_handle(c, "x", identity::record_call(req));
    memset(c.name, 0, sizeof c.name);
    memcpy(c.dir_node, probe.dir_node, 4);
    c.is_directory = 1;
    return c;
  }
  ~MicroWorld() {
    free(req);
    ctx.reset();
    std::system(("rm -rf " + dir).c_str());
  }
  MicroWorld(const MicroWorld&) = delete;
  MicroWorld& operator=(const MicroWorld&) = delete;
};
