// XDR: big-endian words read in place from a received call and written in
// place into a reply. The raw helpers take any byte address; the cursor
// classes check every read and write against the bytes available, so no
// field is ever taken from beyond what arrived or put beyond the reply area.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace rpc {

// The big-endian word at `p` (no alignment needed).
inline uint32_t xdr_get_long(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 |
         b[3];
}

// The word at `p` rounded up to a multiple of 4: the space an opaque or
// string item of that length takes after its length word. (A length within
// 3 of 2^32 wraps to a small value: bounded readers use padded_length().)
inline uint32_t xdr_padded_length(const void* p) { return (xdr_get_long(p) + 3) & ~3u; }

inline uint64_t padded_length(uint32_t n) { return (static_cast<uint64_t>(n) + 3) & ~uint64_t{3}; }

// Reverses the byte order of a word (host to network and back).
inline uint32_t swap_long(uint32_t v) { return __builtin_bswap32(v); }

inline void xdr_put_long(void* p, uint32_t v) {
  uint8_t* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v >> 24);
  b[1] = static_cast<uint8_t>(v >> 16);
  b[2] = static_cast<uint8_t>(v >> 8);
  b[3] = static_cast<uint8_t>(v);
}

// A bounded reader over [data, data + length). Every failed read leaves the
// reader marked bad; callers check ok() once after reading a group of items.
class XdrReader {
 public:
  XdrReader(const uint8_t* data, size_t length, size_t pos = 0) : data_(data), len_(length), pos_(pos) {
    if (pos_ > len_) bad_ = true;
  }
  bool get(uint32_t* v) {
    if (bad_ || len_ - pos_ < 4) return fail();
    *v = xdr_get_long(data_ + pos_);
    pos_ += 4;
    return true;
  }
  uint32_t get_or_zero() {
    uint32_t v = 0;
    get(&v);
    return v;
  }
  bool get_hyper(uint64_t* v) {
    uint32_t hi, lo;
    if (!get(&hi) || !get(&lo)) return false;
    *v = static_cast<uint64_t>(hi) << 32 | lo;
    return true;
  }
  // A fixed-length opaque of n bytes (padded); *p points into the data.
  bool get_fixed(const uint8_t** p, uint32_t n) {
    uint64_t span = padded_length(n);
    if (bad_ || len_ - pos_ < span) return fail();
    *p = data_ + pos_;
    pos_ += static_cast<size_t>(span);
    return true;
  }
  // A variable-length opaque or string of at most `max` bytes.
  bool get_opaque(const uint8_t** p, uint32_t* n, uint32_t max) {
    uint32_t len;
    if (!get(&len)) return false;
    if (len > max) return fail();
    *n = len;
    return get_fixed(p, len);
  }
  bool skip_opaque(uint32_t max = 0xFFFFFFFFu) {
    const uint8_t* p;
    uint32_t n;
    return get_opaque(&p, &n, max);
  }
  bool skip(size_t n) {
    if (bad_ || len_ - pos_ < n) return fail();
    pos_ += n;
    return true;
  }
  bool ok() const { return !bad_; }
  size_t pos() const { return pos_; }
  size_t remaining() const { return bad_ ? 0 : len_ - pos_; }
  const uint8_t* here() const { return data_ + pos_; }

 private:
  bool fail() {
    bad_ = true;
    return false;
  }
  const uint8_t* data_;
  size_t len_;
  size_t pos_;
  bool bad_ = false;
};

// A bounded writer over [data, data + capacity) starting at `pos`.
class XdrWriter {
 public:
  XdrWriter(uint8_t* data, size_t capacity, size_t pos = 0) : data_(data), cap_(capacity), pos_(pos) {
    if (pos_ > cap_) bad_ = true;
  }
  bool put(uint32_t v) {
    if (bad_ || cap_ - pos_ < 4) return fail();
    xdr_put_long(data_ + pos_, v);
    pos_ += 4;
    return true;
  }
  bool put_hyper(uint64_t v) { return put(static_cast<uint32_t>(v >> 32)) && put(static_cast<uint32_t>(v)); }
  // Bytes followed by zero padding to a multiple of 4.
  bool put_fixed(const void* p, uint32_t n) {
    uint64_t span = padded_length(n);
    if (bad_ || cap_ - pos_ < span) return fail();
    if (n) memcpy(data_ + pos_, p, n);
    memset(data_ + pos_ + n, 0, static_cast<size_t>(span - n));
    pos_ += static_cast<size_t>(span);
    return true;
  }
  // A length word and the bytes; when both do not fit, nothing is written
  // and the writer is marked bad like any other failed write.
  bool put_opaque(const void* p, uint32_t n) {
    if (!fits(4 + padded_length(n))) return fail();
    return put(n) && put_fixed(p, n);
  }
  bool fits(uint64_t n) const { return !bad_ && cap_ - pos_ >= n; }
  // Counts n bytes that the caller wrote at here() itself (after fits(n)).
  void skip_written(size_t n) {
    if (fits(n))
      pos_ += n;
    else
      bad_ = true;
  }
  // Counts n bytes that the caller wrote at here() itself and pads them
  // with zeros to a multiple of 4 (an opaque's bytes put in place).
  bool put_written(uint32_t n) {
    uint64_t span = padded_length(n);
    if (!fits(span)) return fail();
    memset(data_ + pos_ + n, 0, static_cast<size_t>(span - n));
    pos_ += static_cast<size_t>(span);
    return true;
  }
  bool ok() const { return !bad_; }
  size_t pos() const { return pos_; }
  uint8_t* here() { return data_ + pos_; }

 private:
  bool fail() {
    bad_ = true;
    return false;
  }
  uint8_t* data_;
  size_t cap_;
  size_t pos_;
  bool bad_ = false;
};

}  // namespace rpc
