#include "nfs/nfs_call.h"

#include <algorithm>
#include <cstring>

#include "fs/name_map.h"
#include "rpc/rpc_server.h"

namespace nfs {

NfsCall::NfsCall(NfsEnv& c, rpc::RpcRequest* r, const sockaddr_in* cl, const rpc::CallHeader& hd,
                 const uint8_t* machine_name_ref, const uint8_t* aux)
    : ctx(c),
      req(r),
      client(cl),
      h(hd),
      args(rpc::args_reader(r, hd)),
      aux_gids(aux),
      res(r->reply_area + rpc::REPLY_HEADER_SIZE) {
  // decode_credential checked that the name lies inside the credential.
  have_machine_name = export_lock::machine_name_text(machine_name_ref, machine_name) != nullptr;
  if (!have_machine_name) machine_name[0] = 0;
  memset(&fh, 0, sizeof fh);
  memset(&fh_as_sent, 0, sizeof fh_as_sent);
}

fs::NfsFileHandle invalid_handle() {
  fs::NfsFileHandle h{};
  h.drive = 255;
  memcpy(h.name, "$INVALID$", 9);
  return h;
}

bool map_lookup_name(NfsCall& c, char* name) {
  if (!name[0]) return false;
  if (c.fh.is_public) return true;
  const char* nt = fs::map_name(c.fh, name, false, c.req);
  if (!nt) return false;
  if (nt != name) memmove(name, nt, strlen(nt) + 1);
  return true;
}

void NfsCall::resolve_handle(const WireHandle& w, fs::NfsFileHandle* out) {
  if (w.foreign) {
    *out = invalid_handle();
    return;
  }
  *out = w.fh;
  if (w.public_form && !export_lock::public_root_handle(ctx.exports, out)) *out = invalid_handle();
}

void NfsCall::take_first_handle(const WireHandle& w) {
  resolve_handle(w, &fh);
  fh_as_sent = fh;
  if (req->uid == 0) {
    req->uid = export_lock::root_access_uid(ctx.exports, fh, have_machine_name ? machine_name : nullptr, client, req);
    if (req->uid == 65534 && (ctx.volume_flags.of(fh.drive) & fs::VOL_NTFS)) squashed_root = true;
  }
  access = export_lock::export_access(ctx.exports, fh, client, have_machine_name ? machine_name : nullptr, req);
}

size_t NfsCall::results_room(size_t bytes) {
  if (bytes > rpc::result_room(req)) rpc::grow_reply_area(req, rpc::REPLY_HEADER_SIZE + bytes);
  res = req->reply_area + rpc::REPLY_HEADER_SIZE;
  return rpc::result_room(req);
}

void NfsCall::reply(size_t result_length) { rpc::send_reply(req->socket, client, result_length, req); }

void nfs_dispatch_table(NfsEnv& env, const NfsProcedure* table, uint32_t count, const rpc::CallHeader& h,
                        const uint8_t* machine_name, const uint8_t* aux_gids, const sockaddr_in* client,
                        rpc::RpcRequest* req) {
  if (h.procedure >= count) return rpc::send_proc_unavail(client, req);
  const NfsProcedure& p = table[h.procedure];
  bool is_null = h.procedure == 0;
  // A procedure not yet served is answered PROC_UNAVAIL and not counted.
  if (!is_null && !p.run) return rpc::send_proc_unavail(client, req);
  if (p.stat != NO_STAT) req->rpc->stats.count(static_cast<rpc::StatIndex>(p.stat));
  if (is_null) return rpc::send_reply(req->socket, client, 0, req);
  NfsCall c(env, req, client, h, machine_name, aux_gids);
  alignas(8) uint8_t args[NFS_ARGS_SPACE];
  alignas(8) uint8_t res[NFS_RES_SPACE];
  if (!p.decode(c.args, args)) return c.garbage();
  if (!p.run(c, args, res)) return;
  rpc::XdrWriter w(req->reply_area, rpc::REPLY_HEADER_SIZE + std::min(p.max_result, rpc::result_room(req)),
                   rpc::REPLY_HEADER_SIZE);
  p.encode(w, res);
  // The results always fit their procedure's maximum; should an encoder
  // ever overrun it the call goes unanswered rather than half-written.
  if (!w.ok()) return c.drop();
  c.reply(rpc::result_length(w));
}

}  // namespace nfs
