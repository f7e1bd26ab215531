// PCNFSD printing: the spool directory (PR_INIT), print jobs from spool
// files (PR_START), the printer list, queues and printer states of version
// 2, and the fixed answers of the procedures that change nothing.
//
// PR_START opens the spool file at once (a regular file directly in the
// spool directory, never through a link) and hands it to a print thread;
// at most `print_threads` print threads run at once and further jobs wait
// in a bounded queue. A print thread copies the file into a spooler job
// and schedules it, or aborts the job when the copy fails, and deletes the
// spool file in every case.
#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "identity/pcnfsd.h"
#include "identity/pcnfsd_xdr.h"
#include "platform/files/file_types.h"
#include "rpc/program.h"
#include "rpc/request.h"

namespace identity {

constexpr uint32_t PI_RES_OK = 0;
constexpr uint32_t PI_RES_NO_SUCH_PRINTER = 1;
constexpr uint32_t PI_RES_FAIL = 2;
constexpr uint32_t PS_RES_OK = 0;
constexpr uint32_t PS_RES_ALREADY = 1;
constexpr uint32_t PS_RES_NULL = 2;
constexpr uint32_t PS_RES_NO_FILE = 3;
constexpr uint32_t PS_RES_FAIL = 4;
constexpr uint32_t PC_RES_NO_SUCH_JOB = 2;
constexpr uint32_t ALERT_RES_FAIL = 1;
// The printer name and the spool file path each fit a buffer of this many
// bytes with their terminator; a longer one is refused, never cut.
constexpr size_t PRINT_NAME_BUFFER = 80;
constexpr size_t PRINT_COPY_BLOCK = 8192;
constexpr uint32_t MAX_QUEUE_SHOWN = 50;       // more than this ends the list
constexpr uint32_t MAX_QUEUE_ESTIMATE = 7168;  // estimated reply bytes that end the list

// What a print thread is given: the spool file, already open for reading.
struct PrintJobArgs {
  std::string spool_path;
  std::string printer;
  std::string document;  // the spool file's name
  std::string user;      // the account the job belongs to (job_owner)
  platform::NtHandle spool_file = 0;
  // For the log: print threads running when this one began, and the cap.
  int threads_running = 0;
  int thread_cap = 0;
};

// The account a print job of a caller with `uid` belongs to: the name the
// uid map gives it (the PC user who logged on got that uid from AUTH), or
// "nobody" for a uid no mapping names.
std::string job_owner(IdentityMaps& maps, uint32_t uid);

// Copies the spool file into a new job on the printer, owned by args.user,
// and schedules it; a
// printer the spooler does not know, a failed job creation, or a failed
// read or write of the copy abort the job (nothing prints). Then the spool
// file is closed and deleted, whatever happened.
void print_thread(PcnfsdEnv& env, PrintJobArgs& args);

struct QueueItem {
  uint32_t position = 0;
  std::string id, size, status, system, user, file;
};
struct QueueListing {
  uint32_t status = PI_RES_OK;
  uint32_t queue_length = 0;
  uint32_t shown = 0;
  std::vector<QueueItem> items;
};
// The jobs of a queue in queue order. With just_mine, jobs whose notify
// name is not `user` (case ignored) count in the length but are not shown.
// The list ends after the 51st shown job, or once the estimated reply
// reaches 7168 bytes (36 a job plus each text's length and one, two for a
// missing text).
QueueListing list_print_queue(const std::string& printer, const std::string& user, bool just_mine);

struct PrinterStatusReply {
  uint32_t status = PI_RES_OK;
  uint32_t available = 0, printing = 0, queue_length = 0, needs_operator = 0;
  std::string text;
};
PrinterStatusReply read_printer_status(const PcnfsdEnv& env, const std::string& printer);

// The printing procedures' bodies (the tables are in pcnfsd.cpp; the
// version's layout is its encoder's).
bool pcnfsd_pr_init(rpc::ProcedureCall& c, const pcnfsd::PrInitArgs& a, pcnfsd::PrInitRes& r);
bool pcnfsd_pr_start(rpc::ProcedureCall& c, const pcnfsd::PrStartArgs& a, pcnfsd::PrStartRes& r);
bool pcnfsd_pr_list(rpc::ProcedureCall& c, const rpc::NoArgs& a, pcnfsd::PrListRes& r);
bool pcnfsd_pr_queue(rpc::ProcedureCall& c, const pcnfsd::PrQueueArgs& a, pcnfsd::PrQueueRes& r);
bool pcnfsd_pr_status(rpc::ProcedureCall& c, const pcnfsd::PrStatusArgs& a, pcnfsd::PrStatusRes& r);

}  // namespace identity
