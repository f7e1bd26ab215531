/*
 * Fills a Settings from two sources, the start parameter string and the registry values under
 * SETTINGS_KEY, and derives the install, help and spool paths and the nice value. The parser and
 * read_settings write different fields, so what the command line set survives a registry read made
 * after it. Refresh and priority are reset to their defaults before the registry is asked; the
 * other numbers are overwritten only when a query succeeds.
 */
#include "host/settings.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/system/registry.h"

namespace host {

namespace {

bool starts_with_ci(const std::string& w, const char* prefix) {
  size_t n = strlen(prefix);
  return w.size() >= n && strncasecmp(w.c_str(), prefix, n) == 0;
}

}  // namespace

ParamResult parse_start_parameters(const std::string& joined, Settings* s) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < joined.size() && words.size() < 20) {
    while (i < joined.size() && joined[i] == ' ') ++i;
    if (i >= joined.size()) break;
    size_t j = i;
    while (j < joined.size() && joined[j] != ' ') ++j;
    words.push_back(joined.substr(i, j - i));
    i = j;
  }
  for (const auto& w : words) {
    // Words without a leading slash are skipped without complaint.
    if (w.empty() || w[0] != '/') continue;
    if (w.size() == 2 && (w[1] == 'h' || w[1] == 'H')) continue;
    if (starts_with_ci(w, "/l:")) {
      s->mount_log_path = w.substr(3);
      continue;
    }
    if (starts_with_ci(w, "/t:")) {
      const char* digits = w.c_str() + 3;
      char* end = nullptr;
      // A number too long or not a number is as invalid as one out of range.
      long long v = strtoll(digits, &end, 10);
      // Nine characters at most, with nothing after the number: "/t:4096" passes, "/t:" and
      // "/t:4096k" fail.
      bool numeric = *digits && *end == 0 && strlen(digits) <= 9;
      if (!numeric || v < MIN_TRANSFER_SIZE || v > MAX_TRANSFER_SIZE) return ParamResult::bad_transfer_size;
      s->transfer_size = static_cast<uint32_t>(v);
      s->transfer_size_given = true;
      continue;
    }
    // Options ahead of the unknown one have already been stored in s.
    return ParamResult::usage;
  }
  return ParamResult::ok;
}

void read_settings(const platform::Registry& reg, Settings* s) {
  s->refresh = 2;
  s->priority = 50;
  s->help_path = "zrstatus.hlp";
  uint32_t v;
  if (reg.query_dword(SETTINGS_KEY, "Refresh", &v)) s->refresh = v;
  if (reg.query_dword(SETTINGS_KEY, "Priority", &v)) s->priority = v;
  std::string dir;
  // A directory longer than 260 characters counts as absent.
  s->have_install_dir = reg.query_string(SETTINGS_KEY, "Installation Directory", &dir) && dir.size() <= 260;
  if (s->have_install_dir) {
    s->install_dir = dir;
    s->snapshot_path = dir + "\\snapdata.txt";
    std::string help = dir;
    if (help.size() > 1 && help.back() != '\\') help += "\\";
    s->help_path = help + "zrstatus.hlp";
  } else {
    s->install_dir.clear();
    s->snapshot_path = "snapdata.txt";
  }
  if (reg.query_dword(SETTINGS_KEY, "DisableLockD", &v)) s->disable_lockd = v != 0;
  if (reg.query_dword(SETTINGS_KEY, "AttrNTStyle", &v)) s->attr_nt_style = v;
  if (reg.query_dword(SETTINGS_KEY, "CheckHardLinks", &v)) s->check_hard_links = v;
  if (reg.query_dword(SETTINGS_KEY, "UpdateAccessTime", &v)) s->update_access_time = v;
  if (reg.query_dword(SETTINGS_KEY, "TcpIdleTimeout", &v) && v) s->tcp_idle_timeout = v;
  if (reg.query_dword(SETTINGS_KEY, "TcpRecordTimeout", &v) && v) s->tcp_record_timeout = v;
  if (reg.query_dword(SETTINGS_KEY, "MaxTcpConnections", &v) && v) s->max_tcp_connections = v;
  // Clamping comes first; the lower bound is itself a multiple of 4096, so rounding cannot fall
  // below it. 10000 becomes 8192 and 100000 becomes 98304.
  if (reg.query_dword(SETTINGS_KEY, "MaxTcpTransfer", &v) && v)
    s->stream_transfer_size = std::clamp(v, MIN_STREAM_TRANSFER_SIZE, MAX_STREAM_TRANSFER_SIZE) & ~uint32_t{4095};
}

std::string spool_directory_path(const platform::Registry& reg) {
  std::string path;
  bool append_spool = false;
  if (!reg.query_string(SETTINGS_KEY, "ZODIvivuvSpoolDir", &path) || path.size() >= 260) {
    path.clear();
    if (reg.query_string(SETTINGS_KEY, "Installation Directory", &path) && path.size() < 260)
      append_spool = true;
    else
      path.clear();
  }
  // Trimmed before the suffix is added, so "D:\nfs\" gives "D:\nfs\spool" with a single backslash.
  if (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  if (append_spool) path += "\\spool";
  if (path.empty()) path = "c:\\spool";
  return path;
}

void read_attr_nt_style(const platform::Registry& reg, Settings* s) {
  uint32_t v = 0;
  if (reg.query_dword(SETTINGS_KEY, "AttrNTStyle", &v)) s->attr_nt_style = v;
}

int priority_nice_value(uint32_t value) {
  // Division truncates toward zero, so -5 still gives case 0; 50 gives 1, 100 gives 3, and 132
  // gives 4, which names no class.
  int32_t signed_value = static_cast<int32_t>(value);
  switch (signed_value / 33) {
    case 0: return 19;
    case 1: return 0;
    case 2:
    case 3: return -10;
    default: return NO_PRIORITY_CLASS;
  }
}

}  // namespace host
