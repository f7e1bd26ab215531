// Accounts: LookupAccountName, LookupAccountSid, NetGetDCName and the
// computer name, over the Linux name service (NSS: files, LDAP, SSSD,
// winbind, whatever nsswitch.conf names).
//
// The accounts this machine knows:
//   - well-known ones: Everyone S-1-1-0, CREATOR OWNER S-1-3-0, CREATOR
//     GROUP S-1-3-1 (well-known groups of no domain); NT AUTHORITY\SYSTEM
//     S-1-5-18 (well-known group); BUILTIN\Administrators S-1-5-32-544 (an
//     alias); the domain BUILTIN S-1-5-32;
//   - Linux users as S-1-22-1-uid (SidTypeUser) and Linux groups as
//     S-1-22-2-gid (SidTypeGroup), both in the domain named by the computer
//     name; the computer name itself names that domain (SidTypeDomain,
//     S-1-22-1).
// Names compare without regard to case, as on NT: a Linux name is tried as
// given and then in lower case. Linux keeps users and groups apart, so one
// name can be both (a user's private group); the look-up then gives the
// kind the caller prefers.
//
// There is no domain beyond this machine: other systems and domains are not
// reachable. Every function is a free function with no state; nothing is
// cached.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/security/sid.h"

namespace platform {

// SID_NAME_USE.
enum SidNameUse : uint32_t {
  SidTypeUser = 1,
  SidTypeGroup = 2,
  SidTypeDomain = 3,
  SidTypeAlias = 4,
  SidTypeWellKnownGroup = 5,
  SidTypeDeletedAccount = 6,
  SidTypeInvalid = 7,
  SidTypeUnknown = 8,
  SidTypeComputer = 9,
};

constexpr uint32_t NERR_Success = 0;

struct AccountInfo {
  Sid sid;
  std::string name;    // the account's own spelling ("alice", "Administrators")
  std::string domain;  // the referenced domain: computer name, "BUILTIN", "NT AUTHORITY" or ""
  SidNameUse use = SidTypeUnknown;
};

// Which kind a name that is both a Linux user and a Linux group resolves to.
enum class AccountPreference { kUser, kGroup };

// GetComputerNameA: the host name (gethostname) up to its first dot, in
// capitals; "LOCALHOST" when the host has no name.
std::string computer_name();

// LookupAccountNameA on `system`: the account `name`, given bare or as
// "DOMAIN\name". `system` is empty for this machine, or this machine's name
// with or without the two leading backslashes (as NetGetDCName gives it);
// any other system gives RPC_S_SERVER_UNAVAILABLE. Well-known names come
// first, then the computer name (the domain), then Linux users and groups
// through getpwnam_r / getgrnam_r. A domain part must be the one of the
// account: "BUILTIN", "NT AUTHORITY", the computer name for Linux accounts;
// "" or no domain part match any. Not found (a name holding a zero byte
// included): false with ERROR_NONE_MAPPED.
bool lookup_account_name(const std::string& system, const std::string& name, AccountInfo* out,
                         AccountPreference prefer = AccountPreference::kUser);

// LookupAccountSidA on `system` (as above): the name, domain and type of
// `sid`: well-known SIDs, the BUILTIN and Linux domains, S-1-22-1-uid
// through getpwuid_r and S-1-22-2-gid through getgrgid_r. False with
// ERROR_INVALID_SID for an empty SID, ERROR_NONE_MAPPED for a SID no
// account has.
bool lookup_account_sid(const std::string& system, const Sid& sid, AccountInfo* out);

// NetGetDCName on `server` (empty, or this machine): the domain controller
// of `domain`. The computer's own name (any case) is served by this machine:
// *dc_name = "\\" "\\" + computer name, NERR_Success. Every other domain,
// the empty one included: NERR_DCNotFound. Another server:
// RPC_S_SERVER_UNAVAILABLE.
uint32_t net_get_dc_name(const std::string& server, const std::string& domain, std::string* dc_name);

// The Linux uid and primary gid of the user `name` (getpwnam_r). False with
// ERROR_NONE_MAPPED when NSS has no such user.
bool linux_user_ids(const std::string& name, uint32_t* uid, uint32_t* gid);

// The groups of a Linux user (getgrouplist): `primary_gid` first, then the
// supplementary groups in the order NSS gives them, each once. False with
// ERROR_NONE_MAPPED when NSS cannot list them.
bool user_group_ids(const std::string& user, uint32_t primary_gid, std::vector<uint32_t>* gids);

}  // namespace platform
