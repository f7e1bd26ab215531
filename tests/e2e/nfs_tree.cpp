// A libnfs client that changes a tree over NFS 3 (the library's file API)
// or NFS 2 (its raw calls), for the end-to-end tests:
//
//   nfs_tree 3|2 SERVER EXPORT DIR
//
// In the new directory DIR of EXPORT it creates a (written "alpha") and b
// ("beta"), renames a over b, links b as c, makes the symbolic link s to
// "b" and reads it back, sets b's mode to 0640 and its times to 1000000000
// (access) and 1200000000 (modification), creates t ("truncate me") and
// truncates it to 4 bytes, creates and removes gone, and makes and removes
// the directory sub; b is read back after the rename. The caller checks the host's directory.
//
//   nfs_tree mkdirs SERVER EXPORT DIR N   DIR and DIR/d00 .. DIR/d(N-1) (NFS 3)
//   nfs_tree rmtree SERVER EXPORT DIR     removes DIR and all below it (NFS 3)
// Calls carry uid 1000, gid 1000; every wait is bounded. Exit status 0 on
// success; the failing step on stderr.
// libnfs's headers need <sys/time.h> and each other in this order.
// clang-format off
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw-mount.h>
#include <nfsc/libnfs-raw-nfs.h>
#include <nfsc/libnfs-raw.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>
// clang-format on

namespace {

// Ends the whole process with status 1, so callers need no error path of their own: code after a
// failed check never runs, and open handles and contexts are left to process exit.
[[noreturn]] void die(const std::string& why) {
  fprintf(stderr, "nfs_tree: %s\n", why.c_str());
  exit(1);
}

// libnfs's file calls return a negative errno on failure and zero or a count on success, so only
// rc < 0 counts as a failure. nfs_read's byte count can be passed here directly.
void check3(nfs_context* nfs, int rc, const std::string& step) {
  if (rc < 0) die(step + ": " + nfs_get_error(nfs));
}

void write_new3(nfs_context* nfs, const std::string& path, const std::string& data) {
  nfsfh* fh = nullptr;
  check3(nfs, nfs_creat(nfs, path.c_str(), 0644, &fh), "create " + path);
  check3(nfs, nfs_write(nfs, fh, data.size(), data.data()), "write " + path);
  // The close is checked too, because an error in storing the data may surface only then.
  check3(nfs, nfs_close(nfs, fh), "close " + path);
}

std::string read3(nfs_context* nfs, const std::string& path) {
  nfsfh* fh = nullptr;
  check3(nfs, nfs_open(nfs, path.c_str(), O_RDONLY, &fh), "open " + path);
  char buf[256];
  // One read of at most 256 bytes, enough for the five bytes of "alpha" that run3 compares.
  int n = nfs_read(nfs, fh, sizeof buf, buf);
  // This check must come before n is used as a length: a negative n cast to size_t would become a
  // huge size.
  check3(nfs, n, "read " + path);
  nfs_close(nfs, fh);
  return std::string(buf, static_cast<size_t>(n));
}

// d must begin with "/", as main passes it, since every path here is built by appending to it. The
// steps depend on their order, because later ones work on the files that earlier ones left.
void run3(const char* server, const char* exp, const std::string& d) {
  nfs_context* nfs = nfs_init_context();
  if (!nfs) die("no context");
  nfs_set_uid(nfs, 1000);
  nfs_set_gid(nfs, 1000);
  check3(nfs, nfs_mount(nfs, server, exp), "mount");
  check3(nfs, nfs_mkdir(nfs, d.c_str()), "mkdir " + d);
  write_new3(nfs, d + "/a", "alpha");
  write_new3(nfs, d + "/b", "beta");
  // Replaces the b that held "beta". Reading "alpha" next shows that the name b now leads to a's
  // file.
  check3(nfs, nfs_rename(nfs, (d + "/a").c_str(), (d + "/b").c_str()), "rename a over b");
  if (read3(nfs, d + "/b") != "alpha") die("b does not read alpha");
  // c becomes a second name for the file now called b, so the mode and times set on b below show
  // under c as well.
  check3(nfs, nfs_link(nfs, (d + "/b").c_str(), (d + "/c").c_str()), "link b c");
  // The target is stored as the bare text "b", relative to the link's own directory, and must come
  // back unchanged from readlink.
  check3(nfs, nfs_symlink(nfs, "b", (d + "/s").c_str()), "symlink s");
  char link[64] = {};
  // The buffer is zeroed and its last byte is kept out of the call, so link stays terminated even
  // if the target fills the other 63 bytes.
  check3(nfs, nfs_readlink(nfs, (d + "/s").c_str(), link, sizeof link - 1), "readlink s");
  if (std::string(link) != "b") die(std::string("readlink s gave ") + link);
  check3(nfs, nfs_chmod(nfs, (d + "/b").c_str(), 0640), "chmod b");
  // The first element is the access time, the second the modification time. They are set after the
  // write to b, which would otherwise move the modification time again.
  timeval times[2] = {{1000000000, 0}, {1200000000, 0}};
  check3(nfs, nfs_utimes(nfs, (d + "/b").c_str(), times), "utimes b");
  write_new3(nfs, d + "/t", "truncate me");
  // Leaves "trun", the first 4 of the 11 bytes written.
  check3(nfs, nfs_truncate(nfs, (d + "/t").c_str(), 4), "truncate t");
  write_new3(nfs, d + "/gone", "x");
  check3(nfs, nfs_unlink(nfs, (d + "/gone").c_str()), "unlink gone");
  check3(nfs, nfs_mkdir(nfs, (d + "/sub").c_str()), "mkdir sub");
  check3(nfs, nfs_rmdir(nfs, (d + "/sub").c_str()), "rmdir sub");
  nfs_destroy_context(nfs);
}

// Gives a mounted context that the caller owns and must destroy. It never returns null, since each
// failure ends the process.
nfs_context* mount3(const char* server, const char* exp) {
  nfs_context* nfs = nfs_init_context();
  if (!nfs) die("no context");
  nfs_set_uid(nfs, 1000);
  nfs_set_gid(nfs, 1000);
  check3(nfs, nfs_mount(nfs, server, exp), "mount");
  return nfs;
}

void mkdirs3(const char* server, const char* exp, const std::string& d, int n) {
  nfs_context* nfs = mount3(server, exp);
  check3(nfs, nfs_mkdir(nfs, d.c_str()), "mkdir " + d);
  // The cap of 100 keeps the numbers to two digits: n = 3 makes d00, d01 and d02, n = 250 stops
  // after d99, and n of 0 or less makes only d itself.
  for (int i = 0; i < n && i < 100; ++i) {
    char sub[16];
    snprintf(sub, sizeof sub, "/d%02d", i);
    check3(nfs, nfs_mkdir(nfs, (d + sub).c_str()), "mkdir " + d + sub);
  }
  nfs_destroy_context(nfs);
}

// Depth is bounded: the trees of the tests are two levels deep.
void rmtree3(nfs_context* nfs, const std::string& d, int depth) {
  // The first call passes 0, so levels 0 to 8 are handled and a ninth level of nesting stops the
  // run.
  if (depth > 8) die("too deep: " + d);
  nfsdir* dir = nullptr;
  check3(nfs, nfs_opendir(nfs, d.c_str(), &dir), "opendir " + d);
  // Names and types are copied out first, because the entries belong to dir and are gone once it
  // is closed. Removal starts only after that, so the listing is not walked while the directory
  // changes.
  std::vector<std::pair<std::string, bool>> entries;
  while (nfsdirent* e = nfs_readdir(nfs, dir)) {
    std::string name = e->name;
    // Following "." or ".." would recurse into the same directory or its parent. A symbolic link
    // has another type than S_IFDIR, so it is unlinked and its target is not entered.
    if (name != "." && name != "..") entries.emplace_back(name, (e->mode & S_IFMT) == S_IFDIR);
  }
  nfs_closedir(nfs, dir);
  for (const auto& [name, is_dir] : entries) {
    if (is_dir)
      rmtree3(nfs, d + "/" + name, depth + 1);
    else
      check3(nfs, nfs_unlink(nfs, (d + "/" + name).c_str()), "unlink " + d + "/" + name);
  }
  // Comes last, as a directory must be empty before it can be removed.
  check3(nfs, nfs_rmdir(nfs, d.c_str()), "rmdir " + d);
}

// ---- NFS 2 on the raw calls ----

struct Wait {
  bool done = false;
  int rpc_status = 0;
  uint32_t status = 0;
  char fh[FHSIZE2] = {};
  std::string text;
};

// One callback for the NFS 2 results that have a status field. libnfs frees the result after the
// callback, so what is needed is copied into Wait here. The branches must be if constexpr, since
// each union member exists in only one result type and a plain if would not compile.
template <typename Res>
void on_reply(rpc_context*, int status, void* data, void* priv) {
  Wait* w = static_cast<Wait*>(priv);
  w->done = true;
  w->rpc_status = status;
  if (status != RPC_STATUS_SUCCESS || !data) return;
  Res* r = static_cast<Res*>(data);
  w->status = static_cast<uint32_t>(r->status);
  // On an error status the union holds no result, so nothing may be read from it.
  if (w->status) return;
  if constexpr (std::is_same_v<Res, LOOKUP2res>) memcpy(w->fh, r->LOOKUP2res_u.resok.file, FHSIZE2);
  if constexpr (std::is_same_v<Res, CREATE2res>) memcpy(w->fh, r->CREATE2res_u.resok.file, FHSIZE2);
  if constexpr (std::is_same_v<Res, MKDIR2res>) memcpy(w->fh, r->MKDIR2res_u.resok.file, FHSIZE2);
  if constexpr (std::is_same_v<Res, READLINK2res>) w->text = r->READLINK2res_u.resok.data;
  // Copied by length, as file data has no terminator and may contain zero bytes.
  if constexpr (std::is_same_v<Res, READ2res>)
    w->text.assign(r->READ2res_u.resok.data.nfsdata2_val, r->READ2res_u.resok.data.nfsdata2_len);
}

// A connection brings no NFS result, so status stays 0 and wait_for judges by rpc_status alone.
void on_connect(rpc_context*, int status, void*, void* priv) {
  Wait* w = static_cast<Wait*>(priv);
  w->done = true;
  w->rpc_status = status;
}

// Separate from on_reply because the mount result calls its status fhs_status. The handle kept is
// that of the export's root.
void on_mount(rpc_context*, int status, void* data, void* priv) {
  Wait* w = static_cast<Wait*>(priv);
  w->done = true;
  w->rpc_status = status;
  if (status != RPC_STATUS_SUCCESS || !data) return;
  mountres1* r = static_cast<mountres1*>(data);
  w->status = static_cast<uint32_t>(r->fhs_status);
  if (!w->status) memcpy(w->fh, r->mountres1_u.mountinfo.fhandle, FHSIZE2);
}

// The request is issued while the arguments are evaluated, so sent already holds its outcome on
// entry. Returning means that sending, the RPC and the NFS status all succeeded, so callers use
// w.fh or w.text without checking.
void wait_for(rpc_context* rpc, Wait& w, int sent, const std::string& step) {
  if (sent != 0) die(step + ": not sent");
  // 2000 rounds of at most 10 ms each give about 20 seconds.
  for (int i = 0; i < 2000 && !w.done; ++i) {
    pollfd p = {rpc_get_fd(rpc), static_cast<short>(rpc_which_events(rpc)), 0};
    if (poll(&p, 1, 10) < 0 || rpc_service(rpc, p.revents) < 0) die(step + ": connection lost");
  }
  if (!w.done || w.rpc_status != RPC_STATUS_SUCCESS) die(step + ": no answer");
  if (w.status) die(step + ": status " + std::to_string(w.status));
}

// In NFS 2 a field of all ones means "leave as it is". Callers start from this and overwrite just
// the fields they want to set.
sattr2 no_change() {
  sattr2 s;
  s.mode = s.uid = s.gid = s.size = 0xFFFFFFFF;
  s.atime.seconds = s.atime.nseconds = 0xFFFFFFFF;
  s.mtime = s.atime;
  return s;
}

// Wraps the raw calls that run2 repeats. It borrows rpc, which run2 creates and destroys. Handles
// are opaque blocks of FHSIZE2 bytes, passed as plain pointers, so every buffer must have that
// size.
struct Client2 {
  rpc_context* rpc;
  char root[FHSIZE2];

  void lookup(const char* dir, const char* name, char* out) {
    LOOKUP2args a;
    memcpy(a.what.dir, dir, FHSIZE2);
    // The argument structs take a non-const char*, though the name is only read for encoding.
    a.what.name = const_cast<char*>(name);
    Wait w;
    wait_for(rpc, w, rpc_nfs2_lookup_async(rpc, on_reply<LOOKUP2res>, &a, &w), std::string("lookup ") + name);
    memcpy(out, w.fh, FHSIZE2);
  }
  // The CREATE reply already carries the new file's handle, so the write needs no lookup. The data
  // goes out in a single WRITE at offset 0, which suits the short texts used here.
  void create(const char* dir, const char* name, const std::string& data, char* out) {
    CREATE2args a;
    memcpy(a.where.dir, dir, FHSIZE2);
    a.where.name = const_cast<char*>(name);
    a.attributes = no_change();
    a.attributes.mode = 0644;
    Wait w;
    wait_for(rpc, w, rpc_nfs2_create_async(rpc, on_reply<CREATE2res>, &a, &w), std::string("create ") + name);
    memcpy(out, w.fh, FHSIZE2);
    WRITE2args wa;
    memcpy(wa.file, out, FHSIZE2);
    wa.beginoffset = wa.offset = wa.totalcount = 0;
    wa.data.nfsdata2_len = static_cast<u_int>(data.size());
    wa.data.nfsdata2_val = const_cast<char*>(data.data());
    Wait ww;
    wait_for(rpc, ww, rpc_nfs2_write_async(rpc, on_reply<WRITE2res>, &wa, &ww), std::string("write ") + name);
  }
  void setattr(const char* fh, const sattr2& s, const std::string& step) {
    SETATTR2args a;
    memcpy(a.fhandle, fh, FHSIZE2);
    a.attributes = s;
    Wait w;
    wait_for(rpc, w, rpc_nfs2_setattr_async(rpc, on_reply<SETATTR2res>, &a, &w), step);
  }
  // A single READ of up to 256 bytes from the start of the file.
  std::string read(const char* fh) {
    READ2args a;
    memcpy(a.file, fh, FHSIZE2);
    a.offset = 0;
    a.count = 256;
    a.totalcount = 0;
    Wait w;
    wait_for(rpc, w, rpc_nfs2_read_async(rpc, on_reply<READ2res>, &a, &w), "read");
    return w.text;
  }
};

// Here d is a bare name without a slash: NFS 2 takes a directory handle and one component, not a
// path.
void run2(const char* server, const char* exp, const std::string& d) {
  rpc_context* rpc = rpc_init_context();
  if (!rpc) die("no context");
  rpc_set_auth(rpc, libnfs_authunix_create("nfs_tree", 1000, 1000, 0, nullptr));
  Wait c;
  wait_for(rpc, c, rpc_connect_async(rpc, server, 2049, on_connect, &c), "connect");
  Wait m;
  // The mount call goes over the same connection to port 2049 as the NFS calls that follow.
  wait_for(rpc, m, rpc_mount1_mnt_async(rpc, on_mount, const_cast<char*>(exp), &m), "mount");
  Client2 cl{rpc, {}};
  memcpy(cl.root, m.fh, FHSIZE2);

  char dir[FHSIZE2], a[FHSIZE2], b[FHSIZE2], fh[FHSIZE2];
  {
    MKDIR2args args;
    memcpy(args.where.dir, cl.root, FHSIZE2);
    args.where.name = const_cast<char*>(d.c_str());
    args.attributes = no_change();
    args.attributes.mode = 0755;
    Wait w;
    wait_for(rpc, w, rpc_nfs2_mkdir_async(rpc, on_reply<MKDIR2res>, &args, &w), "mkdir " + d);
    memcpy(dir, w.fh, FHSIZE2);
  }
  cl.create(dir, "a", "alpha", a);
  cl.create(dir, "b", "beta", b);
  {
    RENAME2args args;
    memcpy(args.from.dir, dir, FHSIZE2);
    args.from.name = const_cast<char*>("a");
    memcpy(args.to.dir, dir, FHSIZE2);
    args.to.name = const_cast<char*>("b");
    Wait w;
    wait_for(rpc, w, rpc_nfs2_rename_async(rpc, on_reply<RENAME2res>, &args, &w), "rename a over b");
  }
  // b still holds the handle of the replaced "beta" file, so the name is looked up again to get
  // the one that came from a.
  cl.lookup(dir, "b", b);
  if (cl.read(b) != "alpha") die("b does not read alpha");
  {
    LINK2args args;
    memcpy(args.from, b, FHSIZE2);
    memcpy(args.to.dir, dir, FHSIZE2);
    args.to.name = const_cast<char*>("c");
    Wait w;
    wait_for(rpc, w, rpc_nfs2_link_async(rpc, on_reply<LINK2res>, &args, &w), "link b c");
  }
  {
    SYMLINK2args args;
    memcpy(args.from.dir, dir, FHSIZE2);
    args.from.name = const_cast<char*>("s");
    args.to = const_cast<char*>("b");
    args.attributes = no_change();
    args.attributes.mode = 0777;
    Wait w;
    wait_for(rpc, w, rpc_nfs2_symlink_async(rpc, on_reply<SYMLINK2res>, &args, &w), "symlink s");
    // The SYMLINK reply has only a status and no handle, so the link must be looked up before it
    // can be read.
    cl.lookup(dir, "s", fh);
    READLINK2args ra;
    memcpy(ra.file, fh, FHSIZE2);
    Wait r;
    wait_for(rpc, r, rpc_nfs2_readlink_async(rpc, on_reply<READLINK2res>, &ra, &r), "readlink s");
    if (r.text != "b") die("readlink s gave " + r.text);
  }
  sattr2 s = no_change();
  s.mode = 0640;
  cl.setattr(b, s, "chmod b");
  // Starts afresh so that this call sends only the times and not the mode again.
  s = no_change();
  s.atime.seconds = 1000000000;
  s.atime.nseconds = 0;
  s.mtime.seconds = 1200000000;
  s.mtime.nseconds = 0;
  cl.setattr(b, s, "utimes b");
  cl.create(dir, "t", "truncate me", fh);
  // NFS 2 has no separate truncate call; setting the size attribute to 4 cuts the file to "trun".
  s = no_change();
  s.size = 4;
  cl.setattr(fh, s, "truncate t");
  cl.create(dir, "gone", "x", fh);
  {
    REMOVE2args args;
    memcpy(args.what.dir, dir, FHSIZE2);
    args.what.name = const_cast<char*>("gone");
    Wait w;
    wait_for(rpc, w, rpc_nfs2_remove_async(rpc, on_reply<REMOVE2res>, &args, &w), "remove gone");
  }
  {
    MKDIR2args args;
    memcpy(args.where.dir, dir, FHSIZE2);
    args.where.name = const_cast<char*>("sub");
    args.attributes = no_change();
    Wait w;
    wait_for(rpc, w, rpc_nfs2_mkdir_async(rpc, on_reply<MKDIR2res>, &args, &w), "mkdir sub");
    RMDIR2args ra;
    memcpy(ra.what.dir, dir, FHSIZE2);
    ra.what.name = const_cast<char*>("sub");
    Wait r;
    wait_for(rpc, r, rpc_nfs2_rmdir_async(rpc, on_reply<RMDIR2res>, &ra, &r), "rmdir sub");
  }
  rpc_destroy_context(rpc);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && strcmp(argv[1], "mkdirs") == 0) {
    mkdirs3(argv[2], argv[3], std::string("/") + argv[4], atoi(argv[5]));
    return 0;
  }
  // Has the same argument count as the 3|2 form, so it must be tested before the check below,
  // which would reject the word rmtree.
  if (argc == 5 && strcmp(argv[1], "rmtree") == 0) {
    nfs_context* nfs = mount3(argv[2], argv[3]);
    // The context is mounted and destroyed here, not in rmtree3, because that function calls
    // itself with the same one.
    rmtree3(nfs, std::string("/") + argv[4], 0);
    nfs_destroy_context(nfs);
    return 0;
  }
  if (argc != 5 || (strcmp(argv[1], "3") != 0 && strcmp(argv[1], "2") != 0)) {
    fprintf(stderr, "usage: nfs_tree 3|2 SERVER EXPORT DIR | mkdirs SERVER EXPORT DIR N | rmtree SERVER EXPORT DIR\n");
    return 2;
  }
  // run3 gets a path from the export's root, run2 the name alone. Both end the process on failure,
  // so the line printed below means every step passed.
  if (argv[1][0] == '3')
    run3(argv[2], argv[3], std::string("/") + argv[4]);
  else
    run2(argv[2], argv[3], argv[4]);
  printf("nfs_tree: NFS %s done\n", argv[1]);
  return 0;
}
