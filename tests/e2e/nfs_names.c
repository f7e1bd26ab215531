/* Changes names in an export's root for the end-to-end tests, over NFS 3
 * (libnfs's high-level calls) or NFS 2 (its raw RPC calls):
 *   nfs_names 3|2 SERVER EXPORT create NAME     an empty file (UNCHECKED)
 *   nfs_names 3|2 SERVER EXPORT rename OLD NEW
 *   nfs_names 3|2 SERVER EXPORT remove NAME
 * Names are sent as they stand, one component each. Calls are made as uid
 * 1000, gid 1000. Exit status 0 on success; the NFS status on stderr. */
/* libnfs's headers need <sys/time.h> and each other in this order. */
/* clang-format off */
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
/* clang-format on */

/* libnfs's headers need their own order: libnfs.h first. */
/* clang-format off */
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-mount.h>
#include <nfsc/libnfs-raw-nfs.h>
/* clang-format on */

/* want: 0 the reply carries nothing to keep (connect), 1 a MNT result, 2 a
 * CREATE, RENAME or REMOVE result (each begins with its status). */
struct waiter {
  int done, rpc_status, nfs_status;
  char fh[FHSIZE2];
  int want;
};

static void cb(struct rpc_context* rpc, int status, void* data, void* priv) {
  (void)rpc;
  struct waiter* w = priv;
  w->done = 1;
  w->rpc_status = status;
  if (status != RPC_STATUS_SUCCESS || !data) return;
  if (w->want == 1) {
    mountres1* r = data;
    w->nfs_status = (int)r->fhs_status;
    if (!w->nfs_status) memcpy(w->fh, r->mountres1_u.mountinfo.fhandle, FHSIZE2);
  } else if (w->want == 2) {
    w->nfs_status = (int)*(nfsstat3*)data;
  }
}

/* Runs the event loop until the callback has run (at most 20 s). */
static int wait_for(struct rpc_context* rpc, struct waiter* w) {
  for (int i = 0; i < 2000 && !w->done; ++i) {
    struct pollfd p = {rpc_get_fd(rpc), (short)rpc_which_events(rpc), 0};
    if (poll(&p, 1, 10) < 0) return -1;
    if (rpc_service(rpc, p.revents) < 0) return -1;
  }
  return w->done && w->rpc_status == RPC_STATUS_SUCCESS ? 0 : -1;
}

static int fail(const char* what, int status) {
  fprintf(stderr, "nfs_names: %s failed: %d\n", what, status);
  return 1;
}

static int v2(const char* server, const char* export, const char* cmd, char** names) {
  struct rpc_context* rpc = rpc_init_context();
  rpc_set_auth(rpc, libnfs_authunix_create("nfs_names", 1000, 1000, 0, NULL));
  struct waiter w = {0};
  if (rpc_connect_async(rpc, server, 2049, cb, &w) != 0 || wait_for(rpc, &w) != 0) return fail("connect", -1);
  struct waiter m = {0};
  m.want = 1;
  if (rpc_mount1_mnt_async(rpc, cb, (char*)export, &m) != 0 || wait_for(rpc, &m) != 0) return fail("MNT", -1);
  if (m.nfs_status) return fail("MNT", m.nfs_status);
  struct waiter c = {0};
  c.want = 2;
  int sent;
  if (strcmp(cmd, "create") == 0) {
    CREATE2args a;
    memset(&a, 0, sizeof a);
    memcpy(a.where.dir, m.fh, FHSIZE2);
    a.where.name = names[0];
    a.attributes.mode = 0644;
    a.attributes.uid = a.attributes.gid = a.attributes.size = (u_int)-1;
    a.attributes.atime.seconds = a.attributes.atime.nseconds = (u_int)-1;
    a.attributes.mtime = a.attributes.atime;
    sent = rpc_nfs2_create_async(rpc, cb, &a, &c);
  } else if (strcmp(cmd, "rename") == 0) {
    RENAME2args a;
    memcpy(a.from.dir, m.fh, FHSIZE2);
    a.from.name = names[0];
    memcpy(a.to.dir, m.fh, FHSIZE2);
    a.to.name = names[1];
    sent = rpc_nfs2_rename_async(rpc, cb, &a, &c);
  } else {
    REMOVE2args a;
    memcpy(a.what.dir, m.fh, FHSIZE2);
    a.what.name = names[0];
    sent = rpc_nfs2_remove_async(rpc, cb, &a, &c);
  }
  if (sent != 0 || wait_for(rpc, &c) != 0) return fail(cmd, -1);
  return c.nfs_status ? fail(cmd, c.nfs_status) : 0;
}

static int v3(const char* server, const char* export, const char* cmd, char** names) {
  struct nfs_context* nfs = nfs_init_context();
  nfs_set_uid(nfs, 1000);
  nfs_set_gid(nfs, 1000);
  nfs_set_timeout(nfs, 20000);
  if (nfs_mount(nfs, server, export) != 0) return fail(nfs_get_error(nfs), -1);
  char a[512], b[512];
  snprintf(a, sizeof a, "/%s", names[0]);
  int rc;
  if (strcmp(cmd, "create") == 0) {
    struct nfsfh* fh = NULL;
    rc = nfs_create(nfs, a, O_RDWR, 0644, &fh);
    if (rc == 0) nfs_close(nfs, fh);
  } else if (strcmp(cmd, "rename") == 0) {
    snprintf(b, sizeof b, "/%s", names[1]);
    rc = nfs_rename(nfs, a, b);
  } else {
    rc = nfs_unlink(nfs, a);
  }
  if (rc != 0) return fail(nfs_get_error(nfs), rc);
  return 0;
}

int main(int argc, char** argv) {
  int ok = argc == 6 && (strcmp(argv[4], "create") == 0 || strcmp(argv[4], "remove") == 0);
  ok = ok || (argc == 7 && strcmp(argv[4], "rename") == 0);
  if (!ok || (strcmp(argv[1], "2") != 0 && strcmp(argv[1], "3") != 0)) {
    fprintf(stderr, "usage: nfs_names 3|2 SERVER EXPORT create|remove NAME | rename OLD NEW\n");
    return 2;
  }
  return argv[1][0] == '2' ? v2(argv[2], argv[3], argv[4], argv + 5) : v3(argv[2], argv[3], argv[4], argv + 5);
}
