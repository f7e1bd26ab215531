/* Walks a whole exported tree over NFS 3 with libnfs, listing every
 * directory (READDIRPLUS) and descending into each subdirectory.
 *   walk_tree <server> <export>
 * Prints "directories N files N seconds S". */
/* libnfs's headers need <sys/time.h> and each other in this order. */
/* clang-format off */
#include <sys/time.h>
#include <stdint.h>
#include <nfsc/libnfs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
/* clang-format on */

static long dirs, files;

static int walk(struct nfs_context* nfs, const char* path, int depth) {
  struct nfsdir* d;
  if (depth > 64 || nfs_opendir(nfs, path, &d) != 0) {
    fprintf(stderr, "opendir %s: %s\n", path, nfs_get_error(nfs));
    return -1;
  }
  dirs++;
  size_t n = 0, cap = 64;
  char** subs = malloc(cap * sizeof *subs);
  struct nfsdirent* e;
  while ((e = nfs_readdir(nfs, d)) != NULL) {
    if (!strcmp(e->name, ".") || !strcmp(e->name, "..")) continue;
    if (S_ISDIR(e->mode)) {
      if (n == cap) subs = realloc(subs, (cap *= 2) * sizeof *subs);
      size_t len = strlen(path) + strlen(e->name) + 2;
      subs[n] = malloc(len);
      snprintf(subs[n++], len, "%s/%s", strcmp(path, "/") ? path : "", e->name);
    } else {
      files++;
    }
  }
  nfs_closedir(nfs, d);
  int rc = 0;
  for (size_t i = 0; i < n; ++i) {
    if (rc == 0) rc = walk(nfs, subs[i], depth + 1);
    free(subs[i]);
  }
  free(subs);
  return rc;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: walk_tree server export\n");
    return 2;
  }
  struct nfs_context* nfs = nfs_init_context();
  nfs_set_uid(nfs, 1000);
  nfs_set_gid(nfs, 1000);
  nfs_set_timeout(nfs, 30000);
  if (nfs_mount(nfs, argv[1], argv[2]) != 0) {
    fprintf(stderr, "mount: %s\n", nfs_get_error(nfs));
    return 1;
  }
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  int rc = walk(nfs, "/", 0);
  clock_gettime(CLOCK_MONOTONIC, &b);
  printf("directories %ld files %ld seconds %.1f\n", dirs, files,
         (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9);
  nfs_destroy_context(nfs);
  return rc ? 1 : 0;
}
