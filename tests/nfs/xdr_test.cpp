// The NFS wire forms on their own: every decoder refuses each truncated
// form of a valid call and takes the whole one; the encoders' layouts of
// attributes, error arms and a READ whose data were put in place.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fs/nfs_status.h"
#include "nfs/nfs2xdr.h"
#include "nfs/nfs3xdr.h"
#include "rpc/xdr.h"

namespace {

// Builds NFS calls as raw XDR bytes from a few small helpers, runs the decoders over them, and
// compares what the encoders write, word by word, with literal lists. A call is put together by
// adding byte vectors: a handle, then fixed words, then counted bytes. Decoder tests hand the
// reader a length apart from the vector's own, which is how a cut call is made without copying.
// Encoder tests go the other way: a writer fills a local buffer, and the bytes up to its position
// are read back as 32-bit words.
std::vector<uint8_t> words(std::initializer_list<uint32_t> ws) {
  std::vector<uint8_t> b(ws.size() * 4);
  size_t i = 0;
  for (uint32_t w : ws) rpc::xdr_put_long(b.data() + 4 * i++, w);
  return b;
}
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// A v3 handle carries its length, so this is 36 bytes: the word 32, then the 32 bytes. The v2 form
// below is fixed at 32 bytes with no length word.
std::vector<uint8_t> fh3() { return words({32}) + std::vector<uint8_t>(32, 7); }
std::vector<uint8_t> fh2() { return std::vector<uint8_t>(32, 7); }
// The length word holds the count without padding, then zero bytes fill up to a multiple of 4:
// "abc" gives 4 + 3 + 1 = 8 bytes. The WRITE cases use the same layout for their data.
std::vector<uint8_t> name(const std::string& n) {
  std::vector<uint8_t> b = words({static_cast<uint32_t>(n.size())});
  b.insert(b.end(), n.begin(), n.end());
  while (b.size() % 4) b.push_back(0);
  return b;
}

// The reader is told of only the first n bytes of b. Taking the decoder as a template argument
// gives every instance one signature, so decoders with different argument types fit in a single
// table.
template <class A, bool (*D)(rpc::XdrReader&, A*)>
bool decodes(const std::vector<uint8_t>& b, size_t n) {
  rpc::XdrReader r(b.data(), n);
  A a;
  return D(r, &a);
}

// Stops at the last whole word; a tail of one to three bytes is dropped.
std::vector<uint32_t> read_words(const uint8_t* p, size_t n) {
  std::vector<uint32_t> w;
  for (size_t i = 0; i + 4 <= n; i += 4) w.push_back(rpc::xdr_get_long(p + i));
  return w;
}

TEST(NfsXdr, EveryDecoderRefusesEachTruncationOfAValidCall) {
  using namespace nfs;
  struct Case {
    const char* what;
    std::vector<uint8_t> call;
    std::function<bool(const std::vector<uint8_t>&, size_t)> decode;
  } cases[] = {
      {"v3 GETATTR", fh3(), decodes<v3::GetattrArgs, v3::decode_getattr>},
      {"v3 LOOKUP", fh3() + name("file.txt"), decodes<v3::LookupArgs, v3::decode_lookup>},
      {"v3 ACCESS", fh3() + words({0x3f}), decodes<v3::AccessArgs, v3::decode_access>},
      {"v3 READ", fh3() + words({0, 4096, 8192}), decodes<v3::ReadArgs, v3::decode_read>},
      {"v3 WRITE", fh3() + words({0, 0, 3, 2}) + name("abc"), decodes<v3::WriteArgs, v3::decode_write>},
      {"v3 COMMIT", fh3() + words({0, 0, 0}), decodes<v3::CommitArgs, v3::decode_commit>},
      {"v3 READDIR", fh3() + words({0, 0, 0, 0, 4096}), decodes<v3::ReaddirArgs, v3::decode_readdir>},
      {"v3 READDIRPLUS", fh3() + words({0, 0, 0, 0, 1024, 4096}), decodes<v3::ReaddirArgs, v3::decode_readdirplus>},
      {"v3 FSSTAT", fh3(), decodes<v3::HandleArgs, v3::decode_handle_only>},
      {"v2 GETATTR", fh2(), decodes<v2::HandleArgs, v2::decode_handle_only>},
      {"v2 LOOKUP", fh2() + name("file.txt"), decodes<v2::LookupArgs, v2::decode_lookup>},
      {"v2 READ", fh2() + words({0, 4096, 0}), decodes<v2::ReadArgs, v2::decode_read>},
      {"v2 WRITE", fh2() + words({0, 0, 0}) + name("abcde"), decodes<v2::WriteArgs, v2::decode_write>},
      {"v2 READDIR", fh2() + words({0, 4096}), decodes<v2::ReaddirArgs, v2::decode_readdir>},
  };
  for (const Case& c : cases) {
    // The whole call has to pass, or the refusals below would prove nothing.
    EXPECT_TRUE(c.decode(c.call, c.call.size())) << c.what;
    // Cuts fall inside words and inside padding too. The v3 WRITE of "abc" is 60 bytes, and at n =
    // 59 only its pad byte is gone, which must still be refused.
    for (size_t n = 0; n < c.call.size(); ++n) EXPECT_FALSE(c.decode(c.call, n)) << c.what << " cut at " << n;
  }
}

TEST(NfsXdr, HostileLengthsAndHandleForms) {
  using namespace nfs;
  // A handle longer than 64 bytes, a name longer than 255, a WRITE whose
  // data length runs past what arrived, an unknown stable_how: refused.
  std::vector<uint8_t> long_fh = words({65}) + std::vector<uint8_t>(68, 0);
  // The 68 bytes are 65 rounded up, so nothing is missing and only the length limit can cause the
  // refusal. The extra parentheses keep the template's comma from splitting the macro's arguments.
  EXPECT_FALSE((decodes<v3::GetattrArgs, v3::decode_getattr>(long_fh, long_fh.size())));
  std::vector<uint8_t> long_name = fh3() + name(std::string(256, 'a'));
  EXPECT_FALSE((decodes<v3::LookupArgs, v3::decode_lookup>(long_name, long_name.size())));
  // 0xFFFFFFFD rounded up to a multiple of 4 wraps to 0 in 32 bits, so a bounds check on the
  // padded length in that width would let it through.
  std::vector<uint8_t> past = fh3() + words({0, 0, 3, 0, 0xFFFFFFFD});
  EXPECT_FALSE((decodes<v3::WriteArgs, v3::decode_write>(past, past.size())));
  // The empty data still supplies its length word, so the call is complete and only the value 3 is
  // at fault.
  std::vector<uint8_t> stable = fh3() + words({0, 0, 0, 3}) + name("");
  EXPECT_FALSE((decodes<v3::WriteArgs, v3::decode_write>(stable, stable.size())));

  // Length 0 is the public handle, any length other than 32 no handle of ours.
  struct Form {
    std::vector<uint8_t> call;
    bool public_form, foreign;
  } forms[] = {
      {words({0}), true, false}, {words({16}) + std::vector<uint8_t>(16, 1), false, true}, {fh3(), false, false}};
  for (const Form& f : forms) {
    rpc::XdrReader r(f.call.data(), f.call.size());
    WireHandle w;
    // All three forms decode; a foreign handle shows in its flag, not as a failed decode.
    ASSERT_TRUE(v3::decode_fh3(r, &w));
    EXPECT_EQ(w.public_form, f.public_form);
    EXPECT_EQ(w.foreign, f.foreign);
  }
  // A name with a zero byte inside becomes the empty name.
  std::vector<uint8_t> zero = fh3() + name(std::string("a\0b", 3));
  rpc::XdrReader r(zero.data(), zero.size());
  v3::LookupArgs a;
  // The decode succeeds, so the empty name is the only sign of the zero byte.
  ASSERT_TRUE(v3::decode_lookup(r, &a));
  EXPECT_STREQ(a.name, "");
}

fs::ObjectAttributes sample() {
  fs::ObjectAttributes a{};
  a.type = fs::NFREG;
  a.mode = fs::MODE_REG | fs::MODE_OWNER_READ | fs::MODE_OWNER_WRITE;
  a.perm_bits = 0640;
  a.uid = 1000;
  a.gid = 100;
  a.nlink = 1;
  // Above 4 GiB, so the high word is 1 and the low word 5, and a lost or swapped half shows.
  a.size = 0x100000005ull;
  a.drive = 3;
  a.fileid = 77;
  a.atime = {10, 1};
  a.mtime = {20, 2};
  a.ctime = {30, 3};
  return a;
}

TEST(NfsXdr, AttributeLayoutsOfBothVersions) {
  using namespace nfs;
  uint8_t out[128];
  rpc::XdrWriter w3(out, sizeof out);
  v3::encode_fattr3(w3, sample());
  ASSERT_EQ(w3.pos(), v3::FATTR3_SIZE);
  // 21 words. The mode is without its file type bits, size and space used are each the pair 1, 5,
  // and the second part of each time is multiplied by 1000.
  EXPECT_EQ(read_words(out, w3.pos()), (std::vector<uint32_t>{1, 0640,     1, 1000, 100, 1,    5,  1,    5,  0,   0,
                                                              0, 3u << 24, 0, 77,   10,  1000, 20, 2000, 30, 3000}));
  rpc::XdrWriter w2(out, sizeof out);
  v2::encode_fattr2(w2, sample());
  ASSERT_EQ(w2.pos(), v2::FATTR2_SIZE);
  // 17 words. Here the mode keeps the type bits, the size is only its low word, 5, and the blocks
  // are 0x100000005 / 512 rounded up, 8388609. The times go out unscaled.
  EXPECT_EQ(read_words(out, w2.pos()),
            (std::vector<uint32_t>{1, 0100640, 1, 1000, 100, 5, 512, 0, (0x100000005u >> 9) + 1, 3u << 24, 77, 10, 1,
                                   20, 2, 30, 3}));
  // An encoder never writes past its writer's room.
  uint8_t small[40];
  memset(small, 0xAA, sizeof small);
  // The writer gets 32 of the 40 bytes, and the last 8 stand guard.
  rpc::XdrWriter tight(small, 32);
  v3::encode_fattr3(tight, sample());
  EXPECT_FALSE(tight.ok());
  for (size_t i = 32; i < sizeof small; ++i) EXPECT_EQ(small[i], 0xAA);
}

TEST(NfsXdr, ErrorArmsAndReadDataInPlace) {
  using namespace nfs;
  struct Arm {
    const char* what;
    std::function<void(rpc::XdrWriter&)> encode;
    std::vector<uint32_t> expected;
  } arms[] = {
      {"GETATTR",
       [](rpc::XdrWriter& w) {
         v3::encode_getattr(w, {NFSERR_STALE, {}});
       },
       {NFSERR_STALE}},
      {"LOOKUP",
       [](rpc::XdrWriter& w) {
         v3::encode_lookup(w, {NFSERR_NOENT, {}, {}});
       },
       {NFSERR_NOENT, 0}},
      {"READ",
       [](rpc::XdrWriter& w) {
         v3::encode_read(w, {NFSERR_ACCES, {}, 0, false});
       },
       {NFSERR_ACCES, 0}},
      {"WRITE",
       [](rpc::XdrWriter& w) {
         v3::encode_write(w, {NFSERR_ROFS, {}, 0, 0, {}});
       },
       {NFSERR_ROFS, 0, 0}},
      {"COMMIT",
       [](rpc::XdrWriter& w) {
         v3::encode_commit(w, {NFSERR_STALE, {}});
       },
       {NFSERR_STALE, 0, 0}},
      {"FSINFO", [](rpc::XdrWriter& w) { v3::encode_fsinfo(w, {NFSERR_STALE}); }, {NFSERR_STALE, 0}},
      {"v2 READ",
       [](rpc::XdrWriter& w) {
         v2::encode_read(w, {NFSERR_ACCES, {}, 0});
       },
       {NFSERR_ACCES}},
  };
  for (const Arm& a : arms) {
    uint8_t out[64];
    rpc::XdrWriter w(out, sizeof out);
    a.encode(w);
    ASSERT_TRUE(w.ok()) << a.what;
    // Comparing whole vectors also catches a surplus word. Each 0 after a status says that an
    // optional attribute block is absent; WRITE and COMMIT have two, for before and after the
    // change.
    EXPECT_EQ(read_words(out, w.pos()), a.expected) << a.what;
  }

  // The data sit where read_data_area said; the encoder writes the words
  // before them and pads them, copying nothing.
  std::vector<uint8_t> res(400, 0xAA);
  size_t room = 0;
  uint8_t* data = v3::read_data_area(res.data(), 300, &room);
  ASSERT_EQ(room, 300 - static_cast<size_t>(data - res.data()));
  const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
  memcpy(data, hello, sizeof hello);
  // The limit must be the 300 given to read_data_area, and the result must carry attributes, so
  // that the header ends exactly where the data begin.
  rpc::XdrWriter w(res.data(), 300);
  v3::ReadRes r{NFS_OK, sample(), 5, true};
  v3::encode_read(w, r);
  ASSERT_TRUE(w.ok());
  // Five data bytes are padded to 8, and the position moves past them although the encoder did not
  // write them.
  EXPECT_EQ(w.pos(), static_cast<size_t>(data - res.data()) + 8);
  // The three bytes after "hello" held 0xAA, so zeros here show that the encoder wrote the
  // padding.
  EXPECT_EQ(memcmp(data, "hello\0\0\0", 8), 0);
  auto head = read_words(res.data(), static_cast<size_t>(data - res.data()));
  EXPECT_EQ(head.front(), NFS_OK);
  EXPECT_EQ(head[1], 1u);                                                                          // attributes follow
  EXPECT_EQ(std::vector<uint32_t>(head.end() - 3, head.end()), (std::vector<uint32_t>{5, 1, 5}));  // count, eof, length
  // The first byte after the padding keeps its fill.
  EXPECT_EQ(res[w.pos()], 0xAA);
}

}  // namespace
