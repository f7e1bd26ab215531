// The logon client: PCNFSD's user names and passwords are checked by the
// platform's logon authority (PAM service "zrwinsvr"), as an interactive
// logon (authentication and the account check) or as a network logon with
// a cleartext password (authentication alone). A successful logon gives a
// token with the account's groups and, for interactive logons, a profile
// with the home directory.
//
// The object is registered once at start-up and deregistered at stop;
// logons may run on several threads at once without a lock. Passwords are
// taken as (pointer, length) and never copied, logged or kept here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/security/logon.h"
#include "platform/system/registry.h"

namespace identity {

constexpr const char* LOGON_PROCESS_NAME = "ZR-Secure";
constexpr const char* LOGON_PAM_SERVICE = "zrwinsvr";
constexpr const char* AUTHENTICATION_PACKAGE = "MICROSOFT_AUTHENTICATION_PACKAGE_V1_0";
constexpr const char* RPC_TOKEN_KEY = "HKEY_LOCAL_MACHINE\\Software\\Corvantis\\RPCToken";
// Logon process and package names are at most this long.
constexpr size_t MAX_LOGON_NAME = 127;

using LogonTokenPtr = std::unique_ptr<platform::LogonToken>;
using LogonProfilePtr = std::unique_ptr<platform::LogonProfile>;

class LogonProcess {
 public:
  // `registry` receives the token key at registration; `authority` does
  // the logons.
  LogonProcess(platform::Registry& registry, const platform::LogonAuthority& authority);

  // Creates (or opens) the RPCToken key, then connects to the logon
  // authority under LOGON_PROCESS_NAME and looks the authentication
  // package up. Nothing is reported; without a registration every logon
  // fails.
  void register_logon_process();
  // 1 when the deregistration was accepted; else 0, with the line
  // "LSA AU: DeRregisterLogonProcess Failed 0x..." on standard error (the
  // debugger output of this platform).
  int deregister_logon_process();
  bool registered() const { return registered_; }

  // The connection step: STATUS_NAME_TOO_LONG for a name of more than 127
  // bytes (before anything is asked), else the authority's answer.
  uint32_t lsa_connect(const std::string& logon_process_name) const;
  // The package look-up: STATUS_NAME_TOO_LONG likewise; the one package
  // this platform has is MSV1_0 (id 0); any other name is
  // STATUS_NO_SUCH_PACKAGE.
  uint32_t lsa_lookup_package(const std::string& package_name, uint32_t* package_id) const;

  // An interactive logon. `domain` empty: this computer. The token, or
  // nullptr. *profile (when asked for) receives the profile of a
  // successful logon. *status (when asked for) is the authority's status,
  // or its sub-status when that status is STATUS_ACCOUNT_RESTRICTION.
  // `remote_host` names the caller for the PAM stack's records.
  LogonTokenPtr logon_interactive(const char* user, size_t user_length, const std::string& domain, const char* password,
                                  size_t password_length, LogonProfilePtr* profile, uint32_t* status,
                                  const std::string& remote_host = "") const;
  // A network logon with a cleartext password; as above, and *guest tells
  // whether the account was logged on as a guest (cleared first).
  LogonTokenPtr logon_network_cleartext(const char* user, size_t user_length, const std::string& domain,
                                        const char* password, size_t password_length, bool* guest,
                                        LogonProfilePtr* profile, uint32_t* status,
                                        const std::string& remote_host = "") const;

 private:
  LogonTokenPtr logon(uint32_t type, const char* user, size_t user_length, const std::string& domain,
                      const char* password, size_t password_length, LogonProfilePtr* profile, uint32_t* status,
                      const std::string& remote_host) const;

  platform::Registry& registry_;
  const platform::LogonAuthority& authority_;
  bool registered_ = false;
  uint32_t msv1_0_package_ = 0;
};

// Releases a profile buffer.
void free_logon_profile(LogonProfilePtr& profile);

}  // namespace identity
