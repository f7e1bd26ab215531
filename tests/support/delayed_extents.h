// Whether a file still has data waiting for delayed allocation, that is,
// data that are not on disk yet (FIEMAP): how tests see that a flush
// happened.
#pragma once
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace testfs {

// 1: some extent is delayed; 0: none; -1: the file system cannot say.
inline int has_delayed_extents(const std::string& linux_path) {
  int fd = open(linux_path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  alignas(struct fiemap) char buf[sizeof(struct fiemap) + 32 * sizeof(struct fiemap_extent)] = {};
  auto* fm = reinterpret_cast<struct fiemap*>(buf);
  fm->fm_length = FIEMAP_MAX_OFFSET;
  fm->fm_extent_count = 32;
  int rc = ioctl(fd, FS_IOC_FIEMAP, fm);
  close(fd);
  if (rc != 0) return -1;
  for (uint32_t i = 0; i < fm->fm_mapped_extents; ++i)
    if (fm->fm_extents[i].fe_flags & FIEMAP_EXTENT_DELALLOC) return 1;
  return 0;
}

}  // namespace testfs
