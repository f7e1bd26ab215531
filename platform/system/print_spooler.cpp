/*
 * Checks queues, sends raw print jobs and reads job lists and printer state through libcups. A
 * PrintJob goes through start(), any number of write() calls and then schedule() or abort(). Its
 * data travel on its own connection http_, while cancelling and the queries use the thread's
 * default connection. From start() until the destructor the thread's CUPS user may be the job's,
 * so other requests made on that thread meanwhile go out under that user too.
 */
#include "platform/system/print_spooler.h"

#include <cups/cups.h>

#include <cstring>

namespace platform {

namespace {

bool usable_name(const std::string& name) {
  // An empty name would ask for the default destination, and a zero byte
  // would name another queue than the one asked for.
  return !name.empty() && name.find('\0') == std::string::npos;
}

std::string printer_uri(const std::string& name) {
  char uri[HTTP_MAX_URI];
  // The coding flag escapes characters a URI cannot hold: the queue "lab 2" becomes
  // /printers/lab%202.
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s", name.c_str());
  return uri;
}

// Sends an IPP request about `printer` (its printer-uri added) asking for
// the `wanted` attributes, on this thread's default connection. The
// answer, or nullptr when the spooler cannot be asked or refuses.
template <size_t N>
ipp_t* ask_about(ipp_op_t op, const std::string& printer, const char* const (&wanted)[N],
                 void (*more)(ipp_t*) = nullptr) {
  ipp_t* rq = ippNewRequest(op);
  ippAddString(rq, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printer_uri(printer).c_str());
  if (more) more(rq);
  ippAddStrings(rq, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", static_cast<int>(N), nullptr, wanted);
  // cupsDoRequest frees rq whatever the outcome; the answer belongs to the caller, who must
  // ippDelete it. Success codes end at IPP_STATUS_OK_EVENTS_COMPLETE, so a higher one is a
  // refusal.
  ipp_t* answer = cupsDoRequest(CUPS_HTTP_DEFAULT, rq, "/");
  if (answer && ippGetStatusCode(answer) > IPP_STATUS_OK_EVENTS_COMPLETE) {
    ippDelete(answer);
    answer = nullptr;
  }
  return answer;
}

}  // namespace

bool open_printer(const std::string& name) {
  if (!usable_name(name)) return false;
  cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, name.c_str(), nullptr);
  if (!dest) return false;
  cupsFreeDests(1, dest);
  return true;
}

PrintJob::~PrintJob() {
  // abort() comes first because its cancel request must still go out as the job's user. It also
  // clears http_, so the connection is not closed twice. After schedule() open_ is false and the
  // job is left to print.
  if (open_) abort();
  if (http_) httpClose(http_);
  if (as_user_) cupsSetUser(nullptr);
}

bool PrintJob::start(const std::string& printer, const std::string& document, const std::string& user,
                     std::string* error) {
  error->clear();
  if (!usable_name(printer) || !open_printer(printer)) {
    *error = "no such queue";
    return false;
  }
  // The requesting user of this thread's requests (libcups keeps it per
  // thread): the job is the user's, not the server's.
  if (usable_name(user)) {
    cupsSetUser(user.c_str());
    as_user_ = true;
  }
  printer_ = printer;
  // Connecting gives up after 30000 ms, so an unreachable spooler does not block the caller for
  // good.
  http_ = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000, nullptr);
  if (!http_) {
    *error = "the spooler cannot be reached";
    return false;
  }
  job_id_ = cupsCreateJob(http_, printer.c_str(), document.c_str(), 0, nullptr);
  // 0 stands for "no job" in abort(), so a failed creation leaves nothing to cancel.
  if (job_id_ <= 0) {
    job_id_ = 0;
    *error = cupsLastErrorString();
    return false;
  }
  if (cupsStartDocument(http_, printer.c_str(), job_id_, document.c_str(), CUPS_FORMAT_RAW, 1) !=
      HTTP_STATUS_CONTINUE) {
    *error = cupsLastErrorString();
    // The job already exists here and has to be cancelled. The error text was copied first, since
    // the cancel request replaces the thread's last CUPS error.
    open_ = true;
    abort();
    return false;
  }
  open_ = true;
  return true;
}

bool PrintJob::write(const void* data, size_t length) {
  if (!open_) return false;
  // A failure leaves open_ set, so the job can still be aborted, at the latest by the destructor.
  return cupsWriteRequestData(http_, static_cast<const char*>(data), length) == HTTP_STATUS_CONTINUE;
}

bool PrintJob::schedule(std::string* error) {
  error->clear();
  if (!open_) return false;
  // Cleared before the outcome is known, so the destructor does not abort a finished job. job_id_
  // stays set, and an abort() after this still sends a cancel for it.
  open_ = false;
  ipp_status_t st = cupsFinishDocument(http_, printer_.c_str());
  if (st > IPP_STATUS_OK_EVENTS_COMPLETE) {
    *error = cupsLastErrorString();
    cupsCancelJob2(CUPS_HTTP_DEFAULT, printer_.c_str(), job_id_, 0);
    return false;
  }
  return true;
}

void PrintJob::abort() {
  // With no stream and no job there is nothing to undo, which makes a second call harmless.
  if (!open_ && job_id_ == 0) return;
  open_ = false;
  // Closing the connection in the middle of the document's data makes the
  // spooler drop the incomplete document; the job is then cancelled on a
  // connection of this thread.
  if (http_) {
    httpShutdown(http_);
    httpClose(http_);
    http_ = nullptr;
  }
  if (job_id_ > 0) cupsCancelJob2(CUPS_HTTP_DEFAULT, printer_.c_str(), job_id_, 0);
  job_id_ = 0;
}

bool enum_jobs(const std::string& printer, std::vector<SpoolerJob>* jobs) {
  jobs->clear();
  if (!usable_name(printer) || !open_printer(printer)) return false;
  static const char* const wanted[] = {"job-id", "job-name", "job-originating-user-name", "job-originating-host-name",
                                       "job-k-octets"};
  ipp_t* answer = ask_about(IPP_OP_GET_JOBS, printer, wanted, [](ipp_t* rq) {
    ippAddString(rq, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(rq, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "not-completed");
  });
  if (!answer) return false;
  SpoolerJob job;
  // Stores the job collected so far and starts a new one. A job without an id is dropped, such as
  // the blank one left when the separator after the operation attributes is met. For jobs 41 and
  // 42 the positions are 1 and 2.
  auto flush = [&] {
    if (job.id) {
      job.position = static_cast<uint32_t>(jobs->size() + 1);
      job.notify = job.user;
      jobs->push_back(job);
    }
    job = SpoolerJob{};
  };
  for (ipp_attribute_t* a = ippFirstAttribute(answer); a; a = ippNextAttribute(answer)) {
    const char* name = ippGetName(a);
    if (!name) {  // the separator between two jobs
      flush();
      continue;
    }
    // The answer also carries operation attributes, which describe no job.
    if (ippGetGroupTag(a) != IPP_TAG_JOB) continue;
    if (!std::strcmp(name, "job-id"))
      job.id = static_cast<uint32_t>(ippGetInteger(a, 0));
    else if (!std::strcmp(name, "job-k-octets"))
      job.size = static_cast<uint64_t>(ippGetInteger(a, 0)) * 1024;
    else if (!std::strcmp(name, "job-name"))
      job.document = ippGetString(a, 0, nullptr) ?: "";
    else if (!std::strcmp(name, "job-originating-user-name"))
      job.user = ippGetString(a, 0, nullptr) ?: "";
    else if (!std::strcmp(name, "job-originating-host-name"))
      job.machine = ippGetString(a, 0, nullptr) ?: "";
  }
  // No separator follows the last job, so it is stored here.
  flush();
  ippDelete(answer);
  return true;
}

bool get_printer(const std::string& printer, PrinterState* out) {
  *out = PrinterState{};
  if (!usable_name(printer)) return false;
  static const char* const wanted[] = {"printer-state", "printer-state-reasons", "queued-job-count"};
  ipp_t* answer = ask_about(IPP_OP_GET_PRINTER_ATTRIBUTES, printer, wanted);
  if (!answer) return false;
  ipp_attribute_t* state = ippFindAttribute(answer, "printer-state", IPP_TAG_ENUM);
  ipp_attribute_t* count = ippFindAttribute(answer, "queued-job-count", IPP_TAG_INTEGER);
  ipp_attribute_t* reasons = ippFindAttribute(answer, "printer-state-reasons", IPP_TAG_KEYWORD);
  bool paused = false, error = false;
  // A missing attribute is a null pointer: no reasons skips the loop, no state counts as not
  // stopped, and no count gives 0.
  for (int i = 0; reasons && i < ippGetCount(reasons); ++i) {
    const char* r = ippGetString(reasons, i, nullptr);
    if (!r) continue;
    if (!std::strcmp(r, "paused")) paused = true;
    size_t n = std::strlen(r);
    // The suffix has 6 characters and something must precede it: "media-empty-error" counts,
    // "media-empty-warning" does not.
    if (n > 6 && !std::strcmp(r + n - 6, "-error")) error = true;
  }
  bool stopped = state && ippGetInteger(state, 0) == IPP_PSTATE_STOPPED;
  // Stopped with the sole reason "paused" gives status 1; stopped without it gives 1 | 2 = 3. A
  // "paused" reason on a queue that is not stopped sets no bit.
  if (stopped) {
    out->status |= PRINTER_STATUS_PAUSED;
    if (!paused) error = true;
  }
  if (error) out->status |= PRINTER_STATUS_ERROR;
  out->job_count = count ? static_cast<uint32_t>(ippGetInteger(count, 0)) : 0;
  ippDelete(answer);
  return true;
}

}  // namespace platform
