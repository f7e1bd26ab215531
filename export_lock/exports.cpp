// The export table's readers: the gate, host lists, the MNT decision of an
// export, root access, printer checks and the per-call export check.
#include "export_lock/exports.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstring>
#include <vector>

#include "fs/handle_table.h"
#include "fs/handles.h"
#include "identity/call_record.h"
#include "platform/system/host_names.h"
#include "rpc/request.h"

namespace export_lock {

// ---- The table's state ----

ExportTable::~ExportTable() { free_entries(); }

void ExportTable::free_entry(ExportEntry* e) {
  while (e->hosts) {
    ExportHost* h = e->hosts;
    e->hosts = h->next;
    delete h;
  }
  while (e->root_hosts) {
    RootHost* r = e->root_hosts;
    e->root_hosts = r->next;
    delete r;
  }
  delete e;
}

void ExportTable::free_entries() {
  while (first) {
    ExportEntry* e = first;
    first = e->next;
    free_entry(e);
  }
  public_export = nullptr;
}

size_t ExportTable::KeyHash::operator()(const Key& k) const {
  size_t h = std::hash<std::string>()(k.machine);
  h ^= (k.addr.hash() * 0x9E3779B97F4A7C15ULL) + (static_cast<size_t>(k.root_node) << 8) + k.drive +
       (k.has_machine ? 0x100000000ULL : 0);
  return h;
}

bool ExportTable::cached(const platform::IpAddress& addr, const char* machine, uint8_t drive, uint32_t root_node,
                         Decision* out) {
  Key k{addr, root_node, drive, machine != nullptr, machine ? machine : ""};
  Shard& s = shards_[KeyHash()(k) % SHARDS];
  std::lock_guard<std::mutex> g(s.mu);
  auto it = s.map.find(k);
  if (it == s.map.end() || it->second.generation != generation.load()) return false;
  *out = it->second.decision;
  return true;
}

void ExportTable::remember(const platform::IpAddress& addr, const char* machine, uint8_t drive, uint32_t root_node,
                           const Decision& d) {
  Key k{addr, root_node, drive, machine != nullptr, machine ? machine : ""};
  Shard& s = shards_[KeyHash()(k) % SHARDS];
  std::lock_guard<std::mutex> g(s.mu);
  if (s.map.size() >= SHARD_LIMIT) s.map.clear();
  s.map[k] = Cached{generation.load(), d};
}

// Shards are locked one at a time. load_exports raises the generation first, so entries in a shard
// not yet cleared no longer match.
void ExportTable::drop_decisions() {
  for (Shard& s : shards_) {
    std::lock_guard<std::mutex> g(s.mu);
    s.map.clear();
  }
}

// ---- The gate ----

void enter_export_table(ExportEnv& env) { env.export_gate.enter_shared(); }
void leave_export_table(ExportEnv& env) { env.export_gate.leave_shared(); }
// The pointer holds until leave_export_table; after that a reload may delete the entry.
const ExportEntry* first_export(ExportEnv& env) { return env.exports.first; }

namespace {

// Holds the gate shared for a scope, so every return path leaves it once. A copy would leave it a
// second time, hence the deleted copy operations.
class TableReader {
 public:
  explicit TableReader(ExportEnv& env) : env_(env) { enter_export_table(env_); }
  ~TableReader() { leave_export_table(env_); }
  TableReader(const TableReader&) = delete;
  TableReader& operator=(const TableReader&) = delete;

 private:
  ExportEnv& env_;
};

}  // namespace

// ---- Host lists ----

std::string add_export_host(const char* item, size_t length, ExportEntry* e, uint8_t access) {
  std::string text(item, length);
  const char* bracket = static_cast<const char*>(memchr(item, '[', length));
  std::string name(item, bracket ? static_cast<size_t>(bracket - item) : length);
  platform::IpAddress address;
  if (bracket) {
    const char* stop = item + length;
    const char* end = static_cast<const char*>(memchr(bracket, ']', static_cast<size_t>(stop - bracket)));
    // An address that cannot be read admits nobody: the item is left out
    // (it never widens to whatever the name resolves to). IPv4 in dotted
    // decimal, IPv6 in any of its text forms (alpha[2001:db8::5]).
    platform::IpAddress a;
    if (!end || end + 1 != stop ||
        !platform::IpAddress::parse(std::string_view(bracket + 1, static_cast<size_t>(end - bracket - 1)), &a) ||
        (a.is_v4() && a.v4_wire() == 0) || a == platform::IpAddress::v6(in6addr_any))
      return "the host '" + text + "' has no usable address and is ignored";
    address = a;
  }
  // Every listed address counts: a name written with two addresses is two
  // items (the same client may call from either).
  if (access == ROOT_HOST_ACCESS) {
    for (const RootHost* r = e->root_hosts; r; r = r->next)
      if (strcasecmp(r->name.c_str(), name.c_str()) == 0 && r->address == address)
        return "the root host '" + text + "' is listed twice";
    e->root_hosts = new RootHost{name, address, e->root_hosts};
    return "";
  }
  for (ExportHost* h = e->hosts; h; h = h->next) {
    if (strcasecmp(h->name.c_str(), name.c_str()) != 0 || h->address != address) continue;
    bool same = h->access == access;
    h->access |= access;
    // (Empty pieces of a list, alpha::, are no names written twice.)
    return same && !name.empty() ? "the host '" + text + "' is listed twice" : "";
  }
  e->hosts = new ExportHost{address, name, access, e->hosts};
  return "";
}

std::vector<std::string> add_export_host_list(const char* list, size_t length, ExportEntry* e, uint8_t access) {
  std::vector<std::string> problems;
  size_t start = 0;
  // The colons of a bracketed IPv6 address (alpha[2001:db8::5]) do not
  // split the list.
  bool in_brackets = false;
  for (size_t i = 0; i <= length; ++i) {
    if (i < length && list[i] == '[') in_brackets = true;
    if (i < length && list[i] == ']') in_brackets = false;
    if (i == length || (list[i] == ':' && !in_brackets)) {
      std::string why = add_export_host(list + start, i - start, e, access);
      if (!why.empty()) problems.push_back(std::move(why));
      start = i + 1;
    }
  }
  return problems;
}

namespace {

// A listed address and the caller's: equal, or the same link-local address
// when the list names no zone (fe80::1 admits fe80::1 on any interface).
bool same_address(const platform::IpAddress& listed, const platform::IpAddress& client) {
  if (listed == client) return true;
  return listed.is_v6() && client.is_v6() && listed.scope() == 0 && memcmp(listed.bytes(), client.bytes(), 16) == 0;
}

// Whether the call's source address belongs to a host of the list: its
// bracketed address when one was written, else one its name resolves to.
// The machine name in a credential is the client's own claim and never
// admits a call by itself.
bool address_belongs(const platform::IpAddress& written, const std::string& name,
                     const platform::IpAddress& client_addr) {
  if (!written.empty()) return same_address(written, client_addr);
  for (const platform::IpAddress& a : platform::host_addresses(name))
    if (same_address(a, client_addr)) return true;
  return false;
}

bool same_name_ci(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

}  // namespace

ExportAccess export_host_access(const ExportEntry& e, const char* machine_name,
                                const platform::IpAddress& client_addr) {
  auto by_everyone = [&] { return (e.flags & EXP_READ_ONLY) ? ExportAccess::read_only : ExportAccess::read_write; };
  if (!e.hosts) return by_everyone();
  auto by_host = [](const ExportHost& h) {
    return (h.access & HOST_READ_ONLY) ? ExportAccess::read_only : ExportAccess::read_write;
  };
  if (machine_name) {
    platform::HostEntry client;
    bool looked_up = false, known = false;
    for (const ExportHost* h = e.hosts; h; h = h->next) {
      // The machine name itself selects the host.
      bool selected = same_name_ci(h->name, machine_name);
      if (!selected) {
        // Else the machine name's look-up, made once per call.
        if (!looked_up) {
          looked_up = true;
          known = platform::get_host_by_name(machine_name, &client);
        }
        if (known) {
          selected = same_name_ci(client.official_name, h->name.c_str());
          for (size_t i = 0; !selected && i < client.aliases.size(); ++i)
            selected = same_name_ci(client.aliases[i], h->name.c_str());
        }
      }
      if (selected && address_belongs(h->address, h->name, client_addr)) return by_host(*h);
    }
  }
  if (e.flags & EXP_EVERYONE) return by_everyone();
  return ExportAccess::denied;
}

bool printer_export_allows(ExportEnv& env, const char* queue, const char* machine_name,
                           const platform::IpAddress& client_addr) {
  const ExportEntry* e = env.exports.first;
  while (e && !((e->flags & EXP_PRINTER) && strcasecmp(e->queue_name, queue) == 0)) e = e->next;
  if (!e) return false;
  if (!e->hosts) return true;
  if (machine_name) {
    for (const ExportHost* h = e->hosts; h; h = h->next) {
      if (same_name_ci(h->name, machine_name) && address_belongs(h->address, h->name, client_addr)) return true;
    }
  }
  return (e->flags & EXP_EVERYONE) != 0;
}

// The handle is copied out while the gate is held, so the caller's copy outlives a reload that
// frees the entry.
bool public_root_handle(ExportEnv& env, fs::NfsFileHandle* out) {
  TableReader reader(env);
  const ExportEntry* e = env.exports.public_export;
  if (!e) return false;
  *out = e->root_handle;
  return true;
}

// ---- Covering exports ----

const ExportEntry* covering_export(ExportEnv& env, const char* nt_path) {
  size_t len = strlen(nt_path);
  // Loader::insert keeps longer nt_paths first, so the first match is the most specific one: an
  // export of users\pub is met before one of users.
  for (const ExportEntry* e = env.exports.first; e; e = e->next) {
    if (e->flags & EXP_PRINTER) continue;
    size_t n = e->nt_path.size();
    if (n > len || memcmp(e->nt_path.data(), nt_path, n) != 0) continue;
    if (n == len || n == 3 || nt_path[n] == '\\') return e;
  }
  return nullptr;
}

bool node_form(const fs::NfsFileHandle& h, fs::NfsFileHandle* out, rpc::RpcRequest* req) {
  fs::NfsFileHandle n = h;
  if (h.name[0]) {
    // The node child_handle gives to any child of the directory.
    const fs::NfsFileHandle* child = fs::child_handle(h, "x", identity::record_call(req));
    if (!child) return false;
    memcpy(n.dir_node, child->dir_node, 4);
    memset(n.name, 0, sizeof n.name);
  }
  n.is_directory = 1;
  *out = n;
  return true;
}

namespace {

// The decisions for a client on the directory mounted as (drive,
// root_node): the export covering that directory decides access and root.
ExportTable::Decision decide(ExportEnv& env, uint8_t drive, uint32_t root_node, const char* machine_name,
                             const platform::IpAddress& client_addr, rpc::RpcRequest* req) {
  ExportTable::Decision d{ExportAccess::denied, rpc::NOBODY_ID};
  fs::NfsFileHandle mounted{};
  mounted.drive = drive;
  mounted.is_directory = 1;
  mounted.set_dir_node(root_node);
  mounted.set_root_node(root_node);
  const char* path = identity::record_path(mounted, req);
  if (!path) return d;
  const ExportEntry* e = covering_export(env, path);
  if (!e) return d;
  d.access = export_host_access(*e, machine_name, client_addr);
  if (machine_name && d.access != ExportAccess::denied) {
    for (const RootHost* r = e->root_hosts; r; r = r->next) {
      // Host names compare without regard to case, as in the other lists.
      if (same_name_ci(r->name, machine_name) && address_belongs(r->address, r->name, client_addr)) {
        d.root_uid = 0;
        break;
      }
    }
  }
  return d;
}

ExportTable::Decision cached_decision(ExportEnv& env, uint8_t drive, uint32_t root_node, const char* machine_name,
                                      const platform::IpAddress& client_addr, rpc::RpcRequest* req) {
  ExportTable::Decision d;
  if (env.exports.cached(client_addr, machine_name, drive, root_node, &d)) return d;
  d = decide(env, drive, root_node, machine_name, client_addr, req);
  env.exports.remember(client_addr, machine_name, drive, root_node, d);
  return d;
}

// Whether the handle's directory chain reaches its root_node: a handle
// whose chain leads elsewhere was not reached through the directory it
// names as mounted.
bool chain_reaches_root(ExportEnv& env, const fs::NfsFileHandle& h) {
  uint32_t root = h.get_root_node();
  // An export of a whole drive is stored with root_node 0, so there is no chain to check.
  if (root == 0) return true;
  uint32_t node = h.get_dir_node();
  // A chain longer than the table is a loop.
  size_t limit = env.handle_table.size() + 1;
  // With parents 9 -> 7 -> 4 and root 4, a handle in node 9 passes after two look-ups; one in node
  // 4 needs none. Reaching node 0 means the chain passed the top without meeting the root.
  for (size_t steps = 0; node != root; ++steps) {
    fs::HandleEntry entry;
    if (node == 0 || steps > limit || !env.handle_table.lookup_node(node, &entry)) return false;
    node = entry.parent;
  }
  return true;
}

}  // namespace

const char* machine_name_text(const uint8_t* field, char (&out)[256]) {
  if (!field) return nullptr;
  uint32_t n = rpc::xdr_get_long(field);
  // 255 bytes and the terminating zero just fill `out`. A length of 0 gives an empty name, not
  // nullptr.
  if (n > 255) return nullptr;
  memcpy(out, field + 4, n);
  out[n] = 0;
  return strlen(out) == n ? out : nullptr;
}

ExportAccess export_access(ExportEnv& env, const fs::NfsFileHandle& h, const platform::IpAddress* client,
                           const char* machine_name, rpc::RpcRequest* req) {
  if (!client || h.drive < 1 || h.drive > 26) return ExportAccess::denied;
  if (strcmp(h.name, ".") == 0 || strcmp(h.name, "..") == 0) return ExportAccess::denied;
  if (!chain_reaches_root(env, h)) return ExportAccess::denied;
  TableReader reader(env);
  return cached_decision(env, h.drive, h.get_root_node(), machine_name, *client, req).access;
}

uint32_t root_access_uid(ExportEnv& env, const fs::NfsFileHandle& h, const char* machine_name,
                         const platform::IpAddress* client, rpc::RpcRequest* req) {
  if (!machine_name || !client || h.drive < 1 || h.drive > 26) return rpc::NOBODY_ID;
  TableReader reader(env);
  return cached_decision(env, h.drive, h.get_root_node(), machine_name, *client, req).root_uid;
}

std::string export_list_path(const std::string& path) {
  if (path.size() < 2 || path[1] != ':') return path;
  std::string out = "/";
  out.push_back(path[0]);
  std::string rest = path.substr(2);
  // "C:\" leaves rest empty here and comes out as "/C", without a trailing slash.
  if (!rest.empty() && rest.back() == '\\') rest.pop_back();
  for (char& c : rest)
    if (c == '\\') c = '/';
  // c:users\pub names c:\users\pub: keep the separator after the drive.
  if (!rest.empty() && rest[0] != '/') out.push_back('/');
  return out + rest;
}

}  // namespace export_lock
