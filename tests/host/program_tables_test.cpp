// Every program the server registers, as the dispatch sees it: each
// (program, version) is served by a table whose procedures all have a
// decoder, a body and an encoder, and whose maximum result size holds the
// largest results the encoder can be given.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "host/program_handlers.h"
#include "rpc/program.h"
#include "tests/support/server_fixture.h"

namespace {

class ProgramTables : public ServerFixture {};

TEST_F(ProgramTables, EveryRegisteredProcedureIsDecodeRunEncodeWithinItsMaximum) {
  host::install_program_handlers(*ctx_);
  const std::vector<rpc::ProgramVersions>& all = ctx_->rpc.programs.all();
  std::map<uint32_t, std::set<uint32_t>> versions;
  size_t procedures = 0;
  for (const rpc::ProgramVersions& v : all) {
    for (uint32_t version = v.low; version <= v.high; ++version) versions[v.program].insert(version);
    ASSERT_NE(v.procedures, nullptr) << v.program << " v" << v.low << " has no table";
    ASSERT_GT(v.count, 0u);
    // NULL is served everywhere.
    EXPECT_NE(rpc::find_procedure(v, 0), nullptr) << v.program << " v" << v.low;
    for (uint32_t n = 0; n < v.count; ++n) {
      const rpc::Procedure* p = rpc::find_procedure(v, n);
      if (!p) continue;  // PROC_UNAVAIL
      ++procedures;
      SCOPED_TRACE(testing::Message() << "program " << v.program << " version " << v.low << " procedure " << n);
      ASSERT_NE(p->decode, nullptr);
      ASSERT_NE(p->encode, nullptr);
      ASSERT_NE(p->destroy, nullptr);
      ASSERT_NE(p->largest, nullptr);
      EXPECT_LE(p->max_result, rpc::MAX_REPLY_SIZE);
      alignas(8) uint8_t res[rpc::PROCEDURE_RES_SPACE];
      p->largest(res);
      std::vector<uint8_t> out(rpc::MAX_REPLY_SIZE);
      rpc::XdrWriter w(out.data(), out.size());
      p->encode(w, res);
      p->destroy(nullptr, res);
      ASSERT_TRUE(w.ok());
      EXPECT_LE(w.pos(), p->max_result) << "the largest results take more than the maximum";
    }
  }
  // The programs and versions the server speaks.
  std::map<uint32_t, std::set<uint32_t>> expected = {
      {rpc::PROG_NFS, {2, 3}}, {rpc::PROG_MOUNT, {1, 3}},  {rpc::PROG_NLM, {1, 3, 4}},
      {rpc::PROG_NSM, {1}},    {rpc::PROG_PCNFSD, {1, 2}},
  };
  EXPECT_EQ(versions, expected);
  EXPECT_GT(procedures, 100u);
}

}  // namespace
