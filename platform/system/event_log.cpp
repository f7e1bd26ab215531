/*
 * Sends each event to one destination: the redirect sink if set, else the file named in the
 * registry, else syslog. report holds mu_ throughout, so threads sharing an EventLog take turns.
 */
#include "platform/system/event_log.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "platform/system/registry.h"
#include "platform/system_calls.h"

namespace platform {

std::string escape_log_text(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // The unsigned type keeps bytes from 0x80 up, such as UTF-8, out of the control range. A tab
  // becomes \x09, and doubling backslashes keeps a literal "\n" distinct from an escaped newline.
  for (unsigned char c : text) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\\')
      out += "\\\\";
    else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else
      out.push_back(static_cast<char>(c));
  }
  return out;
}

EventLog::EventLog(const Registry& registry, std::string source) : source_(std::move(source)) {
  registry.query_string(kKey, "File", &file_);
}

EventLog::~EventLog() {
  if (syslog_open_) closelog();
}

void EventLog::redirect(Sink sink) {
  MutexLock g(mu_);
  sink_ = std::move(sink);
}

void EventLog::report(EventType type, uint32_t event_id, const std::string& text) {
  MutexLock g(mu_);
  // The sink gets the text unescaped and runs with mu_ held, so a slow one holds up other
  // reporters.
  if (sink_) return sink_(type, event_id, text);
  const char* tname = type == EVENTLOG_ERROR_TYPE ? "ERROR" : type == EVENTLOG_WARNING_TYPE ? "WARNING" : "INFORMATION";
  std::string body = escape_log_text(text);
  if (file_.empty()) {
    if (!syslog_open_) {
      openlog(kSyslogTag, LOG_PID, LOG_DAEMON);
      syslog_open_ = true;
    }
    int prio = type == EVENTLOG_ERROR_TYPE ? LOG_ERR : type == EVENTLOG_WARNING_TYPE ? LOG_WARNING : LOG_INFO;
    syslog(prio, "%s event %u: %s", source_.c_str(), event_id, body.c_str());
    return;
  }
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string line =
      std::string(stamp) + " " + source_ + " " + tname + " " + std::to_string(event_id) + " " + body + "\n";
  // Opening the file for each event means that one renamed meanwhile is simply created anew.
  int fd = os::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return;
  ssize_t n = os::write(fd, line.data(), line.size());
  (void)n;
  close(fd);
}

}  // namespace platform
