#include "fs/lookup.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "fs/attribute_cache.h"
#include "fs/attributes.h"
#include "fs/fs_env.h"
#include "fs/handles.h"
#include "fs/name_map.h"
#include "fs/nfs_status.h"
#include "fs/open_file_cache.h"
#include "fs/request_work.h"
#include "fs/security_reader.h"
#include "platform/files/nt_file_system.h"

namespace fs {

namespace {

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;  // the characters are not checked
}

// "%xx" becomes the byte it names, in place.
void decode_percent(char* s) {
  char* w = s;
  for (char* r = s; *r;) {
    if (r[0] == '%' && r[1] && r[2]) {
      *w++ = static_cast<char>(hexval(r[1]) * 16 + hexval(r[2]));
      r += 3;
    } else {
      *w++ = *r++;
    }
  }
  *w = 0;
}

uint32_t lookup_one(const NfsFileHandle& dir, const char* name, NfsFileHandle* out, ObjectAttributes* attr_out,
                    const FsCall& call) {
  FsEnv& ctx = call.env;
  FileAttributes a;
  SecurityMode security;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
    NfsFileHandle d = dir;
    if (name[1] == '.') parent_handle(&d, call);
    flush_open_file(ctx, d);
    const char* path = handle_path(d, call);
    if (!path || get_attributes(ctx, path, &a, &security) != 0) return NFSERR_NOENT;
    *out = d;
    *attr_out = describe_attributes(a, out, path, call, &security);
    return 0;
  }
  const char* dir_path = handle_path(dir, call);
  if (!dir_path) return NFSERR_STALE;
  char path[fs::PATH_BUFFER_SIZE];
  size_t len = strlen(dir_path), nlen = strlen(name);
  if (len + 1 + nlen >= sizeof path) return NFSERR_NAMETOOLONG;
  memcpy(path, dir_path, len);
  if (len != 3) path[len++] = '\\';
  memcpy(path + len, name, nlen + 1);
  const NfsFileHandle* child = child_handle(dir, name, call);
  if (!child) return child_handle_status();
  *out = *child;
  if (get_attributes(ctx, path, &a, &security) != 0) return NFSERR_NOENT;
  *attr_out = describe_attributes(a, out, path, call, &security);
  return 0;
}

}  // namespace

uint32_t nfs_lookup(const NfsFileHandle& dir, char* name, NfsFileHandle* out, ObjectAttributes* attr_out,
                    const FsCall& call) {
  if (!dir.is_public) return lookup_one(dir, name, out, attr_out, call);
  // A WebNFS path on the public root: decoded, then looked up piece by piece.
  decode_percent(name);
  NfsFileHandle cur = dir;
  cur.is_public = 0;
  char* piece = name;
  for (;;) {
    char* slash = strchr(piece, '/');
    if (slash) *slash = 0;
    // A piece is one component: an empty one, or one holding path syntax
    // that "%5C" or "%3A" decoded into, names nothing. Pieces do not pass
    // through the name map, so a name that only the map can hold (among them
    // the index and the generated names, and names NT would store without
    // their trailing dots) names nothing either.
    if (!*piece || needs_mapping(piece)) return NFSERR_NOENT;
    NfsFileHandle next;
    uint32_t st = lookup_one(cur, piece, &next, attr_out, call);
    if (st != 0) return st;
    cur = next;
    if (!slash) break;
    piece = slash + 1;
  }
  *out = cur;
  return 0;
}

namespace {

// How long a listing waits for a scan when all 20 are busy, and how often
// a waiting listing looks again without being woken.
constexpr auto SCAN_WAIT = std::chrono::milliseconds(200);
constexpr auto SCAN_RECHECK = std::chrono::milliseconds(5);

// Takes a scan for (dir, cookie), under dir_scan_lock: one standing at the
// cookie, or (unless may_start is false) a fresh one (*fresh). nullptr when
// there is none to take. *have_entry tells whether find_data holds an
// entry. The scan's last use is stamped.
DirScan* find_dir_scan(FsEnv& ctx, const NfsFileHandle& dir, uint32_t cookie, const char* dir_path, bool may_start,
                       bool* have_entry, bool* fresh) {
  DirScanTable& t = ctx.dir_scans;
  *fresh = false;
  for (DirScan& s : t.scans) {
    if ((s.flags & SCAN_OPEN) && !(s.flags & SCAN_BUSY) && s.cookie == cookie && s.dir_handle == dir) {
      s.flags |= SCAN_BUSY;
      s.last_use = t.scan_counter++;
      if (s.flags & SCAN_PENDING) {
        s.flags &= ~SCAN_PENDING;
        *have_entry = true;
      } else {
        *have_entry = ctx.nt->find_next_file(s.find_handle, &s.find_data);
      }
      return &s;
    }
  }
  if (!may_start) return nullptr;
  DirScan* pick = nullptr;
  for (DirScan& s : t.scans)
    if (!(s.flags & (SCAN_OPEN | SCAN_BUSY))) {
      pick = &s;
      break;
    }
  if (!pick) {
    for (DirScan& s : t.scans)
      if (!(s.flags & SCAN_BUSY) && (!pick || t.scan_counter - s.last_use > t.scan_counter - pick->last_use)) pick = &s;
  }
  if (!pick) return nullptr;
  if ((pick->flags & SCAN_OPEN) && pick->find_handle) ctx.nt->find_close(pick->find_handle);
  pick->flags = SCAN_OPEN | SCAN_BUSY;
  pick->last_use = t.scan_counter++;
  pick->cookie = 0;
  pick->dir_handle = dir;
  char pattern[fs::PATH_BUFFER_SIZE + 8];
  size_t len = strlen(dir_path);
  memcpy(pattern, dir_path, len + 1);
  if (len != 3) pattern[len++] = '\\';
  memcpy(pattern + len, "*.*", 4);
  // Files and directories come unread: the listing reads what it needs of
  // each relative to the directory, through the attribute cache.
  // Listings come in the order of their cookies (an entry's cookie is its
  // file id), so that a listing resumes at any cookie without the scan that
  // gave it: at the entry that carries it, or, when that entry has gone
  // meanwhile (removed between two calls, as `rm -rf` does while it lists;
  // or the server restarted), at the first entry after it.
  pick->find_handle = ctx.nt->find_first_name(pattern, &pick->find_data, file_id_of_index);
  *have_entry = pick->find_handle != platform::INVALID_HANDLE_VALUE;
  if (!*have_entry) pick->find_handle = 0;
  *fresh = true;
  return pick;
}

void free_scan(FsEnv& ctx, DirScan& s) {
  if (s.find_handle) ctx.nt->find_close(s.find_handle);
  s.find_handle = 0;
  s.flags = 0;
}

void lower_in_place(char* s) {
  for (; *s; ++s)
    if (*s >= 'A' && *s <= 'Z') *s = static_cast<char>(*s - 'A' + 'a');
}

// A fresh scan of a listing that resumes at `cookie` (neither the start nor
// the place after "."). False when the scan cannot be moved.
bool resume_at(FsEnv& ctx, DirScan& s, uint32_t cookie, bool* have) {
  if (!s.find_handle || !ctx.nt->find_seek_key(s.find_handle, cookie)) return false;
  *have = ctx.nt->find_next_file(s.find_handle, &s.find_data);
  s.cookie = cookie;
  return true;
}

}  // namespace

uint32_t read_directory(const NfsFileHandle& dir, uint32_t cookie, DirEntryWriter& out, const FsCall& call) {
  FsEnv& ctx = call.env;
  if (!dir.is_directory) return NFSERR_NOTDIR;
  const char* p = handle_path(dir, call);
  if (!p) return NFSERR_STALE;
  char base[fs::PATH_BUFFER_SIZE];
  size_t base_len = strlen(p);
  memcpy(base, p, base_len + 1);
  if (base_len != 3) {
    base[base_len++] = '\\';
    base[base_len] = 0;
  }
  bool have = false, fresh = false;
  DirScan* s = nullptr;
  DirScanTable& t = ctx.dir_scans;
  {
    // All scans busy: wait a little for one, in turn with the listings
    // already waiting (a newcomer takes no fresh scan while they wait); then
    // the client is asked to try again: its directory is there, so never
    // NFSERR_STALE.
    std::unique_lock<platform::CriticalSection> g(ctx.sync.dir_scan_lock);
    const auto deadline = std::chrono::steady_clock::now() + SCAN_WAIT;
    bool waited = false;
    for (;;) {
      s = find_dir_scan(ctx, dir, cookie, p, waited || t.waiting == 0, &have, &fresh);
      if (s) break;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      ++t.waiting;
      waited = true;
      t.released.wait_until(g, std::min(deadline, now + SCAN_RECHECK));
      --t.waiting;
    }
  }
  if (!s) return NFS3ERR_JUKEBOX;
  // Giving a scan back wakes one waiting listing (which also looks again
  // by itself). The scan's flags change under dir_scan_lock only: RMDIR
  // marks a busy scan SCAN_CLOSING and its user closes it here. `pending`:
  // the entry in find_data waits for the next call.
  bool pending = false;
  auto release = [&](bool done) {
    platform::CriticalSectionLock g(ctx.sync.dir_scan_lock);
    if (done || (s->flags & SCAN_CLOSING)) {
      free_scan(ctx, *s);
    } else {
      if (pending) s->flags |= SCAN_PENDING;
      s->flags &= ~SCAN_BUSY;
    }
    t.released.notify_one();
  };
  bool emitting = cookie == 0 || cookie == s->cookie;
  if (fresh && cookie == COOKIE_END) {
    // Past the end: nothing more, whatever the directory holds now.
    release(true);
    out.finish(COOKIE_END, true);
    return NFS_OK;
  }
  if (fresh && cookie > 1) {
    // A listing that lost its scan (or comes back after a while) resumes
    // where its cookie stands, without listing from the start.
    if (!resume_at(ctx, *s, cookie, &have)) {
      release(true);
      return NFS3ERR_BAD_COOKIE;
    }
    emitting = true;
  }
  const bool plus = out.wants_attributes();
  // Before every entry's stat: what the attribute cache keeps is judged by it.
  const int64_t read_start = plus ? platform::realtime_now_ns() : 0;
  const platform::VolumeKind& kind = ctx.volume_flags.kind(dir.drive);
  const bool exact_case = ctx.volume_flags.exact_case(dir.drive);
  // What the kernel has told of changes since, read once for the reply:
  // entries with no event since they were read need no stat.
  const uint64_t proof = plus ? ctx.attribute_cache.catch_up(ctx.nt->change_watch()) : 0;
  uint64_t proven = 0;
  bool entry_proven = false;
  bool nt_done = !have;
  char entry_path[fs::PATH_BUFFER_SIZE + 260];

  while (!nt_done) {
    platform::FindData& fd = s->find_data;
    bool synthesised = false;
    bool skip = strcasecmp(fd.file_name, "ZRMAPTBL.IDX") == 0;
    const char* name = fd.file_name;
    NfsFileHandle eh{};
    bool is_dot = false, is_dotdot = false;
    if (!skip) {
      if (s->cookie == 0) {
        is_dot = true;
        synthesised = strcmp(fd.file_name, ".") != 0;
        name = ".";
        eh = dir;
      } else if (s->cookie == 1) {
        is_dotdot = true;
        synthesised = strcmp(fd.file_name, "..") != 0;
        name = "..";
        eh = dir;
        parent_handle(&eh, call);
      } else if (strcmp(fd.file_name, ".") == 0 || strcmp(fd.file_name, "..") == 0) {
        skip = true;  // NT's own dot entries after the listing has passed them
      } else {
        const char* hn = (kind.long_names() && fd.alternate_file_name[0]) ? fd.alternate_file_name : fd.file_name;
        const NfsFileHandle* c = child_handle(dir, hn, call);
        if (!c)
          skip = true;
        else
          eh = *c;
      }
    }
    uint32_t fid = 0;
    const bool dotted = is_dot || is_dotdot;
    const bool is_dir = dotted || (fd.file_attributes & platform::FILE_ATTRIBUTE_DIRECTORY);
    if (!skip) {
      eh.is_directory = is_dir ? 1 : 0;
      size_t n = base_len;
      memcpy(entry_path, base, n + 1);
      const char* tail = "";
      if (is_dotdot)
        tail = (dir.get_dir_node() == 0 || dir.get_dir_node() == dir.get_root_node()) ? "" : "..";
      else if (!is_dot)
        tail = fd.file_name;
      size_t tl = strlen(tail);
      if (n + tl >= sizeof entry_path) {
        skip = true;
      } else {
        memcpy(entry_path + n, tail, tl + 1);
        // The directory itself: its path without the trailing backslash.
        if (tl == 0 && n > 3) entry_path[n - 1] = 0;
        // A listed entry's index is the one FileInternalInformation gives.
        // The dot entries are taken by path, since ".." below the export
        // root names the directory itself.
        if (dotted || fd.file_index == 0)
          fid = file_id(ctx, entry_path);
        else
          fid = file_id_of_index(fd.file_index);
        if (fid == 0) skip = true;
      }
    }
    // READDIRPLUS reads an unread entry's attributes before it counts: one
    // that has gone since the directory was read is left out.
    FileAttributes a;
    SecurityMode known{0, UNKNOWN_ID, UNKNOWN_ID};
    int got = -1;
    if (!skip && plus && (emitting || cookie == fid || (cookie == 1 && is_dotdot))) {
      if (fd.facts_deferred) {
        got = get_entry_attributes(ctx, s->find_handle, fd, entry_path, dir.drive, read_start, proof, &a, &known,
                                   &entry_proven);
        proven += entry_proven ? 1 : 0;
        if (got != 0) skip = true;
      } else if (dotted || fd.file_index == 0) {
        got = get_attributes(ctx, entry_path, &a, &known);
      } else {
        // An entry the scan read itself (a link): its attributes come with
        // it; a made-up descriptor follows from what it saw.
        attributes_from_find_data(ctx, fd, dir.drive, &a);
        got = 0;
        if (fd.security_absent && (S_ISREG(fd.posix_mode) || S_ISDIR(fd.posix_mode)))
          known.bits = ctx.security_reader->read_security_mode_posix(fd.posix_uid, fd.posix_gid, fd.posix_mode,
                                                                     &known.uid, &known.gid);
        else if (kind.security_descriptors())
          known = read_security_mode_of(ctx, entry_path);
      }
    }
    if (!skip) {
      s->cookie = s->cookie == 0 ? 1 : fid;
      if (!emitting && cookie == fid) emitting = true;
      // Cookie 1 stands after ".": a restarted scan resumes at "..".
      if (!emitting && cookie == 1 && is_dotdot) emitting = true;
      if (emitting) {
        // A generated name shows as the client's name its record holds; a
        // freed record leaves the generated name showing.
        const char* mapped = nullptr;
        if (!is_dot && !is_dotdot && is_generated_name(name)) mapped = mapped_long_name(dir, name, call);
        char client_name[264];
        size_t nl = strnlen(mapped ? mapped : name, 259);
        memcpy(client_name, mapped ? mapped : name, nl);
        client_name[nl] = 0;
        if (!mapped && !exact_case) lower_in_place(client_name);
        uint32_t name_length = static_cast<uint32_t>(nl);
        if (!out.fits(name_length)) {
          pending = true;
          break;
        }
        uint32_t previous_cookie = dotted ? 1 : s->cookie;
        if (!plus || got != 0) {
          out.add(previous_cookie, fid, client_name, name_length, nullptr, nullptr);
        } else {
          ObjectAttributes oa = describe_attributes(a, &eh, entry_path, call, &known);
          out.add(previous_cookie, fid, client_name, name_length, &oa, &eh);
        }
      }
    }
    if (!synthesised) {
      if (!ctx.nt->find_next_file(s->find_handle, &s->find_data)) nt_done = true;
    }
  }
  if (proven) ctx.attribute_cache.count_proven(proven);
  if (nt_done) s->cookie = COOKIE_END;
  out.finish(s->cookie, nt_done);
  release(nt_done);
  return NFS_OK;
}

void close_dir_scans(FsEnv& ctx, const NfsFileHandle& dir) {
  for (DirScan& s : ctx.dir_scans.scans) {
    if (!(s.flags & SCAN_OPEN) || !(s.dir_handle == dir)) continue;
    // Waiting here would hold the lock that the scan's user needs to let it
    // go: the user closes it instead.
    if (s.flags & SCAN_BUSY)
      s.flags |= SCAN_CLOSING;
    else
      free_scan(ctx, s);
  }
}

void close_idle_dir_scans(FsEnv& ctx) {
  platform::CriticalSectionLock g(ctx.sync.dir_scan_lock);
  for (DirScan& s : ctx.dir_scans.scans)
    if ((s.flags & SCAN_OPEN) && !(s.flags & SCAN_BUSY)) free_scan(ctx, s);
  ctx.dir_scans.released.notify_all();
}

}  // namespace fs
