// The exports file and the export table: which directories and printer
// queues are offered, to which hosts, with which rights.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "export_lock/export_env.h"
#include "export_lock/export_rules.h"
#include "fs/nfs_file_handle.h"
#include "platform/system/ip_address.h"

namespace rpc {
struct RpcRequest;
}

namespace export_lock {

constexpr uint8_t EXP_READ_ONLY = 0x01;
constexpr uint8_t EXP_EVERYONE = 0x02;
constexpr uint8_t EXP_PRINTER = 0x04;
constexpr uint8_t EXP_LOWER = 0x10;
constexpr uint8_t EXP_PUBLIC = 0x20;
constexpr uint8_t HOST_READ_ONLY = 0x01;
constexpr uint8_t ROOT_HOST_ACCESS = 8;  // add_export_host's access byte for root=

struct ExportHost {
  platform::IpAddress address;  // from name[address]; empty: any the name resolves to
  std::string name;
  uint8_t access;
  ExportHost* next;
};

struct RootHost {
  std::string name;
  platform::IpAddress address;  // from name[address] (IPv4 or IPv6); empty: none written
  RootHost* next;
};

struct ExportEntry {
  std::string path;
  union {
    fs::NfsFileHandle root_handle;  // directories
    char queue_name[32];            // printers: upper case, zero-filled
  };
  std::string nt_path;
  uint8_t flags;
  ExportHost* hosts;
  ExportEntry* next;
  RootHost* root_hosts;
};

// Reason codes of resolve_export_path. Codes outside 1 to 7 have no reason
// text of their own.
constexpr int EXPORT_PATH_OK = 0;
constexpr int EXPORT_BAD_QUEUE = 1;      // no printer queue of that name
constexpr int EXPORT_NO_DRIVE = 2;       // nothing after the leading slash
constexpr int EXPORT_BAD_DRIVE = 3;      // not X: or /X/, or not A to Z
constexpr int EXPORT_NOT_FOUND = 5;      // a component is not in its directory
constexpr int EXPORT_CANNOT_OPEN = 6;    // the directory cannot be opened
constexpr int EXPORT_NOT_DIRECTORY = 7;  // the path names a file
constexpr int EXPORT_NO_HANDLE = 8;      // the handle table cannot grow
constexpr int EXPORT_PATH_TOO_LONG = 9;  // path over 1007, NT path over 1023 characters
constexpr size_t MAX_EXPORT_PATH = 1007;
constexpr size_t MAX_EXPORT_NT_PATH = 1023;

// How a client may use an export.
enum class ExportAccess { denied, read_only, read_write };

// The export table's state: the entries in table order, the public export
// and the decisions export_access has cached. Guarded by env.export_gate.
class ExportTable {
 public:
  ExportTable() = default;
  ~ExportTable();
  ExportTable(const ExportTable&) = delete;
  ExportTable& operator=(const ExportTable&) = delete;

  ExportEntry* first = nullptr;
  ExportEntry* public_export = nullptr;
  // Counts the loads; a decision cached under an older one is not used.
  std::atomic<uint64_t> generation{0};
  // The server's own files as this load found them (export_rules.h).
  ServerFiles server_files;

  // Frees every entry with its host lists (inside the reload).
  void free_entries();
  // Frees one entry, already out of the table, with its host lists.
  static void free_entry(ExportEntry* e);

  // The cache of export_access and root_access_uid: per client address,
  // machine name, drive and mounted directory.
  struct Decision {
    ExportAccess access;
    uint32_t root_uid;
  };
  bool cached(const platform::IpAddress& addr, const char* machine, uint8_t drive, uint32_t root_node, Decision* out);
  void remember(const platform::IpAddress& addr, const char* machine, uint8_t drive, uint32_t root_node,
                const Decision& d);
  void drop_decisions();

 private:
  struct Key {
    platform::IpAddress addr;
    uint32_t root_node;
    uint8_t drive;
    bool has_machine;
    std::string machine;
    bool operator==(const Key& o) const {
      return addr == o.addr && root_node == o.root_node && drive == o.drive && has_machine == o.has_machine &&
             machine == o.machine;
    }
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  struct Cached {
    uint64_t generation;
    Decision decision;
  };
  static constexpr size_t SHARDS = 16;
  // A full shard starts again empty. 1,024 decisions in all: far more than
  // the clients and exports a server serves at once, and few enough that
  // calls naming ever new machine names (a flood of fuzzed calls) do not
  // make the server grow for minutes.
  static constexpr size_t SHARD_LIMIT = 64;
  struct Shard {
    std::mutex mu;
    std::unordered_map<Key, Cached, KeyHash> map;
  };
  Shard shards_[SHARDS];
};

// What a load found: the file (its NT path), whether it could be read, and
// how many complaints it made (each went to the event log with the file
// and line).
struct ExportLoadReport {
  std::string file;
  bool opened = false;
  int problems = 0;
};

// Reads the exports file (UserDir or Installation Directory, "exports")
// and replaces the table. 0 when the table holds an entry afterwards, else
// -1. `req` is scratch space for building handles. A file that cannot be
// read leaves the table as it was, and says so. A line with a mistake
// (an unknown option, another server's syntax, a drive that is not
// declared, an open quote) is not exported, and the complaint names the
// file, the line and the word.
int load_exports(ExportEnv& env, rpc::RpcRequest* req, ExportLoadReport* report = nullptr);

// Turns an export path of the file's syntax into the handle of the
// directory it names (usual form, is_directory 1; the drive root in node
// form), or checks that a printer queue of that name exists. Reason code
// 0 to 7, or EXPORT_NO_HANDLE / EXPORT_PATH_TOO_LONG. Components are found
// as stored on disk; wildcards, "." and ".." name nothing.
int resolve_export_path(ExportEnv& env, const char* path, fs::NfsFileHandle* out, rpc::RpcRequest* req);

// For a call by uid 0: 0 when the export covering the handle's mounted
// directory admits the caller and its root= list holds the machine name
// (case ignored), else 65534. A root host matches only when the call's
// source address is its bracketed address or one its name resolves to.
// Cached with export_access's decisions.
uint32_t root_access_uid(ExportEnv& env, const fs::NfsFileHandle& h, const char* machine_name,
                         const platform::IpAddress* client, rpc::RpcRequest* req);

// The root handle of the public export; false when no export is public.
bool public_root_handle(ExportEnv& env, fs::NfsFileHandle* out);

// Whether a client may print on a printer export (inside the gate): the
// first printer entry of that queue name (case ignored); one without hosts
// allows everyone; else a host whose name equals the machine name (case
// ignored, as in every host list) and whose bracketed or resolved address is the client's, or
// failing that EXP_EVERYONE.
bool printer_export_allows(ExportEnv& env, const char* queue, const char* machine_name,
                           const platform::IpAddress& client_addr);

// Every NFS call: whether the export that covers the handle's mounted
// directory admits the calling client, by the rules of MNT. denied also
// for a handle whose dir_node chain does not reach its root_node through
// the handle table, or whose name is "." or "..". Decisions are cached per
// client address, machine name, drive and root_node and dropped at every
// reload. Uses handle_path's buffer (and child_handle's work areas) on a cache
// miss. machine_name: the AUTH_UNIX machine name, nullptr for none.
ExportAccess export_access(ExportEnv& env, const fs::NfsFileHandle& h, const platform::IpAddress* client,
                           const char* machine_name, rpc::RpcRequest* req);

// The AUTH_UNIX machine name at `field` (its length word, where
// decode_credential points) as text in `out`, for export_access and
// root_access_uid; nullptr when there is none, or when it holds a zero
// byte (such a name would compare as another one).
const char* machine_name_text(const uint8_t* field, char (&out)[256]);

// Readers of the table.
void enter_export_table(ExportEnv& env);
void leave_export_table(ExportEnv& env);
// The first entry in table order (inside the gate).
const ExportEntry* first_export(ExportEnv& env);

// Adds a host item ("alpha" or "alpha[10.1.2.3]") to an entry: access
// ROOT_HOST_ACCESS adds it to root_hosts, else to hosts with that access.
// Each (name, address) is an item of its own, so a name written with two
// addresses admits both; the same item again adds nothing. "" when added,
// else what is wrong with it for the exports file's warning: an address
// that cannot be read (the item is left out), an item listed twice.
std::string add_export_host(const char* item, size_t length, ExportEntry* e, uint8_t access);
// The same for each piece of a colon-separated list; the problems found.
std::vector<std::string> add_export_host_list(const char* list, size_t length, ExportEntry* e, uint8_t access);

// The first directory entry (table order, inside the gate) whose nt_path
// covers `nt_path`: equal to it, a drive root, or followed in it by a
// backslash. nullptr when none does.
const ExportEntry* covering_export(ExportEnv& env, const char* nt_path);

// The node form of a directory handle (dir_node: the directory's own node,
// name empty, is_directory 1): the handle itself for a drive root or one
// already in node form. False when the handle table cannot grow.
bool node_form(const fs::NfsFileHandle& h, fs::NfsFileHandle* out, rpc::RpcRequest* req);

// The MNT decision of an export for a client (inside the gate): a host of
// the list admits the call when the machine name selects it (equal to its
// name, or the machine name's look-up gives its name as official name or
// alias) and the call's source address is its bracketed address or one its
// name resolves to. `client_addr` in network byte order; machine_name
// nullptr for a call without AUTH_UNIX.
ExportAccess export_host_access(const ExportEntry& e, const char* machine_name, const platform::IpAddress& client_addr);

// An export path in the slash form MOUNT's EXPORT lists (C:\users\pub:
// /C/users/pub; C:\ : /C); paths not written with a drive letter and colon
// come back as they are.
std::string export_list_path(const std::string& path);

}  // namespace export_lock
