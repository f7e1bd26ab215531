// Whether batching the per-entry statx calls of a directory listing through
// io_uring gains: the entries of one directory stated relative to its
// descriptor, one statx call each, against batches of io_uring STATX
// requests (liburing). Prints nanoseconds per entry for both.
//
//   build/bench/statx_batch DIR [ROUNDS] [BATCH]
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <liburing.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static double clock_ns(clockid_t c) {
  struct timespec ts;
  clock_gettime(c, &ts);
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}
static double now_ns(void) { return clock_ns(CLOCK_MONOTONIC); }
// The process's CPU time, its io_uring workers included.
static double cpu_ns(void) { return clock_ns(CLOCK_PROCESS_CPUTIME_ID); }

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: statx_batch DIR [ROUNDS] [BATCH]\n");
    return 2;
  }
  int rounds = argc > 2 ? atoi(argv[2]) : 20;
  unsigned batch = argc > 3 ? (unsigned)atoi(argv[3]) : 64;
  // atoi yields 0 for text that is not a number, so that is rejected here, and a negative batch
  // wraps to a huge unsigned value that the upper bound catches.
  if (rounds < 1 || batch < 1 || batch > 4096) return 2;
  int dfd = open(argv[1], O_RDONLY | O_DIRECTORY);
  // closedir also closes the descriptor it was given, so the stream gets a duplicate and dfd stays
  // open for the statx calls in both passes.
  DIR* d = dfd >= 0 ? fdopendir(dup(dfd)) : NULL;
  if (!d) {
    perror(argv[1]);
    return 1;
  }
  size_t n = 0, cap = 1024;
  char** names = malloc(cap * sizeof *names);
  struct dirent* e;
  while ((e = readdir(d))) {
    // Drops "." and ".." along with hidden entries.
    if (e->d_name[0] == '.') continue;
    if (n == cap) names = realloc(names, (cap *= 2) * sizeof *names);
    // A later readdir may overwrite the entry, so the name has to be copied.
    names[n++] = strdup(e->d_name);
  }
  closedir(d);
  if (n == 0) return 1;
  // One result slot per request in flight; the plain pass reuses slot 0.
  struct statx* out = calloc(batch, sizeof *out);

  const double entries = (double)rounds * n;
  double t0 = now_ns(), c0 = cpu_ns();
  for (int r = 0; r < rounds; ++r)
    for (size_t i = 0; i < n; ++i)
      if (statx(dfd, names[i], AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &out[0]) != 0) return 1;
  double plain = (now_ns() - t0) / entries, plain_cpu = (cpu_ns() - c0) / entries;

  struct io_uring ring;
  // At most batch requests are queued between submits, so a ring of this size always has a free
  // submission entry.
  if (io_uring_queue_init(batch, &ring, 0) != 0) {
    fprintf(stderr, "io_uring_queue_init failed\n");
    return 1;
  }
  t0 = now_ns();
  c0 = cpu_ns();
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < n;) {
      unsigned k = 0;
      // The last batch of a round may be short: 150 entries with a batch of 64 go out as 64, 64
      // and 22.
      for (; k < batch && i < n; ++k, ++i) {
        struct io_uring_sqe* sqe = io_uring_get_sqe(&ring);
        io_uring_prep_statx(sqe, dfd, names[i], AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &out[k]);
      }
      io_uring_submit_and_wait(&ring, k);
      // Completions may arrive in any order, so they are only counted and checked; all k are
      // consumed before the next batch reuses the slots in out.
      for (unsigned j = 0; j < k; ++j) {
        struct io_uring_cqe* cqe;
        if (io_uring_wait_cqe(&ring, &cqe) != 0 || cqe->res != 0) return 1;
        io_uring_cqe_seen(&ring, cqe);
      }
    }
  }
  double uring = (now_ns() - t0) / entries, uring_cpu = (cpu_ns() - c0) / entries;
  io_uring_queue_exit(&ring);
  // The ratios are io_uring over plain, so values below 1 favour io_uring.
  printf(
      "entries %zu rounds %d batch %u: statx %.0f ns/entry (cpu %.0f), io_uring %.0f ns/entry (cpu %.0f): "
      "%.2fx the time, %.2fx the cpu\n",
      n, rounds, batch, plain, plain_cpu, uring, uring_cpu, uring / plain, uring_cpu / plain_cpu);
  return 0;
}
