// The handle table: a node number for every directory a handle has ever
// needed, kept for good in the state file ZRKSTATE.SAV so that handles stay
// valid across restarts. Two indexes over the same entries: by_name, a hash
// map by short name and parent; by_node, a vector indexed by node number
// (the numbers are dense: a record's position in the file is its node).
#pragma once
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "fs/nfs_file_handle.h"
#include "platform/system/sync.h"

namespace fs {

constexpr uint32_t STATE_MARKER = 0x54AB4DF4;
// The fixed first "previous byte" of the state file's name scrambling.
constexpr uint8_t STATE_SCRAMBLE_START = 0xA5;
constexpr const char* INVALID_NAME = "$INVALID$";
// A node number that is never given: handles built from a directory handle
// that names no directory carry it, and name nothing.
constexpr uint32_t NO_NODE = 0xFFFFFFFF;
// The parent of a filler record: after a damaged load the file is filled up
// with such records to the first new node, so that a record's position stays
// its node number. A filler's node names nothing (its parent is no node).
constexpr uint32_t FILLER_PARENT = NO_NODE;
// The smallest record: marker, parent, length 1 and the zero of an empty name.
constexpr size_t STATE_RECORD_MIN = 10;

struct HandleEntry {
  uint32_t node;
  uint32_t parent;
  char name[16];
};

class HandleTable {
 public:
  // `gate` is the handle gate (its writers also take the writer lock).
  explicit HandleTable(platform::Gate& gate);
  ~HandleTable();
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // Empties both trees.
  void reset_handle_table();

  // Reads the state file at `linux_path` (a symbolic link there is not
  // followed), creating it when missing. 1 on success, -2 when it can
  // neither be opened nor created, or not be read (it is left as it is).
  // A damaged tail is cut off. Handles given
  // out may carry any number its records could have held (the cut bytes
  // hold at most one record per STATE_RECORD_MIN), or that records lost
  // from the file's end held (each append leaves the next number in an
  // extended attribute of the file, which a file cut short still
  // carries): new numbers then start above all of them, the file filled up
  // with filler records to keep positions and numbers equal, and
  // load_damage() says what was found where. (-1, the missing registry
  // value, is the caller's check.)
  int load_handle_state(const std::string& linux_path);
  // What the last load found damaged ("" when the file was sound).
  const std::string& load_damage() const { return damage_; }

  // The entry of (parent, name), added when new: its record is appended to
  // the state file and on disk (fsync) before the entry exists, so that
  // no handle carries a number a restart could give to another directory.
  // nullptr, with the last NT error, when no memory or the record could
  // not be made durable (ERROR_DISK_FULL, ERROR_TOO_MANY_OPEN_FILES, ...):
  // then nothing is kept. Records of requests that add nodes at the same
  // time share one fsync (a group commit): each request writes its record
  // and waits until an fsync begun after that write has ended; one of
  // the waiting requests runs it for all, the others wait for it. Readers
  // of the table are not held up by the fsync.
  const HandleEntry* find_or_add_node(uint32_t parent, const char* name);
  // The entry of (parent, name) when it exists; nothing is added.
  const HandleEntry* find_node(uint32_t parent, const char* name) const;

  // Appends the short names of the node's chain, root side first, each
  // followed by a backslash. False when a node of the chain is unknown
  // (a forged handle or one from a lost state file).
  bool node_path(uint32_t node, std::string* out) const;

  // The entry of a node, or false.
  bool lookup_node(uint32_t node, HandleEntry* out) const;

  uint32_t next_node() const { return next_node_; }
  size_t size() const { return entries_.size(); }

 private:
  // by_name's key: the name as the entry holds it (16 bytes, zero-padded
  // after its end), and the parent.
  struct NameKey {
    char name[16];
    uint32_t parent;
    bool operator==(const NameKey& o) const { return parent == o.parent && memcmp(name, o.name, sizeof name) == 0; }
  };
  struct NameHash {
    size_t operator()(const NameKey& k) const {
      uint64_t h = 1469598103934665603ull ^ k.parent;  // FNV-1a over the parent and the name
      for (char c : k.name) {
        if (!c) break;
        h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
      }
      return static_cast<size_t>(h ^ (h >> 29));
    }
  };
  static NameKey name_key(uint32_t parent, const char* name);
  // load_handle_state's reading of the file, the table locked.
  int load_state_locked(const std::string& linux_path);
  const HandleEntry* search_name(uint32_t parent, const char* name) const;
  const HandleEntry* search_node(uint32_t node) const;
  void add_entry(HandleEntry* e);
  // A record written and not yet known durable, with the request (or
  // requests) that wait for it.
  struct PendingRecord {
    HandleEntry* entry = nullptr;
    NameKey key{};
    bool done = false;   // durable, and the entry in the table
    uint32_t error = 0;  // or it failed with this NT error (then not kept)
  };
  // Writes one record at state_end_ (no sync) through an open of its own;
  // on failure the file is cut back. Returns an NT error.
  uint32_t append_record(uint32_t parent, const char* name, size_t len) REQUIRES(commit_mu_);
  // Returns once `mine` is durable or failed: runs the fsync for every
  // record written so far when no other request is running one.
  void wait_durable(PendingRecord& mine) REQUIRES(commit_mu_);
  void free_trees();

  platform::Gate& gate_;
  // A later entry of an equal key takes the earlier one's place in each.
  std::unordered_map<NameKey, HandleEntry*, NameHash> by_name_;
  std::vector<HandleEntry*> by_node_;  // [node]; nullptr where no entry
  uint32_t next_node_ = 1;
  std::string state_path_;
  uint64_t state_end_ = 0;  // where the next record goes; UINT64_MAX: nowhere sound
  // The group commit (see find_or_add_node). commit_mu_ is taken before
  // the gate; it orders the records in the file and their numbers.
  platform::Mutex commit_mu_;
  std::condition_variable_any committed_;
  bool syncing_ GUARDED_BY(commit_mu_) = false;
  // What the last successful fsync covered: the file's end and next_node_.
  uint64_t durable_end_ GUARDED_BY(commit_mu_) = 0;
  uint32_t durable_next_ GUARDED_BY(commit_mu_) = 1;
  // Records written since the fsync under way (or the last) began.
  std::vector<std::shared_ptr<PendingRecord>> unsynced_ GUARDED_BY(commit_mu_);
  // Every record written and not yet durable, by key: a second request for
  // the same directory waits for the first one's record.
  std::unordered_map<NameKey, std::shared_ptr<PendingRecord>, NameHash> pending_ GUARDED_BY(commit_mu_);
  std::string damage_;
  std::vector<HandleEntry*> entries_;  // owned, never freed while running
};

// Upper-case letters of the first 11 characters become lower case.
void lower_short_name(char* name);

// Scrambles or unscrambles a state record's name in place.
void scramble_state_name(uint8_t* bytes, size_t n);
void unscramble_state_name(uint8_t* bytes, size_t n);

}  // namespace fs
