// FindFirstFile / FindNextFile: a snapshot of the directory's names (from
// its name cache, in listing order) taken by the first call; each entry's
// attributes, times and size are read as it is handed out.
#include <dirent.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/files/file_info.h"
#include "platform/files/linux_io.h"
#include "platform/files/nt_file_system.h"
#include "platform/files/short_names.h"
#include "platform/nt_errors.h"
#include "platform/system_calls.h"

namespace platform {

// One running search. find_first fills it and puts it into a shard under its handle; later calls
// take a shared_ptr to it, lock mu and move pos on through the lead entries and then the listing.
// Names come from a fixed snapshot, so changes to the directory neither repeat nor shift entries.
struct FindState {
  std::mutex mu;
  const Volume* vol = nullptr;
  char drive = 0;
  std::string dir_rel;
  // The entries handed out: `lead` ("." and "..", or the one entry an
  // exact name found), then the directory's listing, which every find of
  // the directory shares while its names stay as they are.
  std::vector<DirEntry> lead;
  std::shared_ptr<const std::vector<DirEntry>> listing;
  // A listing in key order: the keys ascending and, for each, the index of
  // its entry in `listing` (empty: name order).
  std::shared_ptr<const KeyOrder> keyed_order;
  // Valid only when unkeyed() is false, as the pointer may be null.
  const KeyOrder& keyed() const { return *keyed_order; }
  bool unkeyed() const { return !keyed_order || keyed_order->empty(); }
  size_t count() const { return lead.size() + (listing ? listing->size() : 0); }
  // Maps a position to an entry. With "." and ".." in lead, position 3 is index 1 of the rest: the
  // second listed name, or in key order the entry that the second smallest key points to.
  const DirEntry& at(size_t i) const {
    if (i < lead.size()) return lead[i];
    i -= lead.size();
    return (*listing)[unkeyed() ? i : keyed()[i].second];
  }
  size_t pos = 0;
  std::string pattern;     // empty: every entry
  size_t first_named = 0;  // entries before it are "." and ".."
  // find_first_name: files and directories are handed out unread, and
  // read relative to dir_fd (O_PATH, the listed directory) on demand.
  bool names_only = false;
  // Owned by the search and closed with it, which happens when the last shared_ptr goes, not
  // necessarily in find_close.
  int dir_fd = -1;
  uint64_t dir_dev = 0;
  ~FindState() {
    if (dir_fd >= 0) ::close(dir_fd);
  }
};

namespace {

bool fail(uint32_t err) {
  set_last_error(err);
  return false;
}

bool has_wildcards(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

// '*' any run, '?' one character; without regard to case.
bool wildcard_match(const char* p, const char* s) {
  // Compares character by character until a star. For "*.t?t" and "a.txt" the star tries ".t?t"
  // against "a.txt", which fails, and then against ".txt", which matches.
  for (; *p; ++p, ++s) {
    if (*p == '*') {
      while (p[1] == '*') ++p;
      if (!p[1]) return true;
      // The empty rest of the name need not be tried: what follows the star is a character or '?',
      // and both need something to match.
      for (; *s; ++s)
        if (wildcard_match(p + 1, s)) return true;
      return false;
    }
    if (!*s) return false;
    if (*p != '?' && fold_char(*p) != fold_char(*s)) return false;
  }
  // Name text left over after the pattern is a mismatch, so "a" does not match "ab".
  return *s == 0;
}

// The short name counts too: "*.tex" fails on "longname.text" but finds the file if its short name
// is "LONGNA~1.TEX".
bool entry_matches(const std::string& pattern, const DirEntry& e) {
  if (pattern.empty()) return true;
  return wildcard_match(pattern.c_str(), e.name.c_str()) ||
         (!e.short_name.empty() && wildcard_match(pattern.c_str(), e.short_name.c_str()));
}

// Cuts a name that is too long so that the terminating zero fits. cap must be at least 1, or cap -
// 1 wraps around.
void copy_name(char* dst, size_t cap, const std::string& src) {
  size_t n = src.size() < cap - 1 ? src.size() : cap - 1;
  std::memcpy(dst, src.data(), n);
  dst[n] = 0;
}

}  // namespace

// Fills the result for one entry, either from the listing alone or by reading the file's facts. An
// error makes the caller pass over the entry.
uint32_t NtFileSystem::fill_find_data(FindState& fs, const DirEntry& e, FindData* data) {
  // Only types the listing is sure of are handed out unread. Links, entries of unknown type and
  // the two dot entries take the full read below.
  if (fs.names_only && fs.dir_fd >= 0 && (e.type == DT_REG || e.type == DT_DIR) && e.name != "." && e.name != "..") {
    *data = FindData();
    data->file_attributes = e.type == DT_DIR ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    data->file_index = e.ino;
    // Tells the caller that times and size are not filled in; find_entry_stat and
    // find_entry_stored fetch them by name.
    data->facts_deferred = true;
    data->file_device = fs.dir_dev;
    copy_name(data->file_name, sizeof data->file_name, e.name);
    copy_name(data->alternate_file_name, sizeof data->alternate_file_name, e.short_name);
    return ERROR_SUCCESS;
  }
  std::string rel;
  if (e.name == ".") {
    rel = fs.dir_rel;
  } else if (e.name == "..") {
    size_t slash = fs.dir_rel.rfind('/');
    // The parent of "a/b" is "a"; a path without a slash lies directly in the root, whose path is
    // empty.
    rel = slash == std::string::npos ? std::string() : fs.dir_rel.substr(0, slash);
  } else {
    rel = fs.dir_rel.empty() ? e.name : fs.dir_rel + "/" + e.name;
  }
  // A link is listed as itself (facts_of_path never follows it).
  FileFacts f;
  if (uint32_t err = facts_of_path(*fs.vol, rel, &f)) return err;
  *data = FindData();
  data->file_attributes = f.attributes;
  data->creation_time = f.creation_time;
  data->last_access_time = f.last_access_time;
  data->last_write_time = f.last_write_time;
  data->file_size = f.size;
  data->file_index = f.index;
  data->number_of_links = f.links;
  data->posix_uid = f.posix_uid;
  data->posix_gid = f.posix_gid;
  data->posix_mode = f.posix_mode;
  data->security_absent = f.security_absent;
  copy_name(data->file_name, sizeof data->file_name, e.name);
  copy_name(data->alternate_file_name, sizeof data->alternate_file_name, e.short_name);
  return ERROR_SUCCESS;
}

std::shared_ptr<const KeyOrder> NtFileSystem::key_order(const std::shared_ptr<const std::vector<DirEntry>>& listing,
                                                        FindOrderKey order) {
  // Every find of an unchanged directory shares its listing, and so the
  // order: a listing that resumes in another scan costs no sort.
  {
    MutexLock g(orders_mu_);
    // The kept listing is held weakly, so this table does not keep old listings in memory, and an
    // expired one cannot be mistaken for a new listing at the same address.
    for (KeptOrder& k : orders_)
      if (k.order == order && !k.listing.expired() && k.listing.lock() == listing) return k.keys;
  }
  // Sorting runs without the lock. Two searches may then sort the same listing at once, which
  // costs time but gives equal results.
  const std::vector<DirEntry>& l = *listing;
  auto keys = std::make_shared<KeyOrder>();
  keys->reserve(l.size());
  for (uint32_t i = 0; i < l.size(); ++i) keys->emplace_back(order(l[i].ino), i);
  std::sort(keys->begin(), keys->end());  // equal keys: in name order
  MutexLock g(orders_mu_);
  // The slots are reused in turn, so the order stored longest ago makes room. Searches still using
  // it keep their own shared_ptr.
  KeptOrder& k = orders_[next_order_++ % orders_.size()];
  k.listing = listing;
  k.order = order;
  k.keys = keys;
  return keys;
}

NtHandle NtFileSystem::find_first_file(std::string_view pattern, FindData* data) {
  return find_first(pattern, data, false);
}

NtHandle NtFileSystem::find_first_name(std::string_view pattern, FindData* data, FindOrderKey order) {
  return find_first(pattern, data, true, order);
}

// Splits the last component off as the pattern, sets up the state and returns the first match
// together with the handle. Failure gives 0 and the last error.
NtHandle NtFileSystem::find_first(std::string_view pattern, FindData* data, bool names_only, FindOrderKey order) {
  NtPathParts parts;
  uint32_t err = parse_nt_path(pattern, true, &parts);
  if (err) return fail(err), 0;
  if (parts.components.empty()) return fail(ERROR_FILE_NOT_FOUND), 0;
  std::string last = parts.components.back();
  auto fs = std::make_shared<FindState>();
  fs->drive = parts.drive;
  // Without wildcards there is no listing: the one entry goes into lead, and the next call reports
  // the end.
  if (!has_wildcards(last)) {
    ResolvedPath ep;
    if ((err = resolver_.resolve_parts(parts, &ep))) return fail(err), 0;
    if (!ep.exists || ep.is_root) return fail(ERROR_FILE_NOT_FOUND), 0;
    fs->vol = ep.vol;
    fs->dir_rel = ep.parent.rel;
    unsigned char type = S_ISLNK(ep.st.st_mode) ? DT_LNK : S_ISDIR(ep.st.st_mode) ? DT_DIR : DT_REG;
    fs->lead.push_back(
        DirEntry{ep.name, dirs_.short_name_of(ep.parent, ep.name), static_cast<uint64_t>(ep.st.st_ino), type});
    fs->first_named = 1;
  } else {
    parts.components.pop_back();
    ResolvedPath dp;
    if ((err = resolver_.resolve_parts(parts, &dp))) return fail(err), 0;
    if (!dp.exists || !S_ISDIR(dp.st.st_mode)) return fail(ERROR_PATH_NOT_FOUND), 0;
    fs->vol = dp.vol;
    fs->dir_rel = dp.rel;
    fs->dir_dev = facts_device(dp.st.st_dev);
    // Both patterns stand for every name and are kept as empty. Matched literally, "*.*" would
    // leave out names without a dot.
    if (last != "*" && last != "*.*") fs->pattern = last;
    if (!dirs_.shared_snapshot(DirRef{dp.vol, dp.rel, dp.st, true}, &fs->listing)) return fail(ERROR_PATH_NOT_FOUND), 0;
    if (order && fs->listing && !fs->listing->empty()) {
      fs->keyed_order = key_order(fs->listing, order);
    }
    // The root of a volume has no "." and ".." entries.
    if (!dp.is_root) {
      fs->lead.push_back(DirEntry{".", "", 0, DT_DIR});
      fs->lead.push_back(DirEntry{"..", "", 0, DT_DIR});
    }
    fs->first_named = fs->lead.size();
    if (names_only) {
      fs->dir_fd = open_beneath(dp.vol->root_fd, dp.rel, O_PATH | O_DIRECTORY);
      // If the directory cannot be opened, the search still works, with each entry's facts read as
      // it is handed out.
      fs->names_only = fs->dir_fd >= 0;
    }
  }
  // Done before the handle is made, so a search without a match leaves nothing to close.
  if (!find_next_file_state(*fs, data)) return fail(ERROR_FILE_NOT_FOUND), 0;
  // Bit 63 marks find handles: counter value 5 becomes 0x8000000000000005.
  NtHandle h = (uint64_t{1} << 63) | next_find_.fetch_add(1, std::memory_order_relaxed);
  FindShard& shard = find_shard(h);
  MutexLock g(shard.mu);
  shard.finds.emplace(h, std::move(fs));
  return h;
}

// pos moves on before the entry is tested, so an entry that does not match, or whose file has
// vanished since the snapshot, is passed over for good. The caller holds fs.mu once the handle is
// published.
bool NtFileSystem::find_next_file_state(FindState& fs, FindData* data) {
  while (fs.pos < fs.count()) {
    const DirEntry& e = fs.at(fs.pos++);
    if (!entry_matches(fs.pattern, e)) continue;
    if (fill_find_data(fs, e, data) == ERROR_SUCCESS) return true;
  }
  return false;
}

// Returns a shared_ptr copy, so a find_close on another thread cannot destroy the state while a
// call is using it.
std::shared_ptr<FindState> NtFileSystem::find_state(NtHandle h) {
  FindShard& shard = find_shard(h);
  MutexLock g(shard.mu);
  auto it = shard.finds.find(h);
  return it == shard.finds.end() ? nullptr : it->second;
}

// Reads the facts that find_first_name left out, relative to the open directory. It needs dir_fd,
// so handles from find_first_file get ERROR_INVALID_HANDLE.
uint32_t NtFileSystem::find_entry_stat(NtHandle h, const FindData& entry, FileFacts* out) {
  std::shared_ptr<FindState> fs = find_state(h);
  if (!fs || fs->dir_fd < 0) return ERROR_INVALID_HANDLE;
  *out = FileFacts();
  struct statx sx {};
  if (os::statx(fs->dir_fd, entry.file_name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : errno_to_nt_error(errno);
  // A link is listed as itself; devices, pipes and sockets not at all.
  if (!S_ISREG(sx.stx_mode) && !S_ISDIR(sx.stx_mode) && !S_ISLNK(sx.stx_mode)) return ERROR_FILE_NOT_FOUND;
  fill_facts_from_statx(sx, out);
  out->link = S_ISLNK(sx.stx_mode);
  // Computed with no stored attributes; those are read separately by find_entry_stored.
  out->attributes = out->link ? LINK_ATTRIBUTES : visible_attributes(0, out->directory);
  return ERROR_SUCCESS;
}

uint32_t NtFileSystem::find_entry_stored(NtHandle h, const FindData& entry, StoredFacts* out) {
  std::shared_ptr<FindState> fs = find_state(h);
  if (!fs || fs->dir_fd < 0) return ERROR_INVALID_HANDLE;
  return read_stored_facts_at(*fs->vol, fs->dir_fd, fs->dir_rel, entry.file_name, out);
}

// Moves the search to the first entry whose key is at least wanted, skipping the dot entries, so a
// scan can resume from a key.
bool NtFileSystem::find_seek_key(NtHandle h, uint32_t wanted) {
  std::shared_ptr<FindState> fs = find_state(h);
  if (!fs) return fail(ERROR_INVALID_HANDLE);
  std::lock_guard<std::mutex> g(fs->mu);
  // An empty listing has no order but counts as sought to its end. For a search in name order the
  // result is false and the last error is left alone.
  if (fs->unkeyed()) return fs->listing && fs->listing->empty() ? (fs->pos = fs->count(), true) : false;
  const KeyOrder& k = fs->keyed();
  // Index 0 makes the probe sort before entries with the same key. For keys 10, 20, 20, 30 and
  // wanted 20 it finds index 1, so with two lead entries pos becomes 3; wanted 40 gives the end.
  auto at = std::lower_bound(k.begin(), k.end(), std::make_pair(wanted, uint32_t{0}));
  fs->pos = fs->lead.size() + static_cast<size_t>(at - k.begin());
  return true;
}

bool NtFileSystem::find_next_file(NtHandle h, FindData* data) {
  std::shared_ptr<FindState> fs = find_state(h);
  if (!fs) return fail(ERROR_INVALID_HANDLE);
  // Callers sharing a handle take turns, so each gets a different entry.
  std::lock_guard<std::mutex> g(fs->mu);
  if (!find_next_file_state(*fs, data)) return fail(ERROR_NO_MORE_FILES);
  return true;
}

bool NtFileSystem::find_close(NtHandle h) {
  FindShard& shard = find_shard(h);
  MutexLock g(shard.mu);
  // Drops the table's reference; a call still running on the search keeps the state alive until it
  // returns.
  if (shard.finds.erase(h) == 0) return fail(ERROR_INVALID_HANDLE);
  return true;
}

}  // namespace platform
