// Logons (the local security authority's LsaLogonUser with the MSV1_0
// package on NT) through PAM.
//
// A logon runs the PAM service's stack for the user with the password given
// through the conversation:
//   interactive logon: pam_authenticate, then pam_acct_mgmt (the account
//     check: expiry, access rules, "may this user log on here");
//   network logon with a cleartext password: pam_authenticate only.
// Empty passwords are refused by the stack (PAM_DISALLOW_NULL_AUTHTOK).
// PAM may hand back another user than the one asked for (a module that maps
// unknown or anonymous callers to a guest account): the logon is then made
// as that account and LOGON_GUEST is set in the profile's user flags.
//
// The token holds the account's SID and its groups in the order of NT's
// TokenGroups: entry 0 a logon-session SID (S-1-5-5-0-n, fresh for every
// logon), then the primary group, the supplementary groups (getgrouplist,
// each once), and Everyone. Linux accounts are S-1-22-1-uid and
// S-1-22-2-gid (accounts.h). The interactive profile names the home
// directory: the passwd entry's directory as an NT path through the drive
// table (the caller's HomeDirectoryMap), "" when no drive covers it.
//
// Passwords: the caller's buffer is read once, inside the conversation; the
// only copy made is the one PAM asks for, which PAM owns and wipes. Nothing
// here logs or keeps a password.
//
// Each logon has its own PAM handle; several may run at once on different
// threads. A PAM stack may be slow (pam_unix waits about two seconds after
// a wrong password): callers keep logons off threads that must stay
// responsive.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/security/sid.h"

namespace platform {

// Logon statuses (NTSTATUS) beyond those of nt_errors.h.
constexpr uint32_t STATUS_NO_SUCH_DOMAIN = 0xC00000DF;
constexpr uint32_t STATUS_PASSWORD_EXPIRED = 0xC0000071;
constexpr uint32_t STATUS_ACCOUNT_EXPIRED = 0xC0000193;
constexpr uint32_t STATUS_PASSWORD_MUST_CHANGE = 0xC0000224;
constexpr uint32_t STATUS_NO_LOGON_SERVERS = 0xC000005E;
constexpr uint32_t STATUS_INTERNAL_ERROR = 0xC00000E5;

constexpr uint32_t LOGON_TYPE_INTERACTIVE = 2;
constexpr uint32_t LOGON_TYPE_NETWORK = 3;
// The profile's user flag of a logon made as a guest account.
constexpr uint32_t LOGON_GUEST = 0x01;

// What a logon yields in place of an NT access token.
struct LogonToken {
  Sid user;
  // TokenGroups, in token order (see above).
  std::vector<Sid> groups;
};

// The logon profile (MSV1_0 interactive or LM 2.0 profile).
struct LogonProfile {
  std::string home_directory;  // interactive logons only; NT path or ""
  uint32_t user_flags = 0;     // LOGON_GUEST
};

// How long (microseconds) the PAM stack asked the last failed logon_user of
// this thread to wait before its answer (pam_fail_delay; 0 for none or a
// success). logon_user itself never sleeps for it: the caller makes the
// failure wait without holding a thread, so that a host sending wrong
// passwords cannot keep others' logons waiting.
uint32_t logon_failure_delay();

class LogonAuthority {
 public:
  // `service` is the PAM service name (a file of that name in /etc/pam.d);
  // `home_of` turns a home directory into an NT path, "" when no drive
  // covers it (the drive table's nt_path_of; empty: every home directory
  // is then "").
  using HomeDirectoryMap = std::function<std::string(const std::string& linux_dir)>;
  LogonAuthority(std::string service, HomeDirectoryMap home_of);

  const std::string& service() const { return service_; }

  // Whether the PAM service can be started at all (pam_start and pam_end
  // of a handle without a user): STATUS_SUCCESS, else
  // STATUS_NO_LOGON_SERVERS. Nothing is authenticated.
  uint32_t connect() const;

  // LsaLogonUser. `user` and `password` are 8-bit strings of the given
  // lengths (a zero byte in either fails the logon); `domain` may be empty
  // (this computer) or this computer's name in any case; any other domain
  // gives STATUS_NO_SUCH_DOMAIN, since no other domain is reachable.
  // `remote_host`, when not empty, becomes PAM_RHOST. Returns the status:
  //   STATUS_SUCCESS with *token (and *profile) filled;
  //   STATUS_LOGON_FAILURE for an unknown user or a wrong password (the
  //     two are not told apart), and for an account PAM accepts but the
  //     name service does not know;
  //   STATUS_ACCOUNT_RESTRICTION with *sub_status set when the account
  //     check refuses (STATUS_ACCOUNT_EXPIRED, STATUS_PASSWORD_MUST_CHANGE,
  //     STATUS_ACCOUNT_DISABLED for every other refusal);
  //   STATUS_INTERNAL_ERROR when PAM itself fails.
  // *sub_status is 0 unless the account check refused.
  uint32_t logon_user(uint32_t logon_type, const char* user, size_t user_length, const std::string& domain,
                      const char* password, size_t password_length, const std::string& remote_host, LogonToken* token,
                      LogonProfile* profile, uint32_t* sub_status) const;

 private:
  std::string service_;
  HomeDirectoryMap home_of_;
};

}  // namespace platform
