#include "export_lock/mount.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "export_lock/exports.h"
#include "fs/handles.h"
#include "identity/call_record.h"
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
  const char* machine = nullptr;  // none without AUTH_UNIX (the record's credential)
  platform::IpAddress addr;
};

Caller caller_of(const platform::IpAddress* client, const rpc::RpcRequest* req) {
  Caller c;
  c.addr = *client;
  c.machine = req->credential.machine();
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
  // The address as the client's family writes it: (10.1.2.200), (2001:db8::5).
  fprintf(log, "%s - %s \"%s\"", log_time().c_str(), what, log_text(path).c_str());
  fprintf(log, " from \"%s\" (%s)%s", c.machine ? log_text(c.machine).c_str() : "Unknown", c.addr.text().c_str(), end);
}

// MNT's and UMNT's argument: the directory path, pointing into the call.
struct DirpathArgs {
  const uint8_t* path = nullptr;
  uint32_t length = 0;
  std::string text() const { return std::string(reinterpret_cast<const char*>(path), length); }
};
// False when it is truncated or longer than the protocol allows.
bool decode_dirpath(rpc::XdrReader& r, DirpathArgs* a) { return r.get_opaque(&a->path, &a->length, MNTPATHLEN); }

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
  const char* nt = node_form(resolved, &node, req) ? identity::record_path(node, req) : nullptr;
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

ExportEnv& env_of(rpc::ProcedureCall& c) { return *static_cast<ExportEnv*>(c.env); }

// MNT: the status and on success the directory's handle (version 3: with
// its length, and the one flavour the server takes).
struct MntRes {
  uint32_t status = 0;
  fs::NfsFileHandle fh{};
};
constexpr size_t ST = 4;  // a status or any one word
constexpr size_t FHSIZE = sizeof(fs::NfsFileHandle);
constexpr size_t MNT1_RES = ST + FHSIZE;
constexpr size_t MNT3_RES = ST + (4 + FHSIZE) + (4 + 4);

void encode_mnt1(rpc::XdrWriter& w, const MntRes& r) {
  w.put(r.status);
  if (r.status == MNT_OK) w.put_fixed(&r.fh, sizeof r.fh);
}
void encode_mnt3(rpc::XdrWriter& w, const MntRes& r) {
  w.put(r.status);
  if (r.status != MNT_OK) return;
  w.put_opaque(&r.fh, sizeof r.fh);
  w.put(1);  // one flavor
  w.put(rpc::AUTH_UNIX);
}

bool mnt(rpc::ProcedureCall& c, const DirpathArgs& a, MntRes& r) {
  ExportEnv& env = env_of(c);
  std::string path = a.text();
  Caller who = caller_of(c.client, c.req);
  FILE* log = open_mount_log(env);
  if (log) log_call(log, "Mount", path, who, " ");
  r.status = mount_directory(env, path, who, &r.fh, c.req);
  if (log) {
    fputs(r.status == MNT_OK ? "success.\n" : "access denied.\n", log);
    fclose(log);
  }
  return true;
}

bool umnt(rpc::ProcedureCall& c, const DirpathArgs& a, rpc::NoRes&) {
  if (FILE* log = open_mount_log(env_of(c))) {
    log_call(log, "Unmount", a.text(), caller_of(c.client, c.req), "\n");
    fclose(log);
  }
  return true;
}

// DUMP: no list of mounts is kept.
struct DumpRes {};
void encode_dump(rpc::XdrWriter& w, const DumpRes&) { w.put(XDR_FALSE); }
bool dump(rpc::ProcedureCall&, const rpc::NoArgs&, DumpRes&) { return true; }

// EXPORT and EXPORTALL: the exports (no printers), each with its hosts
// unless everyone may mount it.
struct ExportItem {
  std::string dir;
  std::vector<std::string> hosts;
};
struct ExportsRes {
  std::vector<ExportItem> items;
};

bool export_list(rpc::ProcedureCall& c, const rpc::NoArgs&, ExportsRes& r) {
  ExportEnv& env = env_of(c);
  enter_export_table(env);
  for (const ExportEntry* e = first_export(env); e; e = e->next) {
    if (e->flags & EXP_PRINTER) continue;
    ExportItem item;
    item.dir = export_list_path(e->path);
    if (!(e->flags & EXP_EVERYONE))
      for (const ExportHost* host = e->hosts; host; host = host->next) item.hosts.push_back(host->name);
    r.items.push_back(std::move(item));
  }
  leave_export_table(env);
  return true;
}

// Each entry whole: the list ends at the last entry that fits the results
// with the FALSE that ends the list.
void encode_exports(rpc::XdrWriter& w, const ExportsRes& r) {
  for (const ExportItem& item : r.items) {
    rpc::XdrWriter entry = w;
    entry.put(XDR_TRUE);
    entry.put_opaque(item.dir.data(), static_cast<uint32_t>(item.dir.size()));
    for (const std::string& host : item.hosts) {
      entry.put(XDR_TRUE);
      entry.put_opaque(host.data(), static_cast<uint32_t>(host.size()));
    }
    entry.put(XDR_FALSE);
    if (!entry.fits(4)) break;
    w = entry;
  }
  w.put(XDR_FALSE);
}

// Results that fill the reply area, cut where it ends.
constexpr size_t ALL = rpc::MAX_RESULT_LENGTH;

template <void (*EncodeMnt)(rpc::XdrWriter&, const MntRes&)>
constexpr std::array<rpc::Procedure, MOUNTPROC_EXPORTALL + 1> mount_table(size_t mnt_res) {
  using rpc::NoArgs;
  using rpc::NoRes;
  return {
      rpc::null_procedure(rpc::STAT_NULL),
      rpc::procedure<DirpathArgs, MntRes, decode_dirpath, mnt, EncodeMnt>(rpc::STAT_MNT, mnt_res),
      rpc::procedure<NoArgs, DumpRes, rpc::decode_no_args, dump, encode_dump>(rpc::STAT_DUMP, ST),
      rpc::procedure<DirpathArgs, NoRes, decode_dirpath, umnt, rpc::encode_no_res>(rpc::STAT_UMNT, 0),
      rpc::procedure<NoArgs, NoRes, rpc::decode_no_args, rpc::run_nothing, rpc::encode_no_res>(rpc::STAT_UMNTALL, 0),
      rpc::procedure<NoArgs, ExportsRes, rpc::decode_no_args, export_list, encode_exports>(rpc::STAT_EXPORT, ALL),
      rpc::procedure<NoArgs, ExportsRes, rpc::decode_no_args, export_list, encode_exports>(rpc::STAT_EXPORT, ALL),
  };
}
constexpr auto kMount1 = mount_table<encode_mnt1>(MNT1_RES);
constexpr auto kMount3 = mount_table<encode_mnt3>(MNT3_RES);

}  // namespace

std::vector<rpc::ProgramVersions> mount_programs(ExportEnv& env) {
  return {rpc::one_version(rpc::PROG_MOUNT, 1, kMount1.data(), kMount1.size(), &env),
          rpc::one_version(rpc::PROG_MOUNT, 3, kMount3.data(), kMount3.size(), &env)};
}

void mount_dispatch(ExportEnv& env, const rpc::CallHeader& h, const platform::IpAddress* client, rpc::RpcRequest* req) {
  for (const rpc::ProgramVersions& v : mount_programs(env))
    if (v.serves(h.version)) return rpc::serve_procedures(v, h, client, req);
  rpc::send_prog_mismatch(client, req, 1, 3);
}

}  // namespace export_lock
