// The NT event log (ReportEvent) on Linux: syslog (facility daemon, tag
// "zrwinsvr", the program's name, as administrators filter for it; the
// line names the event source and id:
//   zrwinsvr[812]: VIVUVIViziri event 100: text
// ), or, when the registry value File of HKEY_LOCAL_MACHINE\SYSTEM\EventLog
// names a Linux path, an append-only text file with one line per event:
//   2026-12-22T03:19:08Z VIVUVIViziri WARNING 100 text
// Newlines and other control characters of the text are escaped (\n, \xHH),
// so one event is always one line.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/system/sync.h"

namespace platform {

class Registry;

enum EventType : uint16_t {
  EVENTLOG_ERROR_TYPE = 0x0001,
  EVENTLOG_WARNING_TYPE = 0x0002,
  EVENTLOG_INFORMATION_TYPE = 0x0004,
};

class EventLog {
 public:
  static constexpr const char* kKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\EventLog";
  static constexpr const char* kSyslogTag = "zrwinsvr";

  // Reads the File value from `registry` (empty: syslog).
  EventLog(const Registry& registry, std::string source);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // RegisterEventSource + ReportEvent with one string.
  void report(EventType type, uint32_t event_id, const std::string& text);
  // Sends every later report to `sink` instead of the log (a check of the
  // configuration prints them rather than logging them).
  using Sink = std::function<void(EventType, uint32_t, const std::string&)>;
  void redirect(Sink sink);
  const std::string& file() const { return file_; }

 private:
  std::string source_;
  std::string file_;
  Mutex mu_;  // one report at a time
  bool syslog_open_ GUARDED_BY(mu_) = false;
  Sink sink_ GUARDED_BY(mu_);
};

// Escapes control characters and backslashes so a text stays on one line.
std::string escape_log_text(const std::string& text);

}  // namespace platform
