// The exports file and the export table: which directories and printer
// queues are offered, to which hosts, with which rights.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "fs/nfs_file_handle.h"

struct ServerContext;
namespace rpc {
struct RpcRequest;
}

constexpr uint8_t EXP_READ_ONLY = 0x01;
constexpr uint8_t EXP_EVERYONE = 0x02;
constexpr uint8_t EXP_PRINTER = 0x04;
constexpr uint8_t EXP_LOWER = 0x10;
constexpr uint8_t EXP_PUBLIC = 0x20;
constexpr uint8_t HOST_READ_ONLY = 0x01;
constexpr uint8_t ROOT_HOST_ACCESS = 8;  // add_export_host's access byte for root=

struct ExportHost {
  uint32_t address;  // network byte order; 0: any
  std::string name;
  uint8_t access;
  ExportHost* next;
};

struct RootHost {
  std::string name;
  uint32_t address;  // network byte order, from name[a.b.c.d]; 0: none written
  RootHost* next;
};

struct ExportEntry {
  std::string path;
  union {
    NfsFileHandle root_handle;  // directories
    char queue_name[32];        // printers: upper case, zero-filled
  };
  std::string nt_path;
  uint8_t flags;
  ExportHost* hosts;
  ExportEntry* next;
  RootHost* root_hosts;
};

// Reads the exports file (UserDir or Installation Directory, "exports")
// and replaces the table. 0 when the table holds an entry afterwards, else
// -1. `req` is scratch space for building handles.
int load_exports(ServerContext& ctx, rpc::RpcRequest* req);

// Turns an export path of the file's syntax into the handle of the
// directory it names, or checks a printer queue name. Reason code 0 to 7.
int resolve_export_path(ServerContext& ctx, const char* path, NfsFileHandle* out, rpc::RpcRequest* req);

// For a call by uid 0: 0 when the handle lies in an export whose root=
// list admits the caller, else 65534. A root host matches only when the
// call's source address is its bracketed address or one its name resolves
// to.
uint32_t root_access_uid(ServerContext& ctx, const NfsFileHandle& h, const char* machine_name,
                         const sockaddr_in* client, rpc::RpcRequest* req);

// The root handle of the public export; false when no export is public.
bool public_root_handle(ServerContext& ctx, NfsFileHandle* out);

// Whether a client may print on a printer export (inside the gate).
bool printer_export_allows(ServerContext& ctx, const char* queue, const char* machine_name, uint32_t client_addr);

// Every NFS call: whether the export that covers the handle's mounted
// directory admits the calling client, by the rules of MNT. Decisions are
// cached per client address and export and dropped at every reload.
enum class ExportAccess { denied, read_only, read_write };
ExportAccess export_access(ServerContext& ctx, const NfsFileHandle& h, const sockaddr_in* client,
                           const char* machine_name, rpc::RpcRequest* req);

// Readers of the table.
void enter_export_table(ServerContext& ctx);
void leave_export_table(ServerContext& ctx);
// The first entry in table order (inside the gate).
const ExportEntry* first_export(ServerContext& ctx);
