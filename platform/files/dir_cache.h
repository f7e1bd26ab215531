// Per-directory name caches: the long names of a directory with their short
// names, found by either name without regard to case. A cache is valid while
// the directory's identity and change stamp (inode, mtime, ctime, size, link
// count) stay as they were when it was read; any change rebuilds it, and the
// changes this process makes itself are applied in place under the
// directory's lock (see DirCacheTable::mutate and DirCacheTable::change).
//
// Short names are kept with each file in the xattr user.SHORTNAME; a long
// name seen for the first time gets one made (generate_short_name) and
// written there, so it survives restarts and renames within the directory.
// Entries that cannot keep an xattr (symbolic links, a second hard link of
// one file in the same directory) and entries of read-only media get their
// short name in the cache only; it is made in name order, so the same
// directory contents give the same names again.
#pragma once
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/files/volumes.h"
#include "platform/system/sync.h"

namespace platform {

constexpr const char* SHORT_NAME_XATTR = "user.SHORTNAME";

struct DirEntry {
  std::string name;        // long name as stored on disk
  std::string short_name;  // upper-case short name; empty when the long name is 8.3 already
  uint64_t ino = 0;
  unsigned char type = 0;  // DT_* of readdir
};

struct DirStamp {
  uint64_t dev = 0, ino = 0, size = 0, nlink = 0;
  int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
  bool operator==(const DirStamp&) const = default;
};
DirStamp dir_stamp(const struct stat& st);

// The names of one directory. Iteration order (entries) is the listing
// order: folded name, then the name's own bytes.
class DirectoryNames {
 public:
  // A made short name, then a long name (so a handle's short name reaches
  // its file beside a host-made file of that literal name).
  const DirEntry* find(std::string_view component) const;
  // True when `folded` (upper case) is a long or a short name here.
  bool taken(const std::string& folded) const;
  // True when `folded` is the short name of an entry here.
  bool short_taken(const std::string& folded) const;
  // The same, leaving out the entries named in `except` (exact names).
  bool taken_except(const std::string& folded, const std::vector<std::string>& except) const;
  // Adds an entry. With make_short, a long name that is not 8.3 keeps the
  // short name it brings when that is a free 8.3 name, else gets a new one;
  // without, it has none. Returns the entry as stored.
  const DirEntry& add(DirEntry e, bool make_short);
  // add of a name that is not here (a directory's listing, read anew); a
  // name listed twice, as a directory that changes while it is read may
  // list one, keeps its first entry.
  const DirEntry& add_new(DirEntry e, bool make_short);
  void remove(std::string_view name);
  void reserve(size_t names) { by_folded_.reserve(names); }
  const std::map<std::pair<std::string, std::string>, DirEntry>& entries() const { return entries_; }
  void clear();

 private:
  std::map<std::pair<std::string, std::string>, DirEntry> entries_;
  std::unordered_map<std::string, const DirEntry*> by_folded_;
  std::unordered_map<std::string, const DirEntry*> by_short_;
};

// Where a directory is: its volume, its path below the root (no symbolic
// links in it) and its stat. When st_valid is false only st_dev and st_ino
// are known, and the cache takes a fresh stat when it needs one.
struct DirRef {
  const Volume* vol = nullptr;
  std::string rel;
  struct stat st {};
  bool st_valid = true;
};

class DirCacheTable {
 public:
  // At most max_directories directories and about max_entries names are
  // kept; the directories used longest ago go first.
  explicit DirCacheTable(size_t max_directories = 512, size_t max_entries = 1000000)
      : max_dirs_(max_directories), max_entries_(max_entries) {}

  // Finds `component` in the directory by long or short name, without
  // regard to case. False when nothing matches or the directory cannot be
  // read.
  bool lookup(const DirRef& dir, std::string_view component, DirEntry* out);
  // The short name of entry `name`, empty when it has none.
  std::string short_name_of(const DirRef& dir, std::string_view name);
  // All entries in listing order.
  bool snapshot(const DirRef& dir, std::vector<DirEntry>* out);
  // The same, shared: one copy per directory while its names stay as they
  // are, handed to every caller (a directory listed by many at once is held
  // once).
  bool shared_snapshot(const DirRef& dir, std::shared_ptr<const std::vector<DirEntry>>* out);

  // Runs `change` on the directory's names with the directory held against
  // every other change by this process: the names are brought up to date
  // first, and afterwards the cache takes the directory's new stamp, so the
  // change that `change` made on disk and in the names costs no re-reading.
  // `change` returns an NT error (0 for success).
  uint32_t mutate(const DirRef& dir, const std::function<uint32_t(DirectoryNames&)>& change);

  // The same for a change that touches two directories (a rename); they
  // are locked in a fixed order. The same directory twice is one.
  uint32_t mutate2(const DirRef& a, const DirRef& b,
                   const std::function<uint32_t(DirectoryNames&, DirectoryNames&)>& change);

  // A change that takes names away from one directory and adds at most one,
  // made with the directory not held, so that look-ups and other changes in
  // it go on meanwhile. `removes` are the names it takes away; `adds` the
  // name it adds (empty for none), of DT_* `type`, bringing `short_name`
  // (a renamed file's), which it keeps when that is free here.
  struct NameChange {
    std::vector<std::string> removes;
    std::string adds;
    std::string short_name;
    unsigned char type = 0;
  };
  // Runs `act`, the change on disk, with the directory not held. Before, the
  // names are brought up to date (unless other changes are under way) and
  // the change's names, and the short name the added entry gets, are held
  // against every other change (one that touches the same names waits for
  // this one). `act` is given the added entry with its short name (empty
  // when it needs none), writes that short name with the file, fills in the
  // inode and returns an NT error (0 for success). When it succeeds the
  // names are changed as it said; when it fails having changed the disk
  // all the same, it sets `unsure` and the names are checked against the
  // directory once no change is under way. While changes are under way, look-ups
  // answer from the names as they stand; when the last ends, the names are
  // checked against the directory (when changes overlapped) and take its
  // new stamp.
  uint32_t change(const DirRef& dir, const NameChange& c,
                  const std::function<uint32_t(DirEntry& added, bool& unsure)>& act);

  // Forgets a directory (it was removed or replaced).
  void forget(const struct stat& st);

 private:
  struct Dir {
    SharedMutex mu;
    DirStamp stamp GUARDED_BY(mu);
    bool valid GUARDED_BY(mu) = false;
    DirectoryNames names GUARDED_BY(mu);
    // Moves whenever `names` change; the shared listing was made at
    // listing_generation.
    uint64_t generation GUARDED_BY(mu) = 0;
    Mutex listing_mu;
    std::shared_ptr<const std::vector<DirEntry>> listing GUARDED_BY(listing_mu);
    uint64_t listing_generation GUARDED_BY(listing_mu) = 0;
    uint64_t last_use = 0;
    std::atomic<size_t> size{0};  // names held, for the budget
    // Changes under way (see change): how many, how many began since none
    // was, the folded names and short names they hold, and the changes
    // that wait to hold the directory alone (mutate). Changed with mu held
    // (shared or exclusive: a change begins beside other changes under
    // way holding mu shared) and change_mu; in_flight is read under mu
    // alone. Waited on with mu held exclusively.
    Mutex change_mu;
    std::atomic<int> in_flight{0};
    int busy GUARDED_BY(change_mu) = 0;
    // When the changes under way began (steady clock): past
    // BUSY_PERIOD_LIMIT no more join them, so that once they end the names
    // are checked against the directory and a local program's change is
    // seen however busy the server keeps the directory.
    std::chrono::steady_clock::time_point busy_since GUARDED_BY(change_mu){};
    // Checking the names against the directory after overlapping changes
    // reads the whole directory: it is done at most once a verify period
    // (16 times the last check's duration, at least BUSY_PERIOD_LIMIT, at
    // most a second), so that its share of the time, and with it the cost
    // of a change, stays the same however large the directory. A check
    // left out is owed: done at the end of the next changes, or by the
    // first look-up, once the period is over. The period is also how long
    // changes may keep joining one another. In nanoseconds.
    std::atomic<int64_t> verify_period_ns{0};
    std::chrono::steady_clock::time_point last_verify GUARDED_BY(mu){};
    bool verify_owed GUARDED_BY(mu) = false;
    bool unsure GUARDED_BY(change_mu) = false;  // a change failed having changed the disk
    int exclusive_waiting GUARDED_BY(change_mu) = 0;
    std::unordered_set<std::string> held GUARDED_BY(change_mu);
    std::condition_variable_any settled;
  };
  std::shared_ptr<Dir> get(const struct stat& st);
  bool rebuild(Dir& d, const DirRef& dir, const DirStamp& stamp) REQUIRES(d.mu);
  // Brings a locked directory up to date; returns an NT error.
  uint32_t refresh_locked(Dir& d, const DirRef& dir) REQUIRES(d.mu);
  void restamp_locked(Dir& d, const DirRef& dir) REQUIRES(d.mu);
  // After overlapping changes: the names checked against the directory's
  // entries and stamped, rebuilt when they differ.
  void verify_locked(Dir& d, const DirRef& dir) REQUIRES(d.mu);
  // After overlapping changes (or with a check owed): verify_locked when
  // `now_due` or the verify period is over, else the new stamp taken and
  // the check owed.
  void settle_locked(Dir& d, const DirRef& dir, bool now_due) REQUIRES(d.mu);
  // Whether an owed check's period is over.
  static bool verify_due(const Dir& d) REQUIRES_SHARED(d.mu);
  // Waits (mu held) until no change is under way, keeping new ones out.
  void wait_settled(Dir& d) REQUIRES(d.mu);
  template <typename F>
  bool with_current(const DirRef& dir, F&& f);
  template <typename F>
  bool with_current_dir(const DirRef& dir, F&& f);

  Mutex mu_;
  std::map<std::pair<uint64_t, uint64_t>, std::shared_ptr<Dir>> dirs_ GUARDED_BY(mu_);
  uint64_t tick_ GUARDED_BY(mu_) = 0;
  size_t max_dirs_;
  size_t max_entries_;
};

}  // namespace platform
