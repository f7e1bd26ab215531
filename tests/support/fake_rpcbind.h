// An rpcbind of the test's own: records every SET and UNSET and answers
// as `answer` says (accepted unless told otherwise).
#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/system/rpcbind.h"

namespace test_support {

class FakeRpcbind : public platform::Rpcbind {
 public:
  struct Call {
    bool set;
    platform::RpcbindMapping m;
    std::string text() const {
      return std::string(set ? "SET " : "UNSET ") + std::to_string(m.program) + " " + std::to_string(m.version) + " " +
             m.netid + " " + std::to_string(m.port);
    }
  };
  std::function<platform::RpcbindAnswer(const Call&)> answer;

  platform::RpcbindAnswer set(const platform::RpcbindMapping& m, std::string* detail) override {
    return record({true, m}, detail);
  }
  platform::RpcbindAnswer unset(const platform::RpcbindMapping& m, std::string* detail) override {
    return record({false, m}, detail);
  }
  // The calls so far, as "SET 100003 3 udp 2049", and forgets them.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    for (const Call& c : calls_) out.push_back(c.text());
    calls_.clear();
    return out;
  }

 private:
  platform::RpcbindAnswer record(const Call& c, std::string* detail) {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back(c);
    platform::RpcbindAnswer a = answer ? answer(c) : platform::RpcbindAnswer::accepted;
    if (a != platform::RpcbindAnswer::accepted) *detail = "told so by the test";
    return a;
  }
  std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace test_support
