/* One NFS 3 call on a file of an export, for the end-to-end tests that set
 * a property through one protocol and read it through another (libnfs's
 * high-level calls; a path is looked up one component at a time):
 *   nfs_props SERVER EXPORT stat PATH             "type T mode OOO uid U gid G size S ctime SEC"
 *   nfs_props SERVER EXPORT cat PATH              the first 4 KiB of the file
 *   nfs_props SERVER EXPORT write PATH OFFSET TEXT  TEXT written at OFFSET (FILE_SYNC)
 *   nfs_props SERVER EXPORT create PATH           a new empty file, mode 0644
 *   nfs_props SERVER EXPORT chmod PATH OCTAL
 *   nfs_props SERVER EXPORT chown PATH UID GID
 *   nfs_props SERVER EXPORT rename OLD NEW
 *   nfs_props SERVER EXPORT symlink TARGET PATH
 * Calls are made as uid 1000, gid 1000 (ZR_UID / ZR_GID override). Exit
 * status 0 on success; libnfs's error on stderr. */
/* libnfs's headers need their own order: libnfs.h first. */
/* clang-format off */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <nfsc/libnfs.h>
/* clang-format on */

static int fail(struct nfs_context* nfs, const char* what) {
  fprintf(stderr, "nfs_props: %s: %s\n", what, nfs_get_error(nfs));
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: nfs_props SERVER EXPORT stat|cat|write|create|chmod|chown|rename|symlink ARGS\n");
    return 2;
  }
  const char* cmd = argv[3];
  const char* a = argv[4];
  struct nfs_context* nfs = nfs_init_context();
  const char* u = getenv("ZR_UID");
  const char* g = getenv("ZR_GID");
  nfs_set_uid(nfs, u ? atoi(u) : 1000);
  nfs_set_gid(nfs, g ? atoi(g) : 1000);
  nfs_set_timeout(nfs, 60000); /* a write may wait for an SMB client's oplock break */
  if (nfs_mount(nfs, argv[1], argv[2]) != 0) return fail(nfs, "mount");
  if (!strcmp(cmd, "stat")) {
    struct nfs_stat_64 st;
    if (nfs_lstat64(nfs, a, &st) != 0) return fail(nfs, "stat");
    const char* type = S_ISDIR(st.nfs_mode)   ? "dir"
                       : S_ISLNK(st.nfs_mode) ? "lnk"
                       : S_ISREG(st.nfs_mode) ? "reg"
                                              : "other";
    printf("type %s mode %o uid %llu gid %llu size %llu ctime %llu\n", type, (unsigned)(st.nfs_mode & 07777),
           (unsigned long long)st.nfs_uid, (unsigned long long)st.nfs_gid, (unsigned long long)st.nfs_size,
           (unsigned long long)st.nfs_ctime);
    return 0;
  }
  if (!strcmp(cmd, "cat") || (!strcmp(cmd, "write") && argc == 7)) {
    struct nfsfh* fh;
    const int writing = !strcmp(cmd, "write");
    if (nfs_open(nfs, a, writing ? O_WRONLY | O_SYNC : O_RDONLY, &fh) != 0) return fail(nfs, "open");
    if (writing) {
      const char* text = argv[6];
      int n = nfs_pwrite(nfs, fh, strtoull(argv[5], NULL, 10), strlen(text), text);
      if (n != (int)strlen(text)) return fail(nfs, "write");
    } else {
      static char buf[4096];
      int n = nfs_pread(nfs, fh, 0, sizeof buf, buf);
      if (n < 0) return fail(nfs, "read");
      fwrite(buf, 1, (size_t)n, stdout);
    }
    nfs_close(nfs, fh);
    return 0;
  }
  if (!strcmp(cmd, "create")) {
    struct nfsfh* fh;
    if (nfs_creat(nfs, a, 0644, &fh) != 0) return fail(nfs, "create");
    nfs_close(nfs, fh);
    return 0;
  }
  if (!strcmp(cmd, "chmod") && argc == 6) {
    if (nfs_chmod(nfs, a, (int)strtol(argv[5], NULL, 8)) != 0) return fail(nfs, "chmod");
    return 0;
  }
  if (!strcmp(cmd, "chown") && argc == 7) {
    if (nfs_chown(nfs, a, atoi(argv[5]), atoi(argv[6])) != 0) return fail(nfs, "chown");
    return 0;
  }
  if (!strcmp(cmd, "rename") && argc == 6) {
    if (nfs_rename(nfs, a, argv[5]) != 0) return fail(nfs, "rename");
    return 0;
  }
  if (!strcmp(cmd, "symlink") && argc == 6) {
    if (nfs_symlink(nfs, a, argv[5]) != 0) return fail(nfs, "symlink");
    return 0;
  }
  fprintf(stderr, "nfs_props: unknown command or arguments: %s\n", cmd);
  return 2;
}
