/*
 * Runs a logon through a PAM stack and turns the account it ends with into a token of SIDs and a
 * profile. logon_user lets PAM fetch the name and password through converse, maps PAM's result to
 * an NT status, ends the handle and then looks the account up in the passwd database. The delay
 * PAM asks for travels apart from the status, in a thread-local, so logon_failure_delay has to be
 * called on the thread that ran the logon and before its next one.
 */
#include "platform/security/logon.h"

#include <pwd.h>
#include <security/pam_appl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/nt_errors.h"
#include "platform/security/accounts.h"

namespace platform {

namespace {

// What the conversation answers with: the password for a hidden prompt,
// the user name for a visible one. The texts PAM shows are not kept.
struct Conversation {
  // Both pointers are borrowed and must outlive the PAM calls that may prompt. The password
  // carries a length because the caller's buffer need not end in a zero byte.
  const char* user;
  const char* password;
  size_t password_length;
};

// calloc leaves every resp null, so messages that need no answer go back without one and the
// cleanup can tell which entries were filled. *responses is set only on success.
int converse(int count, const struct pam_message** messages, struct pam_response** responses, void* data) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  const Conversation* c = static_cast<const Conversation*>(data);
  auto* out = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (!out) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const char* answer = nullptr;
    size_t length = 0;
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
        answer = c->password;
        length = c->password_length;
        break;
      case PAM_PROMPT_ECHO_ON:
        answer = c->user;
        length = std::strlen(c->user);
        break;
      default:  // PAM_ERROR_MSG, PAM_TEXT_INFO: nothing to answer
        continue;
    }
    // PAM owns (and frees) the copy it is given.
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (!copy) {
      // PAM takes over the answers only with PAM_SUCCESS, so the ones already made are wiped and
      // freed here. strlen spans a whole password because logon_user refuses any with a zero byte
      // inside.
      for (int j = 0; j < i; ++j) {
        if (out[j].resp) {
          explicit_bzero(out[j].resp, std::strlen(out[j].resp));
          std::free(out[j].resp);
        }
      }
      std::free(out);
      return PAM_BUF_ERR;
    }
    std::memcpy(copy, answer, length);
    copy[length] = '\0';
    out[i].resp = copy;
  }
  *responses = out;
  return PAM_SUCCESS;
}

std::atomic<uint32_t> next_logon_session{1};

// The delay the PAM stack asked for after the last logon_user on this
// thread (pam_fail_delay, in microseconds): PAM calls this instead of
// sleeping, and the caller lets the failure wait without holding a thread.
thread_local uint32_t requested_failure_delay = 0;
void note_failure_delay(int status, unsigned usec, void*) {
  // Several modules may ask for a delay; the longest wins.
  if (status != PAM_SUCCESS) requested_failure_delay = std::max<uint32_t>(requested_failure_delay, usec);
}

// Expects a failed pam_acct_mgmt result: PAM_SUCCESS would fall into the default and read as a
// disabled account.
uint32_t restriction_of(int pam_status) {
  switch (pam_status) {
    case PAM_ACCT_EXPIRED: return STATUS_ACCOUNT_EXPIRED;
    case PAM_NEW_AUTHTOK_REQD: return STATUS_PASSWORD_MUST_CHANGE;
    default: return STATUS_ACCOUNT_DISABLED;
  }
}

}  // namespace

namespace {

// Names equal but for the case of ASCII letters (as NT compares computer names).
bool same_name_ascii(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Lower and upper case ASCII letters lie 32 apart ('a' 97, 'A' 65); other bytes are compared
    // as they are, whatever the locale.
    char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 32) : a[i];
    char y = b[i] >= 'a' && b[i] <= 'z' ? static_cast<char>(b[i] - 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

}  // namespace

LogonAuthority::LogonAuthority(std::string service, HomeDirectoryMap home_of)
    : service_(std::move(service)), home_of_(std::move(home_of)) {}

uint32_t LogonAuthority::connect() const {
  Conversation c{"", "", 0};
  pam_conv conv{&converse, &c};
  pam_handle_t* pamh = nullptr;
  int rc = pam_start(service_.c_str(), nullptr, &conv, &pamh);
  if (pamh) pam_end(pamh, rc);
  return rc == PAM_SUCCESS ? STATUS_SUCCESS : STATUS_NO_LOGON_SERVERS;
}

uint32_t logon_failure_delay() { return requested_failure_delay; }

uint32_t LogonAuthority::logon_user(uint32_t logon_type, const char* user, size_t user_length,
                                    const std::string& domain, const char* password, size_t password_length,
                                    const std::string& remote_host, LogonToken* token, LogonProfile* profile,
                                    uint32_t* sub_status) const {
  *sub_status = 0;
  *token = LogonToken{};
  *profile = LogonProfile{};
  if (!domain.empty() && !same_name_ascii(domain, computer_name())) return STATUS_NO_SUCH_DOMAIN;
  std::string name(user, user_length);
  // PAM works on zero-terminated strings, so a name of "bob", a zero byte and "x" would be checked
  // as plain "bob". Such input is refused before PAM starts.
  if (name.empty() || name.find('\0') != std::string::npos || std::memchr(password, 0, password_length))
    return STATUS_LOGON_FAILURE;

  Conversation c{name.c_str(), password, password_length};
  pam_conv conv{&converse, &c};
  pam_handle_t* pamh = nullptr;
  int rc = pam_start(service_.c_str(), name.c_str(), &conv, &pamh);
  if (rc != PAM_SUCCESS) {
    if (pamh) pam_end(pamh, rc);
    return STATUS_INTERNAL_ERROR;
  }
  if (!remote_host.empty()) pam_set_item(pamh, PAM_RHOST, remote_host.c_str());
  // note_failure_delay only ever raises the value, so an earlier logon's delay must be cleared
  // before the stack runs.
  requested_failure_delay = 0;
  pam_set_item(pamh, PAM_FAIL_DELAY, reinterpret_cast<const void*>(&note_failure_delay));
  uint32_t status = STATUS_SUCCESS;
  rc = pam_authenticate(pamh, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  // These codes mean that PAM broke down, not that it turned the user away, so they are kept apart
  // from a failed logon.
  if (rc == PAM_ABORT || rc == PAM_SYSTEM_ERR || rc == PAM_BUF_ERR) {
    status = STATUS_INTERNAL_ERROR;
  } else if (rc != PAM_SUCCESS) {
    status = STATUS_LOGON_FAILURE;
  } else if (logon_type == LOGON_TYPE_INTERACTIVE) {
    int acct = pam_acct_mgmt(pamh, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (acct != PAM_SUCCESS) {
      status = STATUS_ACCOUNT_RESTRICTION;
      *sub_status = restriction_of(acct);
    }
  }
  // The account the stack logged on, which a module may have changed.
  std::string logged_on = name;
  if (status == STATUS_SUCCESS) {
    const void* item = nullptr;
    // The item belongs to the PAM handle, so it is copied into a string before pam_end frees it.
    if (pam_get_item(pamh, PAM_USER, &item) == PAM_SUCCESS && item) logged_on = static_cast<const char*>(item);
  }
  pam_end(pamh, rc);
  if (status != STATUS_SUCCESS) return status;

  struct passwd pw {};
  struct passwd* found = nullptr;
  // The strings in pw point into buf, which therefore has to live until the home directory is
  // mapped below.
  std::vector<char> buf(16384);
  if (getpwnam_r(logged_on.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return STATUS_LOGON_FAILURE;

  token->user = linux_user_sid(pw.pw_uid);
  // If user_group_ids yields 1000 and 27, the groups become S-1-5-5-0-n, S-1-22-2-1000,
  // S-1-22-2-27 and S-1-1-0. Relaxed order is enough, as the counter only has to hand out distinct
  // numbers.
  token->groups.push_back(Sid::make(5, {5, 0, next_logon_session.fetch_add(1, std::memory_order_relaxed)}));
  std::vector<uint32_t> gids;
  // Without a group list the token still carries the primary group.
  if (!user_group_ids(pw.pw_name, pw.pw_gid, &gids)) gids = {pw.pw_gid};
  for (uint32_t g : gids) token->groups.push_back(linux_group_sid(g));
  token->groups.push_back(world_sid());

  if (logged_on != name) profile->user_flags |= LOGON_GUEST;
  if (logon_type == LOGON_TYPE_INTERACTIVE && home_of_ && pw.pw_dir) profile->home_directory = home_of_(pw.pw_dir);
  return STATUS_SUCCESS;
}

}  // namespace platform
