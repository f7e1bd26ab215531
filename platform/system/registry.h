// The registry: a REGEDIT4 text file stands in for NT's hive.
//
// The file (path from ZRWINSVR_REGISTRY, default /etc/zrwinsvr/registry.reg)
// begins with "REGEDIT4" and holds "[HKEY_LOCAL_MACHINE\...]" key lines and
// "name"=value lines: "text" (REG_SZ; \\ and \" are its escapes, and a
// backslash before any other character is taken as written), dword:xxxxxxxx,
// hex:.. (REG_BINARY), and hex(n):.. for the other types (hex(2) EXPAND_SZ,
// hex(7) MULTI_SZ, ...). "@" names the default value. ';' starts a comment
// line; LF or CRLF ends lines; a trailing '\' continues a hex list on the
// next line. Key and value names compare without regard to case, as on NT.
// Values keep the order in which they appear (their enumeration order).
//
// The file is the administrator's: a change touches only the lines of the
// value changed (a value written with the data it has is not written at
// all); a new value goes at the end of its key's section, a new key right
// after the REGEDIT4 line (not at the end, where lines an administrator
// appends later would fall into it). Comments, blank lines, order, spelling, line ends and the
// final newline stay. Every change goes through a temporary file renamed
// into place, so a crash leaves either the old or the new file; the lock
// that orders writers lives in the run directory.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/system/sync.h"

namespace platform {

enum RegType : uint32_t {
  REG_NONE = 0,
  REG_SZ = 1,
  REG_EXPAND_SZ = 2,
  REG_BINARY = 3,
  REG_DWORD = 4,
  REG_MULTI_SZ = 7,
};

struct RegValue {
  std::string name;
  uint32_t type = REG_NONE;
  // Raw data as RegQueryValueEx returns it: strings include their zero.
  std::vector<uint8_t> data;
};

class Registry {
 public:
  // Path of the registry file: $ZRWINSVR_REGISTRY or the default.
  static std::string default_path();

  // An empty registry bound to `path`; load() reads it.
  explicit Registry(std::string path);

  // Reads the file. A missing file is an empty registry (true); a file that
  // cannot be parsed gives false and `error` says at which line and why.
  bool load(std::string* error = nullptr);
  // Reads the file again for a reload: unlike load, a file that is gone,
  // cannot be read or cannot be parsed leaves the contents as they were
  // (false, with `error`).
  bool reload(std::string* error);
  // Mistakes the last read found though it could read the file: a missing
  // REGEDIT4 header. Each names the file and line.
  std::vector<std::string> load_warnings() const;
  // The first string whose single backslash was taken as written, with
  // its file and line ("" when none was).
  std::string literal_backslash_note() const;
  // The writers' lock: registry.lock in $ZRWINSVR_RUNTIME_DIR or
  // /run/zrwinsvr.
  static std::string lock_path();
  const std::string& path() const { return path_; }

  // Keys are full paths such as "HKEY_LOCAL_MACHINE\SOFTWARE\X"; the root
  // names HKLM, HKCU, ... are accepted as abbreviations.
  bool key_exists(const std::string& key) const;
  // RegQueryValueEx: false when the key or value is missing.
  bool query_value(const std::string& key, const std::string& name, RegValue* out) const;
  bool query_dword(const std::string& key, const std::string& name, uint32_t* out) const;
  // REG_SZ or REG_EXPAND_SZ text without its terminating zero.
  bool query_string(const std::string& key, const std::string& name, std::string* out) const;
  // Values of a key in enumeration order (empty when the key is missing).
  std::vector<RegValue> enum_values(const std::string& key) const;
  // Direct subkey names of a key, in file order.
  std::vector<std::string> enum_subkeys(const std::string& key) const;

  // Changes: each creates the key when needed and rewrites the file at once.
  // False when the file cannot be written (errno kept).
  bool create_key(const std::string& key);
  bool set_value(const std::string& key, const RegValue& value);
  bool set_dword(const std::string& key, const std::string& name, uint32_t v);
  bool set_string(const std::string& key, const std::string& name, const std::string& v);
  bool delete_value(const std::string& key, const std::string& name);
  // Removes the key and every key below it.
  bool delete_key(const std::string& key);

  // The file's text as it stands (for tests and tools).
  std::string serialize() const;
  // Parses `text` in place of the current contents.
  bool parse(const std::string& text, std::string* error);

 private:
  struct Key {
    std::string name;  // canonical full path
    std::vector<RegValue> values;
    // Per value, the first and last line (0-based) that hold it.
    std::vector<std::pair<size_t, size_t>> spans;
    std::vector<size_t> headers;  // the key's "[...]" lines
    size_t last_line;             // where a new value of the key goes after
  };
  // Held by every change: an flock on lock_path() shared with other
  // processes that edit the file (zrwinsvr-idmap), and a re-read of the
  // file when it changed since it was last read or written here, so that
  // their edits are not lost.
  class WriteLock {
   public:
    explicit WriteLock(Registry& r);
    ~WriteLock();
    // False when another editor changed the file and left it unreadable or
    // damaged: it is not written over.
    bool ok() const { return ok_; }

   private:
    int fd_ = -1;
    bool ok_ = true;
  };
  bool parse_text(const std::string& text, std::string* error) REQUIRES(mu_);
  static std::string text_of(const std::vector<std::string>& lines, bool final_newline);
  // "\r" when the file's lines end in CR LF.
  std::string eol() const REQUIRES(mu_);
  void note_file_state() REQUIRES(mu_);
  bool file_changed() const REQUIRES(mu_);
  Key* find_key(const std::string& key) REQUIRES(mu_);
  const Key* find_key(const std::string& key) const REQUIRES(mu_);
  // Checks that the lines read back, writes them and takes them as the
  // registry's; on failure nothing changes (errno kept).
  bool write_lines(const std::vector<std::string>& lines, bool final_newline) REQUIRES(mu_);
  bool save(const std::string& text) REQUIRES(mu_);
  // Puts a new key's line, then `values`, after the REGEDIT4 line; true
  // when they went at the end (the file then ends with a newline).
  bool insert_key(std::vector<std::string>& lines, const std::string& key, const std::vector<std::string>& values) const
      REQUIRES(mu_);

  std::string path_;
  mutable CriticalSection mu_;
  std::vector<Key> keys_ GUARDED_BY(mu_);
  std::vector<std::string> lines_ GUARDED_BY(mu_);
  bool final_newline_ GUARDED_BY(mu_) = true;
  std::vector<std::string> warnings_ GUARDED_BY(mu_);
  std::string literal_note_ GUARDED_BY(mu_);
  // The file as last read or written: inode, size, modification time.
  uint64_t seen_ino_ GUARDED_BY(mu_) = 0, seen_size_ GUARDED_BY(mu_) = 0;
  int64_t seen_mtime_ns_ GUARDED_BY(mu_) = -1;
};

// Canonical form of a key path: root expanded (HKLM -> HKEY_LOCAL_MACHINE),
// separators single backslashes, no trailing backslash.
std::string canonical_key(const std::string& key);

}  // namespace platform
