/*
 * Maps account names to SIDs and back, and names to Linux ids, from three sources asked in a fixed
 * order: a table of well-known accounts, the computer name standing for the domain of the Linux
 * accounts, and the name service. Both look-ups first check that the request is for this machine,
 * and fill the caller's result only on success. The functions that return bool report failure
 * through the thread of calls to fail, which sets the last error; net_get_dc_name returns its code
 * instead. Nothing is kept between calls, so each one sees the current host name and accounts.
 */
#include "platform/security/accounts.h"

#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "platform/nt_errors.h"

namespace platform {

namespace {

constexpr size_t kMaxNssBuffer = size_t{1} << 20;

// The size test comes first: without it a shared prefix would pass, and the views need not end in
// a zero byte.
bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The SID is held as a function to call, which lets the table be constexpr; an empty domain marks
// an account that belongs to none.
struct WellKnownAccount {
  const char* domain;
  const char* name;
  SidNameUse use;
  Sid (*sid)();
};

constexpr WellKnownAccount kWellKnown[] = {
    {"", "Everyone", SidTypeWellKnownGroup, world_sid},
    {"", "CREATOR OWNER", SidTypeWellKnownGroup, creator_owner_sid},
    {"", "CREATOR GROUP", SidTypeWellKnownGroup, creator_group_sid},
    {"NT AUTHORITY", "SYSTEM", SidTypeWellKnownGroup, local_system_sid},
    {"BUILTIN", "BUILTIN", SidTypeDomain, builtin_domain_sid},
    {"BUILTIN", "Administrators", SidTypeAlias, administrators_sid},
};

// Runs the reentrant NSS call `get` (getpwnam_r, getgrgid_r, ...) for
// `key` with a buffer that grows while the call answers ERANGE (up to
// 1 MB), and hands the entry found to `take` while its buffer lives.
template <class Entry, class Key, class Take>
bool nss_find(int (*get)(Key, Entry*, char*, size_t, Entry**), Key key, Take take) {
  // sysconf may answer -1 for "no fixed limit"; the hint only sets the starting size, so it serves
  // the group calls too.
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 && size_t(hint) < kMaxNssBuffer ? size_t(hint) : 1024);
  for (;;) {
    Entry entry;
    Entry* found = nullptr;
    int rc = get(key, &entry, buf.data(), buf.size(), &found);
    // From 1024 bytes, ten doublings reach 1 MB; a further ERANGE then counts as not found.
    if (rc == ERANGE && buf.size() < kMaxNssBuffer) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // NSS reports a missing entry as rc 0 with a null result, so both tests are needed; callers
    // see a failed service and an absent account alike.
    if (rc != 0 || found == nullptr) return false;
    take(entry);
    return true;
  }
}

// The name is copied because pw_name points into nss_find's buffer. Domain and use are left for
// the callers to fill.
bool user_by_name(const std::string& name, AccountInfo* out) {
  return nss_find<passwd, const char*>(getpwnam_r, name.c_str(), [&](const passwd& pw) {
    out->sid = linux_user_sid(pw.pw_uid);
    out->name = pw.pw_name;
  });
}

bool group_by_name(const std::string& name, AccountInfo* out) {
  return nss_find<group, const char*>(getgrnam_r, name.c_str(), [&](const group& gr) {
    out->sid = linux_group_sid(gr.gr_gid);
    out->name = gr.gr_name;
  });
}

bool user_by_uid(uint32_t uid, std::string* name) {
  return nss_find<passwd, uid_t>(getpwuid_r, uid, [&](const passwd& pw) { *name = pw.pw_name; });
}

bool group_by_gid(uint32_t gid, std::string* name) {
  return nss_find<group, gid_t>(getgrgid_r, gid, [&](const group& gr) { *name = gr.gr_name; });
}

// A Linux user or group named `name`, in the preferred kind first, as
// given and then in lower case.
bool linux_account_by_name(const std::string& name, AccountPreference prefer, AccountInfo* out) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  const std::string* candidates[] = {&name, &lower};
  for (const std::string* candidate : candidates) {
    // A name already in lower case would only ask NSS the same questions twice.
    if (candidate == &lower && lower == name) break;
    for (int i = 0; i < 2; ++i) {
      // With kUser, pass 0 tries the user and pass 1 the group; kGroup swaps them. Spelling
      // outranks kind: "Staff" with kUser tries user Staff, group Staff, user staff, group staff.
      bool user = (i == 0) == (prefer == AccountPreference::kUser);
      if (user ? user_by_name(*candidate, out) : group_by_name(*candidate, out)) {
        out->use = user ? SidTypeUser : SidTypeGroup;
        return true;
      }
    }
  }
  return false;
}

bool is_this_system(const std::string& system) {
  std::string_view s = system;
  while (!s.empty() && s.front() == '\\') s.remove_prefix(1);
  return s.empty() || iequal(s, computer_name());
}

bool fail(uint32_t error) {
  set_last_error(error);
  return false;
}

}  // namespace

std::string computer_name() {
  char buf[256] = {};
  // One byte is held back so that a truncated host name still ends in zero.
  if (gethostname(buf, sizeof buf - 1) != 0) buf[0] = '\0';
  std::string name(buf);
  // "files.example" gives "files"; without a dot, find returns npos and the whole name stays.
  name = name.substr(0, name.find('.'));
  if (name.empty()) return "LOCALHOST";
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  }
  return name;
}

bool lookup_account_name(const std::string& system, const std::string& name, AccountInfo* out,
                         AccountPreference prefer) {
  if (!is_this_system(system)) return fail(RPC_S_SERVER_UNAVAILABLE);
  // NSS takes C strings: a name with a zero byte would name a shorter one.
  if (name.find('\0') != std::string::npos) return fail(ERROR_NONE_MAPPED);
  size_t slash = name.rfind('\\');
  const bool has_domain = slash != std::string::npos;
  const std::string domain = has_domain ? name.substr(0, slash) : std::string();
  const std::string account = has_domain ? name.substr(slash + 1) : name;
  if (account.empty()) return fail(ERROR_NONE_MAPPED);
  // Everyone has the domain "", so a named domain such as the computer's does not fit it and the
  // search goes on to the Linux accounts.
  auto domain_fits = [&](std::string_view own) { return !has_domain || domain.empty() || iequal(domain, own); };

  // The table goes first, so a Linux user called "system" is reached only with the computer name
  // as its domain.
  for (const WellKnownAccount& wk : kWellKnown) {
    if (iequal(account, wk.name) && domain_fits(wk.domain)) {
      *out = AccountInfo{wk.sid(), wk.name, wk.domain, wk.use};
      return true;
    }
  }
  const std::string computer = computer_name();
  // Only the computer's own domain is left here, so "BUILTIN\nobody" ends without asking NSS.
  if (!domain_fits(computer)) return fail(ERROR_NONE_MAPPED);
  if (iequal(account, computer)) {
    *out = AccountInfo{linux_users_domain_sid(), computer, computer, SidTypeDomain};
    return true;
  }
  AccountInfo found;
  if (!linux_account_by_name(account, prefer, &found)) return fail(ERROR_NONE_MAPPED);
  found.domain = computer;
  *out = std::move(found);
  return true;
}

bool lookup_account_sid(const std::string& system, const Sid& sid, AccountInfo* out) {
  if (!is_this_system(system)) return fail(RPC_S_SERVER_UNAVAILABLE);
  if (!sid.valid()) return fail(ERROR_INVALID_SID);
  for (const WellKnownAccount& wk : kWellKnown) {
    if (sid == wk.sid()) {
      *out = AccountInfo{sid, wk.name, wk.domain, wk.use};
      return true;
    }
  }
  const std::string computer = computer_name();
  // Both Linux domains carry the computer name, but lookup_account_name turns that name into the
  // users' SID only; the groups' domain SID does not survive a round trip.
  if (sid == linux_users_domain_sid() || sid == linux_groups_domain_sid()) {
    *out = AccountInfo{sid, computer, computer, SidTypeDomain};
    return true;
  }
  uint32_t id = 0;
  std::string name;
  if (linux_uid_of(sid, &id) && user_by_uid(id, &name)) {
    *out = AccountInfo{sid, name, computer, SidTypeUser};
    return true;
  }
  if (linux_gid_of(sid, &id) && group_by_gid(id, &name)) {
    *out = AccountInfo{sid, name, computer, SidTypeGroup};
    return true;
  }
  return fail(ERROR_NONE_MAPPED);
}

uint32_t net_get_dc_name(const std::string& server, const std::string& domain, std::string* dc_name) {
  if (!is_this_system(server)) return RPC_S_SERVER_UNAVAILABLE;
  const std::string computer = computer_name();
  if (domain.empty() || !iequal(domain, computer)) return NERR_DCNotFound;
  *dc_name = "\\\\" + computer;
  return NERR_Success;
}

// Takes the name exactly as given: no domain part, no second try in lower case.
bool linux_user_ids(const std::string& name, uint32_t* uid, uint32_t* gid) {
  if (name.find('\0') != std::string::npos) return fail(ERROR_NONE_MAPPED);
  if (!nss_find<passwd, const char*>(getpwnam_r, name.c_str(), [&](const passwd& pw) {
        *uid = pw.pw_uid;
        *gid = pw.pw_gid;
      }))
    return fail(ERROR_NONE_MAPPED);
  return true;
}

bool user_group_ids(const std::string& user, uint32_t primary_gid, std::vector<uint32_t>* gids) {
  if (user.find('\0') != std::string::npos) return fail(ERROR_NONE_MAPPED);
  std::vector<gid_t> groups(64);
  int n = int(groups.size());
  int attempts = 0;
  while (getgrouplist(user.c_str(), primary_gid, groups.data(), &n) < 0) {
    // On failure getgrouplist puts the needed count in n: for 100 groups the first call fails with
    // n = 100 and the second fits. An n no larger than the buffer would bring no progress, so it
    // ends the loop.
    if (++attempts > 4 || n <= int(groups.size()) || n > 65536) return fail(ERROR_NONE_MAPPED);
    groups.resize(size_t(n));
  }
  gids->clear();
  gids->push_back(primary_gid);
  for (int i = 0; i < n; ++i) {
    // getgrouplist includes the primary group in its list, so it would otherwise appear twice.
    if (std::find(gids->begin(), gids->end(), groups[size_t(i)]) == gids->end()) gids->push_back(groups[size_t(i)]);
  }
  return true;
}

}  // namespace platform
