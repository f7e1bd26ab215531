#include "fs/handle_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace fs {

struct HandleTable::AvlNode {
  AvlNode* left;
  AvlNode* right;
  int height;
  HandleEntry* entry;
};

namespace {

int compare_name(const HandleEntry* a, uint32_t parent, const char* name) {
  int c = strncmp(a->name, name, sizeof a->name);  // unsigned bytes: strncmp compares as unsigned char
  if (c != 0) return c;
  return a->parent < parent ? -1 : a->parent > parent ? 1 : 0;
}

int key_compare(const HandleEntry* a, const HandleEntry* b, bool by_name) {
  if (by_name) return -compare_name(b, a->parent, a->name);
  return a->node < b->node ? -1 : a->node > b->node ? 1 : 0;
}

template <typename N>
int h(N* n) {
  return n ? n->height : 0;
}

template <typename N>
void fix(N* n) {
  n->height = 1 + std::max(h(n->left), h(n->right));
}

template <typename N>
N* rotate_right(N* y) {
  N* x = y->left;
  y->left = x->right;
  x->right = y;
  fix(y);
  fix(x);
  return x;
}

template <typename N>
N* rotate_left(N* x) {
  N* y = x->right;
  x->right = y->left;
  y->left = x;
  fix(x);
  fix(y);
  return y;
}

template <typename N>
N* rebalance(N* n) {
  fix(n);
  int bf = h(n->left) - h(n->right);
  if (bf > 1) {
    if (h(n->left->left) < h(n->left->right)) n->left = rotate_left(n->left);
    return rotate_right(n);
  }
  if (bf < -1) {
    if (h(n->right->right) < h(n->right->left)) n->right = rotate_right(n->right);
    return rotate_left(n);
  }
  return n;
}

template <typename N>
N* insert_rec(N* root, N* n, bool by_name, bool* replaced) {
  if (!root) return n;
  int c = key_compare(n->entry, root->entry, by_name);
  if (c == 0) {
    // An equal key: the new entry takes the existing tree node.
    root->entry = n->entry;
    *replaced = true;
    return root;
  }
  if (c < 0) root->left = insert_rec(root->left, n, by_name, replaced);
  else root->right = insert_rec(root->right, n, by_name, replaced);
  return rebalance(root);
}

template <typename N>
void free_rec(N* n) {
  if (!n) return;
  free_rec(n->left);
  free_rec(n->right);
  delete n;
}

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

void lower_short_name(char* name) {
  for (int i = 0; i < 11 && name[i]; ++i)
    if (name[i] >= 'A' && name[i] <= 'Z') name[i] = static_cast<char>(name[i] - 'A' + 'a');
}

void scramble_state_name(uint8_t* bytes, size_t n) {
  uint8_t prev = STATE_SCRAMBLE_START;
  for (size_t i = 0; i < n; ++i) {
    uint8_t plain = bytes[i];
    bytes[i] = plain ^ prev;
    prev = plain;
  }
}

void unscramble_state_name(uint8_t* bytes, size_t n) {
  uint8_t prev = STATE_SCRAMBLE_START;
  for (size_t i = 0; i < n; ++i) {
    bytes[i] ^= prev;
    prev = bytes[i];
  }
}

HandleTable::HandleTable(platform::Gate& gate) : gate_(gate) {}

HandleTable::~HandleTable() {
  free_trees();
  for (HandleEntry* e : entries_) delete e;
}

void HandleTable::free_trees() {
  free_rec(by_name_);
  free_rec(by_node_);
  by_name_ = by_node_ = nullptr;
}

void HandleTable::reset_handle_table() {
  platform::ExclusiveGate g(gate_);
  free_trees();
  next_node_ = 1;
}

void HandleTable::insert(AvlNode** root, HandleEntry* e, bool by_name) {
  auto* n = new (std::nothrow) AvlNode{nullptr, nullptr, 1, e};
  if (!n) return;
  bool replaced = false;
  *root = insert_rec(*root, n, by_name, &replaced);
  if (replaced) delete n;  // the entry went into the existing tree node
}

void HandleTable::add_entry(HandleEntry* e) {
  insert(&by_name_, e, true);
  insert(&by_node_, e, false);
  entries_.push_back(e);
}

const HandleEntry* HandleTable::search_name(uint32_t parent, const char* name) const {
  const AvlNode* n = by_name_;
  while (n) {
    int c = compare_name(n->entry, parent, name);
    if (c == 0) return n->entry;
    n = c > 0 ? n->left : n->right;
  }
  return nullptr;
}

const HandleEntry* HandleTable::search_node(uint32_t node) const {
  const AvlNode* n = by_node_;
  while (n) {
    if (n->entry->node == node) return n->entry;
    n = node < n->entry->node ? n->left : n->right;
  }
  return nullptr;
}

int HandleTable::load_handle_state(const std::string& linux_path) {
  platform::ExclusiveGate g(gate_);
  state_path_ = linux_path;
  int fd = open(linux_path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    fd = open(linux_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -2;
    close(fd);
    return 1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return -2;
  }
  std::vector<uint8_t> data(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < data.size()) {
    ssize_t r = pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  size_t pos = 0, sound_end = 0;
  while (pos + 9 <= got) {
    uint32_t marker = NfsFileHandle::le32(&data[pos]);
    uint32_t parent = NfsFileHandle::le32(&data[pos + 4]);
    uint8_t len = data[pos + 8];
    if (marker != STATE_MARKER || len == 0 || len > 13 || pos + 9 + len > got) break;
    uint8_t name[13];
    memcpy(name, &data[pos + 9], len);
    unscramble_state_name(name, len);
    if (name[len - 1] != 0) break;
    // A directory name is one component; path syntax means a damaged file.
    if (strpbrk(reinterpret_cast<const char*>(name), "\\/:")) break;
    auto* e = new (std::nothrow) HandleEntry{};
    if (!e) break;
    e->node = next_node_++;
    e->parent = parent;
    memcpy(e->name, name, len);
    add_entry(e);
    pos += 9 + len;
    sound_end = pos;
  }
  if (sound_end != static_cast<size_t>(st.st_size)) {
    if (ftruncate(fd, static_cast<off_t>(sound_end)) == 0) fdatasync(fd);
  }
  close(fd);
  return 1;
}

const HandleEntry* HandleTable::find_or_add_node(uint32_t parent, const char* name) {
  if (strnlen(name, 13) > 12) return nullptr;  // not a terminated short name
  {
    platform::SharedGate g(gate_);
    if (const HandleEntry* e = search_name(parent, name)) return e;
  }
  size_t len = strnlen(name, 13);
  if (len > 12) return nullptr;
  for (size_t i = 0; i < len; ++i)
    if (name[i] == '\\' || name[i] == '/' || name[i] == ':') return nullptr;
  auto* e = new (std::nothrow) HandleEntry{};
  if (!e) return nullptr;
  platform::ExclusiveGate g(gate_);
  // Another request may have added it meanwhile; one node per name is kept.
  if (const HandleEntry* again = search_name(parent, name)) {
    delete e;
    return again;
  }
  e->node = next_node_++;
  e->parent = parent;
  memcpy(e->name, name, len);
  add_entry(e);
  if (!state_path_.empty()) {
    // The record must be on disk before a handle carrying the node leaves
    // the server: after a power loss the node would otherwise be handed to
    // another directory and old handles would reach the wrong files.
    int fd = open(state_path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      uint8_t rec[9 + 13];
      NfsFileHandle::put_le32(rec, STATE_MARKER);
      NfsFileHandle::put_le32(rec + 4, parent);
      rec[8] = static_cast<uint8_t>(len + 1);
      memcpy(rec + 9, name, len);
      rec[9 + len] = 0;
      scramble_state_name(rec + 9, len + 1);
      if (write_all(fd, rec, 9 + len + 1)) fdatasync(fd);
      close(fd);
    }
  }
  return e;
}

bool HandleTable::lookup_node(uint32_t node, HandleEntry* out) const {
  platform::SharedGate g(gate_);
  const HandleEntry* e = search_node(node);
  if (!e) return false;
  *out = *e;
  return true;
}

bool HandleTable::node_path(uint32_t node, std::string* out) const {
  // Collect the chain leaf first, then append root side first. A chain
  // longer than the table is a loop from a damaged file: refuse it.
  HandleEntry chain[64];
  size_t depth = 0;
  std::vector<HandleEntry> deep;
  {
    platform::SharedGate g(gate_);
    size_t limit = entries_.size() + 1;
    while (node != 0) {
      const HandleEntry* e = search_node(node);
      if (!e || deep.size() + depth >= limit) return false;
      if (depth < 64) chain[depth++] = *e;
      else deep.push_back(*e);
      node = e->parent;
    }
  }
  for (size_t i = deep.size(); i-- > 0;) {
    out->append(deep[i].name);
    out->push_back('\\');
  }
  for (size_t i = depth; i-- > 0;) {
    out->append(chain[i].name);
    out->push_back('\\');
  }
  return true;
}

}  // namespace fs
