// The print spooler's printers (OpenPrinter / ClosePrinter on NT) through
// CUPS: a queue is a CUPS destination of that name.
#pragma once
#include <string>

namespace platform {

// OpenPrinter with default access, closed again at once: whether the
// spooler has a queue of that name (cupsGetNamedDest on the default CUPS
// server, which $CUPS_SERVER can name). An empty name opens nothing.
bool open_printer(const std::string& name);

}  // namespace platform
