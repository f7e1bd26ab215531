/*
 * Holds a SID as its exact wire bytes in a fixed array and converts it to and from text, raw bytes
 * and numbers. Text goes through read_number into make, while parse checks the header and copies
 * the bytes directly, so both routes end in the same layout. Accessors decode those bytes on
 * demand, and the domain tests compare them without decoding. A length of 0 marks the empty SID,
 * which the builders return for input they refuse.
 */
#include "platform/security/sid.h"

#include <cstring>

namespace platform {

namespace {

// from_string refuses an authority above 48 bits, whereas make would silently drop the high bits.
constexpr uint64_t kMaxAuthority = (uint64_t{1} << 48) - 1;

// Shifts fix the byte order whatever the host's own order, and byte access needs no alignment.
void put_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

uint32_t get_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Reads an unsigned number of `text` from `pos` up to the next '-' or the
// end. Decimal, or hex after "0x" when allow_hex. False when empty, not a
// number or above `max`.
bool read_number(std::string_view text, size_t& pos, bool allow_hex, uint64_t max, uint64_t* out) {
  size_t end = text.find('-', pos);
  if (end == std::string_view::npos) end = text.size();
  std::string_view field = text.substr(pos, end - pos);
  // Leaves pos on the '-' or at the end of the text, also on failure; from_string steps over the
  // '-' itself.
  pos = end;
  unsigned base = 10;
  // A bare "0x" is not taken as hex; it stays decimal and fails on the 'x'.
  if (allow_hex && field.size() > 2 && field[0] == '0' && (field[1] == 'x' || field[1] == 'X')) {
    base = 16;
    field.remove_prefix(2);
  }
  // The largest 64-bit value has 20 decimal digits. Leading zeros count towards this limit.
  if (field.empty() || field.size() > 20) return false;
  uint64_t v = 0;
  for (char c : field) {
    unsigned d;
    if (c >= '0' && c <= '9')
      d = unsigned(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = unsigned(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = unsigned(c - 'A' + 10);
    else
      return false;
    // Tests v * base + d against max before computing it, so nothing can wrap. With max 255 and v
    // = 25, digit 5 passes (250 / 10 = 25), but digit 6 fails (249 / 10 = 24).
    if (v > (max - d) / base) return false;
    v = v * base + d;
  }
  *out = v;
  return true;
}

}  // namespace

Sid Sid::make(uint64_t authority, std::initializer_list<uint32_t> subs) {
  return make(authority, subs.begin(), subs.size());
}

Sid Sid::make(uint64_t authority, const uint32_t* subs, size_t count) {
  Sid s;
  // Checked before any write, because subs would otherwise run past bytes_.
  if (count > kMaxSubAuthorities) return s;
  s.bytes_[0] = kRevision;
  s.bytes_[1] = uint8_t(count);
  // Highest byte first: authority 5 is stored as 0 0 0 0 0 5.
  for (int i = 0; i < 6; ++i) s.bytes_[2 + i] = uint8_t(authority >> (8 * (5 - i)));
  for (size_t i = 0; i < count; ++i) put_le32(s.bytes_ + kHeaderLength + 4 * i, subs[i]);
  s.length_ = uint8_t(kHeaderLength + 4 * count);
  return s;
}

bool Sid::parse(const uint8_t* data, size_t size, Sid* out) {
  *out = Sid();
  // The whole header must be present before the revision and count bytes may be read.
  if (data == nullptr || size < kHeaderLength) return false;
  if (data[0] != kRevision || data[1] > kMaxSubAuthorities) return false;
  // The length comes from the count byte: 2 sub-authorities give 8 + 8 = 16 bytes. The count limit
  // above keeps it within bytes_.
  size_t len = kHeaderLength + 4 * size_t(data[1]);
  if (len > size) return false;
  std::memcpy(out->bytes_, data, len);
  out->length_ = uint8_t(len);
  return true;
}

bool Sid::from_string(std::string_view text, Sid* out) {
  *out = Sid();
  if (text.size() < 2 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') return false;
  size_t pos = 2;
  uint64_t revision = 0, authority = 0;
  if (!read_number(text, pos, false, 255, &revision) || revision != kRevision) return false;
  if (pos >= text.size()) return false;  // no authority
  ++pos;
  if (!read_number(text, pos, true, kMaxAuthority, &authority)) return false;
  uint32_t subs[kMaxSubAuthorities];
  size_t count = 0;
  // "S-1-5" skips this loop and gives a valid SID without sub-authorities. "S-1-5-" enters it and
  // fails on the empty field.
  while (pos < text.size()) {
    ++pos;  // the '-'
    uint64_t v = 0;
    // The count is tested first, so a sixteenth number is refused before it could be stored past
    // subs.
    if (count == kMaxSubAuthorities || !read_number(text, pos, false, 0xFFFFFFFFu, &v)) return false;
    subs[count++] = uint32_t(v);
  }
  *out = make(authority, subs, count);
  return true;
}

std::string Sid::to_string() const {
  if (!valid()) return std::string();
  std::string s = "S-" + std::to_string(bytes_[0]) + "-";
  uint64_t auth = identifier_authority();
  // Writes all six bytes, high half first, so leading zeros are kept: 2^32 becomes 0x000100000000,
  // which from_string reads back.
  if (auth >> 32) {
    static const char kHex[] = "0123456789ABCDEF";
    s += "0x";
    for (int i = 0; i < 6; ++i) {
      s += kHex[bytes_[2 + i] >> 4];
      s += kHex[bytes_[2 + i] & 15];
    }
  } else {
    s += std::to_string(auth);
  }
  for (size_t i = 0; i < sub_authority_count(); ++i) s += "-" + std::to_string(sub_authority(i));
  return s;
}

uint64_t Sid::identifier_authority() const {
  if (!valid()) return 0;
  uint64_t v = 0;
  for (int i = 0; i < 6; ++i) v = v << 8 | bytes_[2 + i];
  return v;
}

uint32_t Sid::sub_authority(size_t i) const {
  // Also covers the empty SID, whose count is 0.
  if (i >= sub_authority_count()) return 0;
  return get_le32(bytes_ + kHeaderLength + 4 * i);
}

uint32_t Sid::rid() const {
  uint8_t n = sub_authority_count();
  return n ? sub_authority(n - 1u) : 0;
}

bool operator==(const Sid& a, const Sid& b) {
  // Bytes beyond the length play no part, and two empty SIDs are equal.
  return a.length_ == b.length_ && std::memcmp(a.bytes_, b.bytes_, a.length_) == 0;
}

bool Sid::equal_prefix(const Sid& other) const {
  if (!valid() || length_ != other.length_) return false;
  // Leaves out the 4 bytes of the last sub-authority: S-1-5-32-544 and S-1-5-32-545 agree in their
  // first 12 bytes, so they match. Without sub-authorities the whole SID is compared.
  size_t prefix = sub_authority_count() ? length_ - 4u : length_;
  return std::memcmp(bytes_, other.bytes_, prefix) == 0;
}

bool Sid::is_in_domain(const Sid& domain) const {
  // A member is exactly 4 bytes longer, so neither the domain itself nor a SID two levels below it
  // passes.
  if (!domain.valid() || length_ != domain.length_ + 4u) return false;
  // Same revision and authority, one more sub-authority, and the domain's
  // sub-authorities in front.
  return bytes_[0] == domain.bytes_[0] && bytes_[1] == domain.bytes_[1] + 1 &&
         std::memcmp(bytes_ + 2, domain.bytes_ + 2, domain.length_ - 2u) == 0;
}

Sid Sid::with_rid(uint32_t rid) const {
  // The limit of 15 guarantees room for 4 more bytes in the array.
  if (!valid() || sub_authority_count() >= kMaxSubAuthorities) return Sid();
  Sid s = *this;
  put_le32(s.bytes_ + length_, rid);
  // The count byte and length_ must change together, since the other methods rely on length = 8 +
  // 4 * count.
  s.bytes_[1] = uint8_t(s.bytes_[1] + 1);
  s.length_ = uint8_t(length_ + 4);
  return s;
}

Sid world_sid() { return Sid::make(1, {0}); }
Sid creator_owner_sid() { return Sid::make(3, {0}); }
Sid creator_group_sid() { return Sid::make(3, {1}); }
Sid local_system_sid() { return Sid::make(5, {18}); }
Sid builtin_domain_sid() { return Sid::make(5, {32}); }
Sid administrators_sid() { return Sid::make(5, {32, 544}); }

Sid linux_users_domain_sid() { return Sid::make(22, {1}); }
Sid linux_groups_domain_sid() { return Sid::make(22, {2}); }
Sid linux_user_sid(uint32_t uid) { return Sid::make(22, {1, uid}); }
Sid linux_group_sid(uint32_t gid) { return Sid::make(22, {2, gid}); }

// Undoes linux_user_sid: S-1-22-1-1000 gives 1000. The return value tells uid 0 from a failure,
// and *uid is left untouched on false.
bool linux_uid_of(const Sid& sid, uint32_t* uid) {
  if (!sid.is_in_domain(linux_users_domain_sid())) return false;
  *uid = sid.rid();
  return true;
}

bool linux_gid_of(const Sid& sid, uint32_t* gid) {
  if (!sid.is_in_domain(linux_groups_domain_sid())) return false;
  *gid = sid.rid();
  return true;
}

}  // namespace platform
