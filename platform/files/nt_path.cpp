/*
 * Turns an NT path into a drive letter, a list of components and finally a physical path below the
 * drive root. One scanner feeds both the component list and the cache key, so the two follow the
 * same rules. The walk goes component by component from the root, or from a cached parent
 * directory, trying the name as given before it asks the directory's name cache. What it finds
 * goes into the resolution cache; an answer taken from there carries just an identity, which has
 * to be confirmed, or forgotten and walked again.
 */
#include "platform/files/nt_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/files/linux_io.h"
#include "platform/files/short_names.h"
#include "platform/nt_errors.h"
#include "platform/system_calls.h"

namespace platform {

namespace {

// `name` below the relative directory `dir` ("" the root).
std::string joined(const std::string& dir, const std::string& name) {
  // No slash after an empty directory: "/name" would be absolute, and an *at call ignores its
  // directory descriptor for such a path.
  if (dir.empty()) return name;
  std::string p;
  p.reserve(dir.size() + 1 + name.size());
  p += dir;
  p += '/';
  p += name;
  return p;
}

constexpr size_t kMaxPath = 4095;
constexpr size_t kMaxComponent = 255;

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool forbidden_char(char c, bool wildcards) {
  // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
  // without this cast.
  unsigned char u = static_cast<unsigned char>(c);
  if (u < 0x20) return true;
  switch (c) {
    case '"':
    case ':':
    case '<':
    case '>':
    case '|': return true;
    case '*':
    case '?': return !wildcards;
    default: return false;
  }
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && names_equal_nocase(s.substr(0, prefix.size()), prefix);
}

// Walks the components of an NT path: add(component) for each, drop() for
// each ".." that takes the one before back. Returns an NT error.
template <class Add, class Drop>
uint32_t for_each_component(std::string_view path, bool allow_wildcards, char* drive, Add add, Drop drop) {
  *drive = 0;
  if (path.size() > kMaxPath) return ERROR_FILENAME_EXCED_RANGE;
  if (starts_with_nocase(path, "\\??\\"))
    path.remove_prefix(4);
  else if (starts_with_nocase(path, "\\DosDevices\\"))
    path.remove_prefix(12);
  if (path.size() < 2 || path[1] != ':') return ERROR_PATH_NOT_FOUND;
  char d = fold_char(path[0]);
  if (d < 'A' || d > 'Z') return ERROR_INVALID_DRIVE;
  *drive = d;
  // Counts the components added and not yet taken back, so drop() is never called on an empty list
  // and ".." stops at the root: in c:\a\..\..\b the second ".." does nothing and the result is
  // C\b.
  size_t depth = 0;
  // No separator is required after the colon: "c:a" gives the same component as "c:\a".
  size_t i = 2;
  while (i < path.size()) {
    while (i < path.size() && is_separator(path[i])) ++i;
    size_t start = i;
    while (i < path.size() && !is_separator(path[i])) ++i;
    if (i == start) break;
    std::string_view comp = path.substr(start, i - start);
    // Only wildcards need to know the last component.
    bool last = allow_wildcards && (i >= path.size() || path.find_first_not_of("\\/", i) == std::string_view::npos);
    // Both dot names must be tested before the trimming below, which would reduce them to nothing
    // and reject the path; "..." does end that way, with ERROR_INVALID_NAME.
    if (comp == ".") continue;
    if (comp == "..") {
      if (depth) {
        drop();
        --depth;
      }
      continue;
    }
    // NT drops trailing dots and blanks.
    while (!comp.empty() && (comp.back() == '.' || comp.back() == ' ')) comp.remove_suffix(1);
    if (comp.empty()) return ERROR_INVALID_NAME;
    if (comp.size() > kMaxComponent) return ERROR_FILENAME_EXCED_RANGE;
    for (char c : comp)
      if (forbidden_char(c, allow_wildcards && last)) return ERROR_INVALID_NAME;
    // Components before a bad one have been handed over by the time the error returns, so callers
    // must not use the output then.
    add(comp);
    ++depth;
  }
  return ERROR_SUCCESS;
}

std::string key_of(const NtPathParts& parts) {
  std::string key(1, parts.drive);
  for (const std::string& c : parts.components) {
    key.push_back('\\');
    key.append(c);
  }
  return key;
}

NtPathParts parts_of(std::string_view key) {
  NtPathParts parts;
  parts.drive = key[0];
  size_t i = 1;
  while (i < key.size()) {
    size_t j = key.find('\\', i + 1);
    if (j == std::string_view::npos) j = key.size();
    parts.components.emplace_back(key.substr(i + 1, j - i - 1));
    i = j;
  }
  return parts;
}

}  // namespace

uint32_t parse_nt_path(std::string_view path, bool allow_wildcards, NtPathParts* out) {
  out->components.clear();
  auto& comps = out->components;
  return for_each_component(
      path, allow_wildcards, &out->drive, [&](std::string_view c) { comps.emplace_back(c); },
      [&] { comps.pop_back(); });
}

uint32_t normalise_nt_path(std::string_view path, std::string* key) {
  key->clear();
  key->reserve(std::min(path.size(), kMaxPath));
  char drive = 0;
  // A drop cuts the key at its last backslash: C\a\b becomes C\a, then C. The scanner drops no
  // more than it added, so there is a backslash to find, and the letter left behind keeps the key
  // from being empty, so it is not pushed twice.
  uint32_t err = for_each_component(
      path, false, &drive,
      [&](std::string_view c) {
        if (key->empty()) key->push_back(drive);  // known before the first component
        key->push_back('\\');
        key->append(c);
      },
      [&] { key->resize(key->rfind('\\')); });
  if (err) return err;
  if (key->empty()) key->push_back(drive);
  return ERROR_SUCCESS;
}

uint32_t PathResolver::resolve(std::string_view path, ResolvedPath* out) {
  NtPathParts parts;
  uint32_t err = parse_nt_path(path, false, &parts);
  if (err) return err;
  return resolve_parts(parts, out);
}

uint32_t PathResolver::resolve_parts(const NtPathParts& parts, ResolvedPath* out) {
  return walk(parts, key_of(parts), out);
}

uint32_t PathResolver::resolve_cached(std::string_view path, ResolvedPath* out) {
  std::string key;
  uint32_t err = normalise_nt_path(path, &key);
  if (err) return err;
  const Volume* vol = volumes_.get(key[0], &err);
  if (!vol) return err;
  CachedObject o;
  const bool root = key.size() == 1;
  if (root) {
    o.dev = static_cast<uint64_t>(vol->dev);
    o.ino = static_cast<uint64_t>(vol->root_ino);
    o.type = S_IFDIR;
  } else if (!cache_.find(key, &o)) {
    NtPathParts parts = parts_of(key);
    return walk(parts, std::move(key), out);
  }
  out->vol = vol;
  out->rel = std::move(o.rel);
  out->is_root = root;
  out->exists = true;
  out->st = {};
  out->st.st_dev = static_cast<dev_t>(o.dev);
  out->st.st_ino = static_cast<ino_t>(o.ino);
  out->st.st_mode = o.type;
  out->parent = DirRef{};
  out->name.clear();
  out->cached = true;
  out->key = std::move(key);
  return ERROR_SUCCESS;
}

uint32_t PathResolver::resolve_checked(std::string_view path, ResolvedPath* out) {
  uint32_t err = resolve_cached(path, out);
  if (err || !out->cached) return err;
  struct stat st {};
  // On a mismatch out->st must still hold the cached identity, since forget builds the entry to
  // erase from it; hence the separate buffer.
  if (lstat_beneath(out->vol->root_fd, out->rel, &st) == 0 && confirms(*out, st)) {
    out->st = st;
    return ERROR_SUCCESS;
  }
  forget(*out);
  NtPathParts parts = parts_of(out->key);
  return walk(parts, std::move(out->key), out);
}

bool PathResolver::confirms(const ResolvedPath& rp, const struct stat& st) {
  return st.st_dev == rp.st.st_dev && st.st_ino == rp.st.st_ino && (st.st_mode & S_IFMT) == (rp.st.st_mode & S_IFMT);
}

void PathResolver::forget(const ResolvedPath& rp) {
  if (!rp.cached || rp.is_root) return;
  CachedObject o;
  o.rel = rp.rel;
  o.dev = static_cast<uint64_t>(rp.st.st_dev);
  o.ino = static_cast<uint64_t>(rp.st.st_ino);
  o.type = rp.st.st_mode & S_IFMT;
  cache_.erase(rp.key, o);
}

uint32_t PathResolver::walk(const NtPathParts& parts, std::string key, ResolvedPath* out) {
  uint32_t err = 0;
  const Volume* vol = volumes_.get(parts.drive, &err);
  if (!vol) return err;
  out->key = std::move(key);
  // parent_key below is a view into this string, so out->key must stay unchanged until the walk
  // returns.
  const std::string& nt_key = out->key;
  out->vol = vol;
  out->rel.clear();
  out->exists = true;
  out->is_root = false;
  out->name.clear();
  out->cached = false;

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
      r.st.st_dev = vol->dev;
      r.st.st_ino = vol->root_ino;
    } else if (lstat_beneath(vol->root_fd, cur, &r.st) == 0) {
      r.st_valid = true;
    }
    return r;
  };

  // A directory the cache knows spares the walk to it: the path's parent,
  // checked by one lstat.
  std::string_view parent_key;
  bool parent_known = false;
  auto first = parts.components.begin();
  if (parts.components.size() >= 2) {
    parent_key = std::string_view(nt_key).substr(0, nt_key.rfind('\\'));
    CachedObject o;
    if (cache_.find(parent_key, &o) && o.type == S_IFDIR) {
      if (lstat_beneath(vol->root_fd, o.rel, &cur_st) == 0 && o.same_object(cur_st)) {
        cur = std::move(o.rel);
        have_cur_st = true;
        parent_known = true;
        first = parts.components.end() - 1;
      } else {
        // The failed check may have filled cur_st, but have_cur_st is still false and cur empty,
        // so the walk starts at the root.
        cache_.erase(parent_key, o);
      }
    }
  }
  // What the walk found goes into the cache: the directory that holds the
  // last component, and the object unless it is a link.
  auto record_parent = [&] {
    // cur and cur_st describe the last component's parent here, as the loop moves on from them
    // only after a component that is not the last. The root is left out because it has no entry.
    if (!parent_known && !parent_key.empty() && have_cur_st && !cur.empty()) cache_.insert(parent_key, cur, cur_st);
  };
  auto record = [&](const std::string& rel, const struct stat& st) {
    record_parent();
    if (!S_ISLNK(st.st_mode)) cache_.insert(nt_key, rel, st);
  };

  std::string cand;
  // The last component returns from inside the body in every case, so the loop runs out only when
  // there are no components.
  for (auto it = first; it != parts.components.end(); ++it) {
    std::string comp = *it;
    const bool last = it + 1 == parts.components.end();
    if (comp.size() > vol->kind.max_component_length && !vol->only_83()) return ERROR_FILENAME_EXCED_RANGE;

    cand = joined(cur, comp);
    struct stat st {};
    int r = os::fstatat(vol->root_fd, cand.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (r != 0 && errno == ENOENT && vol->only_83()) {
      // Names on 8.3 volumes are stored in upper case.
      std::string upper = fold_name(comp);
      if (upper != comp) {
        std::string c2 = joined(cur, upper);
        if (os::fstatat(vol->root_fd, c2.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          r = 0;
          cand = std::move(c2);
          comp = std::move(upper);
        }
      }
    }
    // A name of the form of a made short name that is there literally may
    // still be another file's short name (the host made the literal one):
    // the file whose short name it is comes first.
    const bool short_form = r == 0 && comp.find('~') != std::string::npos && !vol->only_83();
    if (short_form) {
      if (!have_cur_st) have_cur_st = lstat_beneath(vol->root_fd, cur, &cur_st) == 0;
      DirEntry e;
      if (have_cur_st && dirs_.lookup(DirRef{vol, cur, cur_st}, comp, &e) && e.name != comp) {
        std::string c2 = joined(cur, e.name);
        // A buffer of its own: if the entry the cache names is gone, st, cand and comp still
        // describe the literal file.
        struct stat other {};
        if (os::fstatat(vol->root_fd, c2.c_str(), &other, AT_SYMLINK_NOFOLLOW) == 0) {
          st = other;
          cand = std::move(c2);
          comp = e.name;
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
        std::string c2 = joined(cur, e.name);
        if (os::fstatat(vol->root_fd, c2.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          r = 0;
          cand = std::move(c2);
          comp = e.name;
        }
      }
      // The look-up and the second stat may have changed errno, and the choice below depends on
      // it.
      if (r != 0) errno = ENOENT;
    }
    if (r != 0) {
      int e = errno;
      // A missing last name is a success: rel is the real directory plus the name as given, and
      // the parent is recorded so that the next walk into it can start there.
      if (e == ENOENT && last) {
        out->exists = false;
        out->rel = cand;
        out->name = comp;
        out->parent = parent_ref();
        record_parent();
        return ERROR_SUCCESS;
      }
      if (e == ENOENT || e == ENOTDIR) return ERROR_PATH_NOT_FOUND;
      return errno_to_nt_error(e);
    }
    // A link on the way is not a directory: the walk never crosses one.
    if (!last && !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    if (last) {
      out->rel = cand;
      out->name = comp;
      out->st = st;
      out->parent = parent_ref();
      record(cand, st);
      return ERROR_SUCCESS;
    }
    cur = std::move(cand);
    cur_st = st;
    have_cur_st = true;
  }
  // No component: the root.
  if (lstat_beneath(vol->root_fd, cur, &out->st) != 0) return ERROR_PATH_NOT_FOUND;
  out->rel = cur;
  out->is_root = true;
  return ERROR_SUCCESS;
}

}  // namespace platform
