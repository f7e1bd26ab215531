#include "fs/handle_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/nt_errors.h"
#include "platform/system_calls.h"

namespace fs {

namespace {

// pwrite of all n bytes at `at`; false (errno set, 0 for a short write)
// when they could not all be written.
bool write_all_at(int fd, const uint8_t* p, size_t n, uint64_t at) {
  while (n > 0) {
    ssize_t w = platform::os::pwrite(fd, p, n, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = 0;
      return false;
    }
    p += w;
    at += static_cast<uint64_t>(w);
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The numbers a state file without its witness keeps back at least, above
// as many as its size could hold: 640 KiB of filler records once.
constexpr uint64_t kLostMargin = 65536;

// The witness of the state file: the first node number not yet given,
// little-endian in an extended attribute of the file, set at each append.
// A file that lost records at its end (cut, or restored from an older copy
// over the same inode) still says how far the numbers went. 0 when absent.
constexpr const char* kWitnessXattr = "user.zrwinsvr.next_node";

// *missing tells a file that could carry the witness but does not (a plain
// copy of the file, or one whose attribute was lost): nothing then says how
// far the numbers went. A file system without user extended attributes
// never had one.
uint32_t read_witness(int fd, bool* missing) {
  uint8_t b[4];
  ssize_t n = platform::os::fgetxattr(fd, kWitnessXattr, b, sizeof b);
  *missing = n < 0 && errno == ENODATA;
  if (n != static_cast<ssize_t>(sizeof b)) {
    *missing |= n >= 0;  // a witness of another length is none
    return 0;
  }
  return NfsFileHandle::le32(b);
}

void write_witness(int fd, uint32_t next) {
  uint8_t b[4];
  NfsFileHandle::put_le32(b, next);
  // Without user extended attributes the file is its only witness.
  int r = platform::os::fsetxattr(fd, kWitnessXattr, b, sizeof b, 0);
  (void)r;
}

}  // namespace

void lower_short_name(char* name) {
  for (int i = 0; i < 11 && name[i]; ++i)
    if (name[i] >= 'A' && name[i] <= 'Z') name[i] = static_cast<char>(name[i] - 'A' + 'a');
}

void scramble_state_name(uint8_t* bytes, size_t n) {
  uint8_t prev = STATE_SCRAMBLE_START;
  for (size_t i = 0; i < n; ++i) {
    uint8_t plain = bytes[i];
    bytes[i] = plain ^ prev;
    prev = plain;
  }
}

void unscramble_state_name(uint8_t* bytes, size_t n) {
  uint8_t prev = STATE_SCRAMBLE_START;
  for (size_t i = 0; i < n; ++i) {
    bytes[i] ^= prev;
    prev = bytes[i];
  }
}

HandleTable::HandleTable(platform::Gate& gate) : gate_(gate) {}

HandleTable::~HandleTable() {
  free_trees();
  for (HandleEntry* e : entries_) delete e;
}

void HandleTable::free_trees() {
  by_name_.clear();
  by_node_.clear();
}

void HandleTable::reset_handle_table() {
  platform::MutexLock c(commit_mu_);
  platform::ExclusiveGate g(gate_);
  free_trees();
  next_node_ = 1;
  durable_next_ = 1;
}

HandleTable::NameKey HandleTable::name_key(uint32_t parent, const char* name) {
  NameKey k{};
  memcpy(k.name, name, strnlen(name, sizeof k.name));  // zero after the name's end
  k.parent = parent;
  return k;
}

void HandleTable::add_entry(HandleEntry* e) {
  by_name_[name_key(e->parent, e->name)] = e;
  if (e->node >= by_node_.size()) by_node_.resize(static_cast<size_t>(e->node) + 1, nullptr);
  by_node_[e->node] = e;
  entries_.push_back(e);
}

const HandleEntry* HandleTable::search_name(uint32_t parent, const char* name) const {
  auto it = by_name_.find(name_key(parent, name));
  return it == by_name_.end() ? nullptr : it->second;
}

const HandleEntry* HandleTable::search_node(uint32_t node) const {
  return node < by_node_.size() ? by_node_[node] : nullptr;
}

int HandleTable::load_handle_state(const std::string& linux_path) {
  platform::MutexLock c(commit_mu_);
  platform::ExclusiveGate g(gate_);
  state_path_ = linux_path;
  state_end_ = durable_end_ = 0;
  durable_next_ = next_node_;
  damage_.clear();
  int loaded = load_state_locked(linux_path);
  durable_end_ = state_end_ == UINT64_MAX ? 0 : state_end_;
  durable_next_ = next_node_;
  return loaded;
}

int HandleTable::load_state_locked(const std::string& linux_path) {
  int fd = platform::os::open(linux_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    fd = platform::os::open(linux_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -2;
    close(fd);
    return 1;
  }
  struct stat st;
  if (platform::os::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -2;
  }
  std::vector<uint8_t> data(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < data.size()) {
    ssize_t r = platform::os::pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // Bytes that could not be read are not damage to cut: the file stays
      // as it is and the load fails.
      close(fd);
      return -2;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  size_t pos = 0, sound_end = 0;
  const char* why = "a record cut short";
  while (pos + 9 <= got) {
    uint32_t marker = NfsFileHandle::le32(&data[pos]);
    uint32_t parent = NfsFileHandle::le32(&data[pos + 4]);
    uint8_t len = data[pos + 8];
    if (marker != STATE_MARKER) {
      why = "no record marker";
      break;
    }
    if (len == 0 || len > 13) {
      why = "a name length out of range";
      break;
    }
    if (pos + 9 + len > got) break;
    uint8_t name[13];
    memcpy(name, &data[pos + 9], len);
    unscramble_state_name(name, len);
    if (name[len - 1] != 0) {
      why = "a name without its end";
      break;
    }
    // A directory name is one component; path syntax means a damaged file.
    if (strpbrk(reinterpret_cast<const char*>(name), "\\/:")) {
      why = "path syntax in a name";
      break;
    }
    // A directory's node is made after its parent's.
    if (parent >= next_node_ && parent != FILLER_PARENT) {
      why = "a parent not made before its child";
      break;
    }
    // A filler keeps its number's position and names nothing: no entry.
    if (parent == FILLER_PARENT) {
      ++next_node_;
      pos += 9 + len;
      sound_end = pos;
      continue;
    }
    auto* e = new (std::nothrow) HandleEntry{};
    if (!e) {
      why = "no memory";
      break;
    }
    e->node = next_node_++;
    e->parent = parent;
    memcpy(e->name, name, len);
    add_entry(e);
    pos += 9 + len;
    sound_end = pos;
  }
  state_end_ = sound_end;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // The first number no handle can carry: after the sound records, above
  // every record the damaged bytes could hold (one per STATE_RECORD_MIN),
  // and at least the witness that each append leaves on the file, which a
  // file cut short (or lost at its end) still carries.
  const uint32_t accepted_end = next_node_;
  const uint64_t lost = size - sound_end;
  uint64_t first_new = next_node_ + lost / STATE_RECORD_MIN;
  // A witness further ahead than any plausible loss is itself damaged: it
  // would make the repair write gigabytes of fillers.
  constexpr uint64_t kWitnessGapMax = uint64_t{1} << 22;
  bool witness_missing = false;
  uint32_t witness = read_witness(fd, &witness_missing);
  const bool witness_damaged = witness > first_new + kWitnessGapMax;
  if (witness_damaged) witness = 0;
  if (witness > first_new) first_new = witness;
  // Without a witness nothing says how far the numbers went: a record cut
  // short may be one whose number was given (rounded up, not down), and
  // whole records may have gone from the end unseen (an older copy put
  // back). As many numbers again as the file's size could hold are never
  // given: a margin past any loss a copy of it can hide. (With the witness,
  // a torn last record's number was never given: the witness is on disk
  // with every record whose number is.)
  if ((witness_missing || witness_damaged) && size > 0)
    first_new = std::max<uint64_t>(
        first_new, next_node_ + std::max<uint64_t>((size + STATE_RECORD_MIN - 1) / STATE_RECORD_MIN, kLostMargin));
  if (first_new > FILLER_PARENT - 1) first_new = FILLER_PARENT - 1;
  if (witness_damaged) {
    char text[200];
    snprintf(text, sizeof text, "The state file %s carries an implausible next node number; it is ignored. ",
             linux_path.c_str());
    damage_ = text;
  }
  if (sound_end != size || first_new != next_node_) {
    // None of those numbers is given again. The file is cut after the last
    // sound record and filled up to the first new number, so that positions
    // and numbers stay equal.
    bool sound = platform::os::ftruncate(fd, static_cast<off_t>(sound_end)) == 0;
    std::vector<uint8_t> fill;
    for (uint64_t n = next_node_; n < first_new; ++n) {
      uint8_t rec[STATE_RECORD_MIN];
      NfsFileHandle::put_le32(rec, STATE_MARKER);
      NfsFileHandle::put_le32(rec + 4, FILLER_PARENT);
      rec[8] = 1;
      rec[9] = 0;
      scramble_state_name(rec + 9, 1);
      fill.insert(fill.end(), rec, rec + sizeof rec);
    }
    if (sound && !fill.empty()) sound = write_all_at(fd, fill.data(), fill.size(), sound_end);
    next_node_ = static_cast<uint32_t>(first_new);
    if (sound) {
      write_witness(fd, next_node_);
      sound = platform::os::fsync(fd) == 0;
    }
    state_end_ = sound ? sound_end + fill.size() : UINT64_MAX;
    char text[400];
    if (witness_missing) {
      snprintf(text, sizeof text,
               "The state file %s does not say how far its node numbers went (a copy that lost its "
               "extended attribute %s?): records may be gone from its end. ",
               linux_path.c_str(), kWitnessXattr);
      damage_ += text;
    }
    if (sound_end == size && witness > accepted_end)
      snprintf(text, sizeof text,
               "The state file %s ends at offset %zu after %u records, but node numbers up to %u "
               "were given out: it lost records. ",
               linux_path.c_str(), sound_end, accepted_end - 1, witness - 1);
    else if (sound_end == size)
      text[0] = 0;
    else
      snprintf(text, sizeof text,
               "The state file %s is damaged at offset %zu (%s): %llu bytes after it were cut "
               "off. ",
               linux_path.c_str(), sound_end, why, static_cast<unsigned long long>(lost));
    damage_ += text;
    snprintf(text, sizeof text, "Node numbers %u to %u are not given again; new directories get %u on%s", accepted_end,
             static_cast<unsigned>(first_new - 1), static_cast<unsigned>(first_new),
             sound ? "." : " (the file could not be repaired: no new directory gets a handle until a restart).");
    if (first_new == accepted_end)
      snprintf(text, sizeof text, "New directories get %u on%s", static_cast<unsigned>(first_new),
               sound ? "." : " (the file could not be repaired: no new directory gets a handle until a restart).");
    damage_ += text;
  }
  close(fd);
  return 1;
}

const HandleEntry* HandleTable::find_node(uint32_t parent, const char* name) const {
  platform::SharedGate g(gate_);
  return search_name(parent, name);
}

uint32_t HandleTable::append_record(uint32_t parent, const char* name, size_t len) {
  if (state_end_ == UINT64_MAX) return platform::ERROR_WRITE_FAULT;
  const int fd = platform::os::open(state_path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return errno == EMFILE || errno == ENFILE ? platform::ERROR_TOO_MANY_OPEN_FILES : platform::ERROR_WRITE_FAULT;
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  uint8_t rec[9 + 13];
  NfsFileHandle::put_le32(rec, STATE_MARKER);
  NfsFileHandle::put_le32(rec + 4, parent);
  rec[8] = static_cast<uint8_t>(len + 1);
  memcpy(rec + 9, name, len);
  rec[9 + len] = 0;
  scramble_state_name(rec + 9, len + 1);
  const size_t n = 9 + len + 1;
  // The record now; the witness and the fsync that puts both on disk
  // follow in wait_durable. A crash before it leaves a record cut short
  // whose number, never handed out, is given again unless the witness
  // reached the disk first; then the number is skipped, which is as safe.
  if (!write_all_at(fd, rec, n, state_end_)) {
    uint32_t err = errno == ENOSPC || errno == EDQUOT || errno == EFBIG || errno == 0 ? platform::ERROR_DISK_FULL
                                                                                      : platform::ERROR_WRITE_FAULT;
    // Whatever reached the file is cut; a later record goes to the same place.
    int cut = platform::os::ftruncate(fd, static_cast<off_t>(state_end_));
    (void)cut;  // not cut: the next record overwrites it, a load cuts what stays
    return err;
  }
  state_end_ += n;
  return platform::ERROR_SUCCESS;
}

void HandleTable::wait_durable(PendingRecord& mine) {
  while (!mine.done && !mine.error) {
    if (syncing_) {
      committed_.wait(commit_mu_);
      continue;
    }
    // No fsync under way: this request runs one for every record written.
    syncing_ = true;
    std::vector<std::shared_ptr<PendingRecord>> batch;
    batch.swap(unsynced_);
    const uint64_t end = state_end_;
    const uint32_t next = next_node_;
    const std::string path = state_path_;
    commit_mu_.unlock();
    // Each record opened the file by its path; the fsync does too, and
    // covers every record written through any of those opens.
    const int fd = platform::os::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    int sync_errno = errno;
    bool synced = fd >= 0;
    if (synced) {
      write_witness(fd, next);
      synced = platform::os::fsync(fd) == 0;
      sync_errno = errno;
    }
    commit_mu_.lock();
    if (synced) {
      durable_end_ = end;
      durable_next_ = next;
      platform::ExclusiveGate g(gate_);
      for (const auto& p : batch) {
        add_entry(p->entry);
        p->done = true;
        pending_.erase(p->key);
      }
    } else {
      // What the fsync covered, and every record written since, is not
      // known to be on disk: all of them fail, the file is cut back to what
      // the last fsync covered and their numbers are given again.
      uint32_t err =
          sync_errno == ENOSPC || sync_errno == EDQUOT ? platform::ERROR_DISK_FULL : platform::ERROR_WRITE_FAULT;
      if (fd < 0 && (sync_errno == EMFILE || sync_errno == ENFILE)) err = platform::ERROR_TOO_MANY_OPEN_FILES;
      batch.insert(batch.end(), unsynced_.begin(), unsynced_.end());
      unsynced_.clear();
      for (const auto& p : batch) {
        delete p->entry;
        p->entry = nullptr;
        p->error = err;
        pending_.erase(p->key);
      }
      if (fd >= 0) {
        int cut = platform::os::ftruncate(fd, static_cast<off_t>(durable_end_));
        (void)cut;  // not cut: the next record overwrites it, a load cuts what stays
      }
      state_end_ = durable_end_;
      next_node_ = durable_next_;
    }
    if (fd >= 0) close(fd);
    syncing_ = false;
    committed_.notify_all();
  }
}

const HandleEntry* HandleTable::find_or_add_node(uint32_t parent, const char* name) {
  size_t len = strnlen(name, 13);
  if (len > 12) {  // not a terminated short name
    platform::set_last_error(platform::ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  if (const HandleEntry* e = find_node(parent, name)) return e;
  for (size_t i = 0; i < len; ++i)
    if (name[i] == '\\' || name[i] == '/' || name[i] == ':') {
      platform::set_last_error(platform::ERROR_INVALID_NAME);
      return nullptr;
    }
  auto* e = new (std::nothrow) HandleEntry{};
  if (!e) {
    platform::set_last_error(platform::ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  e->parent = parent;
  memcpy(e->name, name, len);
  std::shared_ptr<PendingRecord> mine;
  {
    platform::MutexLock c(commit_mu_);
    const NameKey key = name_key(parent, name);
    if (auto p = pending_.find(key); p != pending_.end()) {
      // Another request is adding it: one node per name, its record.
      delete e;
      mine = p->second;
    } else if (const HandleEntry* again = find_node(parent, name)) {
      delete e;  // added meanwhile
      return again;
    } else if (state_path_.empty()) {
      platform::ExclusiveGate g(gate_);
      e->node = next_node_++;
      add_entry(e);
      return e;
    } else {
      // The record is on disk before a handle carrying the node leaves the
      // server: else a restart would give the number to another directory
      // and old handles would reach the wrong files.
      if (uint32_t err = append_record(parent, name, len)) {
        delete e;
        platform::set_last_error(err);
        return nullptr;
      }
      e->node = next_node_++;
      mine = std::make_shared<PendingRecord>();
      mine->entry = e;
      mine->key = key;
      pending_.emplace(key, mine);
      unsynced_.push_back(mine);
    }
    wait_durable(*mine);
  }
  if (mine->error) {
    platform::set_last_error(mine->error);
    return nullptr;
  }
  return mine->entry;
}

bool HandleTable::lookup_node(uint32_t node, HandleEntry* out) const {
  platform::SharedGate g(gate_);
  const HandleEntry* e = search_node(node);
  if (!e) return false;
  *out = *e;
  return true;
}

bool HandleTable::node_path(uint32_t node, std::string* out) const {
  // Collect the chain leaf first, then append root side first. A chain
  // longer than the table is a loop from a damaged file: refuse it.
  HandleEntry chain[64];
  size_t depth = 0;
  std::vector<HandleEntry> deep;
  {
    platform::SharedGate g(gate_);
    size_t limit = entries_.size() + 1;
    while (node != 0) {
      const HandleEntry* e = search_node(node);
      if (!e || deep.size() + depth >= limit) return false;
      if (depth < 64)
        chain[depth++] = *e;
      else
        deep.push_back(*e);
      node = e->parent;
    }
  }
  for (size_t i = deep.size(); i-- > 0;) {
    out->append(deep[i].name);
    out->push_back('\\');
  }
  for (size_t i = depth; i-- > 0;) {
    out->append(chain[i].name);
    out->push_back('\\');
  }
  return true;
}

}  // namespace fs
