// The print spooler (OpenPrinter, AddJob / ScheduleJob / AbortPrinter,
// EnumJobs and GetPrinter on NT) through CUPS: a queue is a CUPS
// destination of that name on the default CUPS server, which $CUPS_SERVER
// can name (a host or a local socket path). Every call opens what it needs
// and closes it again; the calls may run on several threads at once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using http_t = struct _http_s;

namespace platform {

// PRINTER_INFO_2's Status bits that CUPS states give.
constexpr uint32_t PRINTER_STATUS_PAUSED = 0x1;
constexpr uint32_t PRINTER_STATUS_ERROR = 0x2;
constexpr uint32_t PRINTER_STATUS_PENDING_DELETION = 0x4;

// OpenPrinter with default access, closed again at once: whether the
// spooler has a queue of that name (cupsGetNamedDest on the default CUPS
// server, which $CUPS_SERVER can name). An empty name opens nothing.
bool open_printer(const std::string& name);

// One job in the making: AddJob, the job's file and ScheduleJob, or
// AbortPrinter. The data go to CUPS as they are written, as a raw document
// (the printer gets the bytes unchanged), on a connection of the job's own.
// A job neither scheduled nor aborted is aborted when the object goes.
class PrintJob {
 public:
  PrintJob() = default;
  ~PrintJob();
  PrintJob(const PrintJob&) = delete;
  PrintJob& operator=(const PrintJob&) = delete;

  // Creates the job on `printer`, named `document`, owned by the account
  // `user` (the job's requesting user, as CUPS lists and lets cancel it;
  // empty: this process's user), and opens its data stream. False when
  // the queue does not exist or refuses the job (the spooler's message in
  // *error). The calls of the job run on the thread that started it.
  bool start(const std::string& printer, const std::string& document, const std::string& user, std::string* error);
  // Appends data; false when the spooler no longer takes them.
  bool write(const void* data, size_t length);
  // Ends the data and lets the job print. False when the spooler refused
  // the document (the job is then cancelled).
  bool schedule(std::string* error);
  // Cancels the job: nothing of it prints. The data stream is cut before
  // it ends, so the spooler never holds a complete document.
  void abort();
  int job_id() const { return job_id_; }

 private:
  http_t* http_ = nullptr;
  std::string printer_;
  int job_id_ = 0;
  bool open_ = false;
  bool as_user_ = false;  // this thread's CUPS user is the job's until the end
};

// JOB_INFO_2, as far as CUPS keeps it.
struct SpoolerJob {
  uint32_t id = 0;
  uint32_t position = 0;  // 1 for the first job of the queue
  uint64_t size = 0;      // bytes (CUPS counts in kilobytes: a multiple of 1024)
  std::string machine;    // job-originating-host-name
  std::string user;       // job-originating-user-name
  std::string document;   // job-name
  std::string notify;     // who is told about the job: the same user
};

// EnumJobs: the jobs not yet finished on `printer`, in queue order. False
// when the queue does not exist or the spooler cannot be asked.
bool enum_jobs(const std::string& printer, std::vector<SpoolerJob>* jobs);

// GetPrinter level 2, the fields this server reads.
struct PrinterState {
  uint32_t status = 0;     // PRINTER_STATUS_*: stopped (disabled) is PAUSED;
                           // an error reason or a stop without "paused"
                           // adds ERROR
  uint32_t job_count = 0;  // queued-job-count
};
bool get_printer(const std::string& printer, PrinterState* out);

}  // namespace platform
