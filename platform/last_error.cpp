/*
 * Keeps one error code per thread, so threads never see each other's.
 */
#include "platform/nt_errors.h"

namespace platform {

namespace {
thread_local uint32_t t_last_error = 0;
}

uint32_t get_last_error() { return t_last_error; }
void set_last_error(uint32_t code) { t_last_error = code; }

}  // namespace platform
