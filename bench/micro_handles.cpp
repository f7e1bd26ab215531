// Cost of the handle work on the path of every NFS call, on a handle table
// of 100,000 directories: child_handle, handle_path, and get_attributes
// with encode_fattr3 of a file on an NTFS drive: one a local program made
// (no attributes or descriptor stored) and one the server made (DOS
// attributes, an inherited descriptor and a short name stored).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "bench/micro_world.h"
#include "fs/attributes.h"
#include "fs/handle_table.h"
#include "fs/handles.h"
#include "fs/request_work.h"
#include "identity/call_record.h"
#include "nfs/nfs3xdr.h"
#include "platform/files/nt_file_system.h"
#include "rpc/request.h"

namespace {

struct World : MicroWorld {
  fs::NfsFileHandle leaf_dir{};  // node form of a directory 4 levels deep
  fs::NfsFileHandle file{};      // a file in it
  rpc::Credential caller;        // the calls' caller
  fs::NfsFileHandle made{};      // a file the server made there

  World()
      : MicroWorld("/tmp", [](const std::string& d) {
          std::system(("mkdir -p " + d + "/c/a/b/c/d").c_str());
          std::ofstream(d + "/c/a/b/c/d/file.txt") << "hello";
        }) {
    // 100,000 directory nodes, without a state file (no disk writes).
    char name[13];
    for (uint32_t i = 0; i < 100000; ++i) {
      snprintf(name, sizeof name, "d%05u", i % 50000);
      ctx->handle_table->find_or_add_node(i < 50000 ? 0 : i - 49999, name);
    }
    caller.uid = 1000;
    caller.gid = 1000;
    identity::record_work(req).caller = &caller;
    fs::NfsFileHandle h{};
    h.drive = 3;
    h.is_directory = 1;
    for (const char* n : {"a", "b", "c", "d"}) h = directory_handle(h, n);
    leaf_dir = h;
    file = *fs::child_handle(leaf_dir, "file.txt", identity::record_call(req));
    platform::NtHandle fh =
        ctx->nt->create_file("c:\\a\\b\\c\\d\\Made By The Server.txt", platform::GENERIC_READ | platform::GENERIC_WRITE,
                             0, platform::CREATE_NEW, platform::FILE_ATTRIBUTE_NORMAL);
    ctx->nt->close_handle(fh);
    made = *fs::child_handle(leaf_dir, "Made By The Server.txt", identity::record_call(req));
  }
};

World& world() {
  static World w;
  return w;
}

void BM_child_handle(benchmark::State& state) {
  World& w = world();
  fs::NfsFileHandle usual = w.file;  // a directory handle in the usual form
  memcpy(usual.name, "d", 2);
  for (auto _ : state) {
    // Alternate two directories so the last_dir_handle shortcut does not hide the tree search.
    benchmark::DoNotOptimize(fs::child_handle(w.leaf_dir, "file.txt", identity::record_call(w.req)));
    benchmark::DoNotOptimize(fs::child_handle(usual, "file.txt", identity::record_call(w.req)));
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_child_handle);

void BM_handle_path(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(fs::handle_path(w.file, identity::record_call(w.req)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_handle_path);

// The table alone, at the same size: a node by (parent, name) among the
// 100,000 (spread over them), a node's path (two levels), and the build of
// a table of 100,000 nodes without a state file.
void BM_table_find_node(benchmark::State& state) {
  World& w = world();
  char name[13];
  uint32_t i = 0;
  for (auto _ : state) {
    i = (i + 7919) % 100000;
    snprintf(name, sizeof name, "d%05u", i % 50000);
    benchmark::DoNotOptimize(w.ctx->handle_table->find_node(i < 50000 ? 0 : i - 49999, name));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_table_find_node);

void BM_table_node_path(benchmark::State& state) {
  World& w = world();
  uint32_t i = 0;
  std::string path;
  for (auto _ : state) {
    i = (i + 7919) % 100000;
    path.clear();
    benchmark::DoNotOptimize(w.ctx->handle_table->node_path(i + 1, &path));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_table_node_path);

void BM_table_build_100k(benchmark::State& state) {
  platform::Gate gate;
  char name[13];
  for (auto _ : state) {
    fs::HandleTable t(gate);
    for (uint32_t i = 0; i < 100000; ++i) {
      snprintf(name, sizeof name, "d%05u", i % 50000);
      t.find_or_add_node(i < 50000 ? 0 : i - 49999, name);
    }
    benchmark::DoNotOptimize(t.size());
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_table_build_100k)->Unit(benchmark::kMillisecond);

void attributes_of(benchmark::State& state, const fs::NfsFileHandle& file) {
  World& w = world();
  uint8_t out[nfs::v3::FATTR3_SIZE];
  for (auto _ : state) {
    const char* p = fs::handle_path(file, identity::record_call(w.req));
    fs::FileAttributes a;
    fs::SecurityMode sec;
    if (!p || fs::get_attributes(*w.ctx, p, &a, &sec) != 0) state.SkipWithError("no attributes");
    fs::NfsFileHandle h = file;
    rpc::XdrWriter x(out, sizeof out);
    nfs::v3::encode_fattr3(x, fs::describe_attributes(a, &h, p, identity::record_call(w.req), &sec));
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_get_attributes_encode_fattr3(benchmark::State& state) { attributes_of(state, world().file); }
BENCHMARK(BM_get_attributes_encode_fattr3);

void BM_get_attributes_encode_fattr3_server_file(benchmark::State& state) { attributes_of(state, world().made); }
BENCHMARK(BM_get_attributes_encode_fattr3_server_file);

}  // namespace

BENCHMARK_MAIN();
