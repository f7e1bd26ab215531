// `zrwinsvr --check-config`: reads the registry file and the exports file
// as a start would, without touching anything a running server uses, and
// prints every export with the hosts that may mount it, write and be root.
#pragma once
#include <cstdio>
#include <string>

namespace host {

// Prints to `out`; complaints go there too, each naming its file and line.
// Returns 0 when nothing was wrong, 1 otherwise.
int check_config(const std::string& registry_path, const std::string& start_parameters, FILE* out);

}  // namespace host
