/*
 * Serves the PCNFSD printing calls: a handler takes the service from the call, checks the decoded
 * names and fills a result struct, returning true even for a refusal, which travels in the status
 * word. Starting a job is the one path that outlives its call: the handler opens and checks the
 * spool file, then a queued task takes over the handle, copies the data to the spooler and deletes
 * the file. Queue and status queries finish within the call, through plain reply structs that are
 * copied into the wire results.
 */
#include "identity/pcnfsd_print.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/files/file_types.h"
#include "platform/files/short_names.h"
#include "platform/nt_errors.h"
#include "platform/security/access_rights.h"
#include "platform/security/accounts.h"
#include "platform/system/print_spooler.h"
#include "platform/system_calls.h"
#include "rpc/rpc_server.h"

namespace identity {

namespace {

// The buffer size counts the terminator and is clamped to buf, so a caller asking for 30 gets at
// most 29 characters; COMMENT_MAX and STATUS_TEXT_MAX in the wire header rest on the sizes passed
// here.
std::string message(const PcnfsdEnv& env, unsigned number, const char* builtin, size_t buffer) {
  char buf[64];
  if (buffer > sizeof buf) buffer = sizeof buf;
  platform::load_message(env.language, number, builtin, buf, buffer);
  return buf;
}

std::string text_11(const PcnfsdEnv& env) { return message(env, 11, "No comment", 30); }

bool has_zero(const std::string& s) { return s.find('\0') != std::string::npos; }

// A spool file name must be a plain name in the spool directory.
bool plain_spool_name(const std::string& name) {
  // An empty or dot name would leave the path at the spool directory or its parent, and on NT a
  // colon can introduce a drive or a stream.
  if (name.empty() || name == "." || name == ".." || has_zero(name)) return false;
  return name.find_first_of("\\/:") == std::string::npos;
}

// Whether the spool file (as fstat saw it) may be printed, and so deleted,
// for `user`: a regular file of one link (no host-made second name of
// another file), owned by the user or readable by them.
bool spool_file_of(const std::string& user, const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  uint32_t uid, gid;
  // A user with no Linux ids is refused even when the file is readable by everyone.
  if (!platform::linux_user_ids(user, &uid, &gid)) return false;
  // Ownership suffices whatever the mode bits say. The group list is fetched last, only when it
  // can decide: a 0640 file of group 50 passes for another user only if 50 is among that user's
  // groups.
  if (st.st_uid == uid || (st.st_mode & S_IROTH)) return true;
  std::vector<uint32_t> groups;
  return (st.st_mode & S_IRGRP) && platform::user_group_ids(user, gid, &groups) &&
         std::find(groups.begin(), groups.end(), st.st_gid) != groups.end();
}

}  // namespace

std::string job_owner(IdentityMaps& maps, uint32_t uid) {
  MapRequest q;
  q.kind = MAP_REQ_UID;
  q.id = uid;
  // The answer comes back in q itself: a flag added to kind, and the name. An empty name or one
  // with a zero byte counts as no mapping.
  maps.resolve_map_requests(&q);
  if ((q.kind & MAP_RESOLVED) && q.name && !q.name->empty() && !has_zero(*q.name)) return *q.name;
  return "nobody";
}

void print_thread(PcnfsdEnv& env, PrintJobArgs& args) {
  platform::NtFileSystem& files = env.files;
  platform::PrintJob job;
  std::string error;
  // Stays null while all goes well, so it is both the failure flag and the reason given in the
  // log.
  const char* outcome = nullptr;
  if (!job.start(args.printer, args.document, args.user, &error)) {
    outcome = "the job could not be created";
  } else {
    // Each print thread has its own block, so jobs running side by side do not overwrite each
    // other's data.
    static thread_local uint8_t block[PRINT_COPY_BLOCK];
    for (;;) {
      uint32_t done = 0;
      if (!files.read_file(args.spool_file, block, sizeof block, &done, nullptr)) {
        outcome = "the spool file could not be read";
        error = "error " + std::to_string(platform::get_last_error());
        break;
      }
      // A successful read of 0 bytes is the end of the file: 20000 bytes arrive as 8192, 8192 and
      // 3616, then 0. An empty file is still scheduled, with nothing written.
      if (done == 0) break;
      if (!job.write(block, done)) {
        outcome = "the spooler did not take the data";
        break;
      }
    }
    // Only a complete copy reaches schedule, so a broken one never prints in part. A job that
    // failed to start does not come here and is not aborted.
    if (outcome)
      job.abort();
    else if (!job.schedule(&error))
      outcome = "the spooler refused the document";
  }
  if (outcome) {
    std::fprintf(stderr, "zrwinsvr: print job of %s on queue %s not printed: %s%s%s (print thread %d of %d)\n",
                 args.spool_path.c_str(), args.printer.c_str(), outcome, error.empty() ? "" : ": ", error.c_str(),
                 args.threads_running, args.thread_cap);
  } else {
    std::fprintf(stderr, "zrwinsvr: printed %s on queue %s as job %d of %s (print thread %d of %d)\n",
                 args.spool_path.c_str(), args.printer.c_str(), job.job_id(), args.user.c_str(), args.threads_running,
                 args.thread_cap);
  }
  // Reached on success and failure alike. The handle is closed before the delete, since NT keeps a
  // deleted file until its last handle is gone.
  files.close_handle(args.spool_file);
  args.spool_file = 0;
  files.delete_file(args.spool_path);
}

QueueListing list_print_queue(const std::string& printer, const std::string& user, bool just_mine) {
  QueueListing out;
  if (!platform::open_printer(printer)) {
    out.status = PI_RES_NO_SUCH_PRINTER;
    return out;
  }
  std::vector<platform::SpoolerJob> jobs;
  // A failure is only noted here, because jobs that were returned all the same are still listed.
  bool failed = !platform::enum_jobs(printer, &jobs);
  uint32_t estimate = 0;
  auto cost = [](const std::string& s) { return s.empty() ? 2u : static_cast<uint32_t>(s.size() + 1); };
  for (const platform::SpoolerJob& j : jobs) {
    if (j.id == 0) break;
    // Counted before the filter, so other users' jobs add to the length; counting stops where the
    // list is cut.
    ++out.queue_length;
    if (just_mine && !platform::names_equal_nocase(j.notify, user)) continue;
    QueueItem item;
    item.position = j.position;
    item.id = std::to_string(j.id);
    item.size = std::to_string(j.size);
    item.status = std::to_string(j.position);
    item.system = j.machine;
    item.user = j.user;
    item.file = j.document;
    // Id "12", size "4096", status "1", no system, user "amy" and file "a.prn" give
    // 36+3+5+2+2+4+6+2 = 60. At 60 a job the count limit ends the list long before the estimate
    // does.
    estimate += 36 + cost(item.id) + cost(item.size) + cost(item.status) + cost(item.system) + cost(item.user) +
                cost(item.file) + 2;
    out.items.push_back(std::move(item));
    ++out.shown;
    if (out.shown > MAX_QUEUE_SHOWN || estimate >= MAX_QUEUE_ESTIMATE) break;
  }
  // A failed enumeration is reported only when nothing is shown, even if jobs of other users were
  // counted.
  out.status = out.shown == 0 && failed ? PI_RES_FAIL : PI_RES_OK;
  return out;
}

PrinterStatusReply read_printer_status(const PcnfsdEnv& env, const std::string& printer) {
  PrinterStatusReply r;
  if (!platform::open_printer(printer)) {
    r.status = PI_RES_NO_SUCH_PRINTER;
    return r;
  }
  platform::PrinterState st;
  if (!platform::get_printer(printer, &st)) {
    r.status = PI_RES_FAIL;
    return r;
  }
  r.available = 1;
  r.queue_length = st.job_count;
  r.printing = st.job_count != 0;
  // The status is compared as a whole value, not bit by bit. Paused clears printing although jobs
  // may be waiting; the other cases leave it as the job count set it.
  switch (st.status) {
    case 0: break;
    case platform::PRINTER_STATUS_PAUSED:
      r.needs_operator = 1;
      r.printing = 0;
      r.text = message(env, 12, "Printer paused", 50);
      break;
    case platform::PRINTER_STATUS_PENDING_DELETION: r.text = message(env, 13, "Printer pending deletion", 50); break;
    default:
      r.needs_operator = 1;
      r.text = message(env, 14, "Printer status unknown", 50);
      break;
  }
  return r;
}

namespace {
// The cast is not checked at run time: these procedures must be registered with a Pcnfsd as their
// env.
Pcnfsd& service_of(rpc::ProcedureCall& c) { return *static_cast<Pcnfsd*>(c.env); }
}  // namespace

bool pcnfsd_pr_init(rpc::ProcedureCall& c, const pcnfsd::PrInitArgs& a, pcnfsd::PrInitRes& r) {
  Pcnfsd& p = service_of(c);
  const char* client_name = c.req->credential.machine();
  const std::string& printer = a.printer.s;
  r.status = PI_RES_OK;
  // The zero test comes first because c_str() would end the name at that byte. On refusal dir
  // stays empty.
  if (a.printer.has_zero() || !p.env().printers.printer_allowed(printer.c_str(), client_name, *c.client))
    r.status = PI_RES_NO_SUCH_PRINTER;
  if (r.status == PI_RES_OK) r.dir = p.env().spool_dir;
  return true;
}

// Checks on the names and the printer come before the open, so their exits have nothing to
// release. From the open on, every exit must either close the handle or have passed it to the
// print task.
bool pcnfsd_pr_start(rpc::ProcedureCall& c, const pcnfsd::PrStartArgs& a, pcnfsd::PrStartRes& r) {
  Pcnfsd& p = service_of(c);
  PcnfsdEnv& env = p.env();
  const std::string& printer = a.printer.s;
  const std::string& file = a.file.s;
  if (!plain_spool_name(file)) {
    r.status = PS_RES_NO_FILE;
    return true;
  }
  std::string path = env.spool_dir;
  if (path.empty() || path.back() != '\\') path += '\\';
  // With an 11-character directory lacking its backslash, names of up to 67 characters pass: 11 +
  // 1 + 67 = 79, leaving one byte for the terminator.
  path += file;
  // Names that do not fit their buffers are refused, never cut.
  if (printer.size() >= PRINT_NAME_BUFFER || path.size() >= PRINT_NAME_BUFFER || has_zero(printer)) {
    r.status = PS_RES_FAIL;
    return true;
  }
  const char* client_name = c.req->credential.machine();
  if (!env.printers.printer_allowed(printer.c_str(), client_name, *c.client)) {
    r.status = PS_RES_FAIL;
    return true;
  }
  // Must precede the open below, which does not share writing and would fail against a handle
  // still open for it.
  env.idle_files.close_idle_open_files();
  // The spool file is opened here, so the job prints the file that was
  // checked: only a regular file opens (no directory, device or link), and
  // a name with no separator lies directly in the spool directory.
  platform::NtHandle spool =
      env.files.create_file(path, platform::GENERIC_READ, platform::FILE_SHARE_READ | platform::FILE_SHARE_DELETE,
                            platform::OPEN_EXISTING, platform::FILE_ATTRIBUTE_NORMAL);
  // The uid of the call's AUTH_UNIX credential (nobody without one): the
  // PC user who logged on, whose spool files these must be.
  std::string user = job_owner(env.maps, c.req->credential.uid);
  // A symbolic link opens too, as the object that holds its text: it is
  // no spool file either.
  struct stat st {};
  if (spool != platform::INVALID_HANDLE_VALUE &&
      (platform::os::fstat(env.files.handle_fd(spool), &st) != 0 || !spool_file_of(user, st))) {
    env.files.close_handle(spool);
    spool = platform::INVALID_HANDLE_VALUE;
  }
  // A missing file and one the user may not print get the same answer.
  if (spool == platform::INVALID_HANDLE_VALUE) {
    r.status = PS_RES_NO_FILE;
    return true;
  }
  // Shared ownership keeps the arguments alive after this handler returns, until the task is done
  // with them.
  auto args = std::make_shared<PrintJobArgs>();
  args->spool_path = path;
  args->printer = printer;
  args->document = file;
  args->user = user;
  args->spool_file = spool;
  WorkQueue& threads = p.printing();
  const int cap = p.limits().print_threads;
  // The task holds env and the queue by reference, so both must outlive every queued job. The
  // running count is taken when the task begins, not when it is queued.
  if (!threads.submit([&env, &threads, cap, args] {
        args->threads_running = threads.running();
        args->thread_cap = cap;
        print_thread(env, *args);
      })) {
    // A refused task never runs, so the handle is still this function's to close; the spool file
    // stays in place.
    env.files.close_handle(spool);
    std::fprintf(stderr, "zrwinsvr: print queue full, %s on queue %s refused\n", path.c_str(), printer.c_str());
    r.status = PS_RES_FAIL;
    return true;
  }
  // OK means the job was queued. A later failure in the print thread appears only in the log.
  r.status = PS_RES_OK;
  return true;
}

bool pcnfsd_pr_list(rpc::ProcedureCall& c, const rpc::NoArgs&, pcnfsd::PrListRes& r) {
  r.queues = service_of(c).env().printers.printer_queues();
  return true;
}

bool pcnfsd_pr_queue(rpc::ProcedureCall& c, const pcnfsd::PrQueueArgs& a, pcnfsd::PrQueueRes& r) {
  QueueListing q;
  if (a.printer.has_zero())
    q.status = PI_RES_NO_SUCH_PRINTER;
  else
    q = list_print_queue(a.printer.s, a.user.s, a.just_mine != 0);
  r.status = q.status;
  r.comment = text_11(service_of(c).env());
  r.just_mine = a.just_mine;
  r.queue_length = q.queue_length;
  r.shown = q.shown;
  // The texts are moved out, so q.items must not be read after this loop.
  for (QueueItem& it : q.items)
    r.entries.push_back(pcnfsd::QueueEntry{it.position, std::move(it.id), std::move(it.size), std::move(it.status),
                                           std::move(it.system), std::move(it.user), std::move(it.file)});
  return true;
}

bool pcnfsd_pr_status(rpc::ProcedureCall& c, const pcnfsd::PrStatusArgs& a, pcnfsd::PrStatusRes& r) {
  // The defaults are all zero with an empty text, so a refused name reports a printer that is not
  // available.
  PrinterStatusReply s;
  if (a.printer.has_zero())
    s.status = PI_RES_NO_SUCH_PRINTER;
  else
    s = read_printer_status(service_of(c).env(), a.printer.s);
  r.status = s.status;
  r.available = s.available;
  r.printing = s.printing;
  r.queue_length = s.queue_length;
  r.needs_operator = s.needs_operator;
  r.text = s.text;
  r.comment = text_11(service_of(c).env());
  return true;
}

}  // namespace identity
