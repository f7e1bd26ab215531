/*
 * Translates between numeric ids and SIDs through two in-memory tables, one for uids and one for
 * gids, and answers name requests on top of them. Each entry hangs on an id chain and a SID chain,
 * so both directions share one allocation. The reloads fill the tables from the registry under the
 * identity lock. A name request tries the registry's mapping values first, then the system's
 * accounts, and may add an automatic id to a table.
 */
#include "identity/identity_maps.h"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "rpc/request.h"

namespace identity {

namespace {

// Needs at least four bytes; both users check the size first. Each byte is widened before its
// shift, so a top byte of 0x80 or more does not reach a signed int's sign bit. E8 03 00 00 gives
// 1000.
uint32_t le32(const std::vector<uint8_t>& d) {
  return uint32_t{d[0]} | uint32_t{d[1]} << 8 | uint32_t{d[2]} << 16 | uint32_t{d[3]} << 24;
}

}  // namespace

std::vector<uint8_t> encode_mapping_value(uint32_t id, const platform::Sid& sid) {
  std::vector<uint8_t> d(4 + sid.length());
  for (int i = 0; i < 4; ++i) d[i] = static_cast<uint8_t>(id >> (8 * i));
  std::memcpy(d.data() + 4, sid.data(), sid.length());
  return d;
}

bool decode_mapping_value(const std::vector<uint8_t>& d, uint32_t* id, platform::Sid* sid) {
  // The size test comes first because d.size() - 4 would wrap around for shorter data. *id is
  // written only once the SID has parsed.
  if (d.size() < 4 || !platform::Sid::parse(d.data() + 4, d.size() - 4, sid)) return false;
  *id = le32(d);
  return true;
}

bool fits_value_buffers(const platform::RegValue& v) {
  return v.name.size() < VALUE_NAME_BUFFER && v.data.size() <= VALUE_DATA_BUFFER;
}

IdentityMaps::IdentityMaps(const platform::Registry& registry, IdentityLocks& locks)
    : registry_(registry), locks_(locks) {}

IdentityMaps::~IdentityMaps() {
  clear(uids_);
  clear(gids_);
}

uint32_t IdentityMaps::sid_bucket(const platform::Sid& sid) {
  uint8_t x = 0;
  for (size_t i = 1; i < sid.length(); ++i) x ^= sid.data()[i];
  // x can be 255, which the modulo folds into bucket 0; without it the index would run one past
  // the 255 chains.
  return x % ID_BUCKETS;
}

int IdentityMaps::add(Table& t, uint32_t id, const platform::Sid& sid) {
  auto* e = new (std::nothrow) IdentityEntry{id, sid, nullptr, nullptr};
  if (e == nullptr) return 1;
  IdentityEntry*& by_id = t.by_id[id % ID_BUCKETS];
  IdentityEntry*& by_sid = t.by_sid[sid_bucket(sid)];
  e->next_by_id = by_id;
  by_id = e;
  e->next_by_sid = by_sid;
  by_sid = e;
  return 0;
}

void IdentityMaps::clear(Table& t) {
  // Every entry is on exactly one id chain: free through those.
  for (IdentityEntry*& head : t.by_id) {
    for (IdentityEntry* e = head; e != nullptr;) {
      IdentityEntry* next = e->next_by_id;
      delete e;
      e = next;
    }
    head = nullptr;
  }
  // These chains ran through the entries freed above, so only their heads are left to reset.
  for (IdentityEntry*& head : t.by_sid) head = nullptr;
}

const platform::Sid* IdentityMaps::sid_for(const Table& t, uint32_t id) {
  for (const IdentityEntry* e = t.by_id[id % ID_BUCKETS]; e != nullptr; e = e->next_by_id)
    if (e->id == id) return &e->sid;
  return nullptr;
}

uint32_t IdentityMaps::id_for(const Table& t, const platform::Sid& sid) {
  for (const IdentityEntry* e = t.by_sid[sid_bucket(sid)]; e != nullptr; e = e->next_by_sid)
    if (e->sid == sid) return e->id;
  return NO_ID;
}

uint32_t IdentityMaps::id_for_or_new(Table& t, uint32_t& next_auto, const platform::Sid& sid) {
  uint32_t id = id_for(t, sid);
  if (id != NO_ID) return id;
  while (next_auto >= LAST_AUTO_ID && sid_for(t, next_auto) != nullptr) --next_auto;
  // With 65533 mapped and 65532 free, the loop stops at 65532, the SID gets that id and the
  // counter moves on to 65531. Once 60000 is given out the counter stands at 59999, and this test
  // answers nobody until a reload resets it.
  if (next_auto < LAST_AUTO_ID) return rpc::NOBODY_ID;
  // The counter moves only after a successful add, so an id that failed for lack of memory is
  // tried again.
  if (add(t, next_auto, sid) != 0) return rpc::NOBODY_ID;
  return next_auto--;
}

int IdentityMaps::add_uid_mapping(uint32_t uid, const platform::Sid& sid) {
  generation_.fetch_add(1);
  return add(uids_, uid, sid);
}
int IdentityMaps::add_gid_mapping(uint32_t gid, const platform::Sid& sid) {
  generation_.fetch_add(1);
  return add(gids_, gid, sid);
}
const platform::Sid* IdentityMaps::sid_for_uid(uint32_t uid) const { return sid_for(uids_, uid); }
const platform::Sid* IdentityMaps::sid_for_gid(uint32_t gid) const { return sid_for(gids_, gid); }
uint32_t IdentityMaps::uid_for_sid(const platform::Sid& sid) const { return id_for(uids_, sid); }
uint32_t IdentityMaps::gid_for_sid(const platform::Sid& sid) const { return id_for(gids_, sid); }
uint32_t IdentityMaps::uid_for_sid_or_new(const platform::Sid& sid) {
  return id_for_or_new(uids_, next_auto_uid_, sid);
}
uint32_t IdentityMaps::gid_for_sid_or_new(const platform::Sid& sid) {
  return id_for_or_new(gids_, next_auto_gid_, sid);
}

void IdentityMaps::set_default(const platform::Sid& sid) { default_sid_ = sid; }

void IdentityMaps::drop_default() {
  default_sid_ = platform::Sid();
  default_uid_ = 0;
}

void IdentityMaps::load_default_user() {
  platform::CriticalSectionLock g(locks_.identity_lock);
  // Dropped first, so each early return below leaves no default user rather than the previous one.
  drop_default();
  if (!registry_.key_exists(DEFAULT_USER_KEY)) return;
  std::vector<platform::RegValue> values = registry_.enum_values(DEFAULT_USER_KEY);
  uint32_t id = 0;
  platform::Sid sid;
  if (values.empty() || !fits_value_buffers(values[0]) || !decode_mapping_value(values[0].data, &id, &sid) ||
      id != NO_ID)
    return;
  set_default(sid);
  // Answered from the uid map as it stands now; load_identity_maps resolves the same SID again
  // after refilling that map.
  default_uid_ = uid_for_sid(sid);
}

void IdentityMaps::load_identity_maps() {
  platform::CriticalSectionLock g(locks_.identity_lock);
  generation_.fetch_add(1);
  next_auto_uid_ = FIRST_AUTO_ID;
  next_auto_gid_ = FIRST_AUTO_ID;
  const bool default_key = registry_.key_exists(DEFAULT_USER_KEY);
  // With the key present, the SID that load_default_user stored survives this reload. Without it,
  // a default from an earlier load must not outlive the value that named it.
  if (!default_key && default_sid_.valid()) drop_default();
  clear(uids_);
  clear(gids_);

  for (const platform::RegValue& v : registry_.enum_values(UID_MAPPING_KEY)) {
    if (!fits_value_buffers(v)) break;
    uint32_t uid = 0;
    platform::Sid sid;
    if (!decode_mapping_value(v.data, &uid, &sid)) continue;  // damaged: this value only
    if (uid == NO_ID) {
      if (!default_key) set_default(sid);
      continue;
    }
    // When two values name uid 1000, the one enumerated later answers sid_for_uid, yet both SIDs
    // still map to 1000.
    add_uid_mapping(uid, sid);
  }
  if (default_sid_.valid()) default_uid_ = uid_for_sid(default_sid_);

  for (const platform::RegValue& v : registry_.enum_values(GID_MAPPING_KEY)) {
    if (!fits_value_buffers(v)) break;
    if (v.type != platform::REG_BINARY) continue;
    uint32_t gid = 0;
    platform::Sid sid;
    if (decode_mapping_value(v.data, &gid, &sid)) add_gid_mapping(gid, sid);
  }
}

int domain_controller_name(const std::string& domain, std::string* system) {
  if (domain.empty()) {
    system->clear();
    return 1;
  }
  if (domain[0] == '\\') {
    *system = domain;
    return 1;
  }
  std::string dc;
  if (platform::net_get_dc_name("", domain, &dc) != platform::NERR_Success) return 0;
  *system = dc;
  return 1;
}

bool lookup_account(const std::string& name, bool group, platform::AccountInfo* out) {
  // The last backslash splits the name: DOM\bob asks DOM's controller for bob, while \bob has an
  // empty domain part and stays on this machine.
  const size_t slash = name.rfind('\\');
  const std::string domain = slash == std::string::npos ? std::string() : name.substr(0, slash);
  const std::string account = slash == std::string::npos ? name : name.substr(slash + 1);
  std::string system;
  if (!domain_controller_name(domain, &system)) return false;
  const auto prefer = group ? platform::AccountPreference::kGroup : platform::AccountPreference::kUser;
  platform::AccountInfo info;
  if (!platform::lookup_account_name(system, account, &info, prefer)) return false;
  // The name named a domain: the account of the same name inside it.
  if (info.use == platform::SidTypeDomain &&
      !platform::lookup_account_name(system, account + "\\" + account, &info, prefer))
    return false;
  // Judged on the latest look-up, so a name that is still a domain after the second try falls to
  // default and is refused. *out is written only for an accepted account.
  bool accepted = false;
  switch (info.use) {
    case platform::SidTypeUser: accepted = !group; break;
    case platform::SidTypeGroup:
    case platform::SidTypeWellKnownGroup: accepted = group; break;
    case platform::SidTypeAlias:
    case platform::SidTypeComputer: accepted = true; break;
    default:  // domains, deleted, invalid and unknown accounts
      break;
  }
  if (accepted) *out = std::move(info);
  return accepted;
}

// Reads the registry rather than the loaded map, so it needs no identity lock and sees a changed
// value before the next reload.
bool IdentityMaps::mapped_id_of_name(const char* key, const std::string& name, uint32_t* id) const {
  platform::RegValue v;
  if (name.size() >= VALUE_NAME_BUFFER || !registry_.query_value(key, name, &v) || v.data.size() < 4 ||
      v.data.size() > VALUE_DATA_BUFFER)
    return false;
  // 0xFFFFFFFF marks the default user, not a mapping: the account look-up
  // answers for that name instead.
  if (le32(v.data) == NO_ID) return false;
  *id = le32(v.data);
  return true;
}

void IdentityMaps::resolve_map_requests(MapRequest* first) {
  for (MapRequest* r = first; r != nullptr; r = r->next) {
    switch (r->kind) {
      case MAP_REQ_UID:
      case MAP_REQ_GID: {
        platform::Sid sid;
        {
          platform::CriticalSectionLock g(locks_.identity_lock);
          const platform::Sid* s = r->kind == MAP_REQ_UID ? sid_for_uid(r->id) : sid_for_gid(r->id);
          if (s != nullptr) sid = *s;  // copied: a reload frees the map's own
        }
        platform::AccountInfo info;
        if (sid.valid() && platform::lookup_account_sid("", sid, &info)) {
          r->name = info.name;
          r->kind |= MAP_RESOLVED;
        }
        break;
      }
      case MAP_REQ_UNAME:
      case MAP_REQ_GNAME: {
        if (!r->name) break;
        const bool group = r->kind == MAP_REQ_GNAME;
        if (mapped_id_of_name(group ? GID_MAPPING_KEY : UID_MAPPING_KEY, *r->name, &r->id)) {
          r->kind |= MAP_RESOLVED;
          break;
        }
        platform::AccountInfo info;
        if (lookup_account(*r->name, group, &info)) {
          // The find and the add share one hold of the lock, so two threads that meet the same new
          // SID get one id instead of two. When the automatic ids have run out, the item is still
          // marked resolved, with id 65534.
          platform::CriticalSectionLock g(locks_.identity_lock);
          r->id = group ? gid_for_sid_or_new(info.sid) : uid_for_sid_or_new(info.sid);
          r->kind |= MAP_RESOLVED;
        }
        break;
      }
      // Also reached by an item already answered: 2 | 0x80 is 130, which matches no case, so a
      // second pass leaves it alone.
      default: break;
    }
  }
}

}  // namespace identity
