// The caller of a call, decoded once from its credential.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "rpc/credential.h"
#include "rpc/request.h"
#include "tests/support/rpc_client.h"

namespace {

// A call whose credential has `flavor` and `body`.
std::vector<uint8_t> call_with(uint32_t flavor, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> b;
  for (uint32_t w : {42u, 0u, 2u, rpc::PROG_NFS, 3u, 1u, flavor, uint32_t(body.size())}) testrpc::put32(b, w);
  b.insert(b.end(), body.begin(), body.end());
  testrpc::put32(b, 0);  // verifier AUTH_NULL
  testrpc::put32(b, 0);
  return b;
}

// An AUTH_UNIX body: stamp, machine name, uid, gid, the count (as sent)
// and the gids.
std::vector<uint8_t> unix_body(const std::string& machine, uint32_t uid, uint32_t gid, uint32_t count,
                               const std::vector<uint32_t>& gids) {
  std::vector<uint8_t> b;
  testrpc::put32(b, 7);
  testrpc::put32(b, uint32_t(machine.size()));
  b.insert(b.end(), machine.begin(), machine.end());
  while (b.size() % 4) b.push_back(0);
  testrpc::put32(b, uid);
  testrpc::put32(b, gid);
  testrpc::put32(b, count);
  for (uint32_t g : gids) testrpc::put32(b, g);
  return b;
}

TEST(Credential, DecodedOnceIntoAValue) {
  const std::vector<uint32_t> sixteen(16, 9);
  struct Case {
    const char* what;
    std::vector<uint8_t> call;
    uint32_t uid, gid, gid_count;
    const char* machine;  // nullptr: none
  };
  std::vector<uint8_t> cut = call_with(rpc::AUTH_UNIX, unix_body("alpha", 1000, 50, 2, {60, 70}));
  cut.resize(cut.size() - 8 - 4);  // verifier and the last gid gone: no header
  const Case cases[] = {
      {"AUTH_UNIX", call_with(rpc::AUTH_UNIX, unix_body("alpha", 1000, 50, 2, {60, 70})), 1000, 50, 2, "alpha"},
      {"sixteen gids are the most", call_with(rpc::AUTH_UNIX, unix_body("b", 1, 2, 16, sixteen)), 1, 2, 16, "b"},
      // A count beyond the credential's 16 is not followed: no AUTH_UNIX
      // credential at all.
      {"seventeen gids", call_with(rpc::AUTH_UNIX, unix_body("b", 1, 2, 17, std::vector<uint32_t>(17, 9))),
       rpc::NOBODY_ID, rpc::NOBODY_ID, 0, nullptr},
      {"a forged huge count", call_with(rpc::AUTH_UNIX, unix_body("b", 1, 2, 0x40000000, sixteen)), rpc::NOBODY_ID,
       rpc::NOBODY_ID, 0, nullptr},
      {"gids past the body", call_with(rpc::AUTH_UNIX, unix_body("b", 1, 2, 3, {5})), rpc::NOBODY_ID, rpc::NOBODY_ID, 0,
       nullptr},
      {"a machine name with a NUL inside is no name",
       call_with(rpc::AUTH_UNIX, unix_body(std::string("al\0ha", 5), 1000, 50, 0, {})), 1000, 50, 0, nullptr},
      {"an empty machine name", call_with(rpc::AUTH_UNIX, unix_body("", 1000, 50, 0, {})), 1000, 50, 0, ""},
      {"AUTH_NULL", call_with(rpc::AUTH_NULL, {}), rpc::NOBODY_ID, rpc::NOBODY_ID, 0, nullptr},
      {"an unknown flavour", call_with(9, unix_body("alpha", 1000, 50, 0, {})), rpc::NOBODY_ID, rpc::NOBODY_ID, 0,
       nullptr},
  };
  auto req = std::make_unique<rpc::RpcRequest>();
  rpc::init_request(req.get());
  platform::IpAddress client;
  ASSERT_TRUE(platform::IpAddress::parse("2001:db8::2", &client));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    memcpy(req->receive_area, c.call.data(), c.call.size());
    req->receive_length = uint32_t(c.call.size());
    rpc::CallHeader h = rpc::parse_call_header(req.get());
    ASSERT_TRUE(h.valid);
    rpc::Credential cred = rpc::decode_credential(h, req.get(), &client);
    EXPECT_EQ(cred.uid, c.uid);
    EXPECT_EQ(cred.gid, c.gid);
    EXPECT_EQ(cred.gid_count, c.gid_count);
    EXPECT_EQ(cred.address, client);
    if (c.machine)
      EXPECT_STREQ(cred.machine(), c.machine);
    else
      EXPECT_EQ(cred.machine(), nullptr);
  }
  // The gids as sent, and membership by the primary or an auxiliary gid.
  std::vector<uint8_t> call = cases[0].call;
  memcpy(req->receive_area, call.data(), call.size());
  req->receive_length = uint32_t(call.size());
  rpc::Credential cred = rpc::decode_credential(rpc::parse_call_header(req.get()), req.get(), nullptr);
  EXPECT_EQ(cred.gids[0], 60u);
  EXPECT_EQ(cred.gids[1], 70u);
  EXPECT_TRUE(cred.in_group(50));
  EXPECT_TRUE(cred.in_group(70));
  EXPECT_FALSE(cred.in_group(9));
  EXPECT_TRUE(cred.address.empty());
  // A call cut inside its credential has no header to decode from.
  memcpy(req->receive_area, cut.data(), cut.size());
  req->receive_length = uint32_t(cut.size());
  EXPECT_FALSE(rpc::parse_call_header(req.get()).valid);
}

}  // namespace
