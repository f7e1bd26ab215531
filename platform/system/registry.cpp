#include "platform/system/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/system_calls.h"

namespace platform {

namespace {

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

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

// Reads a quoted string starting at s[pos] == '"'; pos ends after the quote.
bool read_quoted(const std::string& s, size_t& pos, std::string* out) {
  if (pos >= s.size() || s[pos] != '"') return false;
  ++pos;
  out->clear();
  while (pos < s.size()) {
    char c = s[pos++];
    if (c == '"') return true;
    if (c == '\\') {
      if (pos >= s.size()) return false;
      char n = s[pos++];
      if (n == 'n')
        out->push_back('\n');
      else
        out->push_back(n);  // \\ and \" (and any other escaped char)
    } else {
      out->push_back(c);
    }
  }
  return false;
}

std::string quote(const std::string& s) {
  std::string r = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') r.push_back('\\');
    if (c == '\n') {
      r += "\\n";
      continue;
    }
    r.push_back(c);
  }
  r.push_back('"');
  return r;
}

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

std::vector<uint8_t> sz_bytes(const std::string& s) {
  std::vector<uint8_t> d(s.begin(), s.end());
  d.push_back(0);
  return d;
}

}  // namespace

std::string canonical_key(const std::string& key) {
  std::string k;
  for (char c : key) {
    if (c == '/') c = '\\';
    if (c == '\\' && (k.empty() || k.back() == '\\')) continue;
    k.push_back(c);
  }
  while (!k.empty() && k.back() == '\\') k.pop_back();
  size_t sep = k.find('\\');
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
  if (p && *p) return p;
  return "/etc/zrwinsvr/registry.reg";
}

Registry::Registry(std::string path) : path_(std::move(path)) {}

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
  std::string lock_path = r.path_ + ".lock";
  fd_ = os::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ >= 0) flock(fd_, LOCK_EX);
  if (r.file_changed()) {
    std::ifstream in(r.path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // A file another editor left unparsable is not taken over: parse keeps
    // our copy when it fails.
    r.parse(ss.str(), nullptr);
    r.note_file_state();
  }
}

Registry::WriteLock::~WriteLock() {
  if (fd_ >= 0) {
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
    if (errno == ENOENT) return true;
    if (error) *error = std::string("cannot open ") + path_ + ": " + strerror(errno);
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return parse(ss.str(), error);
}

bool Registry::parse(const std::string& text, std::string* error) {
  CriticalSectionLock g(mu_);
  std::vector<Key> keys;
  Key* cur = nullptr;
  std::istringstream in(text);
  std::string raw;
  int lineno = 0;
  auto fail = [&](const std::string& why) {
    if (error) *error = path_ + ": line " + std::to_string(lineno) + ": " + why;
    return false;
  };
  while (std::getline(in, raw)) {
    ++lineno;
    std::string line = trim(raw);
    // hex lists continue on the next line after a trailing backslash
    while (!line.empty() && line.back() == '\\' && line.find("=hex") != std::string::npos) {
      std::string next;
      if (!std::getline(in, next)) break;
      ++lineno;
      line.pop_back();
      line += trim(next);
    }
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (lineno == 1 || (keys.empty() && !cur)) {
      if (line == "REGEDIT4" || line.rfind("Windows Registry Editor", 0) == 0) continue;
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
        keys.push_back(Key{name, {}});
        cur = &keys.back();
      }
      continue;
    }
    if (!cur) return fail("value outside any key");
    RegValue v;
    size_t pos = 0;
    if (line[0] == '@') {
      pos = 1;
    } else if (line[0] == '"') {
      if (!read_quoted(line, pos, &v.name)) return fail("unterminated value name");
    } else {
      return fail("expected \"name\"=value");
    }
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    if (pos >= line.size() || line[pos] != '=') return fail("missing '='");
    ++pos;
    std::string rhs = trim(line.substr(pos));
    if (!rhs.empty() && rhs[0] == '"') {
      size_t p2 = 0;
      std::string s;
      if (!read_quoted(rhs, p2, &s)) return fail("unterminated string");
      v.type = REG_SZ;
      v.data = sz_bytes(s);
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
    bool replaced = false;
    for (auto& old : cur->values)
      if (iequal(old.name, v.name)) {
        old = v;
        replaced = true;
      }
    if (!replaced) cur->values.push_back(std::move(v));
  }
  keys_ = std::move(keys);
  return true;
}

std::string Registry::serialize() const {
  CriticalSectionLock g(mu_);
  std::string out = "REGEDIT4\n";
  for (const auto& k : keys_) {
    out += "\n[" + k.name + "]\n";
    for (const auto& v : k.values) {
      out += v.name.empty() ? std::string("@") : quote(v.name);
      out += "=";
      bool text_ok = v.type == REG_SZ && !v.data.empty() && v.data.back() == 0 &&
                     memchr(v.data.data(), 0, v.data.size() - 1) == nullptr;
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
      out += "\n";
    }
  }
  return out;
}

Registry::Key* Registry::find_key(const std::string& key) {
  std::string c = canonical_key(key);
  for (auto& k : keys_)
    if (iequal(k.name, c)) return &k;
  return nullptr;
}

const Registry::Key* Registry::find_key(const std::string& key) const {
  return const_cast<Registry*>(this)->find_key(key);
}

Registry::Key* Registry::ensure_key(const std::string& key) {
  if (Key* k = find_key(key)) return k;
  keys_.push_back(Key{canonical_key(key), {}});
  return &keys_.back();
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
  if (v.type != REG_DWORD && v.type != REG_BINARY) return false;
  *out = v.data[0] | v.data[1] << 8 | v.data[2] << 16 | static_cast<uint32_t>(v.data[3]) << 24;
  return true;
}

bool Registry::query_string(const std::string& key, const std::string& name, std::string* out) const {
  RegValue v;
  if (!query_value(key, name, &v)) return false;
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

bool Registry::save() {
  std::string text = serialize();
  std::string tmp = path_ + ".tmp." + std::to_string(getpid());
  int fd = os::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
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
  // Keep the mode of the file being replaced.
  struct stat st;
  if (os::stat(path_.c_str(), &st) == 0) os::fchmod(fd, st.st_mode & 07777);
  if (os::fsync(fd) != 0 || close(fd) != 0) {
    os::unlink(tmp.c_str());
    return false;
  }
  if (os::rename(tmp.c_str(), path_.c_str()) != 0) {
    int e = errno;
    os::unlink(tmp.c_str());
    errno = e;
    return false;
  }
  note_file_state();
  return true;
}

bool Registry::create_key(const std::string& key) {
  CriticalSectionLock g(mu_);
  WriteLock wl(*this);
  if (find_key(key)) return true;
  ensure_key(key);
  return save();
}

bool Registry::set_value(const std::string& key, const RegValue& value) {
  CriticalSectionLock g(mu_);
  WriteLock wl(*this);
  Key* k = ensure_key(key);
  bool replaced = false;
  for (auto& v : k->values)
    if (iequal(v.name, value.name)) {
      v.type = value.type;
      v.data = value.data;
      replaced = true;
    }
  if (!replaced) k->values.push_back(value);
  return save();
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
  Key* k = find_key(key);
  if (!k) return false;
  for (auto it = k->values.begin(); it != k->values.end(); ++it)
    if (iequal(it->name, name)) {
      k->values.erase(it);
      return save();
    }
  return false;
}

bool Registry::delete_key(const std::string& key) {
  CriticalSectionLock g(mu_);
  WriteLock wl(*this);
  std::string c = canonical_key(key);
  std::string prefix = c + "\\";
  size_t before = keys_.size();
  std::erase_if(keys_, [&](const Key& k) {
    return iequal(k.name, c) ||
           (k.name.size() > prefix.size() && strncasecmp(k.name.c_str(), prefix.c_str(), prefix.size()) == 0);
  });
  if (keys_.size() == before) return false;
  return save();
}

}  // namespace platform
