// A libnfs client for the end-to-end tests, on the library's raw NFS 3
// calls, which let it choose how stable each WRITE is (its file API writes
// only through files it creates, and does not say what the server
// committed).
//
//   nfsio put SERVER EXPORT NAME LOCAL   LOCAL over the existing file NAME of
//                                        EXPORT: WRITE UNSTABLE, then COMMIT
//   nfsio stable SERVER EXPORT NAME      WRITE UNSTABLE and COMMIT, FILE_SYNC
//                                        and DATA_SYNC, each read back
//   nfsio links SERVER EXPORT NAME...    how each NAME of EXPORT's root is
//                                        seen, one line per view: "NAME
//                                        lookup type T", "NAME readlink
//                                        TEXT", "NAME readdirplus type T",
//                                        "NAME mnt status S" (MNT of
//                                        EXPORT\NAME), "NAME public type T"
//                                        and "NAME public-through status S"
//                                        (LOOKUP of NAME and NAME/passwd.txt
//                                        through the public handle); a
//                                        failed call shows "status S"
//
// Calls carry AUTH_UNIX uid 1000, gid 1000, machine name "nfsio"; every wait
// is bounded. Exit status 0 on success; the reason of a failure on stderr.
// libnfs's headers need <sys/time.h> and each other in this order.
// clang-format off
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw-mount.h>
#include <nfsc/libnfs-raw-nfs.h>
#include <nfsc/libnfs-raw.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>
// clang-format on

namespace {

constexpr uint32_t kChunk = 8192;

[[noreturn]] void die(const std::string& why) {
  fprintf(stderr, "nfsio: %s\n", why.c_str());
  exit(1);
}

// One call's outcome, copied out of the callback (libnfs frees its data
// when the callback returns).
struct Wait {
  bool done = false;
  int status = 0;
  std::string error;
  std::vector<char> bytes;  // a handle or read data
  uint32_t nfs_status = 0;
  uint32_t count = 0;
  uint32_t eof = 0;
  uint32_t committed = 0;
  char verf[8] = {};
  std::vector<std::pair<std::string, uint32_t>> listed;  // READDIRPLUS: names and types
};

// The callback of every call: `take` copies what a reply of type Res
// brought into the Wait.
template <typename Res, void (*take)(Wait*, Res*)>
void on_reply(rpc_context*, int status, void* data, void* priv) {
  Wait* w = static_cast<Wait*>(priv);
  w->status = status;
  if (status == RPC_STATUS_SUCCESS)
    take(w, static_cast<Res*>(data));
  else if (data)
    w->error = static_cast<const char*>(data);
  w->done = true;
}
void take_nothing(Wait*, void*) {}

// Sends with `send` (0: sent) and services the connection until the reply
// is in (60 s at most); dies on an RPC failure or, unless any_status, an
// NFS error status.
template <typename Send>
Wait call(rpc_context* rpc, const std::string& what, Send send, bool any_status = false) {
  Wait w;
  if (send(&w) != 0) die(what + " could not be sent: " + rpc_get_error(rpc));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!w.done) {
    if (std::chrono::steady_clock::now() > deadline) die(what + ": no answer within 60 s");
    pollfd p{rpc_get_fd(rpc), static_cast<short>(rpc_which_events(rpc)), 0};
    if (poll(&p, 1, 100) < 0) die("poll");
    if (rpc_service(rpc, p.revents) < 0) die(what + ": " + rpc_get_error(rpc));
  }
  if (w.status != RPC_STATUS_SUCCESS) die(what + ": " + (w.error.empty() ? "RPC failure" : w.error));
  if (w.nfs_status != 0 && !any_status) die(what + ": status " + std::to_string(w.nfs_status));
  return w;
}

rpc_context* connect(const char* server, int program, int version) {
  rpc_context* rpc = rpc_init_context();
  if (!rpc) die("rpc_init_context");
  rpc_set_auth(rpc, libnfs_authunix_create("nfsio", 1000, 1000, 0, nullptr));
  call(rpc, "connect", [&](Wait* w) {
    return rpc_connect_program_async(rpc, server, program, version, on_reply<void, take_nothing>, w);
  });
  return rpc;
}

void take_mnt(Wait* w, mountres3* r) {
  w->nfs_status = r->fhs_status;
  const fhandle3& fh = r->mountres3_u.mountinfo.fhandle;
  if (r->fhs_status == 0) w->bytes.assign(fh.fhandle3_val, fh.fhandle3_val + fh.fhandle3_len);
}

// MNT of the export: its root handle.
std::vector<char> mount_export(const char* server, const char* exp) {
  rpc_context* rpc = connect(server, MOUNT_PROGRAM, 3);
  Wait w = call(rpc, std::string("MNT ") + exp, [&](Wait* w) {
    return rpc_mount3_mnt_async(rpc, on_reply<mountres3, take_mnt>, const_cast<char*>(exp), w);
  });
  rpc_destroy_context(rpc);
  return w.bytes;
}

struct Session {
  rpc_context* rpc;
  std::vector<char> root;
  std::vector<char> file;
};

nfs_fh3 fh3(std::vector<char>& h) {
  nfs_fh3 f{};
  f.data.data_len = static_cast<u_int>(h.size());
  f.data.data_val = h.data();
  return f;
}

void take_lookup(Wait* w, LOOKUP3res* r) {
  w->nfs_status = r->status;
  const nfs_fh3& fh = r->LOOKUP3res_u.resok.object;
  if (r->status == 0) w->bytes.assign(fh.data.data_val, fh.data.data_val + fh.data.data_len);
}

std::vector<char> lookup(Session& s, const char* name) {
  return call(s.rpc, std::string("LOOKUP ") + name,
              [&](Wait* w) {
                LOOKUP3args a{};
                a.what.dir = fh3(s.root);
                a.what.name = const_cast<char*>(name);
                return rpc_nfs3_lookup_async(s.rpc, on_reply<LOOKUP3res, take_lookup>, &a, w);
              })
      .bytes;
}

Session open_session(const char* server, const char* exp, const char* name) {
  Session s{nullptr, mount_export(server, exp), {}};
  s.rpc = connect(server, NFS_PROGRAM, 3);
  s.file = lookup(s, name);
  return s;
}

void take_read(Wait* w, READ3res* r) {
  w->nfs_status = r->status;
  if (r->status != 0) return;
  const READ3resok& ok = r->READ3res_u.resok;
  w->bytes.assign(ok.data.data_val, ok.data.data_val + ok.data.data_len);
  w->count = ok.count;
  w->eof = ok.eof;
}
// READ of up to kChunk bytes: the data, and in w.eof the end of the file.
Wait read_at(Session& s, uint64_t offset) {
  Wait w = call(s.rpc, "READ at " + std::to_string(offset), [&](Wait* w) {
    READ3args a{};
    a.file = fh3(s.file);
    a.offset = offset;
    a.count = kChunk;
    return rpc_nfs3_read_async(s.rpc, on_reply<READ3res, take_read>, &a, w);
  });
  if (w.count != w.bytes.size()) die("READ count and data length differ");
  return w;
}

void take_write(Wait* w, WRITE3res* r) {
  w->nfs_status = r->status;
  if (r->status != 0) return;
  w->count = r->WRITE3res_u.resok.count;
  w->committed = r->WRITE3res_u.resok.committed;
  memcpy(w->verf, r->WRITE3res_u.resok.verf, 8);
}
// WRITE: committed and the verifier in w.
Wait write_at(Session& s, uint64_t offset, const char* data, uint32_t n, int stable) {
  Wait w = call(s.rpc, "WRITE at " + std::to_string(offset), [&](Wait* w) {
    WRITE3args a{};
    a.file = fh3(s.file);
    a.offset = offset;
    a.count = n;
    a.stable = static_cast<stable_how>(stable);
    a.data.data_len = n;
    a.data.data_val = const_cast<char*>(data);
    return rpc_nfs3_write_async(s.rpc, on_reply<WRITE3res, take_write>, &a, w);
  });
  if (w.count != n) die("WRITE wrote fewer bytes than asked");
  return w;
}

void take_commit(Wait* w, COMMIT3res* r) {
  w->nfs_status = r->status;
  if (r->status == 0) memcpy(w->verf, r->COMMIT3res_u.resok.verf, 8);
}

Wait commit(Session& s) {
  return call(s.rpc, "COMMIT", [&](Wait* w) {
    COMMIT3args a{};
    a.file = fh3(s.file);
    return rpc_nfs3_commit_async(s.rpc, on_reply<COMMIT3res, take_commit>, &a, w);
  });
}

int put(Session& s, const char* local) {
  std::ifstream in(local, std::ios::binary);
  if (!in) die(std::string("cannot read ") + local);
  std::vector<char> buf(kChunk);
  uint64_t offset = 0;
  char verf[8] = {};
  bool have_verf = false;
  while (in.read(buf.data(), kChunk) || in.gcount() > 0) {
    uint32_t n = static_cast<uint32_t>(in.gcount());
    Wait w = write_at(s, offset, buf.data(), n, 0);
    if (have_verf && memcmp(verf, w.verf, 8) != 0) die("the write verifier changed during the copy");
    memcpy(verf, w.verf, 8);
    have_verf = true;
    offset += n;
  }
  Wait c = commit(s);
  if (have_verf && memcmp(verf, c.verf, 8) != 0) die("COMMIT's verifier differs from the WRITEs'");
  printf("wrote %llu bytes\n", static_cast<unsigned long long>(offset));
  return 0;
}

std::string pattern(char seed, size_t n) {
  std::string p(n, 0);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>(seed + i % 61);
  return p;
}

void expect_read_back(Session& s, const std::string& want, const char* what) {
  std::string got;
  while (got.size() < want.size()) {
    Wait w = read_at(s, got.size());
    if (w.bytes.empty()) break;
    got.append(w.bytes.data(), w.bytes.size());
  }
  if (got.substr(0, want.size()) != want) die(std::string(what) + ": the data read back differ");
}

int stable(Session& s) {
  const char* names[] = {"UNSTABLE", "DATA_SYNC", "FILE_SYNC"};
  for (int how : {0, 2, 1}) {
    std::string data = pattern(static_cast<char>('A' + how), 3 * kChunk + 100);
    char verf[8];
    for (size_t off = 0; off < data.size(); off += kChunk) {
      uint32_t n = static_cast<uint32_t>(std::min<size_t>(kChunk, data.size() - off));
      Wait w = write_at(s, off, data.data() + off, n, how);
      if (static_cast<int>(w.committed) < how)
        die(std::string("WRITE ") + names[how] + " answered committed " + std::to_string(w.committed));
      memcpy(verf, w.verf, 8);
    }
    if (how == 0) {
      Wait c = commit(s);
      if (memcmp(c.verf, verf, 8) != 0) die("COMMIT's verifier differs from the WRITE's");
    }
    expect_read_back(s, data, names[how]);
    printf("%s: committed and read back\n", names[how]);
  }
  return 0;
}

void take_lookup_type(Wait* w, LOOKUP3res* r) {
  w->nfs_status = r->status;
  if (r->status != 0) return;
  const nfs_fh3& fh = r->LOOKUP3res_u.resok.object;
  w->bytes.assign(fh.data.data_val, fh.data.data_val + fh.data.data_len);
  const post_op_attr& a = r->LOOKUP3res_u.resok.obj_attributes;
  w->count = a.attributes_follow ? a.post_op_attr_u.attributes.type : 0;
}

// LOOKUP of name in dir (empty: the public handle): "type T" or "status S".
std::string lookup_type(rpc_context* rpc, std::vector<char> dir, const char* name, std::vector<char>* out) {
  Wait w = call(
      rpc, std::string("LOOKUP ") + name,
      [&](Wait* w) {
        LOOKUP3args a{};
        a.what.dir = fh3(dir);
        a.what.name = const_cast<char*>(name);
        return rpc_nfs3_lookup_async(rpc, on_reply<LOOKUP3res, take_lookup_type>, &a, w);
      },
      true);
  if (out) *out = w.bytes;
  return w.nfs_status ? "status " + std::to_string(w.nfs_status) : "type " + std::to_string(w.count);
}

void take_readlink(Wait* w, READLINK3res* r) {
  w->nfs_status = r->status;
  if (r->status == 0) {
    const char* t = r->READLINK3res_u.resok.data;
    w->bytes.assign(t, t + strlen(t));
  }
}

void take_mnt_status(Wait* w, mountres3* r) { w->nfs_status = r->fhs_status; }

void take_readdirplus(Wait* w, READDIRPLUS3res* r) {
  w->nfs_status = r->status;
  if (r->status != 0) return;
  // libnfs may place entries at addresses not aligned for their type: each
  // is copied out before it is read.
  for (const entryplus3* p = r->READDIRPLUS3res_u.resok.reply.entries; p;) {
    entryplus3 e;
    memcpy(&e, static_cast<const void*>(p), sizeof e);
    const post_op_attr& a = e.name_attributes;
    w->listed.emplace_back(e.name, a.attributes_follow ? a.post_op_attr_u.attributes.type : 0);
    p = e.nextentry;
  }
}

int links(const char* server, const char* exp, char** names, int n) {
  std::vector<char> root = mount_export(server, exp);
  rpc_context* rpc = connect(server, NFS_PROGRAM, 3);
  for (int i = 0; i < n; ++i) {
    std::vector<char> fh;
    printf("%s lookup %s\n", names[i], lookup_type(rpc, root, names[i], &fh).c_str());
    if (fh.empty()) continue;
    Wait w = call(
        rpc, std::string("READLINK ") + names[i],
        [&](Wait* w) {
          READLINK3args a{};
          a.symlink = fh3(fh);
          return rpc_nfs3_readlink_async(rpc, on_reply<READLINK3res, take_readlink>, &a, w);
        },
        true);
    if (w.nfs_status)
      printf("%s readlink status %u\n", names[i], w.nfs_status);
    else
      printf("%s readlink %s\n", names[i], std::string(w.bytes.begin(), w.bytes.end()).c_str());
  }
  // One READDIRPLUS: a small test directory fits.
  Wait l = call(rpc, "READDIRPLUS", [&](Wait* w) {
    READDIRPLUS3args a{};
    a.dir = fh3(root);
    a.dircount = 8192;
    a.maxcount = 32768;
    return rpc_nfs3_readdirplus_async(rpc, on_reply<READDIRPLUS3res, take_readdirplus>, &a, w);
  });
  for (int i = 0; i < n; ++i)
    for (const auto& e : l.listed)
      if (e.first == names[i]) printf("%s readdirplus type %u\n", names[i], e.second);
  std::vector<char> none;
  for (int i = 0; i < n; ++i) {
    printf("%s public %s\n", names[i], lookup_type(rpc, none, names[i], nullptr).c_str());
    std::string through = std::string(names[i]) + "/passwd.txt";
    printf("%s public-through %s\n", names[i], lookup_type(rpc, none, through.c_str(), nullptr).c_str());
  }
  rpc_destroy_context(rpc);
  rpc_context* m = connect(server, MOUNT_PROGRAM, 3);
  for (int i = 0; i < n; ++i) {
    std::string path = std::string(exp) + "\\" + names[i];
    Wait w = call(
        m, "MNT " + path,
        [&](Wait* w) { return rpc_mount3_mnt_async(m, on_reply<mountres3, take_mnt_status>, path.data(), w); }, true);
    printf("%s mnt status %u\n", names[i], w.nfs_status);
  }
  rpc_destroy_context(m);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && !strcmp(argv[1], "links")) return links(argv[2], argv[3], argv + 4, argc - 4);
  bool put_file = argc == 6 && !strcmp(argv[1], "put");
  if (!put_file && !(argc == 5 && !strcmp(argv[1], "stable"))) {
    fprintf(stderr,
            "usage: nfsio put SERVER EXPORT NAME LOCAL\n"
            "       nfsio stable SERVER EXPORT NAME\n"
            "       nfsio links SERVER EXPORT NAME...\n");
    return 2;
  }
  Session s = open_session(argv[2], argv[3], argv[4]);
  int rc = put_file ? put(s, argv[5]) : stable(s);
  rpc_destroy_context(s.rpc);
  return rc;
}
