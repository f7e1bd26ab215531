#include "platform/system/print_spooler.h"

#include <cups/cups.h>

namespace platform {

bool open_printer(const std::string& name) {
  // An empty name would ask for the default destination, and a zero byte
  // would name another queue than the one asked for.
  if (name.empty() || name.find('\0') != std::string::npos) return false;
  cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, name.c_str(), nullptr);
  if (!dest) return false;
  cupsFreeDests(1, dest);
  return true;
}

}  // namespace platform
