// The identity maps: UNIX uids and gids to NT SIDs and back, loaded from the
// registry keys UidMapping, GidMapping and DefaultUser, with ids handed out
// on the fly for SIDs that no mapping names; and the account look-ups of
// the PCNFSD MAPID procedure.
//
// Chains: 255 buckets per table (not 256). An id's bucket is the id modulo
// 255; a SID's is the XOR of its bytes after the revision byte, modulo 255.
// New entries go in front of both chains, so the newest mapping of an id or
// a SID shadows the older ones. Look-ups walk a chain and never allocate.
//
// Locking: every look-up and addition runs under the identity lock, which
// the caller holds around a look-up (or a look-up and the addition that
// follows it). A SID pointer the maps hand out lives until the next reload:
// use it under the lock or copy it first. The reloads and
// resolve_map_requests take the lock themselves.
#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/security/accounts.h"
#include "platform/security/sid.h"
#include "platform/system/registry.h"
#include "platform/system/sync.h"

namespace identity {

constexpr const char* UID_MAPPING_KEY =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvantis\\Veltrano\\ZODIvivuv\\CurrentVersion\\UidMapping";
constexpr const char* GID_MAPPING_KEY =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvantis\\Veltrano\\ZODIvivuv\\CurrentVersion\\GidMapping";
constexpr const char* DEFAULT_USER_KEY =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvantis\\Veltrano\\ZODIvivuv\\CurrentVersion\\DefaultUser";

// What a look-up that finds nothing answers; as a uid in UidMapping or
// DefaultUser it marks the default user.
constexpr uint32_t NO_ID = 0xFFFFFFFFu;
// Automatic ids count down from here...
constexpr uint32_t FIRST_AUTO_ID = 65533;
// ...to here, skipping every id a mapping already names, so an automatic id
// never shadows a mapped account. 60000 keeps them clear of ordinary
// account ids (below 60000 on Debian-like systems) and keeps bit 15 set,
// which PCNFSD's group choice reads as "not a real group". Once they are
// used up, an unmapped SID is reported as nobody (65534) until the next
// reload.
constexpr uint32_t LAST_AUTO_ID = 60000;
constexpr uint32_t ID_BUCKETS = 255;

// Registry values are read with a 1024-character name buffer and a
// 1024-byte data buffer; a longer value ends the reading of its key.
constexpr size_t VALUE_NAME_BUFFER = 1024;
constexpr size_t VALUE_DATA_BUFFER = 1024;

// The data of a UidMapping, GidMapping or DefaultUser value: the id as 4
// bytes little-endian, then the SID in its binary form.
std::vector<uint8_t> encode_mapping_value(uint32_t id, const platform::Sid& sid);
// False for data too short for an id and a valid SID (bytes after the SID
// are not looked at).
bool decode_mapping_value(const std::vector<uint8_t>& data, uint32_t* id, platform::Sid* sid);
// Whether a value fits the buffers the loader reads with.
bool fits_value_buffers(const platform::RegValue& v);

// One mapping. `sid` owns its bytes; its length is sid_length().
struct IdentityEntry {
  uint32_t id;
  platform::Sid sid;
  IdentityEntry* next_by_id;
  IdentityEntry* next_by_sid;
  uint32_t sid_length() const { return static_cast<uint32_t>(sid.length()); }
};

// One item of a PCNFSD MAPID request. Kinds: MAP_REQ_UID (uid to name),
// MAP_REQ_GID (gid to name), MAP_REQ_UNAME (user name to uid),
// MAP_REQ_GNAME (group name to gid); MAP_RESOLVED is or-ed in once the item
// is answered.
constexpr uint32_t MAP_REQ_UID = 0;
constexpr uint32_t MAP_REQ_GID = 1;
constexpr uint32_t MAP_REQ_UNAME = 2;
constexpr uint32_t MAP_REQ_GNAME = 3;
constexpr uint32_t MAP_RESOLVED = 0x80;

struct MapRequest {
  uint32_t kind = 0;
  uint32_t id = 0;
  std::optional<std::string> name;
  MapRequest* next = nullptr;
};

// The identity subsystem's lock and gate, owned by start-up and held here
// by value with their order, so that clang's lock analysis checks it
// wherever they are named: the security gate, entered by write_security,
// comes before the lock of the uid and gid maps, which the change takes
// inside it.
struct IdentityLocks {
  platform::Gate security_gate ACQUIRED_BEFORE(identity_lock);
  platform::CriticalSection identity_lock;
};

class IdentityMaps {
 public:
  // `locks` are the server's identity locks (the maps are guarded by their
  // identity_lock); `registry` is read at every reload and by
  // resolve_map_requests.
  IdentityMaps(const platform::Registry& registry, IdentityLocks& locks);
  ~IdentityMaps();
  IdentityMaps(const IdentityMaps&) = delete;
  IdentityMaps& operator=(const IdentityMaps&) = delete;

  platform::CriticalSection& lock() RETURN_CAPABILITY(locks_.identity_lock) { return locks_.identity_lock; }

  // (Re)builds both maps from UidMapping and GidMapping and restarts the
  // automatic ids at 65533. Without a DefaultUser key the default user is
  // the SID of a UidMapping value with uid 0xFFFFFFFF (the last one), or
  // none. Then default_uid is what the new uid map gives the default SID.
  // Holds the identity lock from dropping the old entries to the end.
  void load_identity_maps() EXCLUDES(locks_.identity_lock);
  // (Re)reads the DefaultUser key: its first value, when it begins with
  // 0xFFFFFFFF, names the default user; anything else means none. A missing
  // key leaves no default user until the next load_identity_maps.
  void load_default_user() EXCLUDES(locks_.identity_lock);

  // The operations below expect the caller to hold the identity lock
  // (lock()).

  // Copies the SID into a new entry in front of both chains. 0, or 1 when
  // there is no memory (nothing added).
  int add_uid_mapping(uint32_t uid, const platform::Sid& sid) REQUIRES(locks_.identity_lock);
  int add_gid_mapping(uint32_t gid, const platform::Sid& sid) REQUIRES(locks_.identity_lock);
  // The SID of the newest entry with that id, or nullptr.
  const platform::Sid* sid_for_uid(uint32_t uid) const REQUIRES(locks_.identity_lock);
  const platform::Sid* sid_for_gid(uint32_t gid) const REQUIRES(locks_.identity_lock);
  // The id of the newest entry with an equal SID, or NO_ID.
  uint32_t uid_for_sid(const platform::Sid& sid) const REQUIRES(locks_.identity_lock);
  uint32_t gid_for_sid(const platform::Sid& sid) const REQUIRES(locks_.identity_lock);
  // As above, but an unknown SID is given the next automatic id, which is
  // recorded. 65534 (nobody, not recorded) once the automatic ids are used
  // up or no memory is left.
  uint32_t uid_for_sid_or_new(const platform::Sid& sid) REQUIRES(locks_.identity_lock);
  uint32_t gid_for_sid_or_new(const platform::Sid& sid) REQUIRES(locks_.identity_lock);

  // The default user's SID, or nullptr.
  const platform::Sid* default_sid() const REQUIRES(locks_.identity_lock) {
    return default_sid_.valid() ? &default_sid_ : nullptr;
  }
  // What the uid map gave default_sid when it was resolved; NO_ID when the
  // map has none; 0 when there is no default user.
  uint32_t default_uid() const REQUIRES(locks_.identity_lock) { return default_uid_; }
  uint32_t next_auto_uid() const REQUIRES(locks_.identity_lock) { return next_auto_uid_; }
  uint32_t next_auto_gid() const REQUIRES(locks_.identity_lock) { return next_auto_gid_; }

  // Resolves every item of a MAPID list in place (takes the lock only
  // around map look-ups; account look-ups run outside it):
  //   MAP_REQ_UID / MAP_REQ_GID: the account name (no domain part) of the
  //     mapped SID;
  //   MAP_REQ_UNAME / MAP_REQ_GNAME: the id of the UidMapping / GidMapping
  //     value of that name, or else uid_for_sid_or_new / gid_for_sid_or_new
  //     of the account lookup_account finds; `name` stays as sent.
  // Items of other kinds, and items nothing answers, stay unresolved.
  void resolve_map_requests(MapRequest* first) EXCLUDES(locks_.identity_lock);

  // Changes at every reload and every mapping added: what a SID maps to may
  // have changed (automatic ids given to unknown SIDs change no answer).
  uint64_t generation() const { return generation_.load(); }

 private:
  struct Table {
    IdentityEntry* by_id[ID_BUCKETS] = {};
    IdentityEntry* by_sid[ID_BUCKETS] = {};
  };
  static uint32_t sid_bucket(const platform::Sid& sid);
  static int add(Table& t, uint32_t id, const platform::Sid& sid);
  static const platform::Sid* sid_for(const Table& t, uint32_t id);
  static uint32_t id_for(const Table& t, const platform::Sid& sid);
  static uint32_t id_for_or_new(Table& t, uint32_t& next_auto, const platform::Sid& sid);
  static void clear(Table& t);
  // The id a MAPID name has in UidMapping or GidMapping, or false.
  bool mapped_id_of_name(const char* key, const std::string& name, uint32_t* id) const;
  void set_default(const platform::Sid& sid) REQUIRES(locks_.identity_lock);
  void drop_default() REQUIRES(locks_.identity_lock);

  const platform::Registry& registry_;
  IdentityLocks& locks_;
  Table uids_ GUARDED_BY(locks_.identity_lock), gids_ GUARDED_BY(locks_.identity_lock);
  platform::Sid default_sid_ GUARDED_BY(locks_.identity_lock);  // empty: no default user
  uint32_t default_uid_ GUARDED_BY(locks_.identity_lock) = 0;
  uint32_t next_auto_uid_ GUARDED_BY(locks_.identity_lock) = FIRST_AUTO_ID;
  uint32_t next_auto_gid_ GUARDED_BY(locks_.identity_lock) = FIRST_AUTO_ID;
  std::atomic<uint64_t> generation_{0};
};

// LookupAccountName for a name a client gives: "account", "DOMAIN\account"
// or "\\SERVER\account". The account part (after the last backslash) is
// looked up on the system domain_controller_name chooses for the domain
// part; a name that turns out to be a domain is looked up again as
// "account\account". A user look-up (group false) accepts users, aliases
// and computers; a group look-up groups, aliases, well-known groups and
// computers. False when there is no such account of an accepted type.
bool lookup_account(const std::string& name, bool group, platform::AccountInfo* out);

// The system lookup_account asks for `domain`: "" (this machine) for no or
// an empty domain; a domain that begins with a backslash is itself the
// system name; any other is asked of NetGetDCName. 1 with *system set, or 0
// when the domain's controller cannot be found.
int domain_controller_name(const std::string& domain, std::string* system);

}  // namespace identity
