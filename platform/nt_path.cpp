/*
 * Turns an NT path into a physical path below a volume's root in two stages. parse_nt_path works
 * on the text alone: it takes off the prefix, checks the drive letter and yields cleaned
 * components. PathResolver::resolve_parts then walks those from the root, trying upper case (8.3
 * volumes) and the directory's name cache when the exact name is missing, and putting the pieces
 * of a link target back at the front of its work list. Throughout the walk, cur names a directory
 * with no link left in it, which the handling of ".." and the returned rel rely on.
 */
#include "platform/nt_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>

#include "platform/linux_io.h"
#include "platform/nt_errors.h"
#include "platform/short_names.h"

namespace platform {

namespace {

constexpr size_t kMaxPath = 4095;
constexpr size_t kMaxComponent = 255;
constexpr int kMaxLinks = 40;

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool forbidden_char(char c, bool wildcards) {
  // A plain char may be signed, so without this cast a UTF-8 byte such as 0xC3 would be negative
  // and count as a control character.
  unsigned char u = static_cast<unsigned char>(c);
  if (u < 0x20) return true;
  switch (c) {
    case '"': case ':': case '<': case '>': case '|':
      return true;
    case '*': case '?':
      return !wildcards;
    default:
      return false;
  }
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && names_equal_nocase(s.substr(0, prefix.size()), prefix);
}

}  // namespace

uint32_t parse_nt_path(std::string_view path, bool allow_wildcards, NtPathParts* out) {
  out->components.clear();
  out->drive = 0;
  if (path.size() > kMaxPath) return ERROR_FILENAME_EXCED_RANGE;
  if (starts_with_nocase(path, "\\??\\")) path.remove_prefix(4);
  else if (starts_with_nocase(path, "\\DosDevices\\")) path.remove_prefix(12);
  if (path.size() < 2 || path[1] != ':') return ERROR_PATH_NOT_FOUND;
  char d = fold_char(path[0]);
  if (d < 'A' || d > 'Z') return ERROR_INVALID_DRIVE;
  out->drive = d;
  size_t i = 2;
  while (i < path.size()) {
    while (i < path.size() && is_separator(path[i])) ++i;
    size_t start = i;
    while (i < path.size() && !is_separator(path[i])) ++i;
    if (i == start) break;
    std::string_view comp = path.substr(start, i - start);
    // Looks past trailing separators, so the name in "c:\a\*.txt\" still counts as last and may
    // hold wildcards.
    bool last = i >= path.size() || path.find_first_not_of("\\/", i) == std::string_view::npos;
    if (comp == ".") continue;
    // This and the test for "." come before the trimming below, which would reduce both to an
    // empty name. At the root the ".." is dropped: "c:\..\x" gives the single component "x".
    if (comp == "..") {
      if (!out->components.empty()) out->components.pop_back();
      continue;
    }
    // NT drops trailing dots and blanks.
    while (!comp.empty() && (comp.back() == '.' || comp.back() == ' ')) comp.remove_suffix(1);
    if (comp.empty()) return ERROR_INVALID_NAME;
    if (comp.size() > kMaxComponent) return ERROR_FILENAME_EXCED_RANGE;
    for (char c : comp)
      if (forbidden_char(c, allow_wildcards && last)) return ERROR_INVALID_NAME;
    out->components.emplace_back(comp);
  }
  return ERROR_SUCCESS;
}

uint32_t PathResolver::resolve(std::string_view path, bool follow_last, ResolvedPath* out) {
  NtPathParts parts;
  uint32_t err = parse_nt_path(path, false, &parts);
  if (err) return err;
  return resolve_parts(parts, follow_last, out);
}

uint32_t PathResolver::resolve_parts(const NtPathParts& parts, bool follow_last, ResolvedPath* out) {
  uint32_t err = 0;
  const Volume* vol = volumes_.get(parts.drive, &err);
  if (!vol) return err;
  out->vol = vol;
  out->rel.clear();
  out->exists = true;
  out->is_root = false;
  out->name.clear();

  // The directory we stand in: its physical path and its stat. The root's
  // identity is known without a call; its full stat is taken only when the
  // name cache needs it.
  std::string cur;
  struct stat cur_st {};
  bool have_cur_st = false;
  auto parent_ref = [&]() {
    if (have_cur_st) return DirRef{vol, cur, cur_st, true};
    DirRef r{vol, cur, {}, false};
    if (cur.empty()) {
      // st_valid stays false here, which marks that only the device and inode are filled in.
      r.st.st_dev = vol->dev;
      r.st.st_ino = vol->root_ino;
    } else if (lstat_beneath(vol->root_fd, cur, &r.st) == 0) {
      r.st_valid = true;
    }
    return r;
  };

  // Names still to walk. A link's target goes in at the front, so last below is true only when
  // nothing from the path or from a link remains.
  std::deque<std::string> todo(parts.components.begin(), parts.components.end());
  // Components that came from link targets are exact physical names.
  int links = 0;
  std::string cand;
  while (!todo.empty()) {
    std::string comp = std::move(todo.front());
    todo.pop_front();
    const bool last = todo.empty();
    if (comp == ".") continue;
    if (comp == "..") {
      // Only link targets bring "..": climbing above the root leaves the drive.
      if (cur.empty()) return ERROR_ACCESS_DENIED;
      // cur holds no link, so cutting its text at the last slash gives the true parent; a cur
      // without a slash, such as "a", goes back to the root.
      size_t slash = cur.rfind('/');
      cur = slash == std::string::npos ? std::string() : cur.substr(0, slash);
      have_cur_st = false;
      continue;
    }
    if (comp.size() > vol->max_component_length && !vol->only_83()) return ERROR_FILENAME_EXCED_RANGE;

    cand = cur.empty() ? comp : cur + "/" + comp;
    struct stat st {};
    // The link itself is looked at, not its target, so the code below can check where it leads
    // before following it.
    int r = ::fstatat(vol->root_fd, cand.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (r != 0 && errno == ENOENT && vol->only_83()) {
      // Names on 8.3 volumes are stored in upper case.
      std::string upper = fold_name(comp);
      if (upper != comp) {
        std::string c2 = cur.empty() ? upper : cur + "/" + upper;
        if (::fstatat(vol->root_fd, c2.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          r = 0;
          cand = std::move(c2);
          comp = std::move(upper);
        }
      }
    }
    if (r != 0 && errno == ENOENT) {
      // Another case, or a short name: ask the directory's name cache.
      if (!have_cur_st) {
        if (lstat_beneath(vol->root_fd, cur, &cur_st) != 0) return ERROR_PATH_NOT_FOUND;
        have_cur_st = true;
      }
      DirRef dir{vol, cur, cur_st};
      DirEntry e;
      if (dirs_.lookup(dir, comp, &e) && e.name != comp) {
        std::string c2 = cur.empty() ? e.name : cur + "/" + e.name;
        // The disk has the last word: the cached name counts only if it still exists.
        if (::fstatat(vol->root_fd, c2.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          r = 0;
          cand = std::move(c2);
          comp = e.name;
        }
      }
      // The cache lookup may have changed errno, and the branches below depend on ENOENT.
      if (r != 0) errno = ENOENT;
    }
    if (r != 0) {
      int e = errno;
      if (e == ENOENT && last) {
        out->exists = false;
        out->rel = cand;
        out->name = comp;
        out->parent = parent_ref();
        return ERROR_SUCCESS;
      }
      if (e == ENOENT || e == ENOTDIR) return ERROR_PATH_NOT_FOUND;
      return errno_to_nt_error(e);
    }
    if (S_ISLNK(st.st_mode) && (!last || follow_last)) {
      // Counts links over the whole walk, not per component, so a loop such as a -> b -> a ends at
      // the 41st.
      if (++links > kMaxLinks) return ERROR_CANT_RESOLVE_FILENAME;
      char target[PATH_MAX];
      ssize_t n = ::readlinkat(vol->root_fd, cand.c_str(), target, sizeof target - 1);
      if (n <= 0) return ERROR_PATH_NOT_FOUND;
      std::string_view t(target, static_cast<size_t>(n));
      if (t[0] == '/') {
        // Absolute: only inside the root.
        std::string_view root = vol->root;
        // With root "/srv/c" the target "/srv/c/x" leaves "/x", while "/srv/cd" fails because a
        // 'd' stands where the slash must be. A root of "/" becomes empty so that the same test
        // accepts each absolute target.
        if (root == "/") root = "";
        if (t.substr(0, root.size()) != root || (t.size() > root.size() && t[root.size()] != '/'))
          return ERROR_ACCESS_DENIED;
        t.remove_prefix(root.size());
        // An absolute target starts again from the root; a relative one keeps cur, the directory
        // holding the link.
        cur.clear();
        have_cur_st = false;
      }
      std::vector<std::string> pieces;
      size_t i = 0;
      while (i < t.size()) {
        while (i < t.size() && t[i] == '/') ++i;
        size_t s = i;
        while (i < t.size() && t[i] != '/') ++i;
        if (i > s) pieces.emplace_back(t.substr(s, i - s));
      }
      // Pushing in reverse keeps the order: for target "x/y" with "z" left, y goes in first and
      // then x, giving x, y, z.
      for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) todo.push_front(*it);
      continue;
    }
    if (!last && !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    if (last) {
      out->rel = cand;
      out->name = comp;
      out->st = st;
      out->parent = parent_ref();
      return ERROR_SUCCESS;
    }
    cur = std::move(cand);
    cur_st = st;
    have_cur_st = true;
  }
  // The path ends at a directory reached without a last component: the
  // root, or the target of a link ending in "." / "..".
  if (lstat_beneath(vol->root_fd, cur, &out->st) != 0) return ERROR_PATH_NOT_FOUND;
  out->rel = cur;
  out->is_root = cur.empty();
  if (!out->is_root) {
    size_t slash = cur.rfind('/');
    std::string prel = slash == std::string::npos ? std::string() : cur.substr(0, slash);
    out->name = slash == std::string::npos ? cur : cur.substr(slash + 1);
    struct stat pst {};
    if (lstat_beneath(vol->root_fd, prel, &pst) != 0) return ERROR_PATH_NOT_FOUND;
    out->parent = DirRef{vol, prel, pst};
  }
  return ERROR_SUCCESS;
}

}  // namespace platform
