#include "platform/files/dir_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "platform/files/linux_io.h"
#include "platform/files/short_names.h"
#include "platform/nt_errors.h"
#include "platform/system_calls.h"

namespace platform {

namespace {
// The longest a directory's changes may keep joining one another (see
// Dir::busy_since).
constexpr std::chrono::milliseconds BUSY_PERIOD_LIMIT{20};
// The longest verify period (see Dir::verify_period_ns).
constexpr std::chrono::seconds VERIFY_PERIOD_LIMIT{1};

std::chrono::nanoseconds verify_period(const std::atomic<int64_t>& ns) {
  return std::max<std::chrono::nanoseconds>(std::chrono::nanoseconds(ns.load(std::memory_order_relaxed)),
                                            BUSY_PERIOD_LIMIT);
}
}  // namespace

// The nanosecond parts matter: two changes within one second differ in nothing else when size and
// link count come out the same.
DirStamp dir_stamp(const struct stat& st) {
  DirStamp s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = static_cast<uint64_t>(st.st_size);
  s.nlink = st.st_nlink;
  s.mtime_s = st.st_mtim.tv_sec;
  s.mtime_ns = st.st_mtim.tv_nsec;
  s.ctime_s = st.st_ctim.tv_sec;
  s.ctime_ns = st.st_ctim.tv_nsec;
  return s;
}

// ---- DirectoryNames ----

const DirEntry* DirectoryNames::find(std::string_view component) const {
  std::string folded = fold_name(component);
  // A short name made for a file first: handles carry short names, and one
  // must reach the file it was made for, also beside a file the host gave
  // that very name (which NT would never have let both have).
  auto st = by_short_.find(folded);
  if (st != by_short_.end()) return st->second;
  auto it = by_folded_.find(folded);
  if (it != by_folded_.end()) return it->second;
  return nullptr;
}

bool DirectoryNames::short_taken(const std::string& folded) const { return by_short_.count(folded) != 0; }

bool DirectoryNames::taken(const std::string& folded) const {
  return by_folded_.count(folded) != 0 || by_short_.count(folded) != 0;
}

// Walks entries_ rather than by_folded_, which holds a single entry per folded name. With "README"
// and "Readme" both here and just "README" excepted, the walk still meets "Readme" and the name
// counts as taken.
bool DirectoryNames::taken_except(const std::string& folded, const std::vector<std::string>& except) const {
  auto left_out = [&](const DirEntry* e) { return std::find(except.begin(), except.end(), e->name) != except.end(); };
  auto s = by_short_.find(folded);
  if (s != by_short_.end() && !left_out(s->second)) return true;
  for (auto it = entries_.lower_bound(std::make_pair(folded, std::string()));
       it != entries_.end() && it->first.first == folded; ++it)
    if (!left_out(&it->second)) return true;
  return false;
}

const DirEntry& DirectoryNames::add(DirEntry e, bool make_short) {
  // Frees the old entry's short name first, so that an entry put back under the same name can keep
  // the one it brings.
  remove(e.name);
  return add_new(std::move(e), make_short);
}

const DirEntry& DirectoryNames::add_new(DirEntry e, bool make_short) {
  std::string folded = fold_name(e.name);
  if (!make_short || is_valid_83_name(e.name)) {
    e.short_name.clear();
  } else {
    // The short name a file keeps stays its own while no other file has it
    // as its short name, also when the host made a file literally named so:
    // handles carry it.
    bool keep = !e.short_name.empty() && e.short_name.size() <= 12 && is_valid_83_name(e.short_name) &&
                fold_name(e.short_name) == e.short_name && !short_taken(e.short_name);
    if (!keep) e.short_name = generate_short_name(e.name, [this](const std::string& c) { return taken(c); });
  }
  auto it = entries_.emplace(std::make_pair(folded, e.name), std::move(e)).first;
  const DirEntry* p = &it->second;
  // Of names equal but for case, the first in listing order is the one found.
  auto [slot, fresh] = by_folded_.emplace(std::move(folded), p);
  if (!fresh && p->name < slot->second->name) slot->second = p;
  if (!p->short_name.empty()) by_short_[p->short_name] = p;
  return *p;
}

// Matches the exact name, not its case variants. The index maps point into entries_, so whatever
// leads to this entry has to go with it.
void DirectoryNames::remove(std::string_view name) {
  std::string folded = fold_name(name);
  auto it = entries_.find(std::make_pair(folded, std::string(name)));
  if (it == entries_.end()) return;
  const DirEntry* p = &it->second;
  if (!p->short_name.empty()) {
    auto s = by_short_.find(p->short_name);
    if (s != by_short_.end() && s->second == p) by_short_.erase(s);
  }
  auto f = by_folded_.find(folded);
  bool was_slot = f != by_folded_.end() && f->second == p;
  entries_.erase(it);
  if (was_slot) {
    by_folded_.erase(f);
    // Hands the slot to the next case variant: with "README" removed, a remaining "Readme" becomes
    // the one found. The empty second part sorts before any name, so lower_bound lands on the
    // first variant.
    auto next = entries_.lower_bound(std::make_pair(folded, std::string()));
    if (next != entries_.end() && next->first.first == folded) by_folded_.emplace(folded, &next->second);
  }
}

void DirectoryNames::clear() {
  entries_.clear();
  by_folded_.clear();
  by_short_.clear();
}

// ---- DirCacheTable ----

std::shared_ptr<DirCacheTable::Dir> DirCacheTable::get(const struct stat& st) {
  MutexLock g(mu_);
  // Keyed by identity, not path: a directory that is renamed keeps its names, and two paths to it
  // share one Dir.
  auto key = std::make_pair(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
  auto it = dirs_.find(key);
  if (it != dirs_.end()) {
    it->second->last_use = ++tick_;
    return it->second;
  }
  size_t total = 0;
  for (const auto& kv : dirs_) total += kv.second->size.load(std::memory_order_relaxed);
  // The count test makes room for the directory about to be added, while the names may stand at
  // the limit. With a limit of 512, the 513th directory pushes one out.
  while (!dirs_.empty() && (dirs_.size() >= max_dirs_ || total > max_entries_)) {
    // A directory in use stays: a change under way in it must end on the
    // names it began on.
    auto oldest = dirs_.end();
    // A use count of 1 means that the table alone holds it. References are handed out under mu_,
    // so none can appear during this scan.
    for (auto i = dirs_.begin(); i != dirs_.end(); ++i)
      if (i->second.use_count() == 1 && (oldest == dirs_.end() || i->second->last_use < oldest->second->last_use))
        oldest = i;
    // With all of them in use the table grows past its limits for now.
    if (oldest == dirs_.end()) break;
    total -= oldest->second->size.load(std::memory_order_relaxed);
    dirs_.erase(oldest);
  }
  // It starts out invalid, so its first user reads the directory.
  auto d = std::make_shared<Dir>();
  d->last_use = ++tick_;
  dirs_.emplace(key, d);
  return d;
}

// Calls f for each entry of the directory but "." and "..", until it
// returns false; false when the directory cannot be read.
template <typename F>
static bool each_entry(const DirRef& dir, F&& f) {
  int fd = open_beneath(dir.vol->root_fd, dir.rel, O_RDONLY | O_DIRECTORY);
  DIR* dp = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!dp) {
    // fdopendir takes over the descriptor when it succeeds, and closedir then closes it; after a
    // failure it is still ours to close.
    if (fd >= 0) ::close(fd);
    return false;
  }
  while (struct dirent* de = ::readdir(dp)) {
    if (de->d_name[0] == '.' && (de->d_name[1] == 0 || (de->d_name[1] == '.' && de->d_name[2] == 0))) continue;
    // A stop asked for by f still returns true; a caller that needs to know keeps its own flag, as
    // verify_locked does.
    if (!f(*de)) break;
  }
  ::closedir(dp);
  return true;
}

bool DirCacheTable::rebuild(Dir& d, const DirRef& dir, const DirStamp& stamp) {
  d.valid = false;
  d.names.clear();
  ++d.generation;
  std::vector<DirEntry> raw;
  if (!each_entry(dir, [&](const struct dirent& de) {
        DirEntry e;
        e.name = de.d_name;
        e.ino = de.d_ino;
        e.type = de.d_type;
        raw.push_back(std::move(e));
        return true;
      }))
    return false;
  // In name order (the entries stay where they are: only pointers move).
  std::vector<DirEntry*> sorted(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) sorted[i] = &raw[i];
  std::sort(sorted.begin(), sorted.end(), [](const DirEntry* a, const DirEntry* b) { return a->name < b->name; });

  const bool make_short = !dir.vol->only_83();
  const std::string base = dir.vol->linux_path(dir.rel);
  d.names.reserve(raw.size());
  // 8.3 long names first: no short name made here may equal one of them.
  std::vector<DirEntry*> longs;
  for (DirEntry* e : sorted) {
    if (!make_short || is_valid_83_name(e->name))
      d.names.add_new(std::move(*e), false);
    else
      longs.push_back(e);
  }
  // Short names kept on disk, in name order; then new ones. A kept short
  // name stays its file's even when the host has since made a file of that
  // literal name: handles carry it, and must reach the file it was made for
  // (the literal one then answers to no name of its own).
  std::vector<DirEntry*> fresh;
  std::unordered_set<uint64_t> claimed_inodes;
  for (DirEntry* e : longs) {
    char buf[16];
    ssize_t n = os::lgetxattr((base + "/" + e->name).c_str(), SHORT_NAME_XATTR, buf, sizeof buf - 1);
    if (n > 0) {
      std::string claim(buf, static_cast<size_t>(n));
      if (is_valid_83_name(claim) && fold_name(claim) == claim && !d.names.short_taken(claim)) {
        e->short_name = claim;
        claimed_inodes.insert(e->ino);
        d.names.add_new(std::move(*e), true);
        continue;
      }
    }
    fresh.push_back(e);
  }
  for (DirEntry* e : fresh) {
    uint64_t ino = e->ino;
    std::string name = e->name;
    unsigned char type = e->type;
    e->short_name.clear();
    const DirEntry& stored = d.names.add_new(std::move(*e), true);
    if (dir.vol->persist_short_names() && type != DT_LNK && !claimed_inodes.count(ino) && !stored.short_name.empty()) {
      std::string path = base;
      path += '/';
      path += name;
      os::lsetxattr(path.c_str(), SHORT_NAME_XATTR, stored.short_name.data(), stored.short_name.size(), 0);
      claimed_inodes.insert(ino);
    }
  }
  d.stamp = stamp;
  d.valid = true;
  d.size.store(d.names.entries().size(), std::memory_order_relaxed);
  return true;
}

// The directory's stamp as it is now on disk; false (and *out unchanged)
// when the path no longer leads to that directory.
static bool fresh_stamp(const DirRef& dir, DirStamp* out) {
  struct stat st {};
  if (lstat_beneath(dir.vol->root_fd, dir.rel, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (static_cast<uint64_t>(st.st_dev) != static_cast<uint64_t>(dir.st.st_dev) ||
      static_cast<uint64_t>(st.st_ino) != static_cast<uint64_t>(dir.st.st_ino))
    return false;  // another directory took its place
  *out = dir_stamp(st);
  return true;
}

template <typename F>
bool DirCacheTable::with_current(const DirRef& given, F&& f) {
  // with_current_dir calls this with the directory's mu held, which the analysis cannot see from
  // here.
  return with_current_dir(given, [&](Dir& d) NO_THREAD_SAFETY_ANALYSIS { f(d.names); });
}

template <typename F>
bool DirCacheTable::with_current_dir(const DirRef& given, F&& f) {
  DirRef fresh;
  const DirRef* refp = &given;
  if (!given.st_valid) {
    fresh = given;
    if (lstat_beneath(given.vol->root_fd, given.rel, &fresh.st) != 0) return false;
    fresh.st_valid = true;
    refp = &fresh;
  }
  const DirRef& dir = *refp;
  std::shared_ptr<Dir> d = get(dir.st);
  DirStamp now = dir_stamp(dir.st);
  {
    ReaderLock r(d->mu);
    // While changes of ours are under way the stamp moves with them; the
    // names are those of every change that ended (see change).
    const bool owed = d->verify_owed && d->in_flight == 0 && verify_due(*d);
    if (d->valid && !owed && (d->stamp == now || d->in_flight > 0)) {
      f(*d);
      return true;
    }
    // The caller's stat may predate a change this process made since (and
    // applied to the names in place). A fresh stat taken while no change of
    // ours is under way says whether the names are still those on disk.
    if (d->valid && !owed && fresh_stamp(dir, &now) && d->stamp == now) {
      f(*d);
      return true;
    }
  }
  WriterLock w(d->mu);
  if (!d->valid) wait_settled(*d);  // a rebuild reads no change half-done
  if (d->valid && d->verify_owed && d->in_flight == 0 && verify_due(*d)) settle_locked(*d, dir, true);
  if (!(d->valid && (d->stamp == now || d->in_flight > 0))) {
    fresh_stamp(dir, &now);  // else the caller's stamp, as it stands
    if (!(d->valid && d->stamp == now) && !rebuild(*d, dir, now)) return false;
  }
  f(*d);
  return true;
}

bool DirCacheTable::lookup(const DirRef& dir, std::string_view component, DirEntry* out) {
  bool found = false;
  with_current(dir, [&](const DirectoryNames& n) {
    // The entry is copied out under the lock; the pointer from find may dangle once it is
    // released.
    if (const DirEntry* e = n.find(component)) {
      *out = *e;
      found = true;
    }
  });
  return found;
}

std::string DirCacheTable::short_name_of(const DirRef& dir, std::string_view name) {
  std::string s;
  with_current(dir, [&](const DirectoryNames& n) {
    // Looks up the exact name, so that "README" and "Readme" each give their own short name.
    auto it = n.entries().find(std::make_pair(fold_name(name), std::string(name)));
    if (it != n.entries().end()) s = it->second.short_name;
  });
  return s;
}

bool DirCacheTable::snapshot(const DirRef& dir, std::vector<DirEntry>* out) {
  out->clear();
  return with_current(dir, [&](const DirectoryNames& n) {
    out->reserve(n.entries().size());
    for (const auto& kv : n.entries()) out->push_back(kv.second);
  });
}

bool DirCacheTable::shared_snapshot(const DirRef& dir, std::shared_ptr<const std::vector<DirEntry>>* out) {
  out->reset();
  return with_current_dir(dir, [&](Dir& d) NO_THREAD_SAFETY_ANALYSIS {
    // d.mu is held (shared or exclusive): names and generation stand still.
    MutexLock g(d.listing_mu);
    // Readers share mu, so listing_mu lets one of them build the copy while the others wait for
    // it. A listing made at generation 5 is replaced once the names reach 6; callers still holding
    // the old vector keep it unchanged.
    if (!d.listing || d.listing_generation != d.generation) {
      auto v = std::make_shared<std::vector<DirEntry>>();
      v->reserve(d.names.entries().size());
      for (const auto& kv : d.names.entries()) v->push_back(kv.second);
      d.listing = std::move(v);
      d.listing_generation = d.generation;
    }
    *out = d.listing;
  });
}

uint32_t DirCacheTable::refresh_locked(Dir& d, const DirRef& dir) {
  struct stat st {};
  if (lstat_beneath(dir.vol->root_fd, dir.rel, &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
  DirStamp now = dir_stamp(st);
  // (rebuild fails only where the directory cannot be opened; errno says why.)
  if (!(d.valid && d.stamp == now) && !rebuild(d, dir, now)) return open_dir_error(errno);
  return ERROR_SUCCESS;
}

// Accepts the directory as it now stands on disk as matching the names, so it belongs after the
// names were updated. If the stat fails, the next use rebuilds.
void DirCacheTable::restamp_locked(Dir& d, const DirRef& dir) {
  struct stat st {};
  if (lstat_beneath(dir.vol->root_fd, dir.rel, &st) == 0)
    d.stamp = dir_stamp(st);
  else
    d.valid = false;
}

uint32_t DirCacheTable::mutate(const DirRef& dir, const std::function<uint32_t(DirectoryNames&)>& change) {
  std::shared_ptr<Dir> d = get(dir.st);
  WriterLock w(d->mu);
  wait_settled(*d);
  if (uint32_t err = refresh_locked(*d, dir)) return err;
  uint32_t err = change(d->names);
  ++d->generation;
  if (d->verify_owed && verify_due(*d))
    settle_locked(*d, dir, true);
  else
    restamp_locked(*d, dir);
  d->settled.notify_all();
  return err;
}

void DirCacheTable::wait_settled(Dir& d) {
  {
    MutexLock m(d.change_mu);
    // A raised count makes clashes() true in change, so no new change joins and in_flight can only
    // fall. The wait itself releases mu, which lets the running changes finish; what the caller
    // read under mu before may have altered by the time this returns.
    ++d.exclusive_waiting;
  }
  while (d.in_flight > 0) d.settled.wait(d.mu);
  MutexLock m(d.change_mu);
  --d.exclusive_waiting;
}

// Compares names and inodes without reading attributes, which costs less than a rebuild. The stamp
// is taken before the reading, for the same reason as in rebuild.
void DirCacheTable::verify_locked(Dir& d, const DirRef& dir) {
  DirStamp now;
  if (!fresh_stamp(dir, &now)) {
    d.valid = false;
    return;
  }
  size_t seen = 0;
  bool same = true;
  if (!each_entry(dir, [&](const struct dirent& de) NO_THREAD_SAFETY_ANALYSIS {
        ++seen;
        std::string name(de.d_name);
        auto it = d.names.entries().find(std::make_pair(fold_name(name), name));
        same = it != d.names.entries().end() && it->second.ino == de.d_ino;
        return same;
      })) {
    d.valid = false;
    return;
  }
  // Every entry on disk was found in the names; equal counts then show that the names hold nothing
  // more. Three found against four held means a rebuild.
  if (same && seen == d.names.entries().size()) {
    d.stamp = now;
    return;
  }
  rebuild(d, dir, now);
}

bool DirCacheTable::verify_due(const Dir& d) {
  return std::chrono::steady_clock::now() - d.last_verify >= verify_period(d.verify_period_ns);
}

void DirCacheTable::settle_locked(Dir& d, const DirRef& dir, bool now_due) {
  const auto start = std::chrono::steady_clock::now();
  if (!now_due && start - d.last_verify < verify_period(d.verify_period_ns)) {
    // Checked a moment ago: the names are taken as they stand, and checked
    // once the period is over.
    restamp_locked(d, dir);
    d.verify_owed = true;
    return;
  }
  verify_locked(d, dir);
  const auto end = std::chrono::steady_clock::now();
  d.last_verify = end;
  d.verify_owed = false;
  const auto period = std::min<std::chrono::nanoseconds>((end - start) * 16, VERIFY_PERIOD_LIMIT);
  d.verify_period_ns.store(period.count(), std::memory_order_relaxed);
}

uint32_t DirCacheTable::change(const DirRef& dir, const NameChange& c,
                               const std::function<uint32_t(DirEntry& added, bool& unsure)>& act) {
  std::shared_ptr<Dir> d = get(dir.st);
  const bool make_short = !dir.vol->only_83();
  std::vector<std::string> keys;
  for (const std::string& n : c.removes) keys.push_back(fold_name(n));
  if (!c.adds.empty()) keys.push_back(fold_name(c.adds));
  std::vector<std::string> except = c.removes;
  if (!c.adds.empty()) except.push_back(c.adds);
  DirEntry added{c.adds, "", 0, c.type};
  // Both with change_mu held.
  auto clashes = [&]() NO_THREAD_SAFETY_ANALYSIS {
    if (d->exclusive_waiting > 0) return true;
    if (d->in_flight > 0 && std::chrono::steady_clock::now() - d->busy_since > verify_period(d->verify_period_ns))
      return true;
    for (const std::string& k : keys)
      if (d->held.count(k)) return true;
    return false;
  };
  auto reserve = [&]() NO_THREAD_SAFETY_ANALYSIS {
    if (!c.adds.empty() && make_short && !is_valid_83_name(c.adds)) {
      auto taken = [&](const std::string& f)
                       NO_THREAD_SAFETY_ANALYSIS { return d->held.count(f) != 0 || d->names.taken_except(f, except); };
      const std::string& w = c.short_name;
      bool keep = !w.empty() && w.size() <= 12 && is_valid_83_name(w) && fold_name(w) == w && !taken(w);
      added.short_name = keep ? w : generate_short_name(c.adds, taken);
      keys.push_back(added.short_name);
    }
    for (const std::string& k : keys) d->held.insert(k);
    if (d->in_flight.fetch_add(1) == 0) d->busy_since = std::chrono::steady_clock::now();
    ++d->busy;
  };
  bool begun = false;
  {
    // Beside other changes under way the names need no refresh: the
    // directory is held shared, so look-ups go on.
    ReaderLock r(d->mu);
    MutexLock m(d->change_mu);
    if (d->valid && d->in_flight > 0 && !clashes()) {
      reserve();
      begun = true;
    }
  }
  if (!begun) {
    WriterLock w(d->mu);
    for (;;) {
      {
        MutexLock m(d->change_mu);
        if (!clashes()) break;
      }
      d->settled.wait(d->mu);  // nothing they look at changes without mu
    }
    if (d->in_flight == 0) {
      if (uint32_t err = refresh_locked(*d, dir)) return err;
    }
    MutexLock m(d->change_mu);
    reserve();
  }
  bool unsure = false;
  uint32_t err = act(added, unsure);
  WriterLock w(d->mu);
  MutexLock m(d->change_mu);
  if (unsure) {
    d->busy = std::max(d->busy, 2);
    d->unsure = true;
  }
  if (!err) {
    for (const std::string& n : c.removes) d->names.remove(n);
    if (!c.adds.empty()) d->names.add(added, make_short);
  }
  ++d->generation;
  for (const std::string& k : keys) d->held.erase(k);
  if (d->in_flight.fetch_sub(1) == 1) {
    if (d->busy > 1 || d->verify_owed)
      settle_locked(*d, dir, d->unsure);
    else
      restamp_locked(*d, dir);
    d->busy = 0;
    d->unsure = false;
  }
  d->settled.notify_all();
  return err;
}

// The two locks are taken in key order, which the analysis cannot follow.
uint32_t DirCacheTable::mutate2(const DirRef& a, const DirRef& b,
                                const std::function<uint32_t(DirectoryNames&, DirectoryNames&)>& change)
    NO_THREAD_SAFETY_ANALYSIS {
  auto ka = std::make_pair(static_cast<uint64_t>(a.st.st_dev), static_cast<uint64_t>(a.st.st_ino));
  auto kb = std::make_pair(static_cast<uint64_t>(b.st.st_dev), static_cast<uint64_t>(b.st.st_ino));
  // Locking one directory twice would block forever, so a single lock serves and the change gets
  // the same names for both.
  if (ka == kb) return mutate(a, [&](DirectoryNames& n) { return change(n, n); });
  std::shared_ptr<Dir> da = get(a.st), db = get(b.st);
  Dir& first = ka < kb ? *da : *db;
  Dir& second = ka < kb ? *db : *da;
  // No change may be under way in either; changes under way hold one
  // directory each, so waiting for one with none held cannot deadlock. The
  // first stays closed to new changes while the second settles.
  {
    WriterLock w(first.mu);
    {
      MutexLock m(first.change_mu);
      // Stays raised after this lock is released, until both directories are held below.
      ++first.exclusive_waiting;
    }
    while (first.in_flight > 0) first.settled.wait(first.mu);
  }
  {
    WriterLock w(second.mu);
    wait_settled(second);
  }
  // Taken in key order, so two renames in opposite directions between the same directories cannot
  // each hold one and wait for the other.
  WriterLock w1(first.mu), w2(second.mu);
  {
    MutexLock m(first.change_mu);
    --first.exclusive_waiting;
  }
  // Its destructor wakes waiters on every return below, errors included, while both locks are
  // still held.
  struct Notify {
    Dir &x, &y;
    ~Notify() {
      x.settled.notify_all();
      y.settled.notify_all();
    }
  } notify{first, second};
  if (uint32_t err = refresh_locked(*da, a)) return err;
  if (uint32_t err = refresh_locked(*db, b)) return err;
  // The names are passed in the caller's order, a then b, whichever was locked first.
  uint32_t err = change(da->names, db->names);
  ++da->generation;
  ++db->generation;
  restamp_locked(*da, a);
  restamp_locked(*db, b);
  return err;
}

// Takes it out of the table; a thread still using the Dir keeps it alive through its own
// reference. A new directory given the same inode number then starts with an empty Dir.
void DirCacheTable::forget(const struct stat& st) {
  MutexLock g(mu_);
  dirs_.erase(std::make_pair(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)));
}

}  // namespace platform
