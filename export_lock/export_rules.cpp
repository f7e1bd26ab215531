/*
 * Turns the paths of the server's own files into handles at each load, then compares the handles
 * of calls with them, so ownership rests on drive, node and name instead of path text.
 * find_server_files stores the set in the export table while its caller holds the export gate as
 * writer, and server_owns reads it under the shared gate. The ExportTableRules methods translate
 * the table's decisions into the access policy's answers.
 */
#include "export_lock/export_rules.h"

#include <cstring>

#include "export_lock/exports.h"
#include "fs/handle_table.h"
#include "fs/handles.h"
#include "identity/call_record.h"
#include "platform/files/nt_file_system.h"
#include "platform/system/registry.h"
#include "platform/system/sync.h"

namespace export_lock {

namespace {

// The handle of the file at the NT path `path` (its directory resolved as
// an export path is), in its usual form.
bool file_handle(ExportEnv& env, const std::string& path, fs::NfsFileHandle* out, rpc::RpcRequest* req) {
  size_t slash = path.rfind('\\');
  if (slash == std::string::npos || slash + 1 >= path.size()) return false;
  fs::NfsFileHandle dir;
  if (resolve_export_path(env, path.substr(0, slash + 1).c_str(), &dir, req) != EXPORT_PATH_OK) return false;
  const fs::NfsFileHandle* child = fs::child_handle(dir, path.c_str() + slash + 1, identity::record_call(req));
  if (!child || strcmp(child->name, fs::INVALID_NAME) == 0) return false;
  *out = *child;
  out->is_directory = 0;
  return true;
}

// The node of a directory handle's own directory, without adding one.
bool own_node(ExportEnv& env, const fs::NfsFileHandle& h, uint32_t* node) {
  // An empty name means node form: dir_node is already the directory itself, not its parent.
  if (!h.name[0]) {
    *node = h.get_dir_node();
    return true;
  }
  const fs::HandleEntry* e = env.handle_table.find_node(h.get_dir_node(), h.name);
  if (!e) return false;
  *node = e->node;
  return true;
}

// root_node is left out on purpose: the same file reached through two exports has different root
// nodes but must still match.
bool same_object(const fs::NfsFileHandle& a, const fs::NfsFileHandle& b) {
  return a.drive == b.drive && a.get_dir_node() == b.get_dir_node() && strncmp(a.name, b.name, sizeof a.name) == 0;
}

bool owns(ExportEnv& env, const ServerFiles& s, const fs::NfsFileHandle& h, rpc::RpcRequest* req) {
  for (const fs::NfsFileHandle& f : s.files)
    if (same_object(f, h)) return true;
  if (!s.have_install || h.drive != s.install.drive) return false;
  // The installation directory can arrive in node form or as its parent's node plus a name; a
  // drive root has no name, so only the first test can match it.
  bool in_node_form = !h.name[0] && h.get_dir_node() == s.install_node;
  if (in_node_form || (s.install.name[0] && same_object(s.install, h))) return true;
  // An entry directly in the installation directory is the server's,
  // unless it is a directory (the spool): the disk says, not the handle.
  if (h.get_dir_node() != s.install_node || !h.name[0]) return false;
  if (env.handle_table.find_node(s.install_node, h.name)) return false;
  const char* path = identity::record_path(h, req);
  uint32_t attrs = path ? env.nt.get_file_attributes(path) : platform::INVALID_FILE_ATTRIBUTES;
  // Fails closed: without a path or readable attributes, as for a name not on disk, the entry
  // counts as the server's.
  return attrs == platform::INVALID_FILE_ATTRIBUTES || !(attrs & platform::FILE_ATTRIBUTE_DIRECTORY);
}

// The directory holds one of the server's own files (or the installation
// directory) by name.
bool holds_own_entry(const ServerFiles& s, uint8_t drive, uint32_t node) {
  for (const fs::NfsFileHandle& f : s.files)
    if (f.drive == drive && f.get_dir_node() == node) return true;
  return s.have_install && s.install.name[0] && s.install.drive == drive && s.install.get_dir_node() == node;
}

}  // namespace

void find_server_files(ExportEnv& env, const std::string& exports_path, rpc::RpcRequest* req) {
  ServerFiles s;
  std::string dir;
  if (env.registry.query_string(env.settings_key, "Installation Directory", &dir) && !dir.empty() &&
      resolve_export_path(env, dir.c_str(), &s.install, req) == EXPORT_PATH_OK) {
    // have_install is set only once the directory's own node is known; until then install may be
    // filled but must not be used.
    fs::NfsFileHandle node;
    if (node_form(s.install, &node, req)) {
      s.have_install = true;
      s.install_node = node.get_dir_node();
    }
  }
  for (const std::string* p : {&exports_path, &env.mount_log_path}) {
    fs::NfsFileHandle f;
    if (!p->empty() && file_handle(env, *p, &f, req)) s.files.push_back(f);
  }
  // Replaces the whole set, so a path that did not resolve this time leaves no handle from the
  // previous load.
  env.exports.server_files = std::move(s);
}

bool server_owns(ExportEnv& env, const fs::NfsFileHandle& h, const char* name, rpc::RpcRequest* req) {
  // Held until return, because s refers into the table that a reload replaces.
  platform::SharedGate reader(env.export_gate);
  const ServerFiles& s = env.exports.server_files;
  if (!name) return owns(env, s, h, req);
  uint32_t node;
  if (!own_node(env, h, &node) || !holds_own_entry(s, h.drive, node)) return false;
  const fs::NfsFileHandle* child = fs::child_handle(h, name, identity::record_call(req));
  return child && owns(env, s, *child, req);
}

identity::ExportGrant ExportTableRules::grant(const fs::NfsFileHandle& h, const identity::Caller& who,
                                              rpc::RpcRequest* req) {
  // No gate is taken here: export_access enters it itself.
  switch (export_access(env_, h, who.client, who.machine_name, req)) {
    case ExportAccess::read_write: return identity::ExportGrant::read_write;
    case ExportAccess::read_only: return identity::ExportGrant::read_only;
    default: return identity::ExportGrant::denied;
  }
}

bool ExportTableRules::keeps_root(const fs::NfsFileHandle& h, const identity::Caller& who, rpc::RpcRequest* req) {
  // The uid is 0 only for an admitted caller matched in the root list; otherwise it is NOBODY_ID.
  return root_access_uid(env_, h, who.machine_name, who.client, req) == 0;
}

}  // namespace export_lock
