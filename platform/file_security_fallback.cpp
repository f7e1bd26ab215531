// Temporary stand-in for the security layer's inherit_security, so that the
// file layer links on its own; replaced by the real one when the security
// descriptor code joins this branch.
#include "platform/file_security.h"

namespace platform {

bool inherit_security(const std::string&, const std::string&, bool) { return true; }

}  // namespace platform
