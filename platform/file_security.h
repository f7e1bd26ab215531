// Security of new files: a new file or directory takes the inheritable
// entries of its directory's security descriptor, as on NT.
#pragma once
#include <string>

namespace platform {

// Gives the object at child_linux_path (just created in
// parent_dir_linux_path) the security its directory passes on. False when
// the descriptor could not be written.
bool inherit_security(const std::string& parent_dir_linux_path, const std::string& child_linux_path,
                      bool is_directory);

}  // namespace platform
