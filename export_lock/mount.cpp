#include "export_lock/mount.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "export_lock/exports.h"
#include "fs/handles.h"
#include "platform/files/nt_file_system.h"
#include "rpc/rpc_server.h"

namespace export_lock {

namespace {

enum MountProc : uint32_t {
  MOUNTPROC_NULL = 0,
  MOUNTPROC_MNT = 1,
  MOUNTPROC_DUMP = 2,
  MOUNTPROC_UMNT = 3,
  MOUNTPROC_UMNTALL = 4,
  MOUNTPROC_EXPORT = 5,
  MOUNTPROC_EXPORTALL = 6,
};
constexpr uint32_t MNT_OK = 0;
constexpr uint32_t MNT_NOENT = 2;
constexpr uint32_t MNT_ACCES = 13;
constexpr uint32_t MNTPATHLEN = 1024;
constexpr uint32_t XDR_TRUE = 1;
constexpr uint32_t XDR_FALSE = 0;

// The parts of a call that MNT and UMNT log and decide on.
struct Caller {
  char buf[256] = {};
  const char* machine = nullptr;  // none without AUTH_UNIX
  uint32_t addr = 0;              // network byte order
};

Caller caller_of(const rpc::CallHeader& h, const sockaddr_in* client, rpc::RpcRequest* req) {
  Caller c;
  c.addr = client->sin_addr.s_addr;
  const uint8_t* name;
  const uint8_t* aux;
  rpc::decode_credential(h, req, &name, &aux);
  c.machine = machine_name_text(name, c.buf);
  return c;
}

// Text a client chose, made safe for a log line: control characters and
// the quote that ends a logged field become \xHH.
std::string log_text(const std::string& s) {
  std::string out;
  for (unsigned char ch : s) {
    if (ch < 0x20 || ch == 0x7f || ch == '"') {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", ch);
      out += buf;
    } else {
      out.push_back(static_cast<char>(ch));
    }
  }
  return out;
}

// The local time as ctime gives it, without the weekday and the newline.
std::string log_time() {
  time_t now = time(nullptr);
  char buf[32];
  if (!ctime_r(&now, buf) || strlen(buf) < 24) return "";
  return std::string(buf + 4, 20);
}

// The mount log, opened for appending for one call; nullptr when none is
// configured or it cannot be opened.
FILE* open_mount_log(ExportEnv& env) {
  if (env.mount_log_path.empty()) return nullptr;
  return env.nt.crt_fopen(env.mount_log_path, "a");
}

void log_call(FILE* log, const char* what, const std::string& path, const Caller& c, const char* end) {
  const uint8_t* a = reinterpret_cast<const uint8_t*>(&c.addr);
  fprintf(log, "%s - %s \"%s\"", log_time().c_str(), what, log_text(path).c_str());
  fprintf(log, " from \"%s\" (%u.%u.%u.%u)%s", c.machine ? log_text(c.machine).c_str() : "Unknown", a[0], a[1], a[2],
          a[3], end);
}

// The dirpath argument of MNT and UMNT; false when it is truncated or
// longer than the protocol allows.
bool read_dirpath(const rpc::CallHeader& h, rpc::RpcRequest* req, std::string* path) {
  rpc::XdrReader r = rpc::args_reader(req, h);
  const uint8_t* p;
  uint32_t n;
  if (!r.get_opaque(&p, &n, MNTPATHLEN)) return false;
  path->assign(reinterpret_cast<const char*>(p), n);
  return true;
}

// The MNT decision: status, and on success the handle of the mounted
// directory in node form with its read_only byte.
uint32_t mount_directory(ExportEnv& env, const std::string& path, const Caller& c, fs::NfsFileHandle* out,
                         rpc::RpcRequest* req) {
  // A printer queue is not a directory; a zero byte would name another
  // path than the one sent.
  if (path.find('\0') != std::string::npos || path.size() < 2 ||
      (path[1] != ':' && path.find('/') == std::string::npos))
    return MNT_NOENT;
  fs::NfsFileHandle resolved;
  if (resolve_export_path(env, path.c_str(), &resolved, req) != EXPORT_PATH_OK) return MNT_NOENT;
  enter_export_table(env);
  uint32_t status = MNT_NOENT;
  fs::NfsFileHandle node;
  const char* nt = node_form(resolved, &node, req) ? fs::handle_path(node, req) : nullptr;
  const ExportEntry* e = nt ? covering_export(env, nt) : nullptr;
  if (e) {
    ExportAccess a = export_host_access(*e, c.machine, c.addr);
    if (a == ExportAccess::denied) {
      status = MNT_ACCES;
    } else {
      status = MNT_OK;
      *out = node;
      out->read_only = a == ExportAccess::read_only ? 1 : 0;
      out->is_directory = 1;
      out->is_public = 0;
      memcpy(out->root_node, out->dir_node, 4);
      memset(out->zero, 0, sizeof out->zero);
    }
  }
  leave_export_table(env);
  return status;
}

void mnt(ExportEnv& env, const rpc::CallHeader& h, const sockaddr_in* client, rpc::RpcRequest* req) {
  std::string path;
  if (!read_dirpath(h, req, &path)) return rpc::send_garbage_args(client, req);
  Caller c = caller_of(h, client, req);
  FILE* log = open_mount_log(env);
  if (log) log_call(log, "Mount", path, c, " ");
  fs::NfsFileHandle fh;
  uint32_t status = mount_directory(env, path, c, &fh, req);
  rpc::XdrWriter w = rpc::results_writer(req);
  w.put(status);
  if (status == MNT_OK) {
    if (h.version == 3) w.put(sizeof fh);
    w.put_fixed(&fh, sizeof fh);
    if (h.version == 3) {
      w.put(1);  // one flavor
      w.put(rpc::AUTH_UNIX);
    }
  }
  rpc::send_reply(req->socket, client, rpc::result_length(w), req);
  if (log) {
    fputs(status == MNT_OK ? "success.\n" : "access denied.\n", log);
    fclose(log);
  }
}

void umnt(ExportEnv& env, const rpc::CallHeader& h, const sockaddr_in* client, rpc::RpcRequest* req) {
  std::string path;
  if (!read_dirpath(h, req, &path)) return rpc::send_garbage_args(client, req);
  if (FILE* log = open_mount_log(env)) {
    log_call(log, "Unmount", path, caller_of(h, client, req), "\n");
    fclose(log);
  }
  rpc::send_reply(req->socket, client, 0, req);
}

// The exports list, each entry whole: the list ends at the last entry that
// fits the reply area.
void export_list(ExportEnv& env, const sockaddr_in* client, rpc::RpcRequest* req) {
  // Room is kept for the FALSE that ends the list.
  rpc::XdrWriter w(req->reply_area, rpc::REPLY_AREA_SIZE - 4, rpc::REPLY_HEADER_SIZE);
  enter_export_table(env);
  for (const ExportEntry* e = first_export(env); e; e = e->next) {
    if (e->flags & EXP_PRINTER) continue;
    rpc::XdrWriter entry = w;
    std::string dir = export_list_path(e->path);
    entry.put(XDR_TRUE);
    entry.put_opaque(dir.data(), static_cast<uint32_t>(dir.size()));
    if (!(e->flags & EXP_EVERYONE)) {
      for (const ExportHost* host = e->hosts; host; host = host->next) {
        entry.put(XDR_TRUE);
        entry.put_opaque(host->name.data(), static_cast<uint32_t>(host->name.size()));
      }
    }
    entry.put(XDR_FALSE);
    if (!entry.ok()) break;
    w = entry;
  }
  leave_export_table(env);
  rpc::xdr_put_long(req->reply_area + w.pos(), XDR_FALSE);
  rpc::send_reply(req->socket, client, w.pos() + 4 - rpc::REPLY_HEADER_SIZE, req);
}

}  // namespace

void mount_dispatch(ExportEnv& env, const rpc::CallHeader& h, const sockaddr_in* client, rpc::RpcRequest* req) {
  if (h.version != 1 && h.version != 3) {
    rpc::send_prog_mismatch(client, req, 1, 3);
    return;
  }
  rpc::ServerStatistics& stats = req->rpc->stats;
  uint8_t* res = req->reply_area + rpc::REPLY_HEADER_SIZE;
  switch (h.procedure) {
    case MOUNTPROC_NULL:
      stats.count(rpc::STAT_NULL);
      rpc::send_reply(req->socket, client, 0, req);
      return;
    case MOUNTPROC_MNT:
      stats.count(rpc::STAT_MNT);
      mnt(env, h, client, req);
      return;
    case MOUNTPROC_DUMP:
      // No list of mounts is kept.
      stats.count(rpc::STAT_DUMP);
      rpc::xdr_put_long(res, XDR_FALSE);
      rpc::send_reply(req->socket, client, 4, req);
      return;
    case MOUNTPROC_UMNT:
      stats.count(rpc::STAT_UMNT);
      umnt(env, h, client, req);
      return;
    case MOUNTPROC_UMNTALL:
      stats.count(rpc::STAT_UMNTALL);
      rpc::send_reply(req->socket, client, 0, req);
      return;
    case MOUNTPROC_EXPORT:
    case MOUNTPROC_EXPORTALL:
      stats.count(rpc::STAT_EXPORT);
      export_list(env, client, req);
      return;
    default: rpc::send_proc_unavail(client, req); return;
  }
}

}  // namespace export_lock
