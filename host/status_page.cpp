#include "host/status_page.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

#include "export_lock/lock_table.h"
#include "host/control.h"
#include "host/resources.h"
#include "host/server_context.h"
#include "host/settings.h"
#include "host/windows.h"
#include "platform/files/nt_file_system.h"
#include "platform/system/process_stats.h"
#include "platform/system_calls.h"
#include "rpc/statistics.h"

namespace host {

namespace {

constexpr size_t kSamples = 300;  // five minutes of one-second samples
constexpr size_t kBoxes = 10;
constexpr const char* kCookie = "zrwinsvr_token";

// The calls counted so far, as Ops/Sec counts them.
uint32_t call_total(ServerContext& ctx) {
  uint32_t sum = 0;
  for (int i = 0; i < rpc::STAT_COUNT; ++i) sum += ctx.rpc.stats.get(static_cast<rpc::StatIndex>(i));
  // STAT_TIMEOUT and STAT_PRIORITY share the table but hold the refresh period and the priority,
  // not calls, so they are taken out again along with the replies from the cache. The unsigned
  // arithmetic stays right when the sum wraps.
  return sum - (ctx.rpc.stats.get(rpc::STAT_FROM_CACHE) + ctx.rpc.stats.get(rpc::STAT_TIMEOUT) +
                ctx.rpc.stats.get(rpc::STAT_PRIORITY));
}

// Goes through the whole string even after a difference, so the time taken does not show where the
// first one lies. Two empty strings do not match, which keeps an unset token from admitting a
// request that brings none.
bool same_secret(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Makes 32 random bytes into 64 hex digits. getrandom may deliver fewer bytes than asked or be
// interrupted by a signal, hence the loop; any other failure returns false and leaves *out
// untouched.
bool new_token(std::string* out) {
  unsigned char raw[32];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  static const char hex[] = "0123456789abcdef";
  out->clear();
  for (unsigned char c : raw) {
    // High half first: the byte 0xA7 becomes "a7".
    out->push_back(hex[c >> 4]);
    out->push_back(hex[c & 15]);
  }
  return true;
}

bool write_token(const std::string& path, const std::string& token, std::string* error) {
  // A fresh file each start, never through a link, for the owner alone.
  unlink(path.c_str());
  // O_EXCL makes the open fail if something has appeared at the path since the unlink, instead of
  // writing into it.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot create the token file " + path + ": " + platform::errno_text(errno);
    return false;
  }
  std::string text = token + "\n";
  // The umask can take bits from the mode given to open, so fchmod sets it exactly. A short write
  // counts as a failure too.
  bool ok = fchmod(fd, 0600) == 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Kept now, because close and unlink may change errno before the message is built.
  int err = errno;
  close(fd);
  if (!ok) {
    *error = "cannot write the token file " + path + ": " + platform::errno_text(err);
    unlink(path.c_str());
  }
  return ok;
}

// "&Refresh" as "<u>R</u>efresh".
std::string button_label(const std::string& text) {
  // Each character is escaped on its own, so the result is finished HTML and must not be escaped
  // again. An ampersand at the very end has no letter to underline and is shown as itself.
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&' && i + 1 < text.size()) {
      out += "<u>" + html_escape(text.substr(i + 1, 1)) + "</u>";
      ++i;
    } else {
      out += html_escape(text.substr(i, 1));
    }
  }
  return out;
}

// The lower-case letter after the first ampersand: "&Refresh" gives "r". Without one the result is
// empty, and post_form then leaves out the accesskey.
std::string accelerator(const std::string& text) {
  size_t at = text.find('&');
  return at == std::string::npos || at + 1 >= text.size() ? ""
                                                          : std::string(1, static_cast<char>(tolower(text[at + 1])));
}

// The help text: the installed help file when it can be read, else the one
// built in. Sections "[topic]" with their text.
std::map<std::string, std::string> help_sections(ServerContext& ctx) {
  std::string text;
  const std::string& path = ctx.settings.help_path;
  // Only a path with a drive letter goes through the NT file layer. The default "zrstatus.hlp" has
  // none and so leads to the built-in text.
  bool nt_path = path.size() >= 2 && path[1] == ':';
  FILE* f = nt_path && ctx.nt ? ctx.nt->crt_fopen(path, "rb") : nullptr;
  if (f) {
    // Reading ends once 1 MiB has been gathered, which bounds the memory a page request can use
    // for a huge file.
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() < (1u << 20)) text.append(buf, n);
    fclose(f);
  } else {
    text = kHelpText;
  }
  // The lines "[2001]" and "Some text" give the section "2001" with "Some text" and a line end.
  // Lines starting with a semicolon are dropped, and so is text ahead of the first header.
  std::map<std::string, std::string> sections;
  std::string current;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // The last line may lack a line end; pos then moves past the end of the text and the loop
    // stops.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == ';') continue;
    if (line.size() > 2 && line[0] == '[' && line.back() == ']') {
      current = line.substr(1, line.size() - 2);
      continue;
    }
    // Appending means that a topic whose header occurs twice collects both texts.
    if (!current.empty()) sections[current] += line + "\n";
  }
  return sections;
}

// Builds a form with a single button, since the page runs no scripts and each action has to be a
// plain submit. The token travels as a hidden field because post_allowed looks for it there.
// Names, values, ids and titles are escaped here, but action and button_html go in as they are, so
// callers must pass finished HTML.
std::string post_form(const std::string& action, const std::string& token,
                      const std::vector<std::pair<std::string, std::string>>& fields, const std::string& button_html,
                      const std::string& button_id, bool enabled, const std::string& key = "",
                      const std::string& title = "") {
  std::string out = "<form method=\"post\" action=\"" + action + "\">";
  out += "<input type=\"hidden\" name=\"token\" value=\"" + html_escape(token) + "\">";
  for (const auto& [name, value] : fields)
    out += "<input type=\"hidden\" name=\"" + html_escape(name) + "\" value=\"" + html_escape(value) + "\">";
  out += "<button type=\"submit\" id=\"" + html_escape(button_id) + "\"";
  if (!key.empty()) out += " accesskey=\"" + html_escape(key) + "\"";
  if (!title.empty()) out += " title=\"" + html_escape(title) + "\" aria-label=\"" + html_escape(title) + "\"";
  if (!enabled) out += " disabled";
  out += ">" + button_html + "</button></form>";
  return out;
}

}  // namespace

// Fit for element text and for attributes in either kind of quotes. It works byte by byte and
// copies bytes from 0x80 up unchanged, so UTF-8 text passes through; the cast to unsigned keeps
// those bytes from being taken for control characters where char is signed.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        // Control characters other than tab and line end show as a
        // replacement mark.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n')
          out += "&#xFFFD;";
        else
          out += c;
    }
  }
  return out;
}

// Runs on the HTTP threads of both listeners while the server goes on counting. Values are read
// one after another, so the figures of one answer need not belong to exactly the same moment.
std::string render_metrics(ServerContext& ctx) {
  std::string out;
  out +=
      "# HELP zrwinsvr_requests_total Calls answered since the server started, per procedure as the status "
      "dialog counts them (from_cache: replies from the duplicate-request cache).\n";
  out += "# TYPE zrwinsvr_requests_total counter\n";
  for (int i = 0; i < rpc::STAT_COUNT; ++i) {
    // These two slots are settings, not calls, and are given as gauges of their own below.
    if (i == rpc::STAT_TIMEOUT || i == rpc::STAT_PRIORITY) continue;
    out += "zrwinsvr_requests_total{procedure=\"" + std::string(rpc::kStatNames[i]) + "\"} " +
           std::to_string(ctx.rpc.stats.get(static_cast<rpc::StatIndex>(i))) + "\n";
  }
  out += "# HELP zrwinsvr_refresh_seconds Refresh period of the status dialog.\n";
  out += "# TYPE zrwinsvr_refresh_seconds gauge\n";
  out += "zrwinsvr_refresh_seconds " + std::to_string(ctx.rpc.stats.get(rpc::STAT_TIMEOUT)) + "\n";
  out += "# HELP zrwinsvr_priority Process priority setting, 0 to 100.\n";
  out += "# TYPE zrwinsvr_priority gauge\n";
  out += "zrwinsvr_priority " + std::to_string(ctx.rpc.stats.get(rpc::STAT_PRIORITY)) + "\n";
  out += ctx.rpc.metrics.render();
  // Writes the help, type and value lines of one metric without labels. The type is a parameter,
  // so counters go through it as well.
  auto gauge = [&out](const char* name, const char* type, const char* help, const std::string& value) {
    out +=
        std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + name + " " + value + "\n";
  };
  gauge("zrwinsvr_tcp_connections", "gauge", "TCP connections open now.",
        std::to_string(ctx.rpc.transport.open_connections()));
  gauge("zrwinsvr_tcp_connections_refused_total", "counter",
        "TCP connections closed at once because MaxTcpConnections were open.",
        std::to_string(ctx.rpc.transport.refused_connections()));
  // Without a lock table the metric is still given, as 0, so the series does not vanish.
  gauge("zrwinsvr_lock_holders", "gauge", "Holders of byte-range locks and share reservations (client and file).",
        std::to_string(ctx.lock_table ? ctx.lock_table->holder_count() : 0));
  platform::ProcessStats ps;
  // If the process figures cannot be read, their metrics are left out instead of being shown as
  // zeros.
  if (platform::read_process_stats(&ps)) {
    char cpu[32], start[32];
    snprintf(cpu, sizeof cpu, "%.2f", ps.cpu_seconds);
    snprintf(start, sizeof start, "%.2f", ps.start_time_seconds);
    gauge("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.", cpu);
    gauge("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
          std::to_string(ps.resident_bytes));
    gauge("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", std::to_string(ps.virtual_bytes));
    gauge("process_open_fds", "gauge", "Number of open file descriptors.", std::to_string(ps.open_fds));
    gauge("process_max_fds", "gauge", "Maximum number of open file descriptors.", std::to_string(ps.max_fds));
    gauge("process_threads", "gauge", "Number of threads of the process.", std::to_string(ps.threads));
    gauge("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.", start);
  }
  out +=
      "# HELP zrwinsvr_build_info The server's version; the value is always 1.\n"
      "# TYPE zrwinsvr_build_info gauge\n"
      "zrwinsvr_build_info{version=\"" +
      std::string(kVersion) + "\"} 1\n";
  return out;
}

namespace {

// Every help topic on one page, each under an anchor of its number
// (/help#2001), the contents first.
std::string render_help(ServerContext& ctx) {
  std::map<std::string, std::string> sections = help_sections(ctx);
  std::string out =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>NFS Veltrano Server Status - Help</title>"
      "<style>" +
      std::string(kStatusPageCss) + "</style></head><body>";
  auto topic = [&](const std::string& name, const std::string& text) {
    out += "<div class=\"dialog\" id=\"help-" + html_escape(name) + "\"><a id=\"" + html_escape(name) +
           "\"></a><div class=\"caption\">" + html_escape(name) + "</div><div class=\"body\"><div class=\"help\">" +
           html_escape(text) + "</div></div></div><br>";
  };
  auto contents = sections.find("contents");
  if (contents != sections.end()) topic("contents", contents->second);
  // The map sorts names as text, so a topic "10" comes before a topic "9".
  for (const auto& [name, text] : sections)
    if (name != "contents") topic(name, text);
  out += "<p><a href=\"/\">Back to the status page</a></p></body></html>";
  return out;
}

}  // namespace

// Declared ahead of Impl, which holds a shared_ptr to it; a shared_ptr member does not need the
// complete type.
struct PageRoutes;

// Held through a shared_ptr by both the page and the message box sink, so the sink still has a
// valid lock and queue if the page is destroyed while the sink stays registered.
struct StatusPage::Boxes {
  std::mutex lock;
  std::deque<std::string> texts;
};

// Members are destroyed in reverse order, so the servers go before the routes their handlers point
// into. Both threads must have been joined by then, because destroying a joinable std::thread ends
// the process; StatusPage::stop does that.
struct StatusPage::Impl {
  std::shared_ptr<PageRoutes> routes;
  httplib::Server page;
  std::unique_ptr<httplib::Server> metrics;
  std::thread page_thread;
  std::thread metrics_thread;
};

StatusPage::StatusPage(ServerContext& ctx)
    : ctx_(ctx), impl_(std::make_unique<Impl>()), boxes_(std::make_shared<Boxes>()) {
  // The lambda captures this local copy and not the page itself, which may be gone when a later
  // message box arrives.
  std::shared_ptr<Boxes> boxes = boxes_;
  ctx.message_boxes->add_sink([boxes](const std::string& caption, const std::string& text) {
    std::lock_guard<std::mutex> g(boxes->lock);
    // Only the newest kBoxes texts are kept: an eleventh pushes out the oldest.
    boxes->texts.push_back(caption + ": " + text);
    while (boxes->texts.size() > kBoxes) boxes->texts.pop_front();
  });
}

namespace {

// Serves a bound server on a thread of its own and returns once it accepts:
// the server's stop() does nothing before that, so a stop that came first
// would leave the thread in accept() for good.
std::thread listen_in_thread(httplib::Server& s) {
  std::thread t([&s] { s.listen_after_bind(); });
  // At most 500 waits of 10 ms, about five seconds; after that the thread is returned even if the
  // server is not running yet.
  for (int i = 0; i < 500 && !s.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return t;
}

}  // namespace

// Also covers a page whose start failed halfway. Calling stop twice does no harm, since each join
// is guarded by joinable().
StatusPage::~StatusPage() { stop(); }

// Takes one sample as the difference from the previous totals. The totals are fetched before
// samples_lock_ is taken, so page threads copying the samples wait only for the short update. The
// caller must not hold that lock.
void StatusPage::sample() {
  uint32_t total = call_total(ctx_);
  constexpr int kPrograms = rpc::CallMetrics::kPrograms;
  static_assert(kPrograms == 5, "ProgramSample holds every program");
  uint64_t calls[kPrograms], sum_ns[kPrograms];
  ctx_.rpc.metrics.program_totals(calls, sum_ns);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::lock_guard<std::mutex> g(samples_lock_);
  // The first call has nothing to compare with: it only stores the totals, and the first rate
  // appears with the second call.
  if (have_total_) {
    // Unsigned subtraction gives the right count across a wrap: from 4294967290 to 5 is 11. The
    // difference is not divided by the time elapsed; it stands for a rate because the sampler
    // waits one second between samples.
    rates_.push_back(total - last_total_);
    while (rates_.size() > kSamples) rates_.pop_front();
    ProgramSample ps;
    ps.at = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    for (int k = 0; k < kPrograms; ++k) {
      uint64_t n = calls[k] - last_calls_[k];
      ps.calls[k] = static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX));
      // Mean time in this interval: 3 calls adding 6000000 ns give 2 ms. Without calls the
      // division is skipped and latency_ms keeps its initial value.
      if (n) ps.latency_ms[k] = static_cast<double>(sum_ns[k] - last_sum_ns_[k]) / 1e6 / static_cast<double>(n);
    }
    program_samples_.push_back(ps);
    while (program_samples_.size() > kSamples) program_samples_.pop_front();
  }
  have_total_ = true;
  last_total_ = total;
  for (int k = 0; k < kPrograms; ++k) {
    last_calls_[k] = calls[k];
    last_sum_ns_[k] = sum_ns[k];
  }
}

// Returns a copy, so the page is rendered without holding the lock and does not delay the sampler.
std::vector<uint32_t> StatusPage::rates() const {
  std::lock_guard<std::mutex> g(samples_lock_);
  return std::vector<uint32_t>(rates_.begin(), rates_.end());
}

std::vector<StatusPage::ProgramSample> StatusPage::program_samples() const {
  std::lock_guard<std::mutex> g(samples_lock_);
  return std::vector<ProgramSample>(program_samples_.begin(), program_samples_.end());
}

// The routes of the page, apart from the class for readability.
struct PageRoutes {
  StatusPage& page;

  // The Host header must name this machine's loopback, with the page's own port or with none. A
  // request that reaches the socket under another host name is refused, and so is one through a
  // forwarded port of a different number: with port_ 8080, "localhost:9000" fails.
  bool host_allowed(const httplib::Request& req) const {
    std::string host = req.get_header_value("Host");
    std::string port = std::to_string(page.port_);
    return host == "127.0.0.1:" + port || host == "localhost:" + port || host == "127.0.0.1" || host == "localhost";
  }

  // The token a GET brings: a cookie, an Authorization header or ?token=.
  bool get_allowed(const httplib::Request& req) const {
    if (!host_allowed(req)) return false;
    std::string auth = req.get_header_value("Authorization");
    // rfind at position 0 tests for a prefix, and 7 is the length of "Bearer ". A wrong value here
    // is not final; the parameter and the cookie are still tried.
    if (auth.rfind("Bearer ", 0) == 0 && same_secret(auth.substr(7), page.token_)) return true;
    if (req.has_param("token") && same_secret(req.get_param_value("token"), page.token_)) return true;
    std::string cookies = req.get_header_value("Cookie");
    std::string key = std::string(kCookie) + "=";
    for (size_t at = cookies.find(key); at != std::string::npos; at = cookies.find(key, at + 1)) {
      // The name must begin the header or follow a space or semicolon; otherwise a cookie whose
      // name merely ends in kCookie would be taken for it. The search then goes on, so a second
      // cookie of that name is tried as well.
      if (at != 0 && cookies[at - 1] != ' ' && cookies[at - 1] != ';') continue;
      size_t end = cookies.find(';', at);
      // In "a=1; zrwinsvr_token=ab; b=2" the name is found at 5 and the key has 15 characters, so
      // the value starts at 20; the next semicolon is at 22, which leaves 22 - 5 - 15 = 2
      // characters.
      std::string v =
          cookies.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
      if (same_secret(v, page.token_)) return true;
    }
    return false;
  }

  // An action needs the token in its form.
  bool post_allowed(const httplib::Request& req) const {
    // The cookie does not count here: a browser adds it by itself to requests, while the parameter
    // has to be put into the form, as post_form does.
    return host_allowed(req) && req.has_param("token") && same_secret(req.get_param_value("token"), page.token_);
  }

  // The policy allows no scripts, images or outside resources, only inline styles and forms sent
  // back to this server, so a page that is to use more needs a change here. The answers must not
  // be cached because their forms carry the token.
  static void secure_headers(httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'");
  }

  // Returns nothing, so that a handler can leave with "return refuse(res)". The body set here is
  // what makes the error handler in start leave the answer alone.
  void refuse(httplib::Response& res) const {
    secure_headers(res);
    res.status = 403;
    res.set_content(
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Forbidden</title></head><body>"
        "<p>This page needs the server's token: open it as http://127.0.0.1:" +
            std::to_string(page.port_) +
            "/?token=TOKEN, with the token from the file status-token in the server's runtime "
            "directory (readable by root alone).</p></body></html>",
        "text/html; charset=utf-8");
  }

  // The dialog of a template name, or 0.
  platform::HWND dialog_named(const std::string& name) const {
    // The dialogs are looked up anew for each request, since a page in the browser may be older
    // than the dialog's closing. The routes treat 0 as nothing to do.
    for (const platform::DialogState& d : page.ctx_.windows->dialogs.all())
      if (d.template_name == name) return d.hwnd;
    return 0;
  }

  // Lets the loop handle what the action posted (and what that posted in
  // turn), so that the page the browser is sent to shows the outcome.
  void settle() const {
    page.ctx_.loop.flush(2000);
    page.ctx_.loop.flush(2000);
  }

  // Reads a decimal parameter within min and max, both included. The limit of six characters keeps
  // strtol far from overflow, and "12x" fails because the parse must reach the end. *out is
  // written only on success, so callers may use it only behind a true result.
  static bool number(const httplib::Request& req, const char* name, long min, long max, long* out) {
    if (!req.has_param(name)) return false;
    std::string v = req.get_param_value(name);
    if (v.empty() || v.size() > 6) return false;
    char* end = nullptr;
    long n = strtol(v.c_str(), &end, 10);
    if (*end || n < min || n > max) return false;
    *out = n;
    return true;
  }

  void back_to_page(httplib::Response& res) const {
    secure_headers(res);
    // With 303 the browser fetches "/" by GET, so reloading the page does not send the action
    // again. The same answer goes out when the form's values were rejected, and the page then
    // simply shows the unchanged state.
    res.status = 303;
    res.set_header("Location", "/");
  }

  // The handlers capture this, so the routes object must live as long as the server it is
  // installed in. They run on the server's pool threads, several possibly at once.
  void install(httplib::Server& s) {
    s.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
      if (!get_allowed(req)) return refuse(res);
      secure_headers(res);
      if (req.has_param("token")) {
        // The token leaves the address bar for a cookie of this browser.
        res.set_header("Set-Cookie", std::string(kCookie) + "=" + page.token_ + "; Path=/; HttpOnly; SameSite=Strict");
        res.status = 303;
        res.set_header("Location", "/");
        return;
      }
      res.set_content(page.render_page(), "text/html; charset=utf-8");
    });
    s.Get("/help", [this](const httplib::Request& req, httplib::Response& res) {
      if (!get_allowed(req)) return refuse(res);
      secure_headers(res);
      res.set_content(render_help(page.ctx_), "text/html; charset=utf-8");
    });
    s.Get("/metrics", [this](const httplib::Request& req, httplib::Response& res) {
      if (!get_allowed(req)) return refuse(res);
      res.set_header("Cache-Control", "no-store");
      res.set_content(render_metrics(page.ctx_), "text/plain; version=0.0.4; charset=utf-8");
    });
    s.Post("/command", [this](const httplib::Request& req, httplib::Response& res) {
      if (!post_allowed(req)) return refuse(res);
      long id;
      platform::HWND dlg = dialog_named(req.get_param_value("dialog"));
      StatusWindows& w = *page.ctx_.windows;
      // A disabled dialog or button takes no clicks.
      if (dlg && number(req, "id", 0, 0xFFFF, &id) && w.dialogs.window_enabled(dlg) &&
          w.dialogs.item_enabled(dlg, static_cast<int>(id))) {
        // Posted and not called directly, so the click is handled by the message loop like any
        // other. The id is at most 0xFFFF and leaves the upper word 0, which is the notification
        // code of a button click.
        page.ctx_.loop.post_message(dlg, platform::WM_COMMAND, static_cast<uintptr_t>(id));
        settle();
      }
      back_to_page(res);
    });
    s.Post("/scroll", [this](const httplib::Request& req, httplib::Response& res) {
      if (!post_allowed(req)) return refuse(res);
      // pos starts at 0 because the step buttons send none; only the form with the slider does.
      long bar, code, pos = 0;
      platform::HWND dlg = dialog_named("info");
      StatusWindows& w = *page.ctx_.windows;
      // The bar may be any id from IDC_REFRESH_BAR to IDC_PRIORITY_BAR. A pos that is present but
      // malformed or outside 0 to 100 rejects the whole request.
      if (dlg && number(req, "bar", IDC_REFRESH_BAR, IDC_PRIORITY_BAR, &bar) &&
          number(req, "code", platform::SB_LINEUP, platform::SB_ENDSCROLL, &code) &&
          (!req.has_param("pos") || number(req, "pos", 0, 100, &pos)) && w.dialogs.window_enabled(dlg)) {
        page.ctx_.loop.post_message(dlg, platform::WM_VSCROLL,
                                    platform::make_wparam(static_cast<uint32_t>(code), static_cast<uint32_t>(pos)),
                                    bar);
        settle();
      }
      back_to_page(res);
    });
    s.Post("/help", [this](const httplib::Request& req, httplib::Response& res) {
      if (!post_allowed(req)) return refuse(res);
      long control;
      std::string name = req.get_param_value("dialog");
      // Only these two dialogs are rendered with context help buttons, so other names are ignored.
      platform::HWND dlg = name == "exports" || name == "files" ? dialog_named(name) : 0;
      if (dlg && number(req, "control", 0, 0xFFFF, &control)) {
        // Here the control's id goes in the last argument, unlike WM_COMMAND above, which has its
        // id in the third.
        page.ctx_.loop.post_message(dlg, platform::WM_HELP, 0, control);
        settle();
      }
      back_to_page(res);
    });
    s.Post("/dismiss", [this](const httplib::Request& req, httplib::Response& res) {
      if (!post_allowed(req)) return refuse(res);
      {
        // The inner block releases the lock before the help topic is set, so the two are not held
        // together. Both the OK button of the boxes and the button that closes the help post here,
        // so either one clears both.
        std::lock_guard<std::mutex> g(page.boxes_->lock);
        page.boxes_->texts.clear();
      }
      page.ctx_.windows->set_help_topic("");
      back_to_page(res);
    });
  }
};

namespace {

// Walks the controls in their order and turns them into rows, lists and frames, then makes a
// second pass for the buttons. in_group and in_table remember which elements are open so that they
// are closed in the right order. Texts are escaped on the way out.
std::string render_dialog(const platform::DialogState& d, const std::string& token) {
  bool enabled = d.enabled;
  std::string out = "<div class=\"dialog" + std::string(enabled ? "" : " disabled") + "\" id=\"dlg-" +
                    html_escape(d.template_name) + "\">";
  out += "<div class=\"caption\">" + html_escape(d.caption) + "</div><div class=\"body\">";
  bool in_group = false, in_table = false;
  auto open_table = [&] {
    if (!in_table) out += "<table class=\"counters\">";
    in_table = true;
  };
  auto close_table = [&] {
    if (in_table) out += "</table>";
    in_table = false;
  };
  const std::vector<platform::ControlState>& cs = d.controls;
  for (size_t i = 0; i < cs.size(); ++i) {
    const platform::ControlState& c = cs[i];
    switch (c.kind) {
      case platform::ControlKind::group:
        // The table lies inside the fieldset, so it has to be closed first.
        close_table();
        if (in_group) out += "</fieldset>";
        // A group without text ends the current frame and opens none, so the controls after it
        // stand outside.
        in_group = !c.text.empty();
        if (in_group)
          out += "<fieldset" + std::string(c.enabled ? "" : " class=\"grey\"") + "><legend>" + html_escape(c.text) +
                 "</legend>";
        break;
      case platform::ControlKind::label: {
        open_table();
        // A label and a value directly after it share a row. The index then skips the value, which
        // would otherwise appear a second time in a row of its own.
        const platform::ControlState* v =
            i + 1 < cs.size() && cs[i + 1].kind == platform::ControlKind::value ? &cs[i + 1] : nullptr;
        bool grey = !c.enabled || (v && !v->enabled);
        out += "<tr" + std::string(grey ? " class=\"grey\"" : "") + "><td>" + html_escape(c.text) + "</td>";
        if (v) {
          out += "<td class=\"value\" id=\"c" + std::to_string(v->id) + "\">" + html_escape(v->text) + "</td>";
          ++i;
        }
        out += "</tr>";
        break;
      }
      case platform::ControlKind::value:
        open_table();
        out += "<tr><td></td><td class=\"value\" id=\"c" + std::to_string(c.id) + "\">" + html_escape(c.text) +
               "</td></tr>";
        break;
      case platform::ControlKind::scroll_bar: {
        open_table();
        std::string bar = std::to_string(c.id);
        // A step button sends the bar and the scroll code but no position, as a click on the arrow
        // or shaft of a scroll bar would.
        auto step = [&](int code, const char* glyph, const char* title) {
          return post_form("/scroll", token, {{"bar", bar}, {"code", std::to_string(code)}}, glyph,
                           "sb-" + bar + "-" + std::to_string(code), enabled && c.enabled, "", title);
        };
        out += "<tr class=\"bars\"><td colspan=\"2\">";
        out += step(platform::SB_PAGEDOWN, "&#x21DF;", "page down");
        out += step(platform::SB_LINEDOWN, "&#x25BC;", "line down");
        out += step(platform::SB_LINEUP, "&#x25B2;", "line up");
        out += step(platform::SB_PAGEUP, "&#x21DE;", "page up");
        // Built by hand instead of through post_form because it needs a visible slider. A bar
        // takes input only when both it and its dialog are enabled.
        const char* disabled = enabled && c.enabled ? "" : " disabled";
        out += "<form method=\"post\" action=\"/scroll\"><input type=\"hidden\" name=\"token\" value=\"";
        out += html_escape(token);
        out += "\"><input type=\"hidden\" name=\"bar\" value=\"";
        out += bar;
        out += "\"><input type=\"hidden\" name=\"code\" value=\"";
        // The slider sends its position with this code when Set is pressed; without scripts,
        // moving it alone has no effect.
        out += std::to_string(platform::SB_THUMBPOSITION);
        out += "\"><input type=\"range\" name=\"pos\" id=\"range-";
        out += bar;
        out += "\" min=\"";
        out += std::to_string(c.scroll_min);
        out += "\" max=\"";
        out += std::to_string(c.scroll_max);
        out += "\" value=\"";
        out += std::to_string(c.scroll_pos);
        out += "\"";
        out += disabled;
        out += "><button type=\"submit\" id=\"sb-";
        out += bar;
        out += "-set\"";
        out += disabled;
        out += ">Set</button></form>";
        out += "</td></tr>";
        break;
      }
      case platform::ControlKind::list_box: {
        // A list cannot stand between table rows, so an open table ends here; a later label or
        // value opens a new one.
        close_table();
        out += "<ul class=\"list\" id=\"list-" + html_escape(d.template_name) +
               "\" style=\"min-width:" + std::to_string(c.horizontal_extent) + "px\">";
        for (const std::string& line : c.lines) out += "<li>" + html_escape(line) + "</li>";
        out += "</ul>";
        break;
      }
      case platform::ControlKind::button: break;  // below, in one row
    }
  }
  close_table();
  if (in_group) out += "</fieldset>";
  out += "<div class=\"buttons\">";
  for (const platform::ControlState& c : cs) {
    if (c.kind != platform::ControlKind::button) continue;
    // button_label has already escaped the caption, as post_form requires of its button HTML.
    out +=
        post_form("/command", token, {{"dialog", d.template_name}, {"id", std::to_string(c.id)}}, button_label(c.text),
                  "b-" + d.template_name + "-" + std::to_string(c.id), enabled && c.enabled, accelerator(c.text));
  }
  // These buttons stay enabled even when the dialog is not, and the /help route does not ask for
  // an enabled dialog either.
  if (d.template_name == "exports" || d.template_name == "files") {
    // Context help for each control, as F1 on it would give.
    for (int control : {IDC_LIST, IDC_RELOAD, IDC_CLOSE})
      out += post_form("/help", token, {{"dialog", d.template_name}, {"control", std::to_string(control)}},
                       "?" + std::to_string(control), "h-" + d.template_name + "-" + std::to_string(control), true);
  }
  out += "</div>";
  if (d.template_name == "info" && !d.visible)
    out += "<p class=\"grey\">Hidden on the service desktop (zrwinsvr control 128 shows it).</p>";
  out += "</div></div>";
  return out;
}

// Indexed by program number, like the arrays in ProgramSample. A sixth program needs a colour here
// too; the static_assert in sample() stops the build until the count is dealt with.
const char* const kProgramColours[5] = {"#0a246a", "#2e7d32", "#c62828", "#6a1b9a", "#ef6c00"};

// The format must take exactly one double. A result longer than 47 characters is cut.
std::string fmt(const char* format, double v) {
  char buf[48];
  snprintf(buf, sizeof buf, format, v);
  return buf;
}

// One plot of the last minutes: a time axis (a tick every minute with its
// UTC time), a value axis from 0 to the largest value, and a line per
// program in its colour, each point where its second lies in time (a gap
// where the server was not sampled). `value` gives a sample's value of a
// program, negative for none (the line breaks there).
template <typename Value>
std::string render_svg(const std::string& id, const std::vector<StatusPage::ProgramSample>& samples, double now,
                       const std::string& unit, const char* number_format, Value value) {
  constexpr int kLeft = 48, kWidth = 600, kHeight = 120, kTop = 8, kBottom = 34;
  constexpr int kPrograms = rpc::CallMetrics::kPrograms;
  double top = 0;
  for (const auto& s : samples)
    for (int k = 0; k < kPrograms; ++k) top = std::max(top, value(s, k));
  // Without a positive value the scale would be 0 and y_of would divide by it; the axis then runs
  // from 0 to 1.
  if (top <= 0) top = 1;
  const int w = kLeft + kWidth + 32, h = kTop + kHeight + kBottom;  // room for the last tick's time
  std::string out = "<svg id=\"" + id + "\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(w) +
                    "\" height=\"" + std::to_string(h) + "\" viewBox=\"0 0 " + std::to_string(w) + " " +
                    std::to_string(h) + "\" font-size=\"11\">";
  const double span = static_cast<double>(kSamples);
  // The present lies at x = 648 and each second is 2 units wide: a sample 150 seconds old lands at
  // 648 - 150 * 600 / 300 = 348.
  auto x_of = [&](double at) { return kLeft + kWidth - (now - at) * kWidth / span; };
  // SVG counts y downward, hence the subtraction: 0 is drawn at 128, the largest value at 8, and
  // half of it at 68.
  auto y_of = [&](double v) { return kTop + kHeight - v * kHeight / top; };
  // Axes.
  out += "<g class=\"axis\" stroke=\"#808080\" fill=\"none\"><path d=\"M" + std::to_string(kLeft) + "," +
         std::to_string(kTop) + " V" + std::to_string(kTop + kHeight) + " H" + std::to_string(kLeft + kWidth) +
         "\"/></g>";
  out += "<text class=\"y-label\" x=\"2\" y=\"" + std::to_string(kTop + 8) + "\">" +
         html_escape(fmt(number_format, top) + unit) + "</text>";
  out += "<text class=\"y-label\" x=\"2\" y=\"" + std::to_string(kTop + kHeight) + "\">0</text>";
  // 300 samples give six ticks, for 0 to 5 minutes ago, at x = 648, 528 and so on down to 48.
  for (int m = 0; m <= static_cast<int>(kSamples / 60); ++m) {
    double at = now - 60.0 * m;
    double x = x_of(at);
    time_t t = static_cast<time_t>(at);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char label[16];
    strftime(label, sizeof label, "%H:%M:%S", &tm);
    out += "<path stroke=\"#c0c0c0\" d=\"M" + fmt("%.1f", x) + "," + std::to_string(kTop + kHeight) + " v4\"/>";
    out += "<text class=\"x-label\" text-anchor=\"middle\" x=\"" + fmt("%.1f", x) + "\" y=\"" +
           std::to_string(kTop + kHeight + 15) + "\">" + label + "</text>";
  }
  out += "<text x=\"" + std::to_string(w - 2) + "\" y=\"" + std::to_string(h - 2) +
         "\" text-anchor=\"end\">time (UTC)</text>";
  // A line per program that had a value in these minutes, joining the
  // seconds that have one (a second without calls has none for a mean
  // time); a gap in the samples themselves breaks the line, and a lone
  // point is drawn as a short dash.
  for (int k = 0; k < kPrograms; ++k) {
    std::vector<std::pair<double, double>> points;
    double prev_at = 0;
    auto flush = [&] {
      // A polyline of one point would draw nothing. A lone point at x = 300 becomes a line from
      // 298 to 302 at the same height.
      if (points.size() == 1) points.push_back({points[0].first + 2, points[0].second}), points[0].first -= 2;
      if (!points.empty()) {
        out += "<polyline class=\"line-" + std::string(rpc::CallMetrics::program_name(k)) +
               "\" fill=\"none\" stroke=\"" + kProgramColours[k] + "\" stroke-width=\"1.5\" points=\"";
        for (const auto& [x, y] : points) out += fmt("%.1f", x) + "," + fmt("%.1f", y) + " ";
        out += "\"/>";
      }
      points.clear();
    };
    bool any = false;
    // A program whose values in this span are all zero or missing gets no line, so idle programs
    // do not cover the axis.
    for (const auto& s : samples) any = any || (value(s, k) > 0 && now - s.at <= span);
    if (!any) continue;
    for (const auto& s : samples) {
      // Samples at 10.0 and 11.0 are joined, those at 11.0 and 14.0 are not. prev_at moves on
      // before the value is tested, so a second without a value is bridged and only missing
      // samples break the line.
      if (prev_at && s.at - prev_at > 2.5) flush();
      prev_at = s.at;
      double v = value(s, k);
      // Points older than the span would land left of the value axis.
      if (v < 0 || now - s.at > span) continue;
      points.push_back({x_of(s.at), y_of(v)});
    }
    flush();
  }
  out += "</svg>";
  return out;
}

std::string render_legend() {
  std::string out = "<p class=\"legend\">";
  for (int k = 0; k < rpc::CallMetrics::kPrograms; ++k)
    out += "<span style=\"color:" + std::string(kProgramColours[k]) + "\">&#9632; " +
           rpc::CallMetrics::program_name(k) + "</span> ";
  return out + "</p>";
}

std::string render_plot(const std::vector<uint32_t>& rates, const std::vector<StatusPage::ProgramSample>& samples) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The clock is taken in whole seconds, while samples carry fractions. With a sample at 100.7 and
  // the clock read as 100, now becomes 100.7, and the newest point does not pass the right end of
  // the axis.
  double now = samples.empty() ? static_cast<double>(ts.tv_sec) : std::max(samples.back().at, double(ts.tv_sec));
  std::string out = "<div class=\"dialog\" id=\"rates\"><div class=\"caption\">Requests per second, last " +
                    std::to_string(kSamples / 60) + " minutes</div><div class=\"body\">";
  out += render_svg("plot", samples, now, "/s", "%.0f",
                    [](const StatusPage::ProgramSample& s, int k) { return static_cast<double>(s.calls[k]); });
  out += render_legend();
  size_t n = rates.size();
  // Shows a dash until the sampler has run twice, because the first run yields no rate.
  out += "<p>Latest: <span id=\"rate-latest\">" + (n ? std::to_string(rates.back()) : std::string("-")) +
         "</span>/s</p></div></div>";
  out += "<div class=\"dialog\" id=\"latency\"><div class=\"caption\">Mean time of a call, milliseconds, last " +
         std::to_string(kSamples / 60) + " minutes</div><div class=\"body\">";
  // Three significant digits keep short times readable: 0.01234 is labelled "0.0123 ms", where the
  // whole numbers used for the rates would show 0.
  out += render_svg("latency-plot", samples, now, " ms", "%.3g",
                    [](const StatusPage::ProgramSample& s, int k) { return s.latency_ms[k]; });
  out += render_legend() + "</div></div>";
  return out;
}

}  // namespace

std::string StatusPage::render_page() {
  ServerContext& ctx = ctx_;
  // The period as the counters hold it (the settings are the loop thread's).
  uint32_t refresh = ctx.rpc.stats.get(rpc::STAT_TIMEOUT);
  // A period of 0 would make the browser reload without a pause. Values above 64 also fall back to
  // 2 seconds.
  if (refresh == 0 || refresh > 64) refresh = 2;
  std::string out = "<!DOCTYPE html><html><head><meta charset=\"utf-8\">";
  out += "<meta http-equiv=\"refresh\" content=\"" + std::to_string(refresh) + "\">";
  out += "<title>NFS Veltrano Server Status</title><style>" + std::string(kStatusPageCss) + "</style></head><body>";
  {
    std::lock_guard<std::mutex> g(boxes_->lock);
    if (!boxes_->texts.empty()) {
      out += "<div class=\"boxes\" id=\"boxes\">";
      for (const std::string& t : boxes_->texts) out += "<div>" + html_escape(t) + "</div>";
      out += post_form("/dismiss", token_, {}, "OK", "dismiss", true);
      out += "</div>";
    }
  }
  // One copy serves both loops, so a dialog that changes meanwhile is neither lost nor shown
  // twice.
  std::vector<platform::DialogState> dialogs = ctx.windows->dialogs.all();
  // The status dialog first, then its children.
  for (const platform::DialogState& d : dialogs)
    if (d.template_name == "info") out += render_dialog(d, token_);
  for (const platform::DialogState& d : dialogs)
    if (d.template_name != "info") out += render_dialog(d, token_);
  std::string topic = ctx.windows->help_topic();
  if (!topic.empty()) {
    // The help text is read again for each page with an open topic, so an edited help file shows
    // at the next refresh.
    std::map<std::string, std::string> sections = help_sections(ctx);
    auto it = sections.find(topic);
    out +=
        "<div class=\"dialog\" id=\"help\"><div class=\"caption\">Help</div><div class=\"body\"><div class=\"help\">";
    out += it == sections.end() ? "No help for this topic." : html_escape(it->second);
    out += "</div><p><a href=\"/help#" + html_escape(topic) + "\" id=\"help-all\">All help topics</a></p>" +
           post_form("/dismiss", token_, {}, "Close help", "help-close", true) + "</div></div>";
  }
  out += render_plot(rates(), program_samples());
  out += "</body></html>";
  return out;
}

// *error must be empty on entry, because the result is taken from it at the end. A failure of the
// token or the page's port returns early with port_ unset. If only the metrics port fails, the
// page keeps running, yet the result is false and *error says why; the caller tells the cases
// apart by port().
bool StatusPage::start(const std::string& token_file, uint16_t port, uint16_t metrics_port, std::string* error) {
  if (!new_token(&token_)) {
    *error = "no random numbers for the token";
    return false;
  }
  if (!write_token(token_file, token_, error)) return false;
  httplib::Server& s = impl_->page;
  // The server takes ownership of the pool. Four threads answer the page, and the limits below
  // bound what a slow or large request can occupy.
  s.new_task_queue = [] { return new httplib::ThreadPool(4); };
  s.set_payload_max_length(16 * 1024);
  s.set_read_timeout(5, 0);
  s.set_write_timeout(5, 0);
  s.set_keep_alive_max_count(20);
  // Port 0 asks for any free port, and bound is then the one chosen; a named port that cannot be
  // bound gives -1.
  int bound = port ? (s.bind_to_port("127.0.0.1", port) ? port : -1) : s.bind_to_any_port("127.0.0.1");
  if (bound <= 0) {
    *error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + platform::errno_text(errno);
    return false;
  }
  // Must be set before the server listens, since host_allowed compares the Host header with it.
  port_ = static_cast<uint16_t>(bound);
  impl_->routes = std::make_shared<PageRoutes>(PageRoutes{*this});
  impl_->routes->install(s);
  // Unknown paths; a refusal keeps the text it has.
  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    PageRoutes::secure_headers(res);
    res.set_content("Not found.\n", "text/plain; charset=utf-8");
  });
  impl_->page_thread = listen_in_thread(s);
  if (metrics_port) {
    impl_->metrics = std::make_unique<httplib::Server>();
    httplib::Server& m = *impl_->metrics;
    m.new_task_queue = [] { return new httplib::ThreadPool(2); };
    m.set_payload_max_length(1024);
    m.set_read_timeout(5, 0);
    ServerContext* ctx = &ctx_;
    // This listener has the one route and asks for no token. It captures the context alone,
    // because it needs nothing of the page.
    m.Get("/metrics", [ctx](const httplib::Request&, httplib::Response& res) {
      res.set_content(render_metrics(*ctx), "text/plain; version=0.0.4; charset=utf-8");
    });
    if (!m.bind_to_port("0.0.0.0", metrics_port)) {
      *error =
          "cannot listen for /metrics on port " + std::to_string(metrics_port) + ": " + platform::errno_text(errno);
      // Dropping the server leaves stop() nothing to stop or join for it; metrics_port_ stays
      // unset, so the caller does not announce the port.
      impl_->metrics.reset();
    } else {
      metrics_port_ = metrics_port;
      impl_->metrics_thread = listen_in_thread(m);
    }
  }
  // Started last, so the early returns above leave no sampler behind.
  sampler_ = std::thread([this] {
    std::unique_lock<std::mutex> g(samples_lock_);
    while (!sampler_stop_) {
      // sample() takes the same lock, which is not recursive, so holding it across the call would
      // deadlock.
      g.unlock();
      sample();
      g.lock();
      // Waits a second between samples but wakes at once on a stop; the predicate also covers a
      // stop that was set while sample() ran.
      sampler_cv_.wait_for(g, std::chrono::seconds(1), [this] { return sampler_stop_; });
    }
  });
  return error->empty();
}

void StatusPage::stop() {
  {
    std::lock_guard<std::mutex> g(samples_lock_);
    // Set under the lock, so the sampler cannot miss the notification between testing the flag and
    // starting to wait.
    sampler_stop_ = true;
  }
  sampler_cv_.notify_all();
  if (sampler_.joinable()) sampler_.join();
  // Each server is told to stop before its thread is joined, as the thread returns only when
  // listening ends. This must not be called from a route handler, which would wait for itself.
  impl_->page.stop();
  if (impl_->page_thread.joinable()) impl_->page_thread.join();
  if (impl_->metrics) impl_->metrics->stop();
  if (impl_->metrics_thread.joinable()) impl_->metrics_thread.join();
}

void start_status_page(ServerContext& ctx) {
  uint32_t port = DEFAULT_STATUS_PAGE_PORT, metrics_port = 0;
  // The results are not looked at: this relies on a failed query leaving the variable with its
  // initial value.
  ctx.registry.query_dword(SETTINGS_KEY, "StatusPagePort", &port);
  ctx.registry.query_dword(SETTINGS_KEY, "MetricsPort", &metrics_port);
  // 0 turns the page off, and the metrics listener with it, even when MetricsPort is set.
  if (port == 0) return;
  // Tested before the casts to 16 bits, which would quietly turn 65616 into port 80.
  if (port > 65535 || metrics_port > 65535) {
    fprintf(stderr, "zrwinsvr: StatusPagePort and MetricsPort must be below 65536; no status page\n");
    return;
  }
  std::string dir = runtime_directory();
  // The result is ignored because the directory may exist already; if it could not be made,
  // creating the token file in it fails and start reports that.
  mkdir(dir.c_str(), 0700);
  auto page = std::make_unique<StatusPage>(ctx);
  std::string error;
  std::string token_file = dir + "/status-token";
  bool ok = page->start(token_file, static_cast<uint16_t>(port), static_cast<uint16_t>(metrics_port), &error);
  if (!error.empty()) fprintf(stderr, "zrwinsvr: status page: %s\n", error.c_str());
  // No page was bound, so the object is destroyed on return. When only the metrics port failed,
  // the page is kept and announced "with errors".
  if (page->port() == 0) return;
  fprintf(stderr, "zrwinsvr: status page on http://127.0.0.1:%u/ (token in %s)%s\n", page->port(), token_file.c_str(),
          ok ? "" : " with errors");
  if (page->metrics_port())
    fprintf(stderr, "zrwinsvr: /metrics without token on port %u of every address\n", page->metrics_port());
  // From here the context owns the page, and its destruction stops the threads.
  ctx.status_page = std::move(page);
}

}  // namespace host
