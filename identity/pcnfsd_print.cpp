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

constexpr uint32_t MAX_PRINT_STRING = 1024;

std::string message(const PcnfsdEnv& env, unsigned number, const char* builtin, size_t buffer) {
  char buf[64];
  if (buffer > sizeof buf) buffer = sizeof buf;
  platform::load_message(env.language, number, builtin, buf, buffer);
  return buf;
}

std::string text_11(const PcnfsdEnv& env) { return message(env, 11, "No comment", 30); }

bool put_string(rpc::XdrWriter& w, const std::string& s) {
  return w.put_opaque(s.data(), static_cast<uint32_t>(s.size()));
}

// A string argument as text; false when it is missing or holds a zero byte
// (it would name something else once terminated).
bool get_text(rpc::XdrReader& r, std::string* out) {
  const uint8_t* p;
  uint32_t n;
  if (!r.get_opaque(&p, &n, MAX_PRINT_STRING)) return false;
  if (std::memchr(p, 0, n)) {
    out->clear();
    out->push_back('\0');
    return true;
  }
  out->assign(reinterpret_cast<const char*>(p), n);
  return true;
}

bool has_zero(const std::string& s) { return s.find('\0') != std::string::npos; }

void count_print(rpc::RpcRequest* req) {
  if (req->rpc) req->rpc->stats.count(rpc::STAT_PRINT);
}

// A spool file name must be a plain name in the spool directory.
bool plain_spool_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || has_zero(name)) return false;
  return name.find_first_of("\\/:") == std::string::npos;
}

// Whether the spool file (as fstat saw it) may be printed, and so deleted,
// for `user`: a regular file of one link (no host-made second name of
// another file), owned by the user or readable by them.
bool spool_file_of(const std::string& user, const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  uint32_t uid, gid;
  if (!platform::linux_user_ids(user, &uid, &gid)) return false;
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
  maps.resolve_map_requests(&q);
  if ((q.kind & MAP_RESOLVED) && q.name && !q.name->empty() && !has_zero(*q.name)) return *q.name;
  return "nobody";
}

void print_thread(PcnfsdEnv& env, PrintJobArgs& args) {
  platform::NtFileSystem& files = env.files;
  platform::PrintJob job;
  std::string error;
  const char* outcome = nullptr;
  if (!job.start(args.printer, args.document, args.user, &error)) {
    outcome = "the job could not be created";
  } else {
    static thread_local uint8_t block[PRINT_COPY_BLOCK];
    for (;;) {
      uint32_t done = 0;
      if (!files.read_file(args.spool_file, block, sizeof block, &done, nullptr)) {
        outcome = "the spool file could not be read";
        error = "error " + std::to_string(platform::get_last_error());
        break;
      }
      if (done == 0) break;
      if (!job.write(block, done)) {
        outcome = "the spooler did not take the data";
        break;
      }
    }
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
  bool failed = !platform::enum_jobs(printer, &jobs);
  uint32_t estimate = 0;
  auto cost = [](const std::string& s) { return s.empty() ? 2u : static_cast<uint32_t>(s.size() + 1); };
  for (const platform::SpoolerJob& j : jobs) {
    if (j.id == 0) break;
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
    estimate += 36 + cost(item.id) + cost(item.size) + cost(item.status) + cost(item.system) + cost(item.user) +
                cost(item.file) + 2;
    out.items.push_back(std::move(item));
    ++out.shown;
    if (out.shown > MAX_QUEUE_SHOWN || estimate >= MAX_QUEUE_ESTIMATE) break;
  }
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

void pcnfsd_pr_init(Pcnfsd& p, uint32_t version, const rpc::CallHeader& h, const platform::IpAddress* client,
                    rpc::RpcRequest* req) {
  rpc::XdrReader r = rpc::args_reader(req, h);
  std::string printer;
  r.skip_opaque(MAX_PRINT_STRING);  // client name argument
  if (!get_text(r, &printer)) {
    rpc::send_garbage_args(client, req);
    return;
  }
  const char* client_name = req->credential.machine();
  uint32_t status = PI_RES_OK;
  if (has_zero(printer) || !p.env().printers.printer_allowed(printer.c_str(), client_name, *client))
    status = PI_RES_NO_SUCH_PRINTER;
  rpc::XdrWriter w = rpc::results_writer(req);
  w.put(status);
  put_string(w, status == PI_RES_OK ? p.env().spool_dir : std::string());
  if (version == 2) put_string(w, "");
  rpc::send_reply(req->socket, client, rpc::result_length(w), req);
}

void pcnfsd_pr_start(Pcnfsd& p, uint32_t version, const rpc::CallHeader& h, const platform::IpAddress* client,
                     rpc::RpcRequest* req) {
  count_print(req);
  PcnfsdEnv& env = p.env();
  rpc::XdrReader r = rpc::args_reader(req, h);
  std::string printer, file;
  r.skip_opaque(MAX_PRINT_STRING);  // client name
  get_text(r, &printer);
  r.skip_opaque(MAX_PRINT_STRING);  // user name
  get_text(r, &file);
  if (!r.ok()) {
    rpc::send_garbage_args(client, req);
    return;
  }
  auto answer = [&](uint32_t status) {
    rpc::XdrWriter w = rpc::results_writer(req);
    w.put(status);
    if (version == 2) {
      put_string(w, "0000");
      put_string(w, "");
    }
    rpc::send_reply(req->socket, client, rpc::result_length(w), req);
  };
  if (!plain_spool_name(file)) {
    answer(PS_RES_NO_FILE);
    return;
  }
  std::string path = env.spool_dir;
  if (path.empty() || path.back() != '\\') path += '\\';
  path += file;
  // Names that do not fit their buffers are refused, never cut.
  if (printer.size() >= PRINT_NAME_BUFFER || path.size() >= PRINT_NAME_BUFFER || has_zero(printer)) {
    answer(PS_RES_FAIL);
    return;
  }
  const char* client_name = req->credential.machine();
  if (!env.printers.printer_allowed(printer.c_str(), client_name, *client)) {
    answer(PS_RES_FAIL);
    return;
  }
  env.idle_files.close_idle_open_files();
  // The spool file is opened here, so the job prints the file that was
  // checked: only a regular file opens (no directory, device or link), and
  // a name with no separator lies directly in the spool directory.
  platform::NtHandle spool =
      env.files.create_file(path, platform::GENERIC_READ, platform::FILE_SHARE_READ | platform::FILE_SHARE_DELETE,
                            platform::OPEN_EXISTING, platform::FILE_ATTRIBUTE_NORMAL);
  // The uid of the call's AUTH_UNIX credential (nobody without one): the
  // PC user who logged on, whose spool files these must be.
  std::string user = job_owner(env.maps, req->credential.uid);
  // A symbolic link opens too, as the object that holds its text: it is
  // no spool file either.
  struct stat st {};
  if (spool != platform::INVALID_HANDLE_VALUE &&
      (platform::os::fstat(env.files.handle_fd(spool), &st) != 0 || !spool_file_of(user, st))) {
    env.files.close_handle(spool);
    spool = platform::INVALID_HANDLE_VALUE;
  }
  if (spool == platform::INVALID_HANDLE_VALUE) {
    answer(PS_RES_NO_FILE);
    return;
  }
  auto args = std::make_shared<PrintJobArgs>();
  args->spool_path = path;
  args->printer = printer;
  args->document = file;
  args->user = user;
  args->spool_file = spool;
  WorkQueue& threads = p.printing();
  const int cap = p.limits().print_threads;
  if (!threads.submit([&env, &threads, cap, args] {
        args->threads_running = threads.running();
        args->thread_cap = cap;
        print_thread(env, *args);
      })) {
    env.files.close_handle(spool);
    std::fprintf(stderr, "zrwinsvr: print queue full, %s on queue %s refused\n", path.c_str(), printer.c_str());
    answer(PS_RES_FAIL);
    return;
  }
  answer(PS_RES_OK);
}

void pcnfsd_pr_list(Pcnfsd& p, const platform::IpAddress* client, rpc::RpcRequest* req) {
  std::vector<std::string> queues = p.env().printers.printer_queues();
  rpc::XdrWriter w = rpc::results_writer(req);
  put_string(w, "");
  for (const std::string& q : queues) {
    uint64_t need = 4 + 2 * (4 + rpc::padded_length(static_cast<uint32_t>(q.size()))) + 8 + 4;
    if (!w.fits(need)) break;  // the end word still fits
    w.put(1);
    put_string(w, q);   // printer name
    put_string(w, q);   // device
    put_string(w, "");  // remote host
    put_string(w, "");  // comment
  }
  w.put(0);
  rpc::send_reply(req->socket, client, rpc::result_length(w), req);
}

void pcnfsd_pr_queue(Pcnfsd& p, const rpc::CallHeader& h, const platform::IpAddress* client, rpc::RpcRequest* req) {
  rpc::XdrReader r = rpc::args_reader(req, h);
  std::string printer, user;
  uint32_t just_mine = 0;
  get_text(r, &printer);
  r.skip_opaque(MAX_PRINT_STRING);  // client name
  get_text(r, &user);
  r.get(&just_mine);
  if (!r.ok()) {
    rpc::send_garbage_args(client, req);
    return;
  }
  QueueListing q;
  if (has_zero(printer))
    q.status = PI_RES_NO_SUCH_PRINTER;
  else
    q = list_print_queue(printer, user, just_mine != 0);
  rpc::XdrWriter w = rpc::results_writer(req);
  w.put(q.status);
  put_string(w, text_11(p.env()));
  w.put(just_mine);
  size_t at_counts = w.pos();
  w.put(q.queue_length);
  w.put(q.shown);
  uint32_t written = 0;
  for (const QueueItem& it : q.items) {
    uint64_t need = 8 + 4;
    for (const std::string* s : {&it.id, &it.size, &it.status, &it.system, &it.user, &it.file})
      need += 4 + rpc::padded_length(static_cast<uint32_t>(s->size()));
    need += 4 + 4;  // empty comment, end word
    if (!w.fits(need)) break;
    w.put(1);
    w.put(it.position);
    put_string(w, it.id);
    put_string(w, it.size);
    put_string(w, it.status);
    put_string(w, it.system);
    put_string(w, it.user);
    put_string(w, it.file);
    put_string(w, "");
    ++written;
  }
  w.put(0);
  // Jobs left out for want of room are not counted as shown.
  if (written != q.shown) rpc::xdr_put_long(req->reply_area + at_counts + 4, written);
  rpc::send_reply(req->socket, client, rpc::result_length(w), req);
}

void pcnfsd_pr_status(Pcnfsd& p, const rpc::CallHeader& h, const platform::IpAddress* client, rpc::RpcRequest* req) {
  rpc::XdrReader r = rpc::args_reader(req, h);
  std::string printer;
  if (!get_text(r, &printer)) {
    rpc::send_garbage_args(client, req);
    return;
  }
  PrinterStatusReply s;
  if (has_zero(printer))
    s.status = PI_RES_NO_SUCH_PRINTER;
  else
    s = read_printer_status(p.env(), printer);
  rpc::XdrWriter w = rpc::results_writer(req);
  w.put(s.status);
  w.put(s.available);
  w.put(s.printing);
  w.put(s.queue_length);
  w.put(s.needs_operator);
  put_string(w, s.text);
  put_string(w, text_11(p.env()));
  rpc::send_reply(req->socket, client, rpc::result_length(w), req);
}

void pcnfsd_pr_fixed(uint32_t procedure, const platform::IpAddress* client, rpc::RpcRequest* req) {
  uint32_t status = 0;
  if (procedure == PCNFSD2_PR_HOLD || procedure == PCNFSD2_PR_RELEASE)
    status = PC_RES_NO_SUCH_JOB;
  else if (procedure == PCNFSD2_ALERT)
    status = ALERT_RES_FAIL;
  rpc::XdrWriter w = rpc::results_writer(req);
  w.put(status);
  put_string(w, "");
  rpc::send_reply(req->socket, client, rpc::result_length(w), req);
}

}  // namespace identity
