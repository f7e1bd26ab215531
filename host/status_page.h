// The status page: the dialogs drawn as a small web page on loopback.
//
// The page shows every dialog that exists (the status dialog with its
// counters, Ops/Sec, the refresh and priority bars, and the EXPORTS and
// FILES dialogs while they are open), the recent message boxes, the help
// the dialogs asked for, and a plot of the requests per second over the
// last minutes. Buttons and scroll bars come back to the dialog procedures
// as the WM_COMMAND and WM_VSCROLL messages they expect, through the
// message loop. /metrics serves the counters in the Prometheus text format.
//
// Access: the page listens on 127.0.0.1 only and asks for a secret token
// that start-up writes, new at every start, to a file only root can read
// (the runtime directory's "status-token"). A first visit passes it as
// ?token=...; the page keeps it in a cookie for that browser. Every action
// is a POST that carries the token in its form (a cookie alone does not
// act), and a Host header other than the loopback address is refused.
// Nothing a client sent (export host names, file names) reaches the page
// unescaped.
//
// Settings (DWORDs of the settings key): StatusPagePort, the page's port
// (default 8049; 0: no page); MetricsPort, when not 0, a second listener on
// every address that serves /metrics alone, without the token.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct ServerContext;

namespace host {

constexpr uint16_t DEFAULT_STATUS_PAGE_PORT = 8049;

// HTML text and attribute escaping (& < > " ').
std::string html_escape(std::string_view text);

// The counters in the Prometheus text format (version 0.0.4).
std::string render_metrics(ServerContext& ctx);

class StatusPage {
 public:
  explicit StatusPage(ServerContext& ctx);
  ~StatusPage();
  StatusPage(const StatusPage&) = delete;
  StatusPage& operator=(const StatusPage&) = delete;

  // Writes a new token to `token_file` (mode 0600) and listens on
  // 127.0.0.1:`port` (0: any free port), and, when metrics_port is not 0,
  // on every address for /metrics alone. False with a reason.
  bool start(const std::string& token_file, uint16_t port, uint16_t metrics_port, std::string* error);
  // Stops listening and ends the page's threads.
  void stop();

  uint16_t port() const { return port_; }
  uint16_t metrics_port() const { return metrics_port_; }
  const std::string& token() const { return token_; }

  // The whole page as a browser with the token sees it (for tests too).
  std::string render_page();
  // The requests per second of the last minutes, oldest first.
  std::vector<uint32_t> rates() const;
  // One second of the plots: when it was taken (seconds since the epoch),
  // the calls of each program in it and their mean time in milliseconds
  // (negative: no call), programs as CallMetrics::program_name numbers them.
  struct ProgramSample {
    double at = 0;
    uint32_t calls[5] = {};
    double latency_ms[5] = {-1, -1, -1, -1, -1};
  };
  std::vector<ProgramSample> program_samples() const;
  // Takes one sample of the counters (the sampler does this every second).
  void sample();

 private:
  struct Impl;
  ServerContext& ctx_;
  std::unique_ptr<Impl> impl_;
  std::string token_;
  uint16_t port_ = 0;
  uint16_t metrics_port_ = 0;

  // The sampler: once a second, the calls since the previous sample.
  mutable std::mutex samples_lock_;
  std::condition_variable sampler_cv_;
  bool sampler_stop_ = false;
  std::deque<uint32_t> rates_;
  bool have_total_ = false;
  uint32_t last_total_ = 0;
  std::deque<ProgramSample> program_samples_;
  uint64_t last_calls_[5] = {}, last_sum_ns_[5] = {};
  std::thread sampler_;

  // The message boxes shown lately, newest last; shared with the sink that
  // the message boxes keep.
  struct Boxes;
  std::shared_ptr<Boxes> boxes_;
  friend struct PageRoutes;
};

// Starts the page from the settings (StatusPagePort, MetricsPort), with the
// token in the runtime directory; a page that cannot start is reported and
// the server goes on without it.
void start_status_page(ServerContext& ctx);

}  // namespace host
