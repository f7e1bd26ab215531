/* A small client on libnfs's API: mounts an export, stats it, looks a name
 * up and lists a directory, printing what it saw so the test can check it.
 *   nfs_browse <server> <export> <nfs version 2|3> <directory> [expect_entries]
 * Calls as uid 1000, gid 1000. Prints "entries N unique N" for the directory and exits 0 when every entry
 * was seen exactly once (and N equals expect_entries when given). */
/* libnfs's headers need <sys/time.h> and each other in this order. */
/* clang-format off */
#include <sys/time.h>
#include <stdint.h>
#include <nfsc/libnfs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
/* clang-format on */

static int cmp(const void* a, const void* b) { return strcmp(*(char* const*)a, *(char* const*)b); }

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: nfs_browse server export version directory [expect]\n");
    return 2;
  }
  struct nfs_context* nfs = nfs_init_context();
  if (!nfs) return 2;
  nfs_set_version(nfs, atoi(argv[3]));
  nfs_set_timeout(nfs, 10000);
  nfs_set_uid(nfs, 1000);
  nfs_set_gid(nfs, 1000);
  if (nfs_mount(nfs, argv[1], argv[2]) != 0) {
    fprintf(stderr, "mount: %s\n", nfs_get_error(nfs));
    return 1;
  }
  struct nfs_stat_64 st;
  if (nfs_stat64(nfs, argv[4], &st) != 0) {
    fprintf(stderr, "stat: %s\n", nfs_get_error(nfs));
    return 1;
  }
  printf("stat mode %o\n", (unsigned)st.nfs_mode);
  struct nfsdir* dir;
  if (nfs_opendir(nfs, argv[4], &dir) != 0) {
    fprintf(stderr, "opendir: %s\n", nfs_get_error(nfs));
    return 1;
  }
  size_t cap = 1024, n = 0;
  char** names = malloc(cap * sizeof *names);
  struct nfsdirent* e;
  while ((e = nfs_readdir(nfs, dir)) != NULL) {
    if (n == cap) names = realloc(names, (cap *= 2) * sizeof *names);
    names[n++] = strdup(e->name);
  }
  nfs_closedir(nfs, dir);
  qsort(names, n, sizeof *names, cmp);
  size_t unique = n ? 1 : 0;
  for (size_t i = 1; i < n; ++i)
    if (strcmp(names[i], names[i - 1]) != 0) unique++;
  printf("entries %zu unique %zu\n", n, unique);
  int ok = unique == n && (argc < 6 || n == (size_t)atol(argv[5]));
  nfs_umount(nfs);
  nfs_destroy_context(nfs);
  return ok ? 0 : 1;
}
