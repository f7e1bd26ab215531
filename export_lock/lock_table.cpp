/*
 * Keeps the byte-range locks that remote clients hold on files, and mirrors each stored range as a
 * real lock on an NT handle, so that local programs are held to them too. A holder ties a client
 * and a file to one NT handle and a list of ranges; it sits in a bucket list found by client
 * address and in a chain found by file handle. lock_attempt checks the file's chain for other
 * owners before it touches NT, then stores the range, merging it with the owner's own where they
 * meet. Where both locks are needed, lock_table_lock is taken before open_file_lock. Releasing a
 * range that a blocked request was marked against sets retry_event.
 */
#include "export_lock/lock_table.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/files/nt_file_system.h"
#include "platform/nt_errors.h"
#include "platform/security/access_rights.h"

namespace export_lock {

namespace {

using Guard = platform::CriticalSectionLock;  // seen by the lock analysis

constexpr uint64_t LAST_BYTE = ~uint64_t{0};  // 2^64 - 1: no range reaches past it

// Owners are opaque bytes compared by length and content. The zero-length test comes first so that
// memcmp is not called on a pointer that may be null.
bool same_owner(const std::vector<uint8_t>& stored, OwnerRef o) {
  return stored.size() == o.length && (o.length == 0 || memcmp(stored.data(), o.data, o.length) == 0);
}

// Ranges are half-open, so the end is the first byte outside: [0,10) and [10,20) do not overlap,
// while [0,11) and [10,20) share byte 10.
bool overlaps(uint64_t a_start, uint64_t a_end, uint64_t b_start, uint64_t b_end) {
  return a_start < b_end && b_start < a_end;
}

// The requested range's end: length 0 reaches to 2^64 - 1, and so does a
// length that would pass it.
uint64_t range_end(uint64_t offset, uint64_t length) {
  // The test subtracts instead of adding, because offset + length could wrap to a small number.
  // With offset 2^64 - 11, a length of 10 still ends exactly at 2^64 - 1, and a length of 11 is
  // cut to the same end.
  if (length == 0 || length > LAST_BYTE - offset) return LAST_BYTE;
  return offset + length;
}

}  // namespace

LockTable::LockTable(const LockEnv& env) : env_(env) {}

// Walking the buckets reaches each holder once, since it is linked into one bucket as well as one
// chain. Closing the NT handle drops the NT locks taken through it, so the ranges need only be
// deleted. No blocked request is woken here.
LockTable::~LockTable() {
  Guard g(env_.sync.lock_table_lock);
  for (LockHolder*& head : buckets_) {
    while (head) {
      LockHolder* h = head;
      head = h->bucket_next;
      if (h->nt_handle != platform::INVALID_HANDLE_VALUE) env_.nt.close_handle(h->nt_handle);
      for (LockRange* r = h->ranges; r;) {
        LockRange* n = r->next;
        delete r;
        r = n;
      }
      delete h;
    }
  }
}

// The mask gives 0 to 63, so different clients can share a bucket: last octets 6 and 70 both give
// 6. Code that walks a bucket must therefore still compare the full address.
int LockTable::bucket_of(const platform::IpAddress& client) {
  // The last octet of the address (IPv4 or IPv6): hosts of one network
  // differ there.
  const size_t n = client.byte_count();
  return n ? client.bytes()[n - 1] & 0x3F : 0;
}

// The result, 0 to 255, is the XOR of the whole handle structure byte by byte. Two handles that
// compare equal must also have equal bytes, or their holders end up in different chains and
// conflicts between them go unseen. Different files can share a chain, so walkers compare the
// handle as well.
int LockTable::chain_of(const fs::NfsFileHandle& h) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&h);
  uint8_t x = 0;
  for (size_t i = 0; i < sizeof h; ++i) x ^= b[i];
  return x;
}

// With a null owner any holder of this client on this file matches, and the one added last is
// found first. The caller must hold lock_table_lock for as long as it uses the result.
LockHolder* LockTable::find_holder(const platform::IpAddress& client, const fs::NfsFileHandle& h,
                                   const OwnerRef* owner) {
  for (LockHolder* p = buckets_[bucket_of(client)]; p; p = p->bucket_next) {
    if (p->client_address != client || !(p->file_handle == h)) continue;
    if (owner && !same_owner(p->owner, *owner)) continue;
    return p;
  }
  return nullptr;
}

void LockTable::link_into_chain(LockHolder* p) {
  // Right after the first holder of the same file, so that a file's holders
  // stay together; else at the end.
  LockHolder*& chain = chains_[chain_of(p->file_handle)];
  // One pass finds both candidates: the first holder of the same file and the tail of the chain.
  // If neither exists the chain is empty and the new holder becomes its head.
  LockHolder* last = nullptr;
  LockHolder* same = nullptr;
  for (LockHolder* q = chain; q; q = q->chain_next) {
    last = q;
    if (!same && q->file_handle == p->file_handle) same = q;
  }
  LockHolder* after = same ? same : last;
  p->chain_prev = after;
  if (!after) {
    p->chain_next = nullptr;
    chain = p;
  } else {
    p->chain_next = after->chain_next;
    if (after->chain_next) after->chain_next->chain_prev = p;
    after->chain_next = p;
  }
}

// The chain head is found by hashing the holder's file handle, so this must run while file_handle
// still has the value it was linked under.
void LockTable::unlink_from_chain(LockHolder* p) {
  if (p->chain_prev)
    p->chain_prev->chain_next = p->chain_next;
  else
    chains_[chain_of(p->file_handle)] = p->chain_next;
  if (p->chain_next) p->chain_next->chain_prev = p->chain_prev;
  p->chain_prev = p->chain_next = nullptr;
}

// Creates a holder and links it into both lists, returning nullptr at the client's limit or when
// memory runs out. The caller must hold both locks, because lock_holder reads the chains under
// open_file_lock alone. The NT handle, access and flags are left for the caller to fill in.
LockHolder* LockTable::new_holder(const platform::IpAddress& client, const fs::NfsFileHandle& h, OwnerRef owner) {
  size_t held = 0;
  // The bucket may hold other clients too, so only entries with this exact address count towards
  // the limit.
  for (LockHolder* q = buckets_[bucket_of(client)]; q; q = q->bucket_next) held += q->client_address == client;
  if (held >= MAX_HOLDERS_PER_CLIENT) return nullptr;
  LockHolder* p = new (std::nothrow) LockHolder;
  if (!p) return nullptr;
  p->client_address = client;
  p->owner.assign(owner.data, owner.data + owner.length);
  p->file_handle = h;
  // Front of the client's bucket.
  LockHolder*& head = buckets_[bucket_of(client)];
  p->bucket_next = head;
  if (head) head->bucket_prev = p;
  head = p;
  link_into_chain(p);
  holder_count_.fetch_add(1, std::memory_order_release);
  return p;
}

// Opens the file for reading and writing, and falls back to reading alone when writing is what NT
// refuses. On success *access tells which of the two was obtained; the caller owns the returned
// handle.
platform::NtHandle LockTable::open_for_locking(const fs::NfsFileHandle& h, rpc::RpcRequest* req, uint32_t* access) {
  const char* path = env_.files.file_path(h, req);
  if (!path) return platform::INVALID_HANDLE_VALUE;
  // Delete sharing: a locked file can still be renamed or removed (a
  // client renames a file it has open and locked when a program unlinks
  // it), and its locks go with it.
  uint32_t share = platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE;
  *access = platform::GENERIC_READ | platform::GENERIC_WRITE;
  platform::NtHandle nt =
      env_.nt.create_file(path, *access, share, platform::OPEN_EXISTING, platform::FILE_FLAG_BACKUP_SEMANTICS);
  if (nt != platform::INVALID_HANDLE_VALUE) return nt;
  // A READONLY file or a read-only volume still takes locks (a shared lock
  // on a file a client may only read is the usual case): through a handle
  // for reading.
  uint32_t err = platform::get_last_error();
  // Only these two errors can be cured by asking for less access. After any other, such as a
  // missing file, a second open would be pointless.
  if (err != platform::ERROR_ACCESS_DENIED && err != platform::ERROR_WRITE_PROTECT) return nt;
  *access = platform::GENERIC_READ;
  return env_.nt.create_file(path, *access, share, platform::OPEN_EXISTING, platform::FILE_FLAG_BACKUP_SEMANTICS);
}

// Failing immediately matters because the callers hold both locks: a call that waited for a local
// program would stall every other user of the table.
bool LockTable::nt_lock(LockHolder* holder, uint64_t offset, uint64_t length, uint32_t exclusive) {
  uint32_t flags = platform::LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? platform::LOCKFILE_EXCLUSIVE_LOCK : 0);
  return env_.nt.lock_file_ex(holder->nt_handle, flags, offset, length);
}

// NT releases a lock only when given exactly the range it was taken with. A part of a range cannot
// be unlocked, so callers release the whole stored range and take the remainder again.
void LockTable::nt_unlock(LockHolder* holder, uint64_t offset, uint64_t length) {
  if (holder->nt_handle != platform::INVALID_HANDLE_VALUE) env_.nt.unlock_file(holder->nt_handle, offset, length);
}

// Tells whether a range of someone else blocks the request. Two shared ranges never conflict. An
// owner is the same only if client address, svid and owner bytes all match, so two processes on
// one client can still block each other.
bool LockTable::other_owner_conflict(const fs::NfsFileHandle& h, const platform::IpAddress& client, uint32_t svid,
                                     OwnerRef owner, uint32_t exclusive, uint64_t offset, uint64_t end) {
  for (LockHolder* p = chains_[chain_of(h)]; p; p = p->chain_next) {
    if (!(p->file_handle == h)) continue;
    for (LockRange* r = p->ranges; r; r = r->next) {
      if (!overlaps(r->offset, r->end(), offset, end) || (!r->exclusive && !exclusive)) continue;
      if (p->client_address == client && r->svid == svid && same_owner(r->owner, owner)) continue;
      return true;
    }
  }
  return false;
}

// Handles a request that meets the owner's own ranges, replacing them so that they never overlap
// one another. For example, an exclusive [0,100) and a shared request for [40,60) give shared
// [40,60) plus exclusive [0,40) and [60,100). A shared [0,10) and a shared request for [10,20)
// become one range [0,20). The holder's list is not altered until both the NT locks and the memory
// for the new ranges are secured.
int LockTable::lock_own_overlap(LockHolder* holder, uint32_t exclusive, uint64_t offset, uint64_t end, uint32_t svid,
                                OwnerRef owner) {
  bool excl = exclusive != 0;
  // The owner's ranges the request touches: those it overlaps, and those
  // of the same mode that it adjoins (merged into one).
  std::vector<LockRange*> touched;
  uint64_t m_start = offset, m_end = end;
  for (LockRange* r = holder->ranges; r; r = r->next) {
    if (r->svid != svid || !same_owner(r->owner, owner)) continue;
    bool same_mode = (r->exclusive != 0) == excl;
    bool adjoins = same_mode && (r->end() == offset || r->offset == end);
    if (!overlaps(r->offset, r->end(), offset, end) && !adjoins) continue;
    touched.push_back(r);
    if (same_mode) {
      if (r->offset < m_start) m_start = r->offset;
      if (r->end() > m_end) m_end = r->end();
    }
  }
  // The result: the merged range in the new mode, and the parts of ranges
  // of the other mode that lie outside it.
  struct Piece {
    uint64_t offset, end;
    uint32_t exclusive;
  };
  // The merged range goes first. Ranges of the same mode are already absorbed in it, so the loop
  // below only cuts leftovers from ranges of the other mode, at most two from each.
  std::vector<Piece> pieces{{m_start, m_end, exclusive}};
  for (LockRange* r : touched) {
    if ((r->exclusive != 0) == excl) continue;
    if (r->offset < m_start) pieces.push_back({r->offset, m_start, r->exclusive});
    if (r->end() > m_end) pieces.push_back({m_end, r->end(), r->exclusive});
  }
  // In the example of one range split in three this is 1 - 1 + 3 = 3. The limit is checked before
  // any NT lock is released, so a refusal here needs no undoing.
  uint64_t count = holder->range_count - touched.size() + pieces.size();
  if (count > MAX_HOLDER_RANGES) return LOCK_NO_RESOURCES;

  // NT holds exactly the stored ranges: the touched ones are released and
  // the pieces taken; when NT refuses a piece (a local program holds it),
  // everything is put back as it was.
  bool waiter = false;
  // The old NT locks have to go first, since an exclusive lock on a piece would collide with them
  // even though they belong to the same owner.
  for (LockRange* r : touched) {
    nt_unlock(holder, r->offset, r->length);
    waiter |= r->waiter != 0;
  }
  size_t done = 0;
  for (; done < pieces.size(); ++done)
    if (!nt_lock(holder, pieces[done].offset, pieces[done].end - pieces[done].offset, pieces[done].exclusive)) break;
  if (done < pieces.size()) {
    for (size_t i = 0; i < done; ++i) nt_unlock(holder, pieces[i].offset, pieces[i].end - pieces[i].offset);
    for (LockRange* r : touched) nt_lock(holder, r->offset, r->length, r->exclusive);
    return LOCK_DENIED;
  }
  // The new ranges are built aside while the touched ones stay in the list with their offsets and
  // lengths intact. If memory runs out, those values are what the old NT locks are taken again
  // from.
  std::vector<LockRange*> fresh;
  for (const Piece& p : pieces) {
    LockRange* r = new (std::nothrow) LockRange;
    if (!r) break;
    r->exclusive = p.exclusive;
    r->svid = svid;
    r->owner.assign(owner.data, owner.data + owner.length);
    r->offset = p.offset;
    r->length = p.end - p.offset;
    fresh.push_back(r);
  }
  if (fresh.size() < pieces.size()) {
    for (LockRange* r : fresh) delete r;
    for (const Piece& p : pieces) nt_unlock(holder, p.offset, p.end - p.offset);
    for (LockRange* r : touched) nt_lock(holder, r->offset, r->length, r->exclusive);
    return LOCK_NO_RESOURCES;
  }
  // Swap the touched ranges for the new ones.
  LockRange** link = &holder->ranges;
  while (*link) {
    LockRange* r = *link;
    bool gone = false;
    for (LockRange* t : touched) gone |= t == r;
    if (gone) {
      *link = r->next;
      delete r;
    } else {
      link = &r->next;
    }
  }
  // Adding to the front in reverse order leaves the pieces in their original order, with the
  // merged range at the head of the list.
  for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) {
    (*it)->next = holder->ranges;
    holder->ranges = *it;
  }
  holder->range_count = static_cast<uint32_t>(count);
  // A range given up or turned shared may let a blocked request through.
  if (waiter) env_.retry_event.set();
  return LOCK_GRANTED;
}

// Grants or refuses one lock without waiting. Each refusal leaves no new range behind, and a
// holder made for locks that ends up without ranges is removed again. A directory is granted
// without anything being recorded.
int LockTable::lock_attempt(const platform::IpAddress& client, rpc::RpcRequest* req, const fs::NfsFileHandle& h,
                            uint32_t exclusive, bool monitored, uint64_t offset, uint64_t length, uint32_t svid,
                            OwnerRef owner) {
  if (owner.length > MAX_OWNER_LENGTH) return LOCK_NO_RESOURCES;
  uint64_t end = range_end(offset, length);
  if (end <= offset) return LOCK_DENIED;  // offset 2^64 - 1: no byte to lock
  Guard table(env_.sync.lock_table_lock);
  if (h.is_directory) return LOCK_GRANTED;
  Guard files(env_.sync.files.open_file_lock);
  // The holder made for this owner is preferred, but any holder of the client on the file will do.
  // One holder may thus carry ranges of several owners, which is why each range stores its own
  // svid and owner.
  LockHolder* holder = find_holder(client, h, &owner);
  if (!holder) holder = find_holder(client, h, nullptr);

  // Other owners' ranges decide first; the owner's own never refuse it.
  if (other_owner_conflict(h, client, svid, owner, exclusive, offset, end)) return LOCK_DENIED;

  bool made = false;
  // An existing holder can be without an NT handle; it is then given one here and counts as a lock
  // holder from now on. The file is opened before a holder is created, so a failed open leaves the
  // table unchanged.
  if (!holder || holder->nt_handle == platform::INVALID_HANDLE_VALUE) {
    env_.files.close_cached_open(h, req, false);
    uint32_t access = 0;
    platform::NtHandle nt = open_for_locking(h, req, &access);
    if (nt == platform::INVALID_HANDLE_VALUE) return LOCK_NO_RESOURCES;
    if (!holder) {
      holder = new_holder(client, h, owner);
      if (!holder) {
        env_.nt.close_handle(nt);
        return LOCK_NO_RESOURCES;
      }
      made = true;
    }
    holder->flags |= HOLDER_BY_LOCK;
    if (monitored) holder->flags |= HOLDER_MONITORED;
    holder->access = access;
    holder->nt_handle = nt;
  }

  // This must be the same test by which lock_own_overlap picks its touched ranges. If it missed
  // one, the plain path below would store a second, overlapping range for the same owner.
  bool own_touched = false;
  bool excl = exclusive != 0;
  for (LockRange* r = holder->ranges; r && !own_touched; r = r->next) {
    if (r->svid != svid || !same_owner(r->owner, owner)) continue;
    own_touched = overlaps(r->offset, r->end(), offset, end) ||
                  ((r->exclusive != 0) == excl && (r->end() == offset || r->offset == end));
  }
  int result;
  if (own_touched) {
    result = lock_own_overlap(holder, exclusive, offset, end, svid, owner);
  } else if (holder->range_count >= MAX_HOLDER_RANGES) {
    result = LOCK_NO_RESOURCES;
  } else if (!nt_lock(holder, offset, end - offset, exclusive)) {
    result = LOCK_DENIED;
  } else {
    // The NT lock is already held at this point, so it has to be released if there is no memory to
    // record it; otherwise nothing in the table would ever unlock it.
    LockRange* r = new (std::nothrow) LockRange;
    if (!r) {
      nt_unlock(holder, offset, end - offset);
      result = LOCK_NO_RESOURCES;
    } else {
      r->exclusive = exclusive;
      r->svid = svid;
      r->owner.assign(owner.data, owner.data + owner.length);
      r->offset = offset;
      r->length = end - offset;
      r->next = holder->ranges;
      holder->ranges = r;
      ++holder->range_count;
      result = LOCK_GRANTED;
    }
  }
  // A lock holder exists only for its ranges, so one left empty by a refusal is removed; share
  // holders, whose flags start at 0, stay. remove_holder takes both locks a second time on this
  // thread, which relies on critical sections being re-entrant. The holder is freed by the call
  // and must not be used after it.
  if (result != LOCK_GRANTED && (holder->flags & HOLDER_BY_LOCK) && holder->range_count == 0) {
    remove_holder(holder, req);
  }
  (void)made;
  return result;
}

// Releases whatever the owner holds inside the given range, which need not match a stored one.
// With [0,100) held, unlocking [40,60) leaves [0,40) and [60,100), and unlocking [0,60) leaves
// [60,100). The result is 0 on every path, also when nothing was held.
int LockTable::unlock_range(const platform::IpAddress& client, rpc::RpcRequest* req, const fs::NfsFileHandle& h,
                            uint64_t offset, uint64_t length, uint32_t svid, OwnerRef owner) {
  uint64_t u_end = range_end(offset, length);
  Guard table(env_.sync.lock_table_lock);
  if (h.is_directory) return 0;
  LockHolder* holder = find_holder(client, h, &owner);
  if (!holder) holder = find_holder(client, h, nullptr);
  if (!holder) return 0;
  Guard files(env_.sync.files.open_file_lock);
  LockRange** link = &holder->ranges;
  while (*link) {
    LockRange* r = *link;
    // Ranges of other owners can sit in the same holder, so svid and owner are checked for each
    // range and not just for the holder.
    if (r->svid != svid || !same_owner(r->owner, owner) || !overlaps(r->offset, r->end(), offset, u_end)) {
      link = &r->next;
      continue;
    }
    nt_unlock(holder, r->offset, r->length);
    if (r->waiter) env_.retry_event.set();
    // Saved now because end() depends on the offset and length, which the branches below change.
    uint64_t r_end = r->end();
    if (offset > r->offset) {
      // R keeps the part before U, and the part after U when U ends inside.
      if (u_end < r_end) {
        LockRange* after = new (std::nothrow) LockRange;
        if (after) {
          after->exclusive = r->exclusive;
          after->svid = r->svid;
          after->owner = r->owner;
          after->waiter = r->waiter;
          after->offset = u_end;
          after->length = r_end - u_end;
          after->next = r->next;
          r->next = after;
          ++holder->range_count;
          nt_lock(holder, after->offset, after->length, after->exclusive);
        }
      }
      r->length = offset - r->offset;
      nt_lock(holder, r->offset, r->length, r->exclusive);
      link = &r->next;
    } else if (u_end < r_end) {
      r->length = r_end - u_end;
      r->offset = u_end;
      nt_lock(holder, r->offset, r->length, r->exclusive);
      link = &r->next;
    } else {
      *link = r->next;
      delete r;
      // A share holder used for locks counts its ranges too, so that its
      // count comes down again; only lock holders go with their last range.
      if (holder->range_count) --holder->range_count;
      if ((holder->flags & HOLDER_BY_LOCK) && holder->range_count == 0) {
        // The holder is freed here, and link points into it, so the loop cannot go on. No range is
        // left to visit in any case.
        remove_holder(holder, req);
        return 0;
      }
    }
  }
  return 0;
}

// Looks for the first range that would block the request, without taking any lock. With a null
// asker even the client's own ranges count. The conflict is copied into *out under the lock,
// because the range may be freed once it is let go. With mark_waiter the range found is flagged,
// so that giving it up later sets retry_event.
bool LockTable::find_conflict(const fs::NfsFileHandle& h, uint32_t exclusive, uint64_t offset, uint64_t length,
                              const Asker* asker, LockConflict* out, bool mark_waiter) {
  uint64_t end;
  if (length == 0) {
    end = LAST_BYTE;
  } else {
    if (length > LAST_BYTE - offset) return false;  // the sum passes 2^64
    end = offset + length;
  }
  Guard table(env_.sync.lock_table_lock);
  if (h.is_directory) return false;
  for (LockHolder* p = chains_[chain_of(h)]; p; p = p->chain_next) {
    if (!(p->file_handle == h)) continue;
    for (LockRange* r = p->ranges; r; r = r->next) {
      if (!overlaps(r->offset, r->end(), offset, end) || (!r->exclusive && !exclusive)) continue;
      if (asker && p->client_address == asker->client && r->svid == asker->svid && same_owner(r->owner, asker->owner))
        continue;
      if (mark_waiter) r->waiter = 1;
      if (out) {
        out->exclusive = r->exclusive;
        out->svid = r->svid;
        out->owner = r->owner;
        out->offset = r->offset;
        out->length = r->length;
      }
      return true;
    }
  }
  return false;
}

// On success the table owns the NT handle and closes it with the holder; on false it is left open
// and still belongs to the caller. Flags of 0 mark a holder that does not disappear with its last
// range.
bool LockTable::add_share_holder(const platform::IpAddress& client, const fs::NfsFileHandle& h, OwnerRef owner,
                                 platform::NtHandle nt, uint32_t access) {
  if (owner.length > MAX_OWNER_LENGTH) return false;
  Guard table(env_.sync.lock_table_lock);
  Guard files(env_.sync.files.open_file_lock);
  LockHolder* p = new_holder(client, h, owner);
  if (!p) return false;
  p->flags = 0;
  p->access = access;
  p->nt_handle = nt;
  return true;
}

// Takes one holder out of both lists, closes its handle and frees it. The caller must hold
// lock_table_lock. *had_waiter is only ever set, never cleared, so a caller can collect it over
// several holders and set the event once.
void LockTable::unlink_and_free(LockHolder* p, rpc::RpcRequest* req, bool* had_waiter) {
  Guard files(env_.sync.files.open_file_lock);
  if (p->bucket_prev)
    p->bucket_prev->bucket_next = p->bucket_next;
  else
    buckets_[bucket_of(p->client_address)] = p->bucket_next;
  if (p->bucket_next) p->bucket_next->bucket_prev = p->bucket_prev;
  unlink_from_chain(p);
  holder_count_.fetch_sub(1, std::memory_order_release);
  // The cache may hold a duplicate of this holder's handle: closed first,
  // so that closing ours releases the NT locks.
  env_.files.close_cached_open(p->file_handle, req, true);
  if (p->nt_handle != platform::INVALID_HANDLE_VALUE) env_.nt.close_handle(p->nt_handle);
  for (LockRange* r = p->ranges; r;) {
    LockRange* n = r->next;
    if (r->waiter) *had_waiter = true;
    delete r;
    r = n;
  }
  delete p;
}

// Reports whether a blocked request was marked against one of the ranges, but does not set
// retry_event itself.
bool LockTable::remove_holder(LockHolder* holder, rpc::RpcRequest* req) {
  Guard table(env_.sync.lock_table_lock);
  bool waiter = false;
  unlink_and_free(holder, req, &waiter);
  return waiter;
}

void LockTable::free_client_locks(const platform::IpAddress& client) {
  Guard table(env_.sync.lock_table_lock);
  bool waiter = false;
  size_t freed = 0;
  for (LockHolder* p = buckets_[bucket_of(client)]; p;) {
    // Read before the call below, which may free p.
    LockHolder* next = p->bucket_next;
    if (p->client_address == client) {
      unlink_and_free(p, nullptr, &waiter);
      ++freed;
    }
    p = next;
  }
  if (freed) {
    fprintf(stderr, "zrwinsvr: released %zu lock holder(s) of %s\n", freed, client.text().c_str());
  }
  if (waiter) env_.retry_event.set();
}

void LockTable::free_file_locks(const fs::NfsFileHandle& h) {
  Guard table(env_.sync.lock_table_lock);
  bool waiter = false;
  for (LockHolder* p = chains_[chain_of(h)]; p;) {
    LockHolder* next = p->chain_next;
    if (p->file_handle == h) unlink_and_free(p, nullptr, &waiter);
    p = next;
  }
  // Blocked requests on the file are retried (and find it gone).
  if (waiter) env_.retry_event.set();
}

void LockTable::move_file_locks(const fs::NfsFileHandle& from, const fs::NfsFileHandle& to) {
  if (from == to) return;
  Guard table(env_.sync.lock_table_lock);
  Guard files(env_.sync.files.open_file_lock);
  // The holders are collected first because relinking rewrites chain_next, and the new handle may
  // even hash to the same chain, so moving them during the walk could lose the place. The buckets
  // stay as they are, since they depend only on the client address, and the NT handles stay open
  // with their locks.
  std::vector<LockHolder*> moving;
  for (LockHolder* p = chains_[chain_of(from)]; p; p = p->chain_next)
    if (p->file_handle == from) moving.push_back(p);
  for (LockHolder* p : moving) {
    // The order is fixed: unlinking finds the old chain from the old handle, and linking finds the
    // new chain from the new one.
    unlink_from_chain(p);
    p->file_handle = to;
    link_into_chain(p);
  }
}

// Finds the NT handle through which this client's I/O on the file should go, or nullptr if it has
// none open. The pointer leads into the holder itself, so the caller must keep open_file_lock
// while using it; unlink_and_free needs that lock before it can free the holder.
platform::NtHandle* LockTable::lock_holder(const fs::NfsFileHandle& h, const platform::IpAddress& client_address) {
  // Under open_file_lock alone: every change of the chains and of the
  // holders' handles is made holding it.
  LockHolder* pick = nullptr;
  for (LockHolder* p = chains_[chain_of(h)]; p; p = p->chain_next) {
    if (!(p->file_handle == h) || p->client_address != client_address) continue;
    if (p->nt_handle == platform::INVALID_HANDLE_VALUE) continue;
    // The holder with ranges is the one whose locks the I/O must pass.
    if (!pick || (p->range_count && !pick->range_count)) pick = p;
  }
  return pick ? &pick->nt_handle : nullptr;
}

// Returns copies taken under the lock, so the listing stays usable after holders are freed, though
// it may no longer match the table.
std::vector<HolderListing> LockTable::list_holders() {
  Guard table(env_.sync.lock_table_lock);
  std::vector<HolderListing> out;
  for (LockHolder* head : buckets_)
    for (LockHolder* p = head; p; p = p->bucket_next)
      out.push_back({p->file_handle, p->client_address, p->range_count, p->flags});
  return out;
}

}  // namespace export_lock
