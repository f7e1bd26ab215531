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

#include "bench/micro_world.h"
#include "fs/handles.h"
#include "identity/call_record.h"
#include "nfs/dir_entries.h"
#include "rpc/request.h"

namespace {

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

struct World : MicroWorld {
  fs::NfsFileHandle list_dir{};

  World()
      : MicroWorld("/var/tmp", [](const std::string& d) {
          std::system(
              ("mkdir -p " + d + "/c/list && cd " + d + "/c/list && seq -f 'f%06g' 0 9999 | xargs touch").c_str());
        }) {
    fs::NfsFileHandle root{};
    root.drive = 3;
    root.is_directory = 1;
    list_dir = directory_handle(root, "list");
    // Past the timestamp tick, so that the attribute cache keeps them.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // One READDIRPLUS reply from `*cookie`; moves it on (0 after the end).
  // Returns the entries listed.
  long reply(uint32_t* cookie) {
    static uint8_t out[16384];
    long n = nfs::nfs_readdir(list_dir, *cookie, 8192, out, sizeof out, 3, identity::record_call(req));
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
