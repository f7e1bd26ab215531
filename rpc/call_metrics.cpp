/*
 * Times RPC calls, counts replies and writes both out as Prometheus text. kTable ties it together:
 * the row of a program and version is the first index into latency_, the procedure number the
 * second. begin leaves the row, the number and the start time in req->timing and end reads them
 * there, so the request itself carries the state between the two. render and program_totals walk
 * the same table to read the counters back. Each counter is updated on its own, so a reader may
 * see one part of a call's update without the rest.
 */
#include "rpc/call_metrics.h"

#include <time.h>

#include <cstdio>
#include <cstring>

#include "rpc/request.h"
#include "rpc/xdr.h"

namespace rpc {

namespace {

// Each name sits at its procedure number, so the order is the lookup: kNfs2[6] is "read". A name
// added in the middle would relabel those after it.
const char* const kNfs2[] = {"null", "getattr",    "setattr", "root",   "lookup",  "readlink",
                             "read", "writecache", "write",   "create", "remove",  "rename",
                             "link", "symlink",    "mkdir",   "rmdir",  "readdir", "statfs"};
const char* const kNfs3[] = {"null",    "getattr",     "setattr", "lookup", "access",   "readlink", "read",   "write",
                             "create",  "mkdir",       "symlink", "mknod",  "remove",   "rmdir",    "rename", "link",
                             "readdir", "readdirplus", "fsstat",  "fsinfo", "pathconf", "commit"};
const char* const kMount[] = {"null", "mnt", "dump", "umnt", "umntall", "export", "exportall"};
// Numbers 16 to 19 hold empty names to keep share at 20. begin leaves a call with an empty name
// untimed.
const char* const kNlm[] = {"null",        "test",     "lock",     "cancel",     "unlock",
                            "granted",     "test_msg", "lock_msg", "cancel_msg", "unlock_msg",
                            "granted_msg", "test_res", "lock_res", "cancel_res", "unlock_res",
                            "granted_res", "",         "",         "",           "",
                            "share",       "unshare",  "nm_lock",  "free_all"};
const char* const kNsm[] = {"null", "stat", "mon", "unmon", "unmon_all", "simu_crash", "notify"};
const char* const kPcnfsd1[] = {"null", "auth", "pr_init", "pr_start"};
const char* const kPcnfsd2[] = {"null",     "info",       "pr_init",   "pr_start", "pr_list",
                                "pr_queue", "pr_status",  "pr_cancel", "pr_admin", "pr_requeue",
                                "pr_hold",  "pr_release", "mapid",     "auth",     "alert"};

struct Slot {
  uint32_t program;
  uint32_t version;
  const char* program_name;
  const char* const* names;
  int count;
};

// N is deduced from the name array, so a row's count follows its names. The array has to stay
// within kProcedures (32), the second dimension of latency_.
template <size_t N>
constexpr Slot slot(uint32_t program, uint32_t version, const char* name, const char* const (&names)[N]) {
  return Slot{program, version, name, names, static_cast<int>(N)};
}

// A row's position is its index in latency_, so versions that share a name array, such as NLM 1, 3
// and 4, are still timed apart.
constexpr Slot kTable[] = {
    slot(PROG_NFS, 2, "nfs", kNfs2),          slot(PROG_NFS, 3, "nfs", kNfs3), slot(PROG_MOUNT, 1, "mount", kMount),
    slot(PROG_MOUNT, 3, "mount", kMount),     slot(PROG_NLM, 1, "nlm", kNlm),  slot(PROG_NLM, 3, "nlm", kNlm),
    slot(PROG_NLM, 4, "nlm", kNlm),           slot(PROG_NSM, 1, "nsm", kNsm),  slot(PROG_PCNFSD, 1, "pcnfsd", kPcnfsd1),
    slot(PROG_PCNFSD, 2, "pcnfsd", kPcnfsd2),
};
constexpr int kSlotCount = sizeof(kTable) / sizeof(kTable[0]);

int find_slot(uint32_t program, uint32_t version) {
  for (int i = 0; i < kSlotCount; ++i)
    if (kTable[i].program == program && kTable[i].version == version) return i;
  return -1;
}

// Indexed by accept_stat, with 6 set aside by end for a rejected call.
const char* const kAcceptNames[] = {"success",      "prog_unavail", "prog_mismatch", "proc_unavail",
                                    "garbage_args", "system_err",   "denied"};

struct NfsStatus {
  uint32_t value;
  const char* name;
};
// ok has to stay first: render prints index 0 even while its count is zero.
const NfsStatus kStatusNames[] = {
    {0, "ok"},           {1, "perm"},          {2, "noent"},           {5, "io"},
    {6, "nxio"},         {13, "acces"},        {17, "exist"},          {18, "xdev"},
    {19, "nodev"},       {20, "notdir"},       {21, "isdir"},          {22, "inval"},
    {27, "fbig"},        {28, "nospc"},        {30, "rofs"},           {31, "mlink"},
    {63, "nametoolong"}, {66, "notempty"},     {69, "dquot"},          {70, "stale"},
    {71, "remote"},      {10001, "badhandle"}, {10002, "not_sync"},    {10003, "bad_cookie"},
    {10004, "notsupp"},  {10005, "toosmall"},  {10006, "serverfault"}, {10007, "badtype"},
    {10008, "jukebox"},
};
constexpr int kNfsStatusCount = sizeof(kStatusNames) / sizeof(kStatusNames[0]);  // then "other"

// A status missing from the table gets index kNfsStatusCount (29), one past the last name, which
// render prints as "other".
int nfs_status_index(uint32_t status) {
  for (int i = 0; i < kNfsStatusCount; ++i)
    if (kStatusNames[i].value == status) return i;
  return kNfsStatusCount;
}

// The monotonic clock does not follow changes of the wall clock, so setting the time between begin
// and end cannot distort a duration. The cast comes before the multiplication to keep it in 64
// bits.
int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Nine significant digits without trailing zeros: 0.00025 stays 0.00025, and 1 prints as 1.
std::string number(double v) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

}  // namespace

// The bound is a literal because kSlots is private to the class; the two have to change together.
static_assert(sizeof(kTable) / sizeof(kTable[0]) <= 11, "CallMetrics::kSlots holds every slot");
// Strictly less, since index kNfsStatusCount is itself in use: 29 names need 30 of the 32 places.
static_assert(kNfsStatusCount < 32, "CallMetrics::kNfsStatuses holds every status and other");

const char* procedure_name(uint32_t program, uint32_t version, uint32_t procedure) {
  int s = find_slot(program, version);
  if (s < 0 || procedure >= static_cast<uint32_t>(kTable[s].count)) return "";
  return kTable[s].names[procedure];
}

void CallMetrics::begin(RpcRequest* req, uint32_t program, uint32_t version, uint32_t procedure) {
  int s = find_slot(program, version);
  if (s < 0 || procedure >= static_cast<uint32_t>(kTable[s].count) || !*kTable[s].names[procedure]) {
    // A slot left over from a call that never reached end would make end time this one with the
    // old procedure and start.
    req->timing.slot = 0;
    return;
  }
  // The row is stored plus one so that 0 can mean "not timed": NFS 3 is row 1 and is stored as 2.
  req->timing.slot = static_cast<int16_t>(s + 1);
  req->timing.procedure = static_cast<uint16_t>(procedure);
  req->timing.began_ns = now_ns();
}

void CallMetrics::end(RpcRequest* req, size_t result_length) {
  // The reply header: reply_stat at 8, accept_stat at 20. Every reply
  // counts, also those to programs and procedures this server lacks.
  const uint8_t* r = req->reply_area;
  // A non-zero reply_stat is a rejected call, whose reply has no accept_stat to read, so it takes
  // index 6.
  uint32_t accept = xdr_get_long(r + 8) != 0 ? 6 : xdr_get_long(r + 20);
  if (accept < kAcceptStats) accept_[accept].fetch_add(1, std::memory_order_relaxed);
  if (req->timing.slot <= 0) return;
  const int s = req->timing.slot - 1;
  const uint32_t proc = req->timing.procedure;
  // Cleared so that a second end on the same request counts its reply but does not time the call
  // again.
  req->timing.slot = 0;
  int64_t took = now_ns() - req->timing.began_ns;
  // A negative value would turn into a huge one in the unsigned sum.
  if (took < 0) took = 0;
  Histogram& h = latency_[s][proc];
  // Finds the first bound that is not below the time; the last bucket has no bound and takes the
  // rest. 300000 ns passes 100000 and 250000, stops at 500000 and lands in bucket 2 (le 0.0005).
  int b = 0;
  while (b < kBuckets - 1 && static_cast<double>(took) > kBucketBounds[b] * 1e9) ++b;
  h.buckets[b].fetch_add(1, std::memory_order_relaxed);
  h.sum_ns.fetch_add(static_cast<uint64_t>(took), std::memory_order_relaxed);
  // Every NFS result but of NULL, and of version 2's ROOT and WRITECACHE,
  // begins with the status.
  const Slot& sl = kTable[s];
  bool void_result = proc == 0 || (sl.version == 2 && (proc == 3 || proc == 7));
  // Only an accepted, successful call carries results, and the length check makes sure that they
  // hold a whole status word. Version 2 counts in row 0, version 3 in row 1.
  if (sl.program == PROG_NFS && accept == 0 && !void_result && result_length >= 4)
    nfs_status_[sl.version == 3][nfs_status_index(xdr_get_long(r + REPLY_HEADER_SIZE))].fetch_add(
        1, std::memory_order_relaxed);
}

const char* CallMetrics::program_name(int program) {
  // program_totals matches these by text against the names in kTable, so both have to spell a
  // program alike.
  static const char* const kNames[kPrograms] = {"nfs", "mount", "nlm", "nsm", "pcnfsd"};
  return program >= 0 && program < kPrograms ? kNames[program] : "";
}

void CallMetrics::program_totals(uint64_t calls[kPrograms], uint64_t sum_ns[kPrograms]) const {
  for (int k = 0; k < kPrograms; ++k) calls[k] = sum_ns[k] = 0;
  for (int s = 0; s < kSlotCount; ++s) {
    // Both NFS rows find k = 0 and add up there. The last index is taken without a comparison, so
    // a program added to kTable needs its own name in program_name.
    int k = 0;
    while (k < kPrograms - 1 && strcmp(program_name(k), kTable[s].program_name) != 0) ++k;
    for (int p = 0; p < kTable[s].count; ++p) {
      const Histogram& h = latency_[s][p];
      // A timed call is in exactly one bucket, so the sum of the buckets is the number of calls.
      for (int b = 0; b < kBuckets; ++b) calls[k] += h.buckets[b].load(std::memory_order_relaxed);
      sum_ns[k] += h.sum_ns.load(std::memory_order_relaxed);
    }
  }
}

std::string CallMetrics::render() const {
  std::string out;
  out +=
      "# HELP zrwinsvr_call_duration_seconds Time from the dispatch of a call to its reply, per program, version "
      "and procedure.\n"
      "# TYPE zrwinsvr_call_duration_seconds histogram\n";
  for (int s = 0; s < kSlotCount; ++s) {
    for (int p = 0; p < kTable[s].count; ++p) {
      const Histogram& h = latency_[s][p];
      // The buckets are copied once, so the cumulative samples and the count agree even while
      // calls keep arriving. The sum is read later and may already include a newer call.
      uint64_t counts[kBuckets];
      uint64_t total = 0;
      for (int b = 0; b < kBuckets; ++b) total += counts[b] = h.buckets[b].load(std::memory_order_relaxed);
      if (total == 0) continue;  // a series appears with its first call
      std::string labels = "program=\"" + std::string(kTable[s].program_name) + "\",version=\"" +
                           std::to_string(kTable[s].version) + "\",procedure=\"" + kTable[s].names[p] + "\"";
      uint64_t cumulative = 0;
      for (int b = 0; b < kBuckets; ++b) {
        // Prometheus buckets are cumulative, the stored ones are not: 2, 0, 1 is written as 2, 2,
        // 3, and the +Inf bucket equals the count.
        cumulative += counts[b];
        std::string le = b < kBuckets - 1 ? number(kBucketBounds[b]) : "+Inf";
        out += "zrwinsvr_call_duration_seconds_bucket{";
        out += labels;
        out += ",le=\"";
        out += le;
        out += "\"} ";
        out += std::to_string(cumulative);
        out += '\n';
      }
      out += "zrwinsvr_call_duration_seconds_sum{" + labels + "} " +
             number(static_cast<double>(h.sum_ns.load(std::memory_order_relaxed)) / 1e9) + "\n";
      out += "zrwinsvr_call_duration_seconds_count{" + labels + "} " + std::to_string(cumulative) + "\n";
    }
  }
  out +=
      "# HELP zrwinsvr_rpc_replies_total Replies sent, by RPC accept status (denied: the call was rejected).\n"
      "# TYPE zrwinsvr_rpc_replies_total counter\n";
  // Zero counts are written here too, so the series for each accept status exists from the first
  // scrape.
  for (int i = 0; i < kAcceptStats; ++i)
    out += "zrwinsvr_rpc_replies_total{status=\"" + std::string(kAcceptNames[i]) + "\"} " +
           std::to_string(accept_[i].load(std::memory_order_relaxed)) + "\n";
  out +=
      "# HELP zrwinsvr_nfs_replies_total NFS replies by the status they carry.\n"
      "# TYPE zrwinsvr_nfs_replies_total counter\n";
  for (int v = 0; v < 2; ++v) {
    // The bound is inclusive to reach the place of "other" after the last name.
    for (int i = 0; i <= kNfsStatusCount; ++i) {
      uint64_t n = nfs_status_[v][i].load(std::memory_order_relaxed);
      if (n == 0 && i != 0) continue;  // ok always, the others once seen
      out += "zrwinsvr_nfs_replies_total{version=\"" + std::string(v ? "3" : "2") + "\",status=\"" +
             (i < kNfsStatusCount ? kStatusNames[i].name : "other") + "\"} " + std::to_string(n) + "\n";
    }
  }
  out +=
      "# HELP zrwinsvr_read_bytes_total File data sent to clients by NFS READ.\n"
      "# TYPE zrwinsvr_read_bytes_total counter\n"
      "zrwinsvr_read_bytes_total " +
      std::to_string(read_bytes_.load(std::memory_order_relaxed)) +
      "\n"
      "# HELP zrwinsvr_written_bytes_total File data clients wrote by NFS WRITE.\n"
      "# TYPE zrwinsvr_written_bytes_total counter\n"
      "zrwinsvr_written_bytes_total " +
      std::to_string(written_bytes_.load(std::memory_order_relaxed)) + "\n";
  return out;
}

}  // namespace rpc
