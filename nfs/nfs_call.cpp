#include "nfs/nfs_call.h"

#include <cstring>

#include "host/server_context.h"
#include "rpc/rpc_server.h"

NfsCall::NfsCall(ServerContext& c, rpc::RpcRequest* r, const sockaddr_in* cl, const rpc::CallHeader& hd,
                 const uint8_t* machine_name_ref, const uint8_t* aux)
    : ctx(c), req(r), client(cl), h(hd), args(rpc::args_reader(r, hd)), aux_gids(aux),
      res(r->reply_area + rpc::REPLY_HEADER_SIZE) {
  // decode_credential checked that the name lies inside the credential.
  have_machine_name = machine_name_text(machine_name_ref, machine_name) != nullptr;
  if (!have_machine_name) machine_name[0] = 0;
  memset(&fh, 0, sizeof fh);
  memset(&fh_as_sent, 0, sizeof fh_as_sent);
}

NfsFileHandle invalid_handle() {
  NfsFileHandle h{};
  h.drive = 255;
  memcpy(h.name, "$INVALID$", 9);
  return h;
}

bool map_lookup_name(NfsCall& c, char* name) {
  if (!name[0]) return false;
  if (c.fh.is_public) return true;
  const char* nt = fs::map_name(c.ctx.name_map_env(), c.req->map_work, c.fh, name, false);
  if (!nt) return false;
  if (nt != name) memmove(name, nt, strlen(nt) + 1);
  return true;
}

bool NfsCall::read_handle(int version, NfsFileHandle* out, bool public_rule) {
  const uint8_t* p;
  bool is_public_form;
  if (version == 2) {
    if (!args.get_fixed(&p, 32)) return false;
    memcpy(out, p, 32);
    is_public_form = public_rule && out->is_directory == 0 && out->name[0] == 0;
  } else {
    uint32_t len;
    if (!args.get(&len)) return false;
    if (len == 0) {
      memset(out, 0, sizeof *out);
      is_public_form = true;
    } else {
      // Our handles are always 32 bytes: any other length is no handle of ours.
      if (len > 64 || !args.get_fixed(&p, len)) return false;
      if (len != 32) {
        *out = invalid_handle();
        return true;
      }
      memcpy(out, p, 32);
      is_public_form = false;
    }
  }
  if (is_public_form && !public_root_handle(ctx, out)) *out = invalid_handle();
  return true;
}

bool NfsCall::read_first_handle(int version) {
  if (!read_handle(version, &fh, true)) return false;
  fh_as_sent = fh;
  if (req->uid == 0) {
    req->uid = root_access_uid(ctx, fh, have_machine_name ? machine_name : nullptr, client, req);
    if (req->uid == 65534 && (ctx.volume_flags.of(fh.drive) & VOL_NTFS)) squashed_root = true;
  }
  access = export_access(ctx, fh, client, have_machine_name ? machine_name : nullptr, req);
  return true;
}

bool NfsCall::read_name(char* buf) {
  const uint8_t* p;
  uint32_t n;
  if (!args.get_opaque(&p, &n, NFS_MAXNAMLEN)) return false;
  memcpy(buf, p, n);
  buf[n] = 0;
  // A name with a zero byte inside names nothing NT could hold: it is
  // taken as the empty name, which every procedure refuses.
  if (strlen(buf) != n) buf[0] = 0;
  return true;
}

void NfsCall::reply(size_t result_length) { rpc::send_reply(req->socket, client, result_length, req); }

void nfs_dispatch_table(const NfsProcedure* table, uint32_t count, const rpc::CallHeader& h,
                        const uint8_t* machine_name, const uint8_t* aux_gids, const sockaddr_in* client,
                        rpc::RpcRequest* req) {
  if (h.procedure >= count) return rpc::send_proc_unavail(client, req);
  const NfsProcedure& p = table[h.procedure];
  bool is_null = h.procedure == 0;
  // A procedure not yet served is answered PROC_UNAVAIL and not counted.
  if (!is_null && (!p.run || !req->server)) return rpc::send_proc_unavail(client, req);
  if (p.stat != NO_STAT) req->rpc->stats.count(static_cast<rpc::StatIndex>(p.stat));
  if (is_null) return rpc::send_reply(req->socket, client, 0, req);
  NfsCall c(*req->server, req, client, h, machine_name, aux_gids);
  p.run(c);
}
