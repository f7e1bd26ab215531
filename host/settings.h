// Start parameters, registry settings and the paths derived from them.
#pragma once
#include <cstdint>
#include <string>

#include "rpc/request.h"

namespace platform {
class Registry;
}

namespace host {

constexpr const char* SETTINGS_KEY = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvantis\\Veltrano\\ZODIvivuv\\CurrentVersion";
constexpr const char* SETTINGS_KEY_SHORT = "SOFTWARE\\Corvantis\\Veltrano\\ZODIvivuv\\CurrentVersion";
constexpr uint32_t MIN_TRANSFER_SIZE = 512;
constexpr uint32_t MAX_TRANSFER_SIZE = 8192;
static_assert(MAX_TRANSFER_SIZE <= rpc::LARGEST_TRANSFER, "the receive area holds a WRITE of the transfer size");

// NFS 3 over TCP: the largest transfer offered (MaxTcpTransfer, bytes),
// unless /t: names one for every transport.
constexpr uint32_t MIN_STREAM_TRANSFER_SIZE = MAX_TRANSFER_SIZE;
constexpr uint32_t MAX_STREAM_TRANSFER_SIZE = rpc::LARGEST_STREAM_TRANSFER;

struct Settings {
  uint32_t transfer_size = MAX_TRANSFER_SIZE;  // /t:
  bool transfer_size_given = false;            // /t: was given
  uint32_t stream_transfer_size = MAX_STREAM_TRANSFER_SIZE;
  std::string mount_log_path;  // /l:
  uint32_t refresh = 2;
  uint32_t priority = 50;
  bool disable_lockd = false;
  uint32_t attr_nt_style = 0;
  uint32_t check_hard_links = 0;
  uint32_t update_access_time = 0;
  bool have_install_dir = false;
  std::string install_dir;
  std::string snapshot_path = "snapdata.txt";
  std::string help_path = "zrstatus.hlp";
  std::string spool_dir;
  // Bounds of TCP connections: seconds without a call, seconds to finish a
  // record once begun, connections at once.
  uint32_t tcp_idle_timeout = 360;
  uint32_t tcp_record_timeout = 30;
  uint32_t max_tcp_connections = 16384;
};

// Outcome of the start parameters.
enum class ParamResult { ok, bad_transfer_size, usage };

// Splits the joined start parameters at runs of spaces (at most 20 words;
// the rest is ignored) and applies /h, /l:path and /t:n.
ParamResult parse_start_parameters(const std::string& joined, Settings* s);

// Reads Refresh, Priority, Installation Directory, DisableLockD,
// AttrNTStyle, CheckHardLinks, UpdateAccessTime, TcpIdleTimeout,
// TcpRecordTimeout, MaxTcpConnections and MaxTcpTransfer; a value that
// cannot be read (or a bound of 0) keeps its default, and a MaxTcpTransfer
// outside 8192 to 1048576 is taken as the nearer bound, rounded down to a
// multiple of 4096. Also derives the snapshot and help file paths.
void read_settings(const platform::Registry& reg, Settings* s);

// The spool directory's NT path: ZODIvivuvSpoolDir, else Installation
// Directory + "\spool", else "c:\spool"; one trailing slash or backslash of
// the value is removed. (Creating it is the caller's part.)
std::string spool_directory_path(const platform::Registry& reg);

// Re-reads AttrNTStyle; on failure the flag keeps its value.
void read_attr_nt_style(const platform::Registry& reg, Settings* s);

// The priority class for a Priority value (value / 33 as a signed number:
// 0 idle, 1 normal, 2 or 3 high) as a nice value: 19, 0 or -10;
// NO_PRIORITY_CLASS when the value names no class (it stays as it was).
constexpr int NO_PRIORITY_CLASS = 100;
int priority_nice_value(uint32_t value);

}  // namespace host
