/*
 * Prints how the server would understand its configuration and counts what is wrong with it.
 * check_config builds a ServerContext of its own from the registry file, applies the start
 * parameters, loads the exports and prints each one through print_export. Complaints raised on the
 * way come back through the callback given to that context. A registry that cannot be used ends
 * the check at once; later mistakes are counted and the check goes on.
 */
#include "host/check_config.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "export_lock/exports.h"
#include "host/server_context.h"
#include "host/settings.h"
#include "host/startup.h"
#include "platform/files/nt_file_system.h"
#include "platform/system_calls.h"

namespace host {

namespace {

std::string host_item(const std::string& name, const platform::IpAddress& address) {
  if (address.empty()) return name;
  return name + "[" + address.text() + "]";
}

std::string joined(const std::vector<std::string>& items, const char* none) {
  if (items.empty()) return none;
  std::string out;
  for (const std::string& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

// Who may mount, write and be root on one export, as export_host_access and
// the root check decide it.
void print_export(FILE* out, const export_lock::ExportEntry& e) {
  using namespace export_lock;
  std::vector<std::string> listed, writers, readers, roots;
  for (const ExportHost* h = e.hosts; h; h = h->next) {
    std::string item = host_item(h->name, h->address);
    listed.push_back(item);
    ((h->access & HOST_READ_ONLY) ? readers : writers).push_back(item);
  }
  for (const RootHost* r = e.root_hosts; r; r = r->next) roots.push_back(host_item(r->name, r->address));
  bool everyone = (e.flags & EXP_EVERYONE) != 0;
  // A printer without a host list is open to everyone, whereas a directory export without one
  // shows "nobody" unless EXP_EVERYONE is set.
  if (e.flags & EXP_PRINTER) {
    fprintf(out, "%s (printer queue)\n  print: %s\n", e.path.c_str(),
            !e.hosts || everyone ? "everyone" : joined(listed, "nobody").c_str());
    return;
  }
  fprintf(out, "%s (%s)%s%s\n", e.path.c_str(), e.nt_path.c_str(), (e.flags & EXP_PUBLIC) ? " public" : "",
          (e.flags & EXP_LOWER) ? " lower" : "");
  fprintf(out, "  mount: %s\n", everyone ? "everyone" : joined(listed, "nobody").c_str());
  // With EXP_EVERYONE on a writable export, the read-only hosts are the exceptions: reader a and
  // writer b give "everyone but a". Without that flag, or with EXP_READ_ONLY, only the listed
  // writers count, and the same two hosts give "b".
  std::string write;
  if (everyone && !(e.flags & EXP_READ_ONLY))
    write = readers.empty() ? "everyone" : "everyone but " + joined(readers, "");
  else
    write = joined(writers, "nobody");
  fprintf(out, "  write: %s\n", write.c_str());
  fprintf(out, "  root:  %s\n", joined(roots, "nobody").c_str());
}

}  // namespace

int check_config(const std::string& registry_path, const std::string& start_parameters, FILE* out) {
  int problems = 0;
  fprintf(out, "registry file %s\n", registry_path.c_str());
  struct stat st;
  if (stat(registry_path.c_str(), &st) != 0) {
    fprintf(out, "error: %s: %s\n", registry_path.c_str(), platform::errno_text(errno).c_str());
    return 1;
  }
  // Every complaint, of the registry, the drives and the exports file, is
  // printed rather than logged.
  ServerContext ctx(registry_path, [&](platform::EventType type, uint32_t, const std::string& text) {
    // Anything but an information event counts as a problem and is printed as "error", warnings
    // included. The count is a local taken by reference, so it has to be declared before ctx and
    // outlive it.
    bool note = type == platform::EVENTLOG_INFORMATION_TYPE;
    if (!note) ++problems;
    fprintf(out, "%s: %s\n", note ? "note" : "error", text.c_str());
  });
  if (!ctx.registry_error.empty()) {
    fprintf(out, "error: %s\n", ctx.registry_error.c_str());
    return 1;
  }
  if (parse_start_parameters(start_parameters, &ctx.settings) != ParamResult::ok) {
    ++problems;
    fprintf(out, "error: bad start parameters: %s\n", start_parameters.c_str());
  }
  auto record = std::make_unique<rpc::RpcRequest>();
  ctx.rpc.bind(record.get());
  export_lock::ExportLoadReport report;
  export_lock::load_exports(ctx, record.get(), &report);
  if (!report.file.empty()) {
    std::string linux_path;
    ctx.nt->linux_path(report.file, &linux_path);
    fprintf(out, "exports file %s%s\n", report.file.c_str(),
            linux_path.empty() ? "" : (" (" + linux_path + ")").c_str());
  }
  // The entries and their host lists belong to the table, so they are printed before it is left.
  export_lock::enter_export_table(ctx);
  int exports = 0;
  for (const export_lock::ExportEntry* e = export_lock::first_export(ctx); e; e = e->next, ++exports)
    print_export(out, *e);
  export_lock::leave_export_table(ctx);
  // An empty table is a problem in itself: the result is then 1 even if the loader complained of
  // nothing.
  if (exports == 0) {
    ++problems;
    fprintf(out, "error: nothing is exported\n");
  }
  fprintf(out, "%d export%s, %d problem%s\n", exports, exports == 1 ? "" : "s", problems, problems == 1 ? "" : "s");
  return problems ? 1 : 0;
}

}  // namespace host
