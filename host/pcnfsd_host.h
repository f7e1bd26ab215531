// The PCNFSD service of a server, wired to what it asks of the layers
// above it: the export table's printer entries and the open-file cache.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "identity/logon.h"
#include "identity/pcnfsd.h"
#include "platform/security/logon.h"

struct ServerContext;

namespace host {

class PcnfsdHost : public identity::PrinterExports, public identity::IdleOpenFiles {
 public:
  // The logon authority is the PAM service "zrwinsvr"; the service itself
  // is made by start() once the spool directory is known.
  explicit PcnfsdHost(ServerContext& ctx);
  ~PcnfsdHost() override;

  // Builds the PCNFSD service over the server's tables (spool directory
  // from the settings).
  void start(identity::PcnfsdLimits limits = {});

  bool printer_allowed(const char* queue, const char* client_name, const platform::IpAddress& client) override;
  std::vector<std::string> printer_queues() override;
  void close_idle_open_files() override;

  platform::LogonAuthority authority;
  identity::LogonProcess logon;
  // Null until start().
  std::unique_ptr<identity::Pcnfsd> service;

 private:
  ServerContext& ctx_;
};

}  // namespace host
