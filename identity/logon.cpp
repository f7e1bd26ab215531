/*
 * Gates every logon on an earlier registration and passes it to the logon authority given at
 * construction. register_logon_process sets the one piece of state the logons depend on,
 * registered_, after the key, connection and package steps have succeeded in that order. Both
 * public logons go through the private logon(), which turns the authority's status and sub-status
 * into a token or nullptr. The network variant then adjusts the profile before handing it on.
 */
#include "identity/logon.h"

#include <cstdio>

#include "platform/nt_errors.h"

namespace identity {

namespace {
constexpr uint32_t STATUS_NO_SUCH_PACKAGE = 0xC00000FE;
}

LogonProcess::LogonProcess(platform::Registry& registry, const platform::LogonAuthority& authority)
    : registry_(registry), authority_(authority) {}

uint32_t LogonProcess::lsa_connect(const std::string& logon_process_name) const {
  if (logon_process_name.size() > MAX_LOGON_NAME) return platform::STATUS_NAME_TOO_LONG;
  return authority_.connect();
}

// The id is zeroed before any check, and 0 is also the id of the package that is found, so callers
// must go by the status and not by the id.
uint32_t LogonProcess::lsa_lookup_package(const std::string& package_name, uint32_t* package_id) const {
  *package_id = 0;
  if (package_name.size() > MAX_LOGON_NAME) return platform::STATUS_NAME_TOO_LONG;
  return package_name == AUTHENTICATION_PACKAGE ? platform::STATUS_SUCCESS : STATUS_NO_SUCH_PACKAGE;
}

void LogonProcess::register_logon_process() {
  // Cleared first, so a repeated registration that fails at some step leaves the object
  // unregistered instead of keeping the earlier success.
  registered_ = false;
  if (!registry_.key_exists(RPC_TOKEN_KEY) && !registry_.create_key(RPC_TOKEN_KEY)) return;
  if (lsa_connect(LOGON_PROCESS_NAME) != platform::STATUS_SUCCESS) return;
  if (lsa_lookup_package(AUTHENTICATION_PACKAGE, &msv1_0_package_) != platform::STATUS_SUCCESS) return;
  registered_ = true;
}

int LogonProcess::deregister_logon_process() {
  if (!registered_) {
    std::fprintf(stderr, "LSA AU: DeRregisterLogonProcess Failed 0x%lx\n",
                 static_cast<unsigned long>(platform::STATUS_INVALID_HANDLE));
    return 0;
  }
  registered_ = false;
  return 1;
}

LogonTokenPtr LogonProcess::logon(uint32_t type, const char* user, size_t user_length, const std::string& domain,
                                  const char* password, size_t password_length, LogonProfilePtr* profile,
                                  uint32_t* status, const std::string& remote_host) const {
  if (profile) profile->reset();
  // This status stands when nothing is registered: the authority is not asked and the caller sees
  // STATUS_NO_LOGON_SERVERS.
  uint32_t st = platform::STATUS_NO_LOGON_SERVERS, sub = 0;
  auto token = std::make_unique<platform::LogonToken>();
  auto prof = std::make_unique<platform::LogonProfile>();
  if (registered_) {
    st = authority_.logon_user(type, user, user_length, domain, password, password_length, remote_host, token.get(),
                               prof.get(), &sub);
  }
  if (status) *status = st == platform::STATUS_ACCOUNT_RESTRICTION ? sub : st;
  // A non-zero sub-status refuses the logon even beside STATUS_SUCCESS, so callers must test the
  // token and not *status alone.
  if (st != platform::STATUS_SUCCESS || sub != 0) return nullptr;
  if (profile) *profile = std::move(prof);
  return token;
}

LogonTokenPtr LogonProcess::logon_interactive(const char* user, size_t user_length, const std::string& domain,
                                              const char* password, size_t password_length, LogonProfilePtr* profile,
                                              uint32_t* status, const std::string& remote_host) const {
  return logon(platform::LOGON_TYPE_INTERACTIVE, user, user_length, domain, password, password_length, profile, status,
               remote_host);
}

LogonTokenPtr LogonProcess::logon_network_cleartext(const char* user, size_t user_length, const std::string& domain,
                                                    const char* password, size_t password_length, bool* guest,
                                                    LogonProfilePtr* profile, uint32_t* status,
                                                    const std::string& remote_host) const {
  *guest = false;
  // A profile is requested even if the caller passed none, because the guest flag is read from it.
  LogonProfilePtr prof;
  LogonTokenPtr token = logon(platform::LOGON_TYPE_NETWORK, user, user_length, domain, password, password_length, &prof,
                              status, remote_host);
  if (!token) return nullptr;
  if (prof) {
    *guest = (prof->user_flags & platform::LOGON_GUEST) != 0;
    // The network profile names no home directory.
    prof->home_directory.clear();
  }
  if (profile) *profile = std::move(prof);
  return token;
}

void free_logon_profile(LogonProfilePtr& profile) { profile.reset(); }

}  // namespace identity
