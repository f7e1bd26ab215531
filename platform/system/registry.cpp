#include "platform/system/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/system_calls.h"

namespace platform {

namespace {

// The sizes must be compared too: strncasecmp over a.size() characters alone would take "Run" for
// "Runner".
bool iequal(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

struct RootName {
  const char* abbrev;
  const char* full;
};
constexpr RootName kRoots[] = {
    {"HKLM", "HKEY_LOCAL_MACHINE"}, {"HKCU", "HKEY_CURRENT_USER"},   {"HKCR", "HKEY_CLASSES_ROOT"},
    {"HKU", "HKEY_USERS"},          {"HKCC", "HKEY_CURRENT_CONFIG"},
};

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Also drops a carriage return at the end, so files with CRLF line ends parse the same.
std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

// Reads a quoted string starting at s[pos] == '"'; pos ends after the quote.
// \\ and \" are the escapes; a backslash before any other character is
// taken as written (c:\zr stays c:\zr), and *literal is set.
bool read_quoted(const std::string& s, size_t& pos, std::string* out, bool* literal) {
  if (pos >= s.size() || s[pos] != '"') return false;
  ++pos;
  out->clear();
  while (pos < s.size()) {
    char c = s[pos++];
    if (c == '"') return true;
    if (c == '\\' && pos < s.size() && (s[pos] == '\\' || s[pos] == '"')) {
      out->push_back(s[pos++]);
    } else {
      if (c == '\\') *literal = true;
      out->push_back(c);
    }
  }
  return false;
}

std::string quote(const std::string& s) {
  std::string r = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') r.push_back('\\');
    r.push_back(c);
  }
  r.push_back('"');
  return r;
}

// "0a,ff" gives the bytes 10 and 255. Each byte needs two digits, so "a,ff" fails; an empty list
// is valid and gives no bytes.
bool parse_hex_list(const std::string& s, std::vector<uint8_t>* out) {
  out->clear();
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ',')) ++i;
    if (i >= s.size()) break;
    int h = hexval(s[i]);
    int l = i + 1 < s.size() ? hexval(s[i + 1]) : -1;
    if (h < 0 || l < 0) return false;
    out->push_back(static_cast<uint8_t>(h * 16 + l));
    i += 2;
    // Two pairs must be separated: "0aff" is refused.
    if (i < s.size() && s[i] != ',' && s[i] != ' ' && s[i] != '\t') return false;
  }
  return true;
}

std::string hex_list(const std::vector<uint8_t>& d) {
  std::string r;
  char buf[4];
  for (size_t i = 0; i < d.size(); ++i) {
    snprintf(buf, sizeof buf, "%02x", d[i]);
    if (i) r.push_back(',');
    r += buf;
  }
  return r;
}

// Strings are stored with their closing zero: "ab" becomes 61 62 00. query_string takes it off
// again.
std::vector<uint8_t> sz_bytes(const std::string& s) {
  std::vector<uint8_t> d(s.begin(), s.end());
  d.push_back(0);
  return d;
}

// The text of a value's line (its name as given).
std::string value_line(const RegValue& v) {
  std::string out = v.name.empty() ? std::string("@") : quote(v.name);
  out += "=";
  // Text with a line break or a zero inside goes in the hex(1) form.
  bool text_ok = v.type == REG_SZ && !v.data.empty() && v.data.back() == 0 &&
                 memchr(v.data.data(), 0, v.data.size() - 1) == nullptr &&
                 memchr(v.data.data(), '\n', v.data.size()) == nullptr &&
                 memchr(v.data.data(), '\r', v.data.size()) == nullptr;
  if (text_ok) {
    out += quote(std::string(v.data.begin(), v.data.end() - 1));
  } else if (v.type == REG_DWORD && v.data.size() == 4) {
    char buf[16];
    uint32_t n = v.data[0] | v.data[1] << 8 | v.data[2] << 16 | static_cast<uint32_t>(v.data[3]) << 24;
    snprintf(buf, sizeof buf, "dword:%08x", n);
    out += buf;
  } else if (v.type == REG_BINARY) {
    out += "hex:" + hex_list(v.data);
  } else {
    char buf[24];
    snprintf(buf, sizeof buf, "hex(%x):", v.type);
    out += buf + hex_list(v.data);
  }
  return out;
}

}  // namespace

// Gives the spellings of a key one form: slashes become backslashes, leading, doubled and trailing
// separators go, and a short root is written out. "/HKLM//Software/" becomes
// "HKEY_LOCAL_MACHINE\Software". Letter case is left alone, so names still have to be compared
// with iequal.
std::string canonical_key(const std::string& key) {
  std::string k;
  for (char c : key) {
    if (c == '/') c = '\\';
    if (c == '\\' && (k.empty() || k.back() == '\\')) continue;
    k.push_back(c);
  }
  while (!k.empty() && k.back() == '\\') k.pop_back();
  size_t sep = k.find('\\');
  // Without a separator sep is npos, and the whole key is taken as the root.
  std::string root = k.substr(0, sep);
  for (const auto& r : kRoots) {
    if (iequal(root, r.abbrev)) {
      k = std::string(r.full) + (sep == std::string::npos ? "" : k.substr(sep));
      break;
    }
  }
  return k;
}

std::string Registry::default_path() {
  const char* p = getenv("ZRWINSVR_REGISTRY");
  // A variable that is set but empty counts as unset.
  if (p && *p) return p;
  return "/etc/zrwinsvr/registry.reg";
}

Registry::Registry(std::string path) : path_(std::move(path)) {}

std::string Registry::lock_path() {
  const char* env = getenv("ZRWINSVR_RUNTIME_DIR");
  std::string dir = env && *env ? env : "/run/zrwinsvr";
  return dir + "/registry.lock";
}

void Registry::note_file_state() {
  struct stat st;
  if (os::stat(path_.c_str(), &st) != 0) {
    seen_ino_ = seen_size_ = 0;
    seen_mtime_ns_ = -1;
    return;
  }
  seen_ino_ = st.st_ino;
  seen_size_ = static_cast<uint64_t>(st.st_size);
  seen_mtime_ns_ = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
}

bool Registry::file_changed() const {
  struct stat st;
  if (os::stat(path_.c_str(), &st) != 0) return false;  // gone: keep what we have
  int64_t mtime = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  return st.st_ino != seen_ino_ || static_cast<uint64_t>(st.st_size) != seen_size_ || mtime != seen_mtime_ns_;
}

Registry::WriteLock::WriteLock(Registry& r) {
  // The lock lives in the run directory, never beside the administrator's
  // file.
  std::string lock = lock_path();
  std::string dir = lock.substr(0, lock.rfind('/'));
  if (!dir.empty()) os::mkdirat(AT_FDCWD, dir.c_str(), 0700);
  fd_ = os::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ >= 0) flock(fd_, LOCK_EX);
  if (r.file_changed()) {
    std::ifstream in(r.path_, std::ios::binary);
    if (!in && errno != ENOENT) {
      ok_ = false;
      return;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    // A file another editor left unparsable is not taken over (parse keeps
    // our copy when it fails), nor written over: that would lose the edit.
    if (r.parse(ss.str(), nullptr))
      r.note_file_state();
    else
      ok_ = false;
  }
}

Registry::WriteLock::~WriteLock() {
  if (fd_ >= 0) {
    // The lock file stays on disk: if it were removed, one process could hold the old file while
    // another locks a new one of the same name.
    flock(fd_, LOCK_UN);
    close(fd_);
  }
}

bool Registry::load(std::string* error) {
  CriticalSectionLock g(mu_);
  note_file_state();
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    keys_.clear();
    lines_.clear();
    warnings_.clear();
    literal_note_.clear();
    if (errno == ENOENT) return true;
    if (error) *error = std::string("cannot open ") + path_ + ": " + platform::errno_text(errno);
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return parse_text(ss.str(), error);
}

bool Registry::reload(std::string* error) {
  CriticalSectionLock g(mu_);
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    if (error) *error = path_ + ": " + platform::errno_text(errno);
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (!parse_text(ss.str(), error)) return false;
  note_file_state();
  return true;
}

bool Registry::parse(const std::string& text, std::string* error) {
  CriticalSectionLock g(mu_);
  return parse_text(text, error);
}

std::vector<std::string> Registry::load_warnings() const {
  CriticalSectionLock g(mu_);
  return warnings_;
}

bool Registry::parse_text(const std::string& text, std::string* error) {
  // The lines as they stand (a CR before the LF stays with its line).
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  bool final_newline = text.empty() || text.back() == '\n';
  std::vector<Key> keys;
  std::vector<std::string> warnings;
  std::string literal_note;
  Key* cur = nullptr;
  bool header = false, literal_warned = false;
  int lineno = 0;
  auto fail = [&](const std::string& why) {
    if (error) *error = path_ + ": line " + std::to_string(lineno) + ": " + why;
    return false;
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    size_t first = i;
    lineno = static_cast<int>(i) + 1;
    std::string line = trim(lines[i]);
    // hex lists continue on the next line after a trailing backslash
    while (!line.empty() && line.back() == '\\' && line.find("=hex") != std::string::npos && i + 1 < lines.size()) {
      ++i;
      line.pop_back();
      line += trim(lines[i]);
    }
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (keys.empty() && !cur && !header) {
      if (line == "REGEDIT4" || line.rfind("Windows Registry Editor", 0) == 0) {
        header = true;
        continue;
      }
    }
    if (line[0] == '[') {
      if (line.back() != ']') return fail("key line without closing ']'");
      std::string name = line.substr(1, line.size() - 2);
      if (!name.empty() && name[0] == '-') {  // [-key] deletes in .reg files; ignored here
        cur = nullptr;
        continue;
      }
      name = canonical_key(name);
      if (name.empty()) return fail("empty key name");
      cur = nullptr;
      for (auto& k : keys)
        if (iequal(k.name, name)) cur = &k;
      if (!cur) {
        keys.push_back(Key{name, {}, {}, {}, 0});
        cur = &keys.back();
      }
      cur->headers.push_back(i);
      cur->last_line = i;
      continue;
    }
    if (!cur) return fail("value outside any key");
    RegValue v;
    size_t pos = 0;
    bool literal = false;
    if (line[0] == '@') {
      pos = 1;
    } else if (line[0] == '"') {
      if (!read_quoted(line, pos, &v.name, &literal)) return fail("unterminated value name");
    } else {
      return fail("expected \"name\"=value");
    }
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    if (pos >= line.size() || line[pos] != '=') return fail("missing '='");
    ++pos;
    std::string rhs = trim(line.substr(pos));
    if (!rhs.empty() && rhs[0] == '"') {
      size_t p2 = 0;
      std::string str;
      if (!read_quoted(rhs, p2, &str, &literal)) return fail("unterminated string");
      v.type = REG_SZ;
      v.data = sz_bytes(str);
    } else if (rhs.rfind("dword:", 0) == 0) {
      std::string h = rhs.substr(6);
      if (h.empty() || h.size() > 8) return fail("bad dword");
      uint32_t n = 0;
      for (char c : h) {
        int x = hexval(c);
        if (x < 0) return fail("bad dword");
        n = n * 16 + static_cast<uint32_t>(x);
      }
      v.type = REG_DWORD;
      v.data = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                static_cast<uint8_t>(n >> 24)};
    } else if (rhs.rfind("hex:", 0) == 0) {
      v.type = REG_BINARY;
      if (!parse_hex_list(rhs.substr(4), &v.data)) return fail("bad hex list");
    } else if (rhs.rfind("hex(", 0) == 0) {
      size_t close = rhs.find("):");
      if (close == std::string::npos) return fail("bad hex(n): form");
      std::string t = rhs.substr(4, close - 4);
      char* end = nullptr;
      unsigned long tv = strtoul(t.c_str(), &end, 16);
      if (t.empty() || *end) return fail("bad hex(n) type");
      v.type = static_cast<uint32_t>(tv);
      if (!parse_hex_list(rhs.substr(close + 2), &v.data)) return fail("bad hex list");
    } else if (rhs == "-") {
      continue;  // deletion marker of .reg files
    } else {
      return fail("unknown value form");
    }
    if (literal && !literal_warned) {
      literal_warned = true;
      literal_note = (path_ + ": line " + std::to_string(lineno) +
                      ": a single backslash before a character other than \\ or \" is taken as written; write \\\\ "
                      "for a backslash (" +
                      trim(lines[first]) + ")");
    }
    cur->last_line = i;
    bool replaced = false;
    for (size_t n = 0; n < cur->values.size(); ++n)
      if (iequal(cur->values[n].name, v.name)) {
        cur->values[n] = v;
        cur->spans[n] = {first, i};
        replaced = true;
      }
    if (!replaced) {
      cur->values.push_back(std::move(v));
      cur->spans.push_back({first, i});
    }
  }
  if (!header && !lines.empty())
    warnings.insert(warnings.begin(),
                    path_ + ": line 1: the file does not begin with REGEDIT4, the registry file's header");
  keys_ = std::move(keys);
  lines_ = std::move(lines);
  final_newline_ = final_newline;
  warnings_ = std::move(warnings);
  literal_note_ = std::move(literal_note);
  return true;
}

std::string Registry::literal_backslash_note() const {
  CriticalSectionLock g(mu_);
  return literal_note_;
}

std::string Registry::serialize() const {
  CriticalSectionLock g(mu_);
  return text_of(lines_, final_newline_);
}

std::string Registry::text_of(const std::vector<std::string>& lines, bool final_newline) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    if (i + 1 < lines.size() || final_newline) out += "\n";
  }
  return out;
}

// Call with mu_ held. The pointer is good until keys_ is next added to, erased from or replaced.
Registry::Key* Registry::find_key(const std::string& key) {
  std::string c = canonical_key(key);
  for (auto& k : keys_)
    if (iequal(k.name, c)) return &k;
  return nullptr;
}

const Registry::Key* Registry::find_key(const std::string& key) const {
  return const_cast<Registry*>(this)->find_key(key);
}

bool Registry::key_exists(const std::string& key) const {
  CriticalSectionLock g(mu_);
  if (find_key(key)) return true;
  // A key also exists when some key lies below it.
  std::string prefix = canonical_key(key) + "\\";
  for (const auto& k : keys_)
    if (k.name.size() > prefix.size() && strncasecmp(k.name.c_str(), prefix.c_str(), prefix.size()) == 0) return true;
  return false;
}

// Copies the value out, so the result stays valid after mu_ is released. With a null `out` it just
// tests for existence.
bool Registry::query_value(const std::string& key, const std::string& name, RegValue* out) const {
  CriticalSectionLock g(mu_);
  const Key* k = find_key(key);
  if (!k) return false;
  for (const auto& v : k->values)
    if (iequal(v.name, name)) {
      if (out) *out = v;
      return true;
    }
  return false;
}

bool Registry::query_dword(const std::string& key, const std::string& name, uint32_t* out) const {
  RegValue v;
  if (!query_value(key, name, &v) || v.data.size() != 4) return false;
  // Four bytes of REG_BINARY are read as a number too, lowest byte first: 10 00 00 00 gives 16.
  if (v.type != REG_DWORD && v.type != REG_BINARY) return false;
  *out = v.data[0] | v.data[1] << 8 | v.data[2] << 16 | static_cast<uint32_t>(v.data[3]) << 24;
  return true;
}

bool Registry::query_string(const std::string& key, const std::string& name, std::string* out) const {
  RegValue v;
  if (!query_value(key, name, &v)) return false;
  // REG_EXPAND_SZ text is returned as stored, with its %NAME% parts unexpanded. All closing zeros
  // are removed, zeros inside stay.
  if (v.type != REG_SZ && v.type != REG_EXPAND_SZ) return false;
  size_t n = v.data.size();
  while (n > 0 && v.data[n - 1] == 0) --n;
  out->assign(v.data.begin(), v.data.begin() + static_cast<long>(n));
  return true;
}

std::vector<RegValue> Registry::enum_values(const std::string& key) const {
  CriticalSectionLock g(mu_);
  const Key* k = find_key(key);
  return k ? k->values : std::vector<RegValue>{};
}

// Children are derived from the full names: for "A", a stored "A\B\C" yields "B" even when "A\B"
// has no entry of its own. Duplicates are dropped without regard to case, in order of first
// appearance.
std::vector<std::string> Registry::enum_subkeys(const std::string& key) const {
  CriticalSectionLock g(mu_);
  std::string prefix = canonical_key(key) + "\\";
  std::vector<std::string> out;
  for (const auto& k : keys_) {
    if (k.name.size() <= prefix.size() || strncasecmp(k.name.c_str(), prefix.c_str(), prefix.size()) != 0) continue;
    std::string rest = k.name.substr(prefix.size());
    std::string child = rest.substr(0, rest.find('\\'));
    bool seen = false;
    for (const auto& o : out) seen = seen || iequal(o, child);
    if (!seen) out.push_back(child);
  }
  return out;
}

bool Registry::write_lines(const std::vector<std::string>& lines, bool final_newline) {
  std::string text = text_of(lines, final_newline);
  // What is written must read back: a change never leaves a file the
  // server would refuse.
  std::vector<Key> keep_keys = keys_;
  std::vector<std::string> keep_lines = lines_, keep_warnings = warnings_;
  std::string keep_note = literal_note_;
  bool keep_final = final_newline_;
  int e = EINVAL;
  if (parse_text(text, nullptr)) {
    if (save(text)) return true;
    e = errno;
  }
  // What was in force stays.
  keys_ = std::move(keep_keys);
  lines_ = std::move(keep_lines);
  warnings_ = std::move(keep_warnings);
  literal_note_ = std::move(keep_note);
  final_newline_ = keep_final;
  errno = e;
  return false;
}

bool Registry::save(const std::string& text) {
  // A registry file reached through a link is written where it lies.
  char real[PATH_MAX];
  std::string target = realpath(path_.c_str(), real) ? std::string(real) : path_;
  std::string tmp = target + ".tmp." + std::to_string(getpid());
  int fd = os::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = os::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      os::unlink(tmp.c_str());
      errno = e;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Keep the mode and owner of the file being replaced.
  struct stat st;
  if (os::stat(target.c_str(), &st) == 0) {
    os::fchmod(fd, st.st_mode & 07777);
    if (os::fchown(fd, st.st_uid, st.st_gid) != 0) {
      // Not the owner's to give: the mode still stands.
    }
  }
  if (os::fsync(fd) != 0 || close(fd) != 0) {
    os::unlink(tmp.c_str());
    return false;
  }
  if (os::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    os::unlink(tmp.c_str());
    errno = e;
    return false;
  }
  note_file_state();
  return true;
}

std::string Registry::eol() const {
  for (const std::string& l : lines_)
    if (!l.empty()) return l.back() == '\r' ? "\r" : "";
  return "";
}

bool Registry::insert_key(std::vector<std::string>& lines, const std::string& key,
                          const std::vector<std::string>& values) const {
  // A new key goes right after the REGEDIT4 line, not at the end: lines an
  // administrator appends later stay in the section they see last.
  std::string cr = eol();
  std::vector<std::string> block = {"[" + canonical_key(key) + "]" + cr};
  block.insert(block.end(), values.begin(), values.end());
  if (lines.empty()) {
    lines = {"REGEDIT4" + cr, cr};
    lines.insert(lines.end(), block.begin(), block.end());
    return true;
  }
  size_t at = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string t = trim(lines[i]);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t == "REGEDIT4" || t.rfind("Windows Registry Editor", 0) == 0) at = i + 1;
    break;
  }
  bool at_end = at >= lines.size();
  // A blank line between the new key and what was there.
  if (at > 0) block.insert(block.begin(), cr);
  if (!at_end && !trim(lines[at]).empty()) block.push_back(cr);
  lines.insert(lines.begin() + static_cast<long>(at), block.begin(), block.end());
  return at_end;
}

bool Registry::create_key(const std::string& key) {
  CriticalSectionLock g(mu_);
  WriteLock wl(*this);
  if (!wl.ok()) {
    errno = EINVAL;
    return false;
  }
  if (find_key(key)) return true;
  std::vector<std::string> lines = lines_;
  bool final_newline = insert_key(lines, key, {}) || final_newline_;
  return write_lines(lines, final_newline);
}

bool Registry::set_value(const std::string& key, const RegValue& value) {
  CriticalSectionLock g(mu_);
  WriteLock wl(*this);
  if (!wl.ok()) {
    errno = EINVAL;
    return false;
  }
  std::vector<std::string> lines = lines_;
  std::string cr = eol();
  bool final_newline = final_newline_;
  Key* k = find_key(key);
  if (k) {
    for (size_t n = 0; n < k->values.size(); ++n) {
      if (!iequal(k->values[n].name, value.name)) continue;
      RegValue& old = k->values[n];
      if (old.type == value.type && old.data == value.data) return true;  // nothing to write
      // The value's own line, its name spelled as the file has it.
      RegValue v{old.name, value.type, value.data};
      auto [first, last] = k->spans[n];
      lines.erase(lines.begin() + static_cast<long>(first) + 1, lines.begin() + static_cast<long>(last) + 1);
      lines[first] = value_line(v) + cr;
      return write_lines(lines, final_newline);
    }
    // A new value goes at the end of its key's section.
    size_t at = k->last_line + 1;
    if (at >= lines.size()) final_newline = true;
    lines.insert(lines.begin() + static_cast<long>(at), value_line(value) + cr);
    return write_lines(lines, final_newline);
  }
  final_newline = insert_key(lines, key, {value_line(value) + cr}) || final_newline;
  return write_lines(lines, final_newline);
}

bool Registry::set_dword(const std::string& key, const std::string& name, uint32_t n) {
  RegValue v{name,
             REG_DWORD,
             {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
              static_cast<uint8_t>(n >> 24)}};
  return set_value(key, v);
}

bool Registry::set_string(const std::string& key, const std::string& name, const std::string& s) {
  return set_value(key, RegValue{name, REG_SZ, sz_bytes(s)});
}

bool Registry::delete_value(const std::string& key, const std::string& name) {
  CriticalSectionLock g(mu_);
  WriteLock wl(*this);
  if (!wl.ok()) {
    errno = EINVAL;
    return false;
  }
  Key* k = find_key(key);
  if (!k) return false;
  for (size_t n = 0; n < k->values.size(); ++n) {
    if (!iequal(k->values[n].name, name)) continue;
    std::vector<std::string> lines = lines_;
    auto [first, last] = k->spans[n];
    lines.erase(lines.begin() + static_cast<long>(first), lines.begin() + static_cast<long>(last) + 1);
    return write_lines(lines, final_newline_);
  }
  return false;
}

bool Registry::delete_key(const std::string& key) {
  CriticalSectionLock g(mu_);
  WriteLock wl(*this);
  if (!wl.ok()) {
    errno = EINVAL;
    return false;
  }
  std::string c = canonical_key(key);
  std::string prefix = c + "\\";
  // The key lines and value lines of the key and every key below it; the
  // comments among them stay.
  std::vector<size_t> gone;
  for (const Key& k : keys_) {
    bool below = iequal(k.name, c) ||
                 (k.name.size() > prefix.size() && strncasecmp(k.name.c_str(), prefix.c_str(), prefix.size()) == 0);
    if (!below) continue;
    for (size_t h : k.headers) gone.push_back(h);
    for (auto [first, last] : k.spans)
      for (size_t i = first; i <= last; ++i) gone.push_back(i);
  }
  if (gone.empty()) return false;
  std::sort(gone.begin(), gone.end());
  gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
  std::vector<std::string> lines;
  size_t g_at = 0;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (g_at < gone.size() && gone[g_at] == i) {
      ++g_at;
      continue;
    }
    lines.push_back(lines_[i]);
  }
  return write_lines(lines, final_newline_);
}

}  // namespace platform
