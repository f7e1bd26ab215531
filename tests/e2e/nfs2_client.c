/* An NFS version 2 client for the end-to-end tests, on libnfs's raw RPC
 * API (libnfs's own high-level calls speak only versions 3 and 4).
 *   nfs2_client ls    SERVER EXPORT PATH   lists PATH: one name per line, then "entries N unique N"
 *   nfs2_client cat   SERVER EXPORT PATH   writes the file to standard output
 *   nfs2_client write SERVER EXPORT PATH   writes standard input into the existing file
 *   nfs2_client mode  SERVER EXPORT PATH   the mode word of the file's attributes, in octal
 * PATH is relative to the export ("/" for its root), components split at
 * "/". Calls are made as uid 1000, gid 1000 (ZR_UID / ZR_GID override). */
/* libnfs's headers need <sys/time.h> and each other in this order. */
/* clang-format off */
#include <sys/time.h>
#include <stdint.h>
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-mount.h>
#include <nfsc/libnfs-raw-nfs.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
/* clang-format on */

/* libnfs frees a result when the callback returns: `take` copies what the
 * caller needs while it is still there. */
struct waiter {
  int done;
  int status;
  void (*take)(struct waiter* w, void* data);
  void* out;
  void* data;
};

static void cb(struct rpc_context* rpc, int status, void* data, void* priv) {
  (void)rpc;
  struct waiter* w = priv;
  w->done = 1;
  w->status = status;
  w->data = NULL;
  if (status == RPC_STATUS_SUCCESS && w->take) w->take(w, data);
}

/* What the commands keep of each reply. */
struct kept {
  int status;
  char fh[FHSIZE2];
  char cookie[NFSCOOKIESIZE2];
  int eof, got;
  size_t n, cap;
  char** names;
  char* buf;
  unsigned len;
  unsigned mode;
};

static void take_mnt(struct waiter* w, void* data) {
  mountres1* r = data;
  struct kept* k = w->out;
  k->status = (int)r->fhs_status;
  if (!k->status) memcpy(k->fh, r->mountres1_u.mountinfo.fhandle, FHSIZE2);
}

static void take_lookup(struct waiter* w, void* data) {
  LOOKUP2res* r = data;
  struct kept* k = w->out;
  k->status = (int)r->status;
  if (!k->status) memcpy(k->fh, r->LOOKUP2res_u.resok.file, FHSIZE2);
  if (!k->status) k->mode = r->LOOKUP2res_u.resok.attributes.mode;
}

static void take_readdir(struct waiter* w, void* data) {
  READDIR2res* r = data;
  struct kept* k = w->out;
  k->status = (int)r->status;
  k->got = 0;
  if (k->status) return;
  for (entry2* e = r->READDIR2res_u.resok.entries; e; e = e->nextentry) {
    if (k->n == k->cap) k->names = realloc(k->names, (k->cap = k->cap ? 2 * k->cap : 1024) * sizeof *k->names);
    k->names[k->n++] = strdup(e->name);
    memcpy(k->cookie, e->cookie, NFSCOOKIESIZE2);
    k->got = 1;
  }
  k->eof = (int)r->READDIR2res_u.resok.eof;
}

static void take_read(struct waiter* w, void* data) {
  READ2res* r = data;
  struct kept* k = w->out;
  k->status = (int)r->status;
  k->len = 0;
  if (k->status) return;
  k->len = r->READ2res_u.resok.data.nfsdata2_len;
  if (k->len > 8192) k->len = 8192;
  memcpy(k->buf, r->READ2res_u.resok.data.nfsdata2_val, k->len);
}

static void take_write(struct waiter* w, void* data) {
  WRITE2res* r = data;
  ((struct kept*)w->out)->status = (int)r->status;
}

/* Runs the event loop until the callback has run (at most 20 s). */
static int wait_for(struct rpc_context* rpc, struct waiter* w) {
  for (int i = 0; i < 2000 && !w->done; ++i) {
    struct pollfd p = {rpc_get_fd(rpc), (short)rpc_which_events(rpc), 0};
    if (poll(&p, 1, 10) < 0) return -1;
    if (rpc_service(rpc, p.revents) < 0) return -1;
  }
  return w->done && w->status == RPC_STATUS_SUCCESS ? 0 : -1;
}

static struct rpc_context* connect_to(const char* server, int port) {
  struct rpc_context* rpc = rpc_init_context();
  const char* u = getenv("ZR_UID");
  const char* g = getenv("ZR_GID");
  rpc_set_auth(rpc, libnfs_authunix_create("nfs2client", u ? atoi(u) : 1000, g ? atoi(g) : 1000, 0, NULL));
  struct waiter w = {0};
  if (rpc_connect_async(rpc, server, port, cb, &w) != 0 || wait_for(rpc, &w) != 0) {
    fprintf(stderr, "connect: %s\n", rpc_get_error(rpc));
    exit(1);
  }
  return rpc;
}

static int cmp(const void* a, const void* b) { return strcmp(*(char* const*)a, *(char* const*)b); }

static void fail(const char* what, int status) {
  fprintf(stderr, "%s failed: %d\n", what, status);
  exit(1);
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: nfs2_client ls|cat|write|mode SERVER EXPORT PATH\n");
    return 2;
  }
  const char* cmd = argv[1];
  struct rpc_context* rpc = connect_to(argv[2], 2049);
  static char buf8k[8192];
  struct kept k = {0};
  k.buf = buf8k;
  struct waiter w = {0, 0, take_mnt, &k, NULL};
  if (rpc_mount1_mnt_async(rpc, cb, argv[3], &w) != 0 || wait_for(rpc, &w) != 0) fail("MNT", w.status);
  if (k.status != 0) fail("MNT status", k.status);
  char fh[FHSIZE2];
  memcpy(fh, k.fh, FHSIZE2);

  char path[4096];
  snprintf(path, sizeof path, "%s", argv[4]);
  for (char* piece = strtok(path, "/"); piece; piece = strtok(NULL, "/")) {
    LOOKUP2args la;
    memcpy(la.what.dir, fh, FHSIZE2);
    la.what.name = piece;
    struct waiter wl = {0, 0, take_lookup, &k, NULL};
    if (rpc_nfs2_lookup_async(rpc, cb, &la, &wl) != 0 || wait_for(rpc, &wl) != 0) fail("LOOKUP", wl.status);
    if (k.status != 0) fail("LOOKUP status", k.status);
    memcpy(fh, k.fh, FHSIZE2);
  }

  if (strcmp(cmd, "ls") == 0) {
    memset(k.cookie, 0, sizeof k.cookie);
    for (int guard = 0; guard < 100000; ++guard) {
      READDIR2args ra;
      memcpy(ra.dir, fh, FHSIZE2);
      memcpy(ra.cookie, k.cookie, sizeof k.cookie);
      ra.count = 8192;
      struct waiter wr = {0, 0, take_readdir, &k, NULL};
      if (rpc_nfs2_readdir_async(rpc, cb, &ra, &wr) != 0 || wait_for(rpc, &wr) != 0) fail("READDIR", wr.status);
      if (k.status != 0) fail("READDIR status", k.status);
      if (k.eof || !k.got) break;
    }
    size_t n = k.n, unique = 0;
    char** names = k.names;
    /* sorted copy for the uniqueness count */
    char** sorted = malloc((n ? n : 1) * sizeof *sorted);
    memcpy(sorted, names, n * sizeof *names);
    qsort(sorted, n, sizeof *sorted, cmp);
    for (size_t i = 0; i < n; ++i)
      if (i == 0 || strcmp(sorted[i], sorted[i - 1]) != 0) unique++;
    for (size_t i = 0; i < n && n <= 100; ++i) printf("%s\n", names[i]);
    printf("entries %zu unique %zu\n", n, unique);
    return unique == n ? 0 : 1;
  }
  if (strcmp(cmd, "cat") == 0) {
    for (unsigned off = 0;;) {
      READ2args ra;
      memcpy(ra.file, fh, FHSIZE2);
      ra.offset = off;
      ra.count = 8192;
      ra.totalcount = 0;
      struct waiter wr = {0, 0, take_read, &k, NULL};
      if (rpc_nfs2_read_async(rpc, cb, &ra, &wr) != 0 || wait_for(rpc, &wr) != 0) fail("READ", wr.status);
      if (k.status != 0) fail("READ status", k.status);
      if (k.len == 0) break;
      fwrite(k.buf, 1, k.len, stdout);
      off += k.len;
    }
    return 0;
  }
  if (strcmp(cmd, "mode") == 0) {
    printf("%o\n", k.mode);
    return 0;
  }
  if (strcmp(cmd, "write") == 0) {
    /* libnfs encodes a version 2 WRITE in a buffer of about 4 KB: larger
     * pieces fail to encode. */
    char buf[3072];
    unsigned off = 0;
    size_t len;
    while ((len = fread(buf, 1, sizeof buf, stdin)) > 0) {
      WRITE2args wa;
      memcpy(wa.file, fh, FHSIZE2);
      wa.beginoffset = 0;
      wa.offset = off;
      wa.totalcount = 0;
      wa.data.nfsdata2_len = (u_int)len;
      wa.data.nfsdata2_val = buf;
      struct waiter ww = {0, 0, take_write, &k, NULL};
      if (rpc_nfs2_write_async(rpc, cb, &wa, &ww) != 0 || wait_for(rpc, &ww) != 0) fail("WRITE", ww.status);
      if (k.status != 0) fail("WRITE status", k.status);
      off += (unsigned)len;
    }
    return 0;
  }
  fprintf(stderr, "unknown command %s\n", cmd);
  return 2;
}
