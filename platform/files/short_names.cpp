/*
 * Compares names by folded case, tests them for the 8.3 form and builds short names for long ones.
 * The generator cleans the base and extension once, then offers numbered candidates to the
 * caller's predicate, first from the base itself and then from a hash of the whole long name. It
 * keeps no record of names given out, so uniqueness rests on what the predicate answers.
 */
#include "platform/files/short_names.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace platform {

std::string fold_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = fold_char(c);
  return out;
}

bool names_equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold_char(a[i]) != fold_char(b[i])) return false;
  return true;
}

namespace {

bool is_83_char(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')) return true;
  // strchr also finds the terminating NUL of its string, so a zero byte has to be ruled out first.
  return u != 0 && std::strchr("$%'-_@~`!(){}^#&", u) != nullptr;
}

// Characters dropped from a short name altogether.
bool is_dropped_char(char c) { return c == ' ' || c == '.'; }

char short_name_char(char c) {
  if (is_83_char(c)) return fold_char(c);
  return '_';
}

uint32_t name_hash(std::string_view s) {
  uint32_t h = 2166136261u;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  // Folds the upper half into the lower, leaving 16 bits, so that %04X prints exactly four digits.
  return (h >> 16) ^ (h & 0xFFFF);
}

}  // namespace

bool is_valid_83_name(std::string_view name) {
  // Splitting at the first dot makes a second one fall into the extension, where is_83_char
  // rejects it: "a.b.c" gives the extension "b.c", short enough but invalid.
  size_t dot = name.find('.');
  std::string_view base = name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  if (base.empty() || base.size() > 8) return false;
  if (dot != std::string_view::npos && (ext.empty() || ext.size() > 3)) return false;
  for (char c : base)
    if (!is_83_char(c)) return false;
  for (char c : ext)
    if (!is_83_char(c)) return false;
  return true;
}

std::string generate_short_name(std::string_view long_name, const std::function<bool(const std::string&)>& taken) {
  // Leading dots do not start an extension.
  size_t first = 0;
  while (first < long_name.size() && long_name[first] == '.') ++first;
  // ".profile" thus becomes the base "profile" with no extension, not an empty base with the
  // extension "pro".
  std::string_view rest = long_name.substr(first);
  size_t last_dot = rest.rfind('.');
  std::string_view base_part = last_dot == std::string_view::npos ? rest : rest.substr(0, last_dot);
  std::string_view ext_part = last_dot == std::string_view::npos ? std::string_view() : rest.substr(last_dot + 1);

  std::string base, ext;
  for (char c : base_part) {
    if (is_dropped_char(c)) continue;
    base.push_back(short_name_char(c));
  }
  for (char c : ext_part) {
    if (is_dropped_char(c)) continue;
    if (ext.size() < 3) ext.push_back(short_name_char(c));
  }
  // A name of only dots and blanks leaves nothing, and a short name needs a base.
  if (base.empty()) base.push_back('_');
  std::string dotted_ext = ext.empty() ? std::string() : "." + ext;

  char buf[32];
  for (int n = 1; n <= 4; ++n) {
    std::snprintf(buf, sizeof buf, "%.6s~%d%s", base.c_str(), n, dotted_ext.c_str());
    if (!taken(buf)) return buf;
  }
  char hashed[8];
  // At most two characters and four digits, which fits the buffer with its NUL. The hash is of the
  // name as given, so spellings that differ in case usually hash differently.
  std::snprintf(hashed, sizeof hashed, "%.2s%04X", base.c_str(), name_hash(long_name));
  for (int n = 1; n <= 999999; ++n) {
    int digits = n < 10 ? 1 : n < 100 ? 2 : n < 1000 ? 3 : n < 10000 ? 4 : n < 100000 ? 5 : 6;
    // Kept characters, '~' and digits add up to eight: "LO1A2B" gives LO1A2B~1 for n = 1 and
    // LO1A2~10 for n = 10.
    int keep = 7 - digits;
    std::snprintf(buf, sizeof buf, "%.*s~%d%s", keep, hashed, n, dotted_ext.c_str());
    if (!taken(buf)) return buf;
  }
  return std::string();
}

}  // namespace platform
