// The handle table: a node number for every directory a handle has ever
// needed, kept for good in the state file ZRKSTATE.SAV so that handles stay
// valid across restarts. Two AVL trees over the same entries: by_name
// (short name, then parent) and by_node.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fs/nfs_file_handle.h"
#include "platform/system/sync.h"

namespace fs {

constexpr uint32_t STATE_MARKER = 0x54AB4DF4;
// The fixed first "previous byte" of the state file's name scrambling.
constexpr uint8_t STATE_SCRAMBLE_START = 0xA5;
constexpr const char* INVALID_NAME = "$INVALID$";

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

  // Reads the state file at `linux_path`, creating it when missing. 1 on
  // success, -2 when it can neither be opened nor created. A damaged tail
  // is cut off. (-1, the missing registry value, is the caller's check.)
  int load_handle_state(const std::string& linux_path);

  // The entry of (parent, name), added (and appended to the state file,
  // flushed to disk) when new. nullptr when no memory.
  const HandleEntry* find_or_add_node(uint32_t parent, const char* name);

  // Appends the short names of the node's chain, root side first, each
  // followed by a backslash. False when a node of the chain is unknown
  // (a forged handle or one from a lost state file).
  bool node_path(uint32_t node, std::string* out) const;

  // The entry of a node, or false.
  bool lookup_node(uint32_t node, HandleEntry* out) const;

  uint32_t next_node() const { return next_node_; }
  size_t size() const { return entries_.size(); }

 private:
  struct AvlNode;
  static void insert(AvlNode** root, HandleEntry* e, bool by_name);
  const HandleEntry* search_name(uint32_t parent, const char* name) const;
  const HandleEntry* search_node(uint32_t node) const;
  void add_entry(HandleEntry* e);
  void free_trees();

  platform::Gate& gate_;
  AvlNode* by_name_ = nullptr;
  AvlNode* by_node_ = nullptr;
  uint32_t next_node_ = 1;
  std::string state_path_;
  std::vector<HandleEntry*> entries_;  // owned, never freed while running
};

// Upper-case letters of the first 11 characters become lower case.
void lower_short_name(char* name);

// Scrambles or unscrambles a state record's name in place.
void scramble_state_name(uint8_t* bytes, size_t n);
void unscramble_state_name(uint8_t* bytes, size_t n);

}  // namespace fs
