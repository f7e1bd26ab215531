// Crash points through the fault seam: the whole server, in this process,
// under the crash test's mixed workload (tests/e2e/crash_workload.py over
// TCP), with one write or flush of the handle table, a name index or
// stat.dat lost, torn or failing; at that call the server stops serving (the
// crash), a new one starts over the same drive and the workload's checker
// holds it to what was answered. A lost or torn write that the flush after
// it reports as done may take what rests on it (a handle goes stale, a
// mapped name shows under its generated name), never more: no handle may
// reach another object, no answered data may read back different, and the
// state counter and the verifier must be new. A failing flush must fail the
// call that needed it. ZR_CRASH_ALL=1 tries every call; by default every
// call of stat.dat, every second of the handle table and every seventh of
// the indexes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "host/server_context.h"
#include "host/startup.h"
#include "platform/system/service.h"
#include "platform/system_calls.h"

namespace {

using platform::FaultAction;
using platform::FaultRule;
using platform::FileFault;
using platform::SysCallSet;

const std::string kWorkload = std::string(ZR_SOURCE_DIR) + "/tests/e2e/crash_workload.py";
constexpr int kSteps = 100;
constexpr int kSeed = 9;

struct Target {
  const char* what;
  const char* file;
  SysCallSet calls;
  FaultAction action;
  size_t keep;  // kTear: bytes kept
  int stride;   // by default every stride-th call is tried
};

const Target kTargets[] = {
    {"handle table write lost", "ZRKSTATE.SAV", platform::kDataWrites, FaultAction::kLose, 0, 2},
    {"handle table write torn", "ZRKSTATE.SAV", platform::kDataWrites, FaultAction::kTear, 5, 2},
    {"handle table fsync fails", "ZRKSTATE.SAV", platform::kFlushes, FaultAction::kFail, 0, 2},
    {"name index write lost", "ZRMAPTBL.IDX", platform::kDataWrites, FaultAction::kLose, 0, 7},
    {"name index write torn", "ZRMAPTBL.IDX", platform::kDataWrites, FaultAction::kTear, 3, 7},
    {"name index fsync fails", "ZRMAPTBL.IDX", platform::kFlushes, FaultAction::kFail, 0, 7},
    {"stat.dat write lost", "stat.dat", platform::kDataWrites, FaultAction::kLose, 0, 1},
    {"stat.dat write torn", "stat.dat", platform::kDataWrites, FaultAction::kTear, 2, 1},
    {"stat.dat fsync fails", "stat.dat", platform::kFlushes, FaultAction::kFail, 0, 1},
};

class CrashPoints : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zrcrashXXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // A fresh drive C with the installation directory and an export.
  void fresh_drive() {
    std::system(("rm -rf " + dir_ + "/c && mkdir -p " + dir_ + "/c/zrwinsvr " + dir_ + "/c/pub").c_str());
    chmod((dir_ + "/c/pub").c_str(), 0777);
    std::ofstream(dir_ + "/c/zrwinsvr/exports") << "C:\\pub\n";
    char u[64], g[64];
    snprintf(u, sizeof u, "hex:e8,03,00,00,01,02,00,00,00,00,00,16,01,00,00,00,%02x,%02x,%02x,%02x", getuid() & 0xFF,
             getuid() >> 8 & 0xFF, getuid() >> 16 & 0xFF, getuid() >> 24);
    snprintf(g, sizeof g, "hex:e8,03,00,00,01,02,00,00,00,00,00,16,02,00,00,00,%02x,%02x,%02x,%02x", getgid() & 0xFF,
             getgid() >> 8 & 0xFF, getgid() >> 16 & 0xFF, getgid() >> 24);
    const std::string key = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvantis\\Veltrano\\ZODIvivuv\\CurrentVersion";
    std::ofstream(dir_ + "/registry.reg")
        << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Volumes\\C]\n\"Root\"=\"" << dir_
        << "/c\"\n\"FileSystem\"=\"NTFS\"\n\n"
        << "[HKEY_LOCAL_MACHINE\\SYSTEM\\EventLog]\n\"File\"=\"" << dir_ << "/events.log\"\n\n"
        << key << "]\n\"Installation Directory\"=\"c:\\\\zrwinsvr\"\n\"StatusPagePort\"=dword:00000000\n"
        << key << "\\UidMapping]\n\"u1000\"=" << u << "\n"
        << key << "\\GidMapping]\n\"g1000\"=" << g << "\n";
    std::remove((dir_ + "/journal").c_str());
  }

  // A server over the drive on ephemeral ports, not registered anywhere.
  std::unique_ptr<ServerContext> start() {
    auto ctx = std::make_unique<ServerContext>(dir_ + "/registry.reg");
    ctx->rpc.transport.port = 0;
    ctx->rpc.transport.portmapper.sin_port = htons(1);  // nobody listens there
    EXPECT_EQ(host::initialize_server(*ctx, "", false), 0);
    return ctx;
  }
  static void stop(std::unique_ptr<ServerContext>& ctx) {
    host::service_control(*ctx, platform::SERVICE_CONTROL_STOP);
    ctx.reset();
  }
  std::string server(ServerContext& ctx) { return "127.0.0.1:" + std::to_string(ctx.rpc.transport.tcp_bound_port()); }

  // Runs a command, returns its exit status and output.
  static int run(const std::string& cmd, std::string* out) {
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    out->clear();
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    int rc = pclose(p);
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

  // How many calls of `t` a whole run makes (the dry run).
  uint64_t calls_of(const Target& t) {
    fresh_drive();
    FileFault count(FaultRule{t.calls, t.file, 0, -1, FaultAction::kPass, 0, 0, {}});
    auto ctx = start();
    std::string out;
    run("python3 " + kWorkload + " run " + dir_ + "/journal " + server(*ctx) + " /c/pub " + std::to_string(kSeed) +
            " " + std::to_string(kSteps),
        &out);
    stop(ctx);
    return count.seen();
  }

  // One crash point: the `nth` call of `t` (from 0) meets its fault, the
  // server stops serving there, a new one must pass the check.
  void crash_at(const Target& t, uint64_t nth, int* tried, std::string* failures) {
    fresh_drive();
    std::atomic<bool> hit{false};
    std::unique_ptr<ServerContext> ctx;
    std::string out;
    {
      FaultRule rule{t.calls, t.file, static_cast<int>(nth), 1, t.action, EIO, t.keep, {}};
      rule.observe = [&hit, nth](const platform::FaultSite& s) {
        if (s.seen == nth + 1) hit.store(true);
      };
      FileFault fault(rule);
      ctx = start();
      ServerContext* c = ctx.get();
      std::atomic<bool> done{false};
      // The crash: once the fault has met its call, nothing more is served.
      std::thread crash([&] {
        while (!done.load() && !hit.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (hit.load()) {
          c->rpc.transport.close_udp_socket();
          c->rpc.transport.close_tcp();
        }
      });
      if (!hit.load())
        run("timeout 60 python3 " + kWorkload + " run " + dir_ + "/journal " + server(*ctx) + " /c/pub " +
                std::to_string(kSeed) + " " + std::to_string(kSteps),
            &out);
      done.store(true);
      crash.join();
      stop(ctx);
    }
    if (!hit.load()) return;  // this run never made that call
    ++*tried;
    ctx = start();
    bool lossy = t.action != FaultAction::kFail;
    int rc = run(std::string(lossy ? "ZR_CRASH_LOSSY=1 " : "") + "timeout 60 python3 " + kWorkload + " check " + dir_ +
                     "/journal " + server(*ctx) + " /c/pub " + dir_ + "/c/zrwinsvr/stat.dat",
                 &out);
    stop(ctx);
    if (rc != 0) {
      *failures += std::string(t.what) + " at call " + std::to_string(nth + 1) + ":\n" + out + "\n";
      // ZR_CRASH_KEEP=DIR keeps the drive and journal of a failed point.
      if (const char* keep = getenv("ZR_CRASH_KEEP"))
        std::system(("rm -rf " + std::string(keep) + " && cp -a " + dir_ + " " + keep).c_str());
    }
  }

  std::string dir_;
};

TEST_F(CrashPoints, EveryStateWriteAndFlushLostTornOrFailing) {
  const char* crash_all = getenv("ZR_CRASH_ALL");
  const bool all = crash_all && std::string(crash_all) == "1";
  int tried_total = 0;
  std::string failures;
  const char* only = getenv("ZR_CRASH_ONLY");  // one target, by its description
  for (const Target& t : kTargets) {
    if (only && std::string(only) != t.what) continue;
    SCOPED_TRACE(t.what);
    uint64_t n = calls_of(t);
    int tried = 0;
    // Under the sanitizers (CI runs the unit tests again there, many times
    // slower) the first call of each kind: the plain run covers the rest.
    const bool sanitized = getenv("ASAN_OPTIONS") || getenv("TSAN_OPTIONS");
    int stride = all ? 1 : sanitized ? static_cast<int>(n) + 1 : t.stride;
    const char* at = getenv("ZR_CRASH_AT");  // one call, from 0
    for (uint64_t k = 0; k < n; k += stride)
      if (!at || std::to_string(k) == at) crash_at(t, k, &tried, &failures);
    printf("%s: %llu calls in a run, %d crash points tried\n", t.what, static_cast<unsigned long long>(n), tried);
    tried_total += tried;
  }
  printf("crash points through the fault seam: %d\n", tried_total);
  if (!only && !getenv("ZR_CRASH_AT")) {
    EXPECT_GE(tried_total, 9);
  }
  EXPECT_EQ(failures, "");
}

}  // namespace
