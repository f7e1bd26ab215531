// The exports file: finding it, reading its lines into the export table,
// and turning export paths into the handles of the directories they name.
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "export_lock/exports.h"
#include "fs/handles.h"
#include "fs/name_map.h"
#include "fs/request_work.h"
#include "identity/call_record.h"
#include "platform/files/nt_file_system.h"
#include "platform/system/event_log.h"
#include "platform/system/messages.h"
#include "platform/system/print_spooler.h"
#include "platform/system/registry.h"
#include "platform/system/sync.h"
#include "platform/system_calls.h"
#include "rpc/request.h"

namespace export_lock {

namespace {

constexpr unsigned MSG_NO_MEMORY = 32;
constexpr const char* TXT_NO_MEMORY = "Not enough memory to read 'exports' file.";
constexpr unsigned MSG_OPTION = 34;
constexpr const char* TXT_OPTION = "Export option '";
constexpr unsigned MSG_NOT_FOR_PRINTER = 35;
constexpr const char* TXT_NOT_FOR_PRINTER = "' not valid for Printer: ";
constexpr unsigned MSG_NOT_ON_DIRECTORY = 36;
constexpr const char* TXT_NOT_ON_DIRECTORY = "' not valid on Directory: ";
constexpr unsigned MSG_BAD_PATH = 37;
constexpr const char* TXT_BAD_PATH = "Export Directory not valid - ";

// The reason texts of codes 1 to 7 (none for 4).
struct ReasonText {
  int code;
  unsigned number;
  const char* text;
};
constexpr ReasonText REASONS[] = {
    {EXPORT_BAD_QUEUE, 38, "Invalid Printer Queue Name : "},
    {EXPORT_NO_DRIVE, 39, "Drive not specified : "},
    {EXPORT_BAD_DRIVE, 40, "Invalid syntax for Drive (use X: or /X/) : "},
    {EXPORT_NOT_FOUND, 42, "Path not found (Check case of file on disk) : "},
    {EXPORT_CANNOT_OPEN, 43, "Directory does not exist or access denied : "},
    {EXPORT_NOT_DIRECTORY, 44, "Path must be a directory not a file : "},
};

// The longest line the reader takes: past it the line buffer counts as
// unable to grow, so a damaged file cannot take the server's memory.
constexpr size_t MAX_LINE = 1u << 20;

void warn(ExportEnv& env, const std::string& text) { env.event_log.report(platform::EVENTLOG_WARNING_TYPE, 100, text); }

// A word written in another server's syntax: options in parentheses after
// a host ("host(ro)"), or a wildcard or netgroup host ("*.lan", "@staff").
bool foreign_host_word(const std::string& w) { return w.find_first_of("()*@") != std::string::npos; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_printer_path(const char* path) { return path[0] == '\0' || (path[1] != ':' && !strchr(path, '/')); }

// One line of the file, without its newline; false at the end of the
// file, or (with *no_memory) when the line cannot be held.
bool read_line(FILE* f, std::string* line, bool* no_memory) {
  line->clear();
  int c;
  bool any = false;
  while ((c = getc(f)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (line->size() >= MAX_LINE) {
      *no_memory = true;
      return false;
    }
    line->push_back(static_cast<char>(c));
  }
  if (!any) return false;
  // Text mode on NT reads CR LF as one newline.
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

// One load of the exports file into an empty table.
class Loader {
 public:
  Loader(ExportEnv& env, rpc::RpcRequest* req, std::string file) : env_(env), req_(req), file_(std::move(file)) {}

  // False when the load stopped because a line could not be held.
  bool load(FILE* f);
  const fs::VolumeFlags& flags() const { return flags_; }
  // The complaints made (each also went to the event log).
  int problems() const { return problems_; }

 private:
  void line(std::string& text);
  // False when the options hold a mistake that drops the line.
  bool options(ExportEntry* e, const std::string& head, const char* p);
  bool option(ExportEntry* e, const std::string& head, const std::string& opt, bool* mark);
  void insert(ExportEntry* e);
  void remove(ExportEntry* e);
  void lower_pass();
  void report_option(const std::string& opt, bool printer_refused, const std::string& head, bool dropped);
  // Every complaint names the file and the line.
  void complain(const std::string& text) {
    ++problems_;
    warn(env_, file_ + " line " + std::to_string(line_number_) + ": " + text);
  }

  ExportEnv& env_;
  rpc::RpcRequest* req_;
  std::string file_;
  int line_number_ = 0;
  int problems_ = 0;
  fs::VolumeFlags flags_;
};

constexpr const char* TXT_LINE_DROPPED = " - the line is not exported";

bool Loader::load(FILE* f) {
  std::string text;
  bool no_memory = false;
  while (read_line(f, &text, &no_memory)) {
    ++line_number_;
    line(text);
  }
  if (no_memory) {
    ++problems_;
    warn(env_, platform::load_message(env_.language, MSG_NO_MEMORY, TXT_NO_MEMORY));
    return false;
  }
  lower_pass();
  return true;
}

void Loader::line(std::string& text) {
  if (text.empty() || text[0] == '#') return;
  // A zero byte ends the line as the C library reads it.
  text.resize(strlen(text.c_str()));
  size_t p = 0;
  while (p < text.size() && is_blank(text[p])) ++p;
  if (p == text.size()) return;
  std::string path;
  size_t path_end;  // end of the path in the line (for messages)
  size_t rest;      // where the options begin
  size_t close = text[p] == '"' ? text.find('"', p + 1) : std::string::npos;
  if (text[p] == '"' && close == std::string::npos)
    return complain("the export path's quote is not closed: " + text.substr(p) + TXT_LINE_DROPPED);
  if (close != std::string::npos) {
    path = text.substr(p + 1, close - p - 1);
    path_end = close;
    rest = close + 1;
    while (rest < text.size() && !is_blank(text[rest])) ++rest;
  } else {
    size_t e = p;
    while (e < text.size() && !is_blank(text[e])) ++e;
    path = text.substr(p, e - p);
    path_end = rest = e;
  }

  // The volume of a drive path; its bits go into the flags even when the
  // line is rejected later.
  uint32_t fs_flags = 0;
  char letter = 0;
  if (path.size() >= 2 && path[1] == ':')
    letter = path[0];
  else if (!path.empty() && path[0] == '/')
    letter = path.size() > 1 ? path[1] : 0;
  // A Linux path ("/srv/data") is not the drive form "/c/dir".
  if (!path.empty() && path[0] == '/' && path.size() > 2 && path[2] != '/' && path[2] != '\\')
    return complain("'" + path + "' is not an NT path: write the drive, as c:\\dir or /c/dir" + TXT_LINE_DROPPED);
  if (letter || (!path.empty() && path[0] == '/')) {
    char up = static_cast<char>(toupper(static_cast<unsigned char>(letter)));
    if (up < 'A' || up > 'Z') return complain("'" + path + "' names no drive letter A to Z" + TXT_LINE_DROPPED);
    char root[4] = {up, ':', '\\', 0};
    platform::VolumeInformation vi;
    if (!env_.nt.get_volume_information(root, &vi)) {
      std::string why = env_.nt.drive_problem(up);
      if (why.empty()) why = std::string("drive ") + up + ": cannot be used";
      return complain(why + ": " + path + TXT_LINE_DROPPED);
    }
    const auto drive = static_cast<uint8_t>(up - 'A' + 1);
    flags_.set_kind(drive, vi.kind);  // as platform decided it
    env_.volume_flags.set_kind(drive, vi.kind);
    fs_flags = vi.file_system_flags;
  }

  for (const ExportEntry* e = env_.exports.first; e; e = e->next) {
    bool same = (fs_flags & platform::FILE_CASE_SENSITIVE_SEARCH) ? e->path == path
                                                                  : strcasecmp(e->path.c_str(), path.c_str()) == 0;
    if (same) return;
  }

  fs::NfsFileHandle resolved;
  int code = resolve_export_path(env_, path.c_str(), &resolved, req_);
  auto reject = [&](int reason) {
    std::string msg = platform::load_message(env_.language, MSG_BAD_PATH, TXT_BAD_PATH);
    for (const ReasonText& r : REASONS)
      if (r.code == reason) msg += platform::load_message(env_.language, r.number, r.text);
    complain(msg + path);
  };
  if (code != EXPORT_PATH_OK) return reject(code);

  auto* e = new ExportEntry();
  e->path = path;
  e->flags = EXP_EVERYONE;
  e->hosts = nullptr;
  e->next = nullptr;
  e->root_hosts = nullptr;
  memset(e->queue_name, 0, sizeof e->queue_name);
  bool printer = is_printer_path(path.c_str());
  if (printer) {
    e->flags |= EXP_PRINTER;
    for (size_t i = p; i < path_end; ++i) text[i] = static_cast<char>(toupper(static_cast<unsigned char>(text[i])));
    for (size_t i = 0; i < path.size() && i < 31; ++i)
      e->queue_name[i] = static_cast<char>(toupper(static_cast<unsigned char>(path[i])));
    e->nt_path = path;
  } else {
    fs::NfsFileHandle node;
    const char* nt = node_form(resolved, &node, req_) ? identity::record_path(node, req_) : nullptr;
    if (!nt) {
      delete e;
      return reject(EXPORT_NO_HANDLE);
    }
    e->nt_path = nt;
    memcpy(node.root_node, node.dir_node, 4);
    node.is_directory = 1;
    node.read_only = 0;
    node.is_public = 0;
    e->root_handle = node;
  }
  insert(e);
  // A mistake in the options drops the whole line: an export whose rules
  // cannot be read is not made at all.
  if (!options(e, text.substr(0, path_end), text.c_str() + rest)) remove(e);
}

void Loader::remove(ExportEntry* e) {
  for (ExportEntry** at = &env_.exports.first; *at; at = &(*at)->next)
    if (*at == e) {
      *at = e->next;
      break;
    }
  if (env_.exports.public_export == e) env_.exports.public_export = nullptr;
  e->next = nullptr;
  ExportTable::free_entry(e);
}

void Loader::insert(ExportEntry* e) {
  ExportEntry** at = &env_.exports.first;
  while (*at && (*at)->nt_path.size() >= e->nt_path.size()) at = &(*at)->next;
  e->next = *at;
  *at = e;
}

bool Loader::options(ExportEntry* e, const std::string& head, const char* p) {
  bool mark = false;  // hosts named after ro or rw= on this line are read-only
  bool good = true;
  while (*p) {
    while (is_blank(*p)) ++p;
    const char* w = p;
    while (*p && !is_blank(*p)) ++p;
    if (p == w) break;
    std::string word(w, p);
    if (word[0] != '-') {
      if (foreign_host_word(word)) {
        std::string why = "'" + word;
        why += "' is written in another server's syntax: write options as -ro,rw=host,access=host: ";
        why += head;
        why += TXT_LINE_DROPPED;
        complain(why);
        good = false;
        continue;
      }
      std::string why = add_export_host(word.data(), word.size(), e, mark ? HOST_READ_ONLY : 0);
      if (!why.empty()) complain(why.append(": ").append(head));
      e->flags &= ~EXP_EVERYONE;
      continue;
    }
    size_t i = 1;
    while (i <= word.size()) {
      size_t comma = word.find(',', i);
      if (comma == std::string::npos) comma = word.size();
      std::string opt = word.substr(i, comma - i);
      if (!opt.empty() && !option(e, head, opt, &mark)) good = false;
      i = comma + 1;
      if (i < word.size() && word[i] == '-') ++i;
    }
  }
  return good;
}

bool Loader::option(ExportEntry* e, const std::string& head, const std::string& opt, bool* mark) {
  bool printer = (e->flags & EXP_PRINTER) != 0;
  auto prefix = [&](const char* pre) { return opt.compare(0, strlen(pre), pre) == 0; };
  auto list = [&](size_t skip) { return std::string_view(opt).substr(skip); };
  auto hosts = [&](const std::vector<std::string>& problems) {
    for (std::string why : problems) complain(why.append(": ").append(head));
  };
  bool known =
      opt == "ro" || opt == "lower" || prefix("rw=") || prefix("access=") || prefix("root=") || prefix("public");
  if (!known) {
    report_option(opt, false, head, true);
    return false;
  }
  // Host lists in another server's syntax, in an option of ours.
  if ((prefix("rw=") || prefix("access=") || prefix("root=")) && foreign_host_word(opt)) {
    complain("'" + opt + "' holds a wildcard, netgroup or parenthesis, which host lists here do not take: " + head +
             TXT_LINE_DROPPED);
    return false;
  }
  if (printer && !prefix("access=")) {
    report_option(opt, true, head, false);
    return true;
  }
  if (opt == "ro") {
    e->flags |= EXP_READ_ONLY;
    *mark = true;
  } else if (opt == "lower") {
    e->flags |= EXP_LOWER;
  } else if (prefix("rw=")) {
    e->flags |= EXP_READ_ONLY;
    *mark = true;
    hosts(add_export_host_list(list(3).data(), list(3).size(), e, 0));
  } else if (prefix("access=")) {
    hosts(add_export_host_list(list(7).data(), list(7).size(), e, *mark ? HOST_READ_ONLY : 0));
    e->flags &= ~EXP_EVERYONE;
  } else if (prefix("root=")) {
    hosts(add_export_host_list(list(5).data(), list(5).size(), e, ROOT_HOST_ACCESS));
  } else if (env_.exports.public_export) {
    report_option(opt, false, head, false);
  } else {
    e->flags |= EXP_PUBLIC;
    e->root_handle.is_public = 1;
    env_.exports.public_export = e;
  }
  return true;
}

void Loader::report_option(const std::string& opt, bool printer_refused, const std::string& head, bool dropped) {
  std::string msg = platform::load_message(env_.language, MSG_OPTION, TXT_OPTION) + opt;
  msg += printer_refused ? platform::load_message(env_.language, MSG_NOT_FOR_PRINTER, TXT_NOT_FOR_PRINTER)
                         : platform::load_message(env_.language, MSG_NOT_ON_DIRECTORY, TXT_NOT_ON_DIRECTORY);
  complain(msg + head + (dropped ? TXT_LINE_DROPPED : ""));
}

// `lower` on one export makes its whole drive a lower-case drive: every
// export path on it is lower-cased.
void Loader::lower_pass() {
  ExportEntry* e = env_.exports.first;
  while (e) {
    if (e->flags & EXP_PRINTER) {
      e = e->next;
      continue;
    }
    uint8_t drive = e->root_handle.drive;
    if (!((e->flags & EXP_LOWER) || flags_.lower_case(drive))) {
      e = e->next;
      continue;
    }
    for (char& c : e->path) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (!flags_.lower_case(drive)) {
      flags_.set_lower_case(drive);
      e = env_.exports.first;  // earlier exports of the drive too
      continue;
    }
    e = e->next;
  }
}

// The exports file's NT path from UserDir or Installation Directory.
bool exports_file_path(ExportEnv& env, std::string* out) {
  std::string dir;
  if (!env.registry.query_string(env.settings_key, "UserDir", &dir) &&
      !env.registry.query_string(env.settings_key, "Installation Directory", &dir))
    return false;
  // 2047 bytes with the terminating zero; 2 or fewer is no directory.
  if (dir.size() + 1 <= 2 || dir.size() + 1 > 2047) return false;
  if (dir.back() != '\\') dir.push_back('\\');
  *out = dir + "exports";
  return true;
}

}  // namespace

int load_exports(ExportEnv& env, rpc::RpcRequest* req, ExportLoadReport* report) {
  ExportLoadReport scratch;
  if (!report) report = &scratch;
  *report = ExportLoadReport{};
  std::string path;
  if (!exports_file_path(env, &path)) {
    report->problems = 1;
    warn(env, "no exports file: neither UserDir nor Installation Directory names its directory" +
                  std::string(env.exports.first ? "; the exports in force stay" : ""));
    return -1;
  }
  report->file = path;
  platform::ExclusiveGate writer(env.export_gate);
  FILE* f = env.nt.crt_fopen(path, "r");
  if (!f) {
    int e = errno;
    report->problems = 1;
    warn(env, path + " cannot be read (" + platform::errno_text(e) + ")" +
                  (env.exports.first ? "; the exports in force stay" : "; nothing is exported"));
    return -1;
  }
  report->opened = true;
  // (A drive without a medium fails quietly here: there is no error mode
  // to set.)
  env.exports.free_entries();
  env.exports.generation.fetch_add(1);
  env.exports.drop_decisions();
  Loader loader(env, req, path);
  loader.load(f);  // a line that cannot be held stops it; the entries read so far stay
  fclose(f);
  report->problems = loader.problems();
  // The flags were only ever added to while the file was read, so requests
  // on other threads kept seeing the bits of drives that stay exported; now
  // they take this load's values.
  env.volume_flags = loader.flags();
  find_server_files(env, path, req);
  return env.exports.first ? 0 : -1;
}

int resolve_export_path(ExportEnv& env, const char* path, fs::NfsFileHandle* out, rpc::RpcRequest* req) {
  if (is_printer_path(path)) return platform::open_printer(path) ? EXPORT_PATH_OK : EXPORT_BAD_QUEUE;
  size_t len = strlen(path);
  if (len > MAX_EXPORT_PATH) return EXPORT_PATH_TOO_LONG;
  memset(out, 0, sizeof *out);
  std::string s(path, len);
  if (s[0] == '\\' || s[0] == '/') s.erase(0, 1);
  if (s.empty()) return EXPORT_NO_DRIVE;
  if (s.size() == 1) {
    s += ":\\";  // /c names the root of drive c
  } else {
    if (s[1] != ':' && s[1] != '\\' && s[1] != '/') return EXPORT_BAD_DRIVE;
    s[1] = ':';
    for (size_t i = 2; i < s.size(); ++i)
      if (s[i] == '/') s[i] = '\\';
    if (s.size() == 2 || s[2] != '\\') s.insert(2, "\\");
  }
  char letter = s[0];
  if (letter >= 'a' && letter <= 'z')
    out->drive = static_cast<uint8_t>(letter - 0x60);
  else if (letter >= 'A' && letter <= 'Z')
    out->drive = static_cast<uint8_t>(letter - 0x40);
  else
    return EXPORT_BAD_DRIVE;
  out->is_directory = 1;

  // Walk the components, each as stored on disk.
  std::string nt = {static_cast<char>(out->drive + 0x60), ':', '\\'};
  size_t i = 3;
  while (i < s.size()) {
    size_t j = s.find('\\', i);
    if (j == std::string::npos) j = s.size();
    std::string comp = s.substr(i, j - i);
    i = j + 1;
    if (comp.empty()) continue;
    // Only names: no wildcard pattern, and no step out of the directory.
    if (comp == "." || comp == ".." || comp.find_first_of("*?") != std::string::npos) return EXPORT_NOT_FOUND;
    // The name as a client would send it (a mapped name gives its generated
    // name), else, for a name NT can hold, the one stored in another case.
    std::string stored;
    if (const char* mapped = fs::map_name(*out, comp.c_str(), false, identity::record_call(req))) {
      stored = mapped;
    } else {
      if (fs::needs_mapping(comp.c_str())) return EXPORT_NOT_FOUND;
      std::string probe = nt;
      if (probe.size() > 3) probe.push_back('\\');
      probe += comp;
      platform::NtHandle fh = env.nt.find_first_file(probe, &identity::record_work(req).find_work);
      if (fh == platform::INVALID_HANDLE_VALUE) return EXPORT_NOT_FOUND;
      env.nt.find_close(fh);
      stored = identity::record_work(req).find_work.file_name;
    }
    if (nt.size() > 3) nt.push_back('\\');
    nt += stored;
    if (nt.size() > MAX_EXPORT_NT_PATH) return EXPORT_PATH_TOO_LONG;
    const fs::NfsFileHandle* child = fs::child_handle(*out, stored.c_str(), identity::record_call(req));
    if (!child) return EXPORT_NO_HANDLE;
    *out = *child;
  }

  platform::NtHandle fh = env.nt.create_file(nt, platform::READ_CONTROL | platform::FILE_READ_ATTRIBUTES,
                                             platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE,
                                             platform::OPEN_EXISTING, platform::FILE_FLAG_BACKUP_SEMANTICS);
  if (fh == platform::INVALID_HANDLE_VALUE) return EXPORT_CANNOT_OPEN;
  platform::ByHandleFileInformation info;
  bool ok = env.nt.get_file_information_by_handle(fh, &info);
  env.nt.close_handle(fh);
  if (!ok || !(info.file_attributes & platform::FILE_ATTRIBUTE_DIRECTORY)) return EXPORT_NOT_DIRECTORY;
  out->is_directory = 1;
  return EXPORT_PATH_OK;
}

}  // namespace export_lock
