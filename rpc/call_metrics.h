// What /metrics shows of the calls beyond the status dialog's counters:
// per program, version and procedure a histogram of the time from the
// dispatch to the reply; replies by RPC accept status and NFS replies by
// their status; bytes clients read and wrote. Every value is a relaxed
// atomic: the calls record without a lock, a scrape reads a moment's view.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

namespace rpc {

struct RpcRequest;

class CallMetrics {
 public:
  // Upper bounds of the latency buckets, in seconds (+Inf follows).
  static constexpr double kBucketBounds[] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                             0.025,  0.05,    0.1,    0.25,  0.5,    1,     2.5};
  static constexpr int kBuckets = sizeof(kBucketBounds) / sizeof(kBucketBounds[0]) + 1;
  static constexpr int kProcedures = 32;

  // A call of program/version/procedure begins on `req` (the dispatch).
  // Calls of programs this server does not serve are not timed.
  void begin(RpcRequest* req, uint32_t program, uint32_t version, uint32_t procedure);
  // A reply leaves (send_reply): its accept status always; for a call
  // begun, the time since begin and, for NFS, the status word of the
  // results, once per call.
  void end(RpcRequest* req, size_t result_length);

  void add_read(uint64_t bytes) { read_bytes_.fetch_add(bytes, std::memory_order_relaxed); }
  void add_written(uint64_t bytes) { written_bytes_.fetch_add(bytes, std::memory_order_relaxed); }

  // The families in the Prometheus text format (HELP, TYPE, samples).
  std::string render() const;

  // The programs as the status page plots them: nfs, mount, nlm, nsm,
  // pcnfsd (every version together).
  static constexpr int kPrograms = 5;
  static const char* program_name(int program);
  // Calls timed so far and their time in nanoseconds, per program.
  void program_totals(uint64_t calls[kPrograms], uint64_t sum_ns[kPrograms]) const;

 private:
  struct Histogram {
    std::atomic<uint64_t> buckets[kBuckets] = {};  // not cumulative
    std::atomic<uint64_t> sum_ns{0};
  };
  static constexpr int kSlots = 11;  // (program, version) pairs served
  Histogram latency_[kSlots][kProcedures];
  static constexpr int kAcceptStats = 7;  // SUCCESS .. SYSTEM_ERR, then denied
  std::atomic<uint64_t> accept_[kAcceptStats] = {};
  static constexpr int kNfsStatuses = 32;  // the NFS statuses, then any other
  std::atomic<uint64_t> nfs_status_[2][kNfsStatuses] = {};
  std::atomic<uint64_t> read_bytes_{0}, written_bytes_{0};
};

// The Prometheus name of a procedure ("read", "nlm_lock_msg"): of the
// program and version given, "" when there is none.
const char* procedure_name(uint32_t program, uint32_t version, uint32_t procedure);

}  // namespace rpc
