// What the version 2 and version 3 procedures share: the call being
// served, the choice of its file handle, the root mapping and the per-call
// export check.
#pragma once
#include <netinet/in.h>

#include <cstdint>

#include "export_lock/exports.h"
#include "fs/nfs_file_handle.h"
#include "fs/nfs_status.h"
#include "rpc/request.h"

struct ServerContext;

constexpr uint32_t NFS_MAXNAMLEN = 255;

struct NfsCall {
  ServerContext& ctx;
  rpc::RpcRequest* req;
  const sockaddr_in* client;
  const rpc::CallHeader& h;
  rpc::XdrReader args;        // after the first handle once read_first_handle ran
  const uint8_t* aux_gids;    // count word and gids, or null
  char machine_name[256];     // the AUTH_UNIX machine name, "" without one
  bool have_machine_name;
  NfsFileHandle fh;           // the call's handle after the public-handle rule
  NfsFileHandle fh_as_sent;
  bool squashed_root = false;
  ExportAccess access = ExportAccess::denied;
  uint8_t* res;               // result word 0 (reply offset 24)

  NfsCall(ServerContext& c, rpc::RpcRequest* r, const sockaddr_in* cl, const rpc::CallHeader& hd,
          const uint8_t* machine_name_ref, const uint8_t* aux);

  // Reads the first handle (version 2: 32 bytes; version 3: length word and
  // bytes, length 0 for the public handle) applying the public-handle rule,
  // maps root and sets the squashed-root mark, and checks the export. False
  // when the arguments are too short (the call gets GARBAGE_ARGS).
  bool read_first_handle(int version);
  // Reads a further handle (RENAME, LINK targets) with the same rules.
  bool read_handle(int version, NfsFileHandle* out, bool public_rule);
  // Reads a name (an XDR string of at most 255 bytes) into buf (256 bytes),
  // terminated. False when the arguments are too short or the name too long.
  bool read_name(char* buf);

  // The handle's export admits the client (read-only or read-write).
  bool admitted() const { return access != ExportAccess::denied; }
  // A change through this handle must be refused with ROFS.
  bool read_only() const { return fh.read_only || access == ExportAccess::read_only; }

  void reply(size_t result_length);
  void reply_status(uint32_t status) {
    rpc::xdr_put_long(res, status);
    reply(4);
  }
  void garbage() { rpc::send_garbage_args(client, req); }
  void proc_unavail() { rpc::send_proc_unavail(client, req); }
};

// One procedure of a version's table: its counter (NO_STAT: not counted)
// and its body; a procedure without a body answers PROC_UNAVAIL.
constexpr int NO_STAT = -1;
struct NfsProcedure {
  int stat;
  void (*run)(NfsCall& c);
};

// Serves a call of one version from its procedure table (index =
// procedure number; NULL is entry 0): counts the call, then runs it.
void nfs_dispatch_table(const NfsProcedure* table, uint32_t count, const rpc::CallHeader& h,
                        const uint8_t* machine_name, const uint8_t* aux_gids, const sockaddr_in* client,
                        rpc::RpcRequest* req);

// The invalid handle the public-handle rule gives when no export is public.
NfsFileHandle invalid_handle();
// The name LOOKUP hands nfs_lookup, in place in `name` (256 bytes): on the
// public root the WebNFS path as sent; elsewhere the NT name the name map
// gives for the client's name (a name with path syntax reaches the disk only
// as its generated name). False: NFSERR_NOENT (an empty name, or one the
// directory does not hold).
bool map_lookup_name(NfsCall& c, char* name);
