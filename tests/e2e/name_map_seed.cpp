// Records client names in a directory's name map as the server does, for
// end-to-end tests that place files by hand under the names it gives. The
// server must not be running (the handle table's state file is shared).
//
//   name_map_seed REGISTRY NT-DIRECTORY NAME...
//
// Prints one line per name: the NT name to store the file under, a tab, the
// client's name. Drives are taken as NTFS (long names, case kept). Exits 1
// when a name cannot be recorded.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fs/handles.h"
#include "fs/name_map.h"
#include "host/server_context.h"
#include "identity/call_record.h"
#include "rpc/request.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: name_map_seed REGISTRY NT-DIRECTORY NAME...\n");
    return 2;
  }
  ServerContext ctx(argv[1]);
  for (uint8_t d = 1; d <= 26; ++d) ctx.volume_flags.set_kind(d, platform::VolumeKind::of("NTFS", 255));
  std::string state;
  if (fs::load_handle_state(ctx, &state) != 1) {
    fprintf(stderr, "name_map_seed: cannot load the handle table (%s)\n", state.c_str());
    return 1;
  }
  auto* req = static_cast<rpc::RpcRequest*>(calloc(1, sizeof(rpc::RpcRequest)));
  ctx.rpc.bind(req);
  // The directory's handle, component by component from the drive root.
  std::string path = argv[2];
  if (path.size() < 3 || path[1] != ':') {
    fprintf(stderr, "name_map_seed: %s is not an NT path\n", argv[2]);
    return 2;
  }
  fs::NfsFileHandle dir{};
  dir.drive = static_cast<uint8_t>((path[0] | 0x20) - 0x60);
  dir.is_directory = 1;
  for (size_t i = 3; i < path.size();) {
    size_t j = path.find('\\', i);
    if (j == std::string::npos) j = path.size();
    std::string comp = path.substr(i, j - i);
    i = j + 1;
    if (comp.empty()) continue;
    const fs::NfsFileHandle* c = fs::child_handle(dir, comp.c_str(), identity::record_call(req));
    if (!c) {
      fprintf(stderr, "name_map_seed: no handle for %s\n", comp.c_str());
      return 1;
    }
    dir = *c;
  }
  int rc = 0;
  for (int k = 3; k < argc; ++k) {
    const char* nt = fs::map_name(dir, argv[k], true, identity::record_call(req));
    uint32_t status = 0;
    if (!nt) nt = fs::add_name_mapping(dir, argv[k], &status, identity::record_call(req));
    if (!nt) {
      fprintf(stderr, "name_map_seed: %s: status %u\n", argv[k], status);
      rc = 1;
      continue;
    }
    printf("%s\t%s\n", nt, argv[k]);
  }
  fs::close_map_index(ctx);
  free(req);
  return rc;
}
