// What the exports file, the export table and MOUNT work with: start-up
// builds one over the server's own tables, a test over temporary
// directories.
#pragma once
#include <string>

namespace fs {
class HandleTable;
struct VolumeFlags;
}  // namespace fs
namespace platform {
class EventLog;
class Gate;
class LanguageModule;
class NtFileSystem;
class Registry;
}  // namespace platform

namespace export_lock {

class ExportTable;

struct ExportEnv {
  // UserDir and Installation Directory (under settings_key) say where the
  // exports file is; they are read again at every load.
  const platform::Registry& registry;
  const char* settings_key;
  // The load's warnings, in the language module's texts.
  platform::EventLog& event_log;
  const platform::LanguageModule& language;
  platform::NtFileSystem& nt;
  fs::HandleTable& handle_table;
  // Per-drive flags, filled by every load.
  fs::VolumeFlags& volume_flags;
  // Readers of the table and the reload meet here.
  platform::Gate& export_gate;
  ExportTable& exports;
  // /l: the mount log, empty for none.
  const std::string& mount_log_path;
};

}  // namespace export_lock
