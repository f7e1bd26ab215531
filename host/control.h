// The service control handler's codes beyond the stop, the stop sequence
// and the dialog thread of control 128. service_control itself is declared
// in host/startup.h.
#pragma once
#include <cstdint>
#include <string>

struct ServerContext;

namespace host {

// Control 6 (SIGHUP): reload the exports, the identity maps, the default
// user and the settings.
constexpr uint32_t CONTROL_RELOAD_ALL = 6;
// User-defined control codes.
constexpr uint32_t CONTROL_SHOW_STATUS = 128;
constexpr uint32_t CONTROL_RELOAD_IDENTITY = 129;
constexpr uint32_t CONTROL_WRITE_SNAPSHOT = 130;
constexpr uint32_t CONTROL_REMOTE_BEGIN = 131;
constexpr uint32_t CONTROL_REMOTE_END = 132;
constexpr uint32_t CONTROL_RELOAD_EXPORTS = 133;
constexpr uint32_t CONTROL_SPOOL_DIR = 201;
constexpr uint32_t CONTROL_ATTR_STYLE = 202;
constexpr uint32_t CONTROL_DEFAULT_USER = 203;

// The stop: marks it in progress, stops the network, closes and destroys
// the status dialog (closing the EXPORTS and FILES dialogs and releasing a
// waiting dialog thread), closes the control window (which starts no second
// stop and posts no quit), releases the resources, reports SERVICE_STOPPED
// and posts the quit that ends the message loop. Runs once; later calls do
// nothing.
void stop_sequence(ServerContext& ctx);

// Control 128: shows the status dialog on a dialog thread, brings an
// already shown one to the front, or, during a remote configuration, shows
// message 25 and nothing else.
void show_status_dialog(ServerContext& ctx);

// Where the control socket and the status page's token live: the
// environment's ZRWINSVR_RUNTIME_DIR, else /run/zrwinsvr.
std::string runtime_directory();
// The control socket in it ("control").
std::string control_socket_path();

// Creates the runtime directory (root-only, 0700) and the control socket;
// false with a reason when either cannot be made.
bool open_control_socket(ServerContext& ctx, std::string* error);

// Whether the handler does anything for `code` beyond reporting the status
// (interrogate counts).
bool known_control(uint32_t code);

// Every reload reads the registry file again first; a file that cannot be
// read (gone, or no longer parsable) leaves the copy in force and says so.
// False then.
bool reread_registry(ServerContext& ctx);

// `zrwinsvr control N`: sends code N to the running service and prints the
// state it reports. Returns the process exit code (0 when the service
// answered, 2 for a code it does not know).
int control_command(int argc, char** argv);

}  // namespace host
