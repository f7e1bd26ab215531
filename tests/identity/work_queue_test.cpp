// The queue that runs PCNFSD's logons and print jobs: a fixed number of
// threads, a bound on the jobs admitted, every admitted job run.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "identity/pcnfsd.h"

namespace {

// Jobs that wait until the test opens the gate.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void pass() {
    std::unique_lock<std::mutex> g(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(g, [this] { return open; });
  }
  void wait_for_waiters(int n) {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [&] { return waiting >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> g(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(WorkQueue, RunsAtMostItsThreadsAndRefusesBeyondTheBound) {
  Gate gate;
  std::atomic<int> ran{0};
  {
    identity::WorkQueue q(2, 5);
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(q.submit([&] {
        gate.pass();
        ++ran;
      }));
    }
    gate.wait_for_waiters(2);  // both threads hold a job; three wait
    EXPECT_FALSE(q.submit([&] { ++ran; }));
    EXPECT_EQ(q.refused(), 1u);
    EXPECT_EQ(q.running(), 2);
    gate.release();
    q.drain();
    EXPECT_EQ(ran.load(), 5);
    EXPECT_EQ(q.peak_running(), 2);
    // Room again once the jobs are done.
    EXPECT_TRUE(q.submit([&] { ++ran; }));
    q.drain();
    EXPECT_EQ(ran.load(), 6);
  }
}

TEST(WorkQueue, JobsAdmittedBeforeTheEndAllRun) {
  std::atomic<int> ran{0};
  auto q = std::make_unique<identity::WorkQueue>(1, 8);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(q->submit([&] { ++ran; }));
  q.reset();
  EXPECT_EQ(ran.load(), 8);
}

}  // namespace
