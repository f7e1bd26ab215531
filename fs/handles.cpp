/*
 * Turns a directory handle and a name into a new handle, and a handle back into an NT path. A
 * handle holds a drive, the node of a directory and a short name inside it, so child_handle asks
 * the handle table for the node of the directory it is given, and handle_path joins drive, node
 * chain and name again. Both work in the request's scratch space: a result lasts only until the
 * next such call on that request. load_handle_state empties and refills the table;
 * state_file_problem puts a failed load into words.
 */
#include "fs/handles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fs/fs_env.h"
#include "fs/handle_table.h"
#include "fs/nfs_status.h"
#include "fs/request_work.h"
#include "platform/files/nt_file_system.h"
#include "platform/nt_errors.h"
#include "platform/system_calls.h"

namespace fs {

bool has_83_shape(const char* name) {
  int dots = 0, base = 0, ext = 0;
  for (const char* p = name; *p; ++p) {
    if (*p == '.')
      ++dots;
    else if (dots == 0)
      ++base;
    else
      ++ext;
  }
  // The empty name, "." and ".." pass here and "..." does not. ".abc" has an extension but no
  // base, so it goes on to the next test and fails there.
  if (base == 0 && ext == 0) return dots < 3;
  return dots <= 1 && base >= 1 && base <= 8 && ext <= 3;
}

namespace {

// Appends `s` to the path buffer; false when it would not fit.
bool append(char* buf, size_t* len, const char* s, size_t n) {
  // Reaching the size exactly is refused too, since the closing zero needs one byte. A refused
  // append leaves buffer and length as they were.
  if (*len + n >= fs::PATH_BUFFER_SIZE) return false;
  memcpy(buf + *len, s, n);
  *len += n;
  buf[*len] = 0;
  return true;
}

}  // namespace

const NfsFileHandle* child_handle(const NfsFileHandle& dir, const char* name, const FsCall& call) {
  FsEnv& ctx = call.env;
  const char* n = name;
  if (ctx.volume_flags.kind(dir.drive).long_names() && !has_83_shape(name)) {
    // Stands unless the search below finds a short name, so a missing object and one without a
    // short name both end up with it.
    n = INVALID_NAME;
    const char* dir_path = handle_path(dir, call);
    if (dir_path) {
      char path[fs::PATH_BUFFER_SIZE];
      size_t len = strlen(dir_path);
      // dir_path points into the request's shared path buffer, so the longer path is built in a
      // copy.
      memcpy(path, dir_path, len + 1);
      bool ok = true;
      if (len != 3) ok = append(path, &len, "\\", 1);
      ok = ok && append(path, &len, name, strlen(name));
      if (ok) {
        platform::FindData& found = call.work.find_work;
        platform::NtHandle fh = ctx.nt->find_first_file(path, &found);
        if (fh != platform::INVALID_HANDLE_VALUE) {
          ctx.nt->find_close(fh);
          if (found.alternate_file_name[0]) n = found.alternate_file_name;
        }
      }
    }
  }
  size_t nlen = strlen(n);
  // 12 is the longest 8.3 name: 8, a dot and 3. On a volume without long names the shape was not
  // tested above, so this is what bounds the copy into w.name.
  if (nlen > 12) {
    platform::set_last_error(platform::ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  if (strnlen(dir.name, sizeof dir.name) == sizeof dir.name) {  // not terminated: not ours
    platform::set_last_error(platform::ERROR_INVALID_NAME);
    return nullptr;
  }
  fs::RequestWork& work = call.work;
  NfsFileHandle& w = work.handle_work;
  // When the same directory comes again, handle_work still carries its node from the last call and
  // the table is not asked. A listing, which builds one handle per entry, gains most.
  if (!(dir == work.last_dir_handle)) {
    work.last_dir_handle = dir;
    w = dir;
    if (dir.name[0]) {
      const HandleEntry* e = ctx.handle_table->find_node(dir.get_dir_node(), dir.name);
      if (!e) {
        // A node is made only for a directory that exists: a handle naming
        // none (forged, or of a directory removed, or a link) adds nothing,
        // and what is built from it names nothing.
        const char* dir_path = handle_path(dir, call);
        uint32_t attrs = dir_path ? ctx.nt->get_file_attributes(dir_path) : platform::INVALID_FILE_ATTRIBUTES;
        if (attrs == platform::INVALID_FILE_ATTRIBUTES || !(attrs & platform::FILE_ATTRIBUTE_DIRECTORY)) {
          // Forgetting the directory makes the next call look again; otherwise one created in the
          // meantime would keep getting NO_NODE.
          memset(&work.last_dir_handle, 0, sizeof work.last_dir_handle);
          w.set_dir_node(NO_NODE);
        } else if (!(e = ctx.handle_table->find_or_add_node(dir.get_dir_node(), dir.name))) {
          // At this point w still has the node of dir's own parent. If dir stayed remembered, the
          // next call would skip the lookup and build a handle one level too high.
          memset(&work.last_dir_handle, 0, sizeof work.last_dir_handle);
          return nullptr;
        }
      }
      if (e) w.set_dir_node(e->node);
    }
  }
  // Not known here; read_directory, for one, sets it from the entry it lists.
  w.is_directory = 0;
  // Clears what a longer name from the previous call left behind.
  memset(w.name, 0, sizeof w.name);
  memcpy(w.name, n, nlen);
  lower_short_name(w.name);
  // drive, read_only, is_public and root_node stay those of dir.
  w.drive = dir.drive;
  w.read_only = dir.read_only;
  w.is_public = dir.is_public;
  memcpy(w.root_node, dir.root_node, 4);
  memset(w.zero, 0, sizeof w.zero);
  return &w;
}

uint32_t child_handle_status() {
  // Has to run straight after the failed child_handle, before another call replaces the last
  // error.
  uint32_t err = platform::get_last_error();
  if (err == platform::ERROR_FILENAME_EXCED_RANGE || err == platform::ERROR_INVALID_NAME) return NFSERR_NAMETOOLONG;
  return NFS3ERR_JUKEBOX;
}

const char* handle_path(const NfsFileHandle& h, const FsCall& call) {
  return handle_path_into(call.env.handle_table, h, call.work.path_buffer);
}

const char* handle_path_into(const HandleTable* table, const NfsFileHandle& h, char* buf) {
  // Drive 1 is 'a' and 26 is 'z': 3 + 0x60 gives 'c'.
  if (h.drive < 1 || h.drive > 26) return nullptr;
  buf[0] = static_cast<char>(h.drive + 0x60);
  buf[1] = ':';
  buf[2] = '\\';
  buf[3] = 0;
  size_t len = 3;
  uint32_t node = h.get_dir_node();
  if (node != 0) {
    // Scratch space only, kept per thread so that its room is made once.
    static thread_local std::string chain;
    chain.clear();
    if (!table || !table->node_path(node, &chain)) return nullptr;
    if (!append(buf, &len, chain.data(), chain.size())) return nullptr;
  }
  // A chain ending in an empty name adds a bare backslash after the one already there; one of the
  // two goes.
  if (len >= 2 && buf[len - 1] == '\\' && buf[len - 2] == '\\') buf[--len] = 0;
  // Checked before strpbrk, which reads on until it meets a zero.
  size_t nlen = strnlen(h.name, sizeof h.name);
  if (nlen == sizeof h.name) return nullptr;  // not terminated: not ours
  // A name is one component: path syntax in it comes from a forged handle.
  if (strpbrk(h.name, "\\/:")) return nullptr;
  if (nlen) {
    if (!append(buf, &len, h.name, nlen)) return nullptr;
  } else if (len > 3 && buf[len - 1] == '\\') {
    buf[--len] = 0;
  }
  return buf;
}

// If node 7 is the entry "pub" under node 3, the handle (7, "file.txt") becomes (3, "pub"). For a
// node the table does not know, only the name is cleared.
void parent_handle(NfsFileHandle* h, const FsCall& call) {
  memset(h->name, 0, sizeof h->name);
  uint32_t node = h->get_dir_node();
  // With the name cleared, the handle already means the drive root or the export root, and the
  // climb ends there.
  if (node == 0 || node == h->get_root_node()) return;
  HandleEntry e;
  if (call.env.handle_table->lookup_node(node, &e)) {
    h->set_dir_node(e.parent);
    memcpy(h->name, e.name, sizeof h->name);
    h->name[12] = 0;
  }
}

int load_handle_state(FsEnv& ctx, std::string* state_path) {
  ctx.handle_table->reset_handle_table();
  std::string dir;
  if (!ctx.registry.query_string(ctx.settings_key, "Installation Directory", &dir) || dir.size() > 255) return -1;
  // "c:\" becomes "c:", so that the join below gives a single backslash.
  if (!dir.empty() && dir.back() == '\\') dir.pop_back();
  *state_path = dir + "\\ZRKSTATE.SAV";
  std::string linux_path;
  // *state_path is already set when -2 is returned, and state_file_problem needs it; after -1 it
  // is untouched.
  if (ctx.nt->linux_path(*state_path, &linux_path) != 0) return -2;
  return ctx.handle_table->load_handle_state(linux_path);
}

std::string state_file_problem(FsEnv& ctx, const std::string& state_path) {
  std::string linux_path;
  uint32_t err = ctx.nt->linux_path(state_path, &linux_path);
  if (err == platform::ERROR_INVALID_DRIVE || err == platform::ERROR_NOT_READY) {
    std::string why = ctx.nt->drive_problem(state_path.empty() ? '?' : state_path[0]);
    return why.empty() ? "its drive cannot be used" : why;
  }
  std::string dir = state_path.substr(0, state_path.rfind('\\'));
  if (err == platform::ERROR_PATH_NOT_FOUND) {
    // A host symbolic link on the way is never followed, not even for the
    // server's own files.
    std::string link;
    struct stat st {};
    // Walks from the full directory up towards the drive: for "c:\a\b" it tests "c:\a\b", then
    // "c:\a", and stops at position 2. Later finds overwrite earlier ones, so the link nearest the
    // drive is reported.
    for (size_t at = dir.size(); at != std::string::npos && at > 2; at = dir.rfind('\\', at - 1)) {
      std::string part = dir.substr(0, at), lp;
      if (ctx.nt->linux_path(part, &lp) == 0 && platform::os::lstat(lp.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        link = part;
    }
    if (!link.empty())
      return "the installation directory " + dir + " is reached through " + link +
             ", a symbolic link on the host, which is not followed";
    return "the installation directory " + dir + " does not exist";
  }
  if (err) return "its path cannot be resolved (error " + std::to_string(err) + ")";
  struct stat st {};
  if (platform::os::lstat(linux_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return linux_path + " is not a regular file" + (S_ISLNK(st.st_mode) ? " (a symbolic link is not followed)" : "");
  // Opens the file again to get a fresh errno for the message. Without O_CREAT, asking for the
  // reason creates nothing.
  int fd = platform::os::open(linux_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    close(fd);
    return "it could not be read";
  }
  return linux_path + ": " + platform::errno_text(errno);
}

}  // namespace fs
