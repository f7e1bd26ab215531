// What a change notification (inotify) does not report: run on the file
// system of the exported directories, it makes each change behind a watch
// that a cache proved by watches would have to see, and prints whether an
// event came and what changed in the stat.
//
//   build/bench/watch_gaps [DIR]     (default /var/tmp; a directory of its own
//                                     is made there and removed)
//
// Each line: the change, the events read from the watches (none: the change
// came unreported), and the stat fields it moved. A watch of the directory
// and one of the file itself are set; the file's one is set after the steps
// marked "(directory watch only)".
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static int in_fd;

static int drain(char* out, size_t cap) {
  char buf[4096] __attribute__((aligned(8)));
  int n = (int)read(in_fd, buf, sizeof buf), count = 0;
  out[0] = 0;
  for (char* p = buf; n > 0 && p < buf + n;) {
    struct inotify_event* e = (struct inotify_event*)p;
    size_t used = strlen(out);
    snprintf(out + used, cap - used, " wd%d:0x%x%s%s", e->wd, e->mask, e->len ? "/" : "", e->len ? e->name : "");
    p += sizeof *e + e->len;
    ++count;
  }
  return count;
}

static struct statx stat_of(const char* path) {
  struct statx s;
  memset(&s, 0, sizeof s);
  statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &s);
  return s;
}

static int same_ts(struct statx_timestamp a, struct statx_timestamp b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

static void report(const char* what, const char* path, struct statx before) {
  char events[2048];
  int n = drain(events, sizeof events);
  struct statx after = stat_of(path);
  char moved[128] = "";
  if (!same_ts(before.stx_atime, after.stx_atime)) strcat(moved, " atime");
  if (!same_ts(before.stx_mtime, after.stx_mtime)) strcat(moved, " mtime");
  if (!same_ts(before.stx_ctime, after.stx_ctime)) strcat(moved, " ctime");
  if (before.stx_mode != after.stx_mode) strcat(moved, " mode");
  if (before.stx_nlink != after.stx_nlink) strcat(moved, " nlink");
  if (before.stx_size != after.stx_size) strcat(moved, " size");
  printf("%-52s events:%-28s moved:%s%s\n", what, n ? events : " none", moved[0] ? moved : " nothing",
         !n && moved[0] ? "   <- unreported" : "");
}

static void pause_tick(void) {
  struct timespec t = {0, 20 * 1000 * 1000};
  nanosleep(&t, NULL);
}

int main(int argc, char** argv) {
  char dir[4096];
  snprintf(dir, sizeof dir, "%s/watch_gaps.XXXXXX", argc > 1 ? argv[1] : "/var/tmp");
  if (!mkdtemp(dir) || chdir(dir) != 0) {
    perror("watch_gaps: cannot make a directory");
    return 1;
  }
  if (mkdir("a", 0755) || mkdir("b", 0755)) return 1;
  close(open("a/empty", O_CREAT | O_WRONLY, 0644));
  int fd = open("a/data", O_CREAT | O_RDWR, 0644);
  if (fd < 0 || ftruncate(fd, 4096) != 0) return 1;
  close(fd);
  // Opened and mapped before any watch is set, as a program already running would.
  fd = open("a/data", O_RDWR);
  char* map = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  int reader = open("a/empty", O_RDONLY);
  if (map == MAP_FAILED || reader < 0) return 1;
  pause_tick();

  in_fd = inotify_init1(IN_NONBLOCK);
  if (in_fd < 0 || inotify_add_watch(in_fd, "a", IN_ALL_EVENTS) < 0) {
    perror("watch_gaps: inotify");
    return 1;
  }
  struct statx s;
  char c;
  s = stat_of("a/empty");
  pause_tick();
  if (read(reader, &c, 1) != 0) return 1;
  report("read of 0 bytes, file opened before the watch", "a/empty", s);
  s = stat_of("a/data");
  pause_tick();
  map[0] = 'x';
  report("write through a mapping made before the watch", "a/data", s);
  s = stat_of("a/empty");
  pause_tick();
  if (link("a/empty", "b/other") != 0) return 1;
  report("link a/empty as b/other (directory watch only)", "a/empty", s);
  s = stat_of("a/empty");
  pause_tick();
  chmod("b/other", 0600);
  report("chmod through b/other (directory watch only)", "a/empty", s);
  if (inotify_add_watch(in_fd, "a/empty", IN_ALL_EVENTS | IN_DONT_FOLLOW) < 0) return 1;
  s = stat_of("a/empty");
  pause_tick();
  chmod("b/other", 0644);
  report("chmod through b/other (file watched too)", "a/empty", s);
  s = stat_of("a/empty");
  pause_tick();
  unlink("b/other");
  report("unlink b/other (file watched too)", "a/empty", s);
  s = stat_of("a/empty");
  pause_tick();
  if (read(reader, &c, 1) != 0) return 1;
  report("read of 0 bytes again (file watched too)", "a/empty", s);

  munmap(map, 4096);
  close(reader);
  close(in_fd);
  unlink("a/empty");
  unlink("a/data");
  rmdir("a");
  rmdir("b");
  if (chdir("/") == 0) rmdir(dir);
  return 0;
}
