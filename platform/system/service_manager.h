// The service control manager's database on Linux: services are systemd
// units (CreateService writes and enables one, DeleteService disables and
// deletes it), under a root directory that is "/" for the machine itself and
// a scratch directory for tests.
//
// Errors are NT error codes, with the texts the system's message table has
// for them (FormatMessage).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

constexpr uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr uint32_t ERROR_SERVICE_EXISTS = 1073;

class ServiceManager {
 public:
  // OpenSCManager over `root`: units live in root/etc/systemd/system.
  explicit ServiceManager(std::string root = "/");

  // CreateService: writes root/etc/systemd/system/NAME.service with
  // `unit_text` and enables it as `systemctl enable` does: the link in
  // multi-user.target.wants (WantedBy=multi-user.target) and a link
  // ALIAS.service to the unit for each of `aliases` (Alias=). On the machine
  // itself systemd is then asked to reload its units. Returns 0,
  // ERROR_SERVICE_EXISTS when the unit or an alias is there already, or the
  // NT error of the failed file call; nothing is left half-written.
  uint32_t create_service(const std::string& name, const std::string& unit_text,
                          const std::vector<std::string>& aliases = {});
  // DeleteService: removes the links and the unit (an alias that is a unit
  // of its own, as earlier versions installed it, goes as well); 0 or
  // ERROR_SERVICE_DOES_NOT_EXIST when neither is there, or the NT error of
  // the failed call.
  uint32_t delete_service(const std::string& name, const std::vector<std::string>& aliases = {});

  // The unit file's path of a service.
  std::string unit_path(const std::string& name) const;

 private:
  std::string root_;
  bool machine_root() const { return root_ == "/"; }
};

// FormatMessage(FORMAT_MESSAGE_FROM_SYSTEM) into buf (at most size-1 bytes
// and a zero): returns `code` when the table has a text, else 0 and "".
uint32_t system_error_text(char* buf, size_t size, uint32_t code);

}  // namespace platform
