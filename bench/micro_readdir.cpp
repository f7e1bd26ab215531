// Cost of a directory reply within the server, without the network:
// READDIRPLUS (8 KiB replies, as rpcload asks for them) of a directory of
// 10,000 empty files on an NTFS drive, listed from start to end over and
// over: the re-read of a directory whose entries the attribute cache
// holds. items_per_second counts entries (per second of CPU time).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "fs/handles.h"
#include "host/server_context.h"
#include "identity/identity_maps.h"
#include "nfs/dir_entries.h"
#include "rpc/request.h"

namespace {

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

struct World {
  std::string dir;
  std::unique_ptr<ServerContext> ctx;
  rpc::RpcRequest* req = nullptr;
  fs::NfsFileHandle list_dir{};

  World() {
    char tmpl[] = "/var/tmp/zrbenchXXXXXX";
    dir = mkdtemp(tmpl);
    std::system(("mkdir -p " + dir + "/c/zrwinsvr " + dir + "/c/list").c_str());
    std::system(("cd " + dir + "/c/list && seq -f 'f%06g' 0 9999 | xargs touch").c_str());
    std::ofstream(dir + "/reg.reg") << "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Volumes\\C]\n\"Root\"=\"" << dir
                                    << "/c\"\n\"FileSystem\"=\"NTFS\"\n"
                                    << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvantis\\Veltrano\\ZODIvivuv\\"
                                       "CurrentVersion]\n\"Installation Directory\"=\"c:\\\\zrwinsvr\"\n";
    ctx = std::make_unique<ServerContext>(dir + "/reg.reg");
    ctx->volume_flags.flags[3] = fs::VOL_NTFS | fs::VOL_LONG_NAMES;
    ctx->identity->load_identity_maps();
    req = static_cast<rpc::RpcRequest*>(calloc(1, sizeof(rpc::RpcRequest)));
    ctx->rpc.bind(req);
    fs::NfsFileHandle root{};
    root.drive = 3;
    root.is_directory = 1;
    fs::NfsFileHandle c = *fs::child_handle(root, "list", req);
    fs::NfsFileHandle probe = *fs::child_handle(c, "x", req);
    list_dir = c;
    memset(list_dir.name, 0, sizeof list_dir.name);
    memcpy(list_dir.dir_node, probe.dir_node, 4);
    list_dir.is_directory = 1;
    // Past the timestamp tick, so that the attribute cache keeps them.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~World() {
    free(req);
    ctx.reset();
    std::system(("rm -rf " + dir).c_str());
  }

  // One READDIRPLUS reply from `*cookie`; moves it on (0 after the end).
  // Returns the entries listed.
  long reply(uint32_t* cookie) {
    static uint8_t out[16384];
    long n = nfs::nfs_readdir(list_dir, *cookie, 8192, out, sizeof out, 3, req);
    if (n < 0) return 0;
    long entries = 0;
    const uint8_t* p = out;
    uint32_t last = 0;
    while (be32(p)) {  // value follows: fileid, name, cookie, attributes, handle
      uint32_t len = be32(p + 12);
      p += 16 + ((len + 3) & ~3u);
      last = be32(p + 4);
      p += 8;
      if (be32(p)) p += 84;
      p += 4;
      if (be32(p)) p += 4 + be32(p + 4);
      p += 4;
      ++entries;
    }
    *cookie = be32(p + 4) ? 0 : last;
    return entries;
  }
};

World& world() {
  static World w;
  return w;
}

void BM_readdirplus_reread(benchmark::State& state) {
  World& w = world();
  uint32_t cookie = 0;
  long entries = 0;
  do w.reply(&cookie);  // the first read
  while (cookie != 0);
  for (auto _ : state) entries += w.reply(&cookie);
  state.SetItemsProcessed(entries);
}
BENCHMARK(BM_readdirplus_reread)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
