// The control window, the status dialog and the EXPORTS and FILES dialogs,
// driven through the real message loop on a thread of its own as the
// service main thread runs it; the control codes and the stop as the
// dispatcher thread sends them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "export_lock/exports.h"
#include "host/control.h"
#include "host/startup.h"
#include "host/windows.h"
#include "platform/system/dialogs.h"
#include "rpc/statistics.h"
#include "tests/support/fake_rpcbind.h"
#include "tests/support/server_fixture.h"

namespace {

using namespace export_lock;
using fs::child_handle;
using fs::NfsFileHandle;
using host::service_control;
using host::SETTINGS_KEY;

using platform::HWND;

// Runs the control window and the dialogs on a real message loop in a thread of its own, while the
// test thread plays both the user and the dispatcher. Messages go in through post, which waits
// until the loop has settled; control codes are run directly on the test thread. Results are read
// from the dialog items, the registry, the service status, the message boxes and the fake rpcbind.
// What the windows need at creation, such as the tick and disable_lockd, has to be set before
// start_loop. A dialog thread works beside the loop, so its effects are polled with eventually.
uint32_t g_tick = 0;
// Replaces the clock, so that rates depend on the value a test puts into g_tick and not on how
// long it runs.
uint32_t fake_tick() { return g_tick; }

// The stop's UNSET calls land in an rpcbind of the test's own instead of
// the machine's.
using test_support::FakeRpcbind;

// The procedures of the calls received so far (SET 1, UNSET 2).
std::vector<uint32_t> procedures(FakeRpcbind& r) {
  // take also empties the record, so a later call returns only newer calls. The prefix test with
  // rfind at 0 keeps UNSET from matching SET.
  std::vector<uint32_t> out;
  for (const std::string& c : r.take()) out.push_back(c.rfind("SET ", 0) == 0 ? 1u : 2u);
  return out;
}

class WindowsTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    ctx_->rpc.transport.rpcbind = &portmapper_;
    // Boxes can be raised on the loop thread or, for control codes, on the test thread, hence the
    // lock.
    ctx_->message_boxes->add_sink([this](const std::string&, const std::string& text) {
      std::lock_guard<std::mutex> g(boxes_lock_);
      boxes_.push_back(text);
    });
    ctx_->service = &service_;
    w().tick = &fake_tick;
    g_tick = 1000;
    read_settings(ctx_->registry, &ctx_->settings);
    // The fixture does not go through the server's start, so the two settings are copied into the
    // statistics by hand; the snapshot prints them as timeout 2 and priority 50.
    ctx_->rpc.stats.set(rpc::STAT_TIMEOUT, ctx_->settings.refresh);
    ctx_->rpc.stats.set(rpc::STAT_PRIORITY, ctx_->settings.priority);
  }
  void TearDown() override {
    // The loop thread uses ctx_, so it is joined before the base class tears down. The nice value
    // is put back for tests that follow in the same process.
    end_loop();
    setpriority(PRIO_PROCESS, 0, 0);
    ServerFixture::TearDown();
  }

  host::StatusWindows& w() { return *ctx_->windows; }

  // Creates the windows on the loop thread, as start-up does, and runs the
  // loop there until it ends.
  void start_loop() {
    std::promise<void> created;
    auto ready = created.get_future();
    loop_thread_ = std::thread([this, &created] {
      host::create_windows(*ctx_);
      host::show_settings(*ctx_);
      created.set_value();
      ctx_->loop.run();
    });
    // Window handles are set by create_windows on the other thread, so no test may read them
    // before this wait returns. It also keeps the promise, which the thread holds by reference, in
    // scope until the windows exist.
    ready.wait();
  }
  void end_loop() {
    // There is nothing to join if the loop was never started or a test has joined it after a stop,
    // so TearDown can call this every time.
    if (!loop_thread_.joinable()) return;
    ctx_->loop.post_quit_message(0);
    loop_thread_.join();
  }
  // Posts to a window and waits until the loop has handled it and what it
  // posted in turn.
  void post(HWND h, uint32_t msg, uintptr_t wparam = 0, intptr_t lparam = 0) {
    ASSERT_TRUE(ctx_->loop.post_message(h, msg, wparam, lparam));
    settle();
  }
  void settle() {
    // The first flush covers what was already queued, the second what those handlers posted.
    ASSERT_TRUE(ctx_->loop.flush(5000));
    ASSERT_TRUE(ctx_->loop.flush(5000));
  }
  void scroll(int bar, int code, uint32_t thumb = 0) {
    // The scroll code travels in the low word and the thumb position in the high word; the bar is
    // named by its id in lparam, where Windows itself would pass a window handle.
    post(w().status_dialog, platform::WM_VSCROLL, platform::make_wparam(code, thumb), bar);
  }
  std::string text(int id) { return w().dialogs.item_text(w().status_dialog, id); }
  std::vector<std::string> boxes() {
    std::lock_guard<std::mutex> g(boxes_lock_);
    return boxes_;
  }
  // Runs a control code as the dispatcher thread does.
  void control(uint32_t code) { service_control(*ctx_, code); }
  // Waits (boundedly) for a condition that another thread makes true.
  template <typename F>
  bool eventually(F f, int ms = 2000) {
    // The default of 2000 gives 200 tries with 10 ms between them and a last one after the loop.
    // settle is not enough for the dialog thread, which does not run on the loop.
    for (int i = 0; i < ms / 10; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
  }

  FakeRpcbind portmapper_;
  platform::ServiceHost service_;
  std::thread loop_thread_;
  std::mutex boxes_lock_;
  std::vector<std::string> boxes_;
};

TEST_F(WindowsTest, RefreshTimerIsTenSecondsUntilTheBarMovesThenThePeriod) {
  start_loop();
  ASSERT_EQ(ctx_->settings.refresh, 2u);
  EXPECT_EQ(ctx_->loop.timer_period(ctx_->control_window, host::TIMER_REFRESH), 10000u);
  EXPECT_EQ(ctx_->loop.timer_period(ctx_->control_window, host::TIMER_HOUSEKEEPING), 30000u);
  EXPECT_EQ(text(host::IDC_REFRESH_VALUE), "2");
  // Line up adds one: 2 becomes 3, and the timer follows with 3 x 1000 ms.
  scroll(host::IDC_REFRESH_BAR, platform::SB_LINEUP);
  EXPECT_EQ(text(host::IDC_REFRESH_VALUE), "3");
  EXPECT_EQ(w().dialogs.scroll_pos(w().status_dialog, host::IDC_REFRESH_BAR), 3);
  EXPECT_EQ(ctx_->loop.timer_period(ctx_->control_window, host::TIMER_REFRESH), 3000u);
  EXPECT_EQ(ctx_->rpc.stats.get(rpc::STAT_TIMEOUT), 3u);
  // The next apply_priority writes the period.
  scroll(host::IDC_PRIORITY_BAR, platform::SB_ENDSCROLL);
  uint32_t v = 0;
  ASSERT_TRUE(ctx_->registry.query_dword(SETTINGS_KEY, "Refresh", &v));
  EXPECT_EQ(v, 3u);
}

TEST_F(WindowsTest, TheRefreshTimerRefreshesTheCounters) {
  start_loop();
  scroll(host::IDC_REFRESH_BAR, platform::SB_THUMBPOSITION, 1);
  ASSERT_EQ(ctx_->loop.timer_period(ctx_->control_window, host::TIMER_REFRESH), 1000u);
  for (int i = 0; i < 7; ++i) ctx_->rpc.stats.count(rpc::STAT_READ);
  // No click: only the timer can show the new count.
  EXPECT_TRUE(eventually([&] { return text(host::IDC_COUNTER_FIRST + rpc::STAT_READ) == "7"; }, 5000));
}

TEST_F(WindowsTest, RefreshBarSteps) {
  // Up raises the value and down lowers it, by 1 for a line and 8 for a page, held to 1 to 64: 5 -
  // 8 ends at 1 and 60 + 8 at 64. A thumb position is taken as it is within the same limits, and
  // the last two codes change nothing.
  struct Case {
    uint32_t from;
    int code;
    uint32_t thumb;
    uint32_t to;
  } cases[] = {
      {5, platform::SB_PAGEDOWN, 0, 1},
      {60, platform::SB_PAGEUP, 0, 64},
      {20, platform::SB_PAGEUP, 0, 28},
      {20, platform::SB_PAGEDOWN, 0, 12},
      {64, platform::SB_LINEUP, 0, 64},
      {1, platform::SB_LINEDOWN, 0, 1},
      {10, platform::SB_THUMBTRACK, 40, 40},
      {10, platform::SB_THUMBPOSITION, 0, 1},
      {10, platform::SB_THUMBPOSITION, 99, 64},
      {10, platform::SB_ENDSCROLL, 0, 10},
      {10, platform::SB_TOP, 0, 10},
  };
  start_loop();
  for (const Case& c : cases) {
    // Writing the setting from this thread relies on the loop having no scroll in hand, which
    // holds because the previous scroll waited for it.
    ctx_->settings.refresh = c.from;
    scroll(host::IDC_REFRESH_BAR, c.code, c.thumb);
    EXPECT_EQ(ctx_->settings.refresh, c.to) << c.from << " code " << c.code;
    EXPECT_EQ(text(host::IDC_REFRESH_VALUE), std::to_string(c.to)) << c.from << " code " << c.code;
    EXPECT_EQ(ctx_->loop.timer_period(ctx_->control_window, host::TIMER_REFRESH), c.to * 1000);
  }
}

TEST_F(WindowsTest, PriorityStepsAndClasses) {
  start_loop();
  // Linux keeps a nice value per thread, so asking with this thread's id shows whether the change
  // reached threads other than the loop's.
  pid_t me = static_cast<pid_t>(syscall(SYS_gettid));
  auto nice_of_this_thread = [&] { return getpriority(PRIO_PROCESS, static_cast<id_t>(me)); };
  ASSERT_EQ(ctx_->settings.priority, 50u);
  // Two steps of 10 take 50 to 70, and 70 / 33 is 2, the class with nice -10. The system grants a
  // negative nice value only to a privileged process or within its nice limit, so the test needs
  // that right.
  scroll(host::IDC_PRIORITY_BAR, platform::SB_LINEUP);
  scroll(host::IDC_PRIORITY_BAR, platform::SB_LINEUP);
  EXPECT_EQ(text(host::IDC_PRIORITY_VALUE), "70");
  // The class is the process's: this thread, not only the loop's, is high.
  EXPECT_EQ(nice_of_this_thread(), -10);

  ctx_->settings.priority = 50;
  // Five steps of 10 end exactly at 0; the page step after that must stay there, as the value is
  // unsigned and would wrap.
  for (int i = 0; i < 5; ++i) scroll(host::IDC_PRIORITY_BAR, platform::SB_LINEDOWN);
  EXPECT_EQ(ctx_->settings.priority, 0u);
  EXPECT_EQ(nice_of_this_thread(), 19);
  scroll(host::IDC_PRIORITY_BAR, platform::SB_PAGEDOWN);
  EXPECT_EQ(ctx_->settings.priority, 0u);

  scroll(host::IDC_PRIORITY_BAR, platform::SB_THUMBTRACK, 80);
  EXPECT_EQ(ctx_->settings.priority, 80u);
  EXPECT_EQ(nice_of_this_thread(), -10);
  uint32_t v = 0;
  ASSERT_TRUE(ctx_->registry.query_dword(SETTINGS_KEY, "Priority", &v));
  EXPECT_EQ(v, 80u);
  EXPECT_EQ(ctx_->rpc.stats.get(rpc::STAT_PRIORITY), 80u);

  // Steps stay within 0 to 100.
  ctx_->settings.priority = 95;
  scroll(host::IDC_PRIORITY_BAR, platform::SB_PAGEUP);
  EXPECT_EQ(ctx_->settings.priority, 100u);
  scroll(host::IDC_PRIORITY_BAR, platform::SB_LINEUP);
  EXPECT_EQ(ctx_->settings.priority, 100u);
  scroll(host::IDC_PRIORITY_BAR, platform::SB_THUMBPOSITION, 300);
  EXPECT_EQ(ctx_->settings.priority, 100u);
}

TEST_F(WindowsTest, OpsPerSecondFromTheSecondRefreshWithoutCacheHits) {
  // Set before the windows exist, so that the first refresh takes 5000 as its base.
  g_tick = 5000;
  start_loop();
  // create_windows refreshed once (WM_INITDIALOG) and posted another
  // refresh; the tick did not move, so neither shows a rate.
  settle();
  EXPECT_EQ(text(host::IDC_OPS_PER_SEC), "");
  for (int i = 0; i < 50; ++i) ctx_->rpc.stats.count(rpc::STAT_GETATTR);
  for (int i = 0; i < 30; ++i) ctx_->rpc.stats.count(rpc::STAT_FROM_CACHE);
  g_tick = 7000;
  post(w().status_dialog, host::MSG_REFRESH);
  // 50 calls in 2000 ms are 25 a second; with the 30 cache hits it would be 40.
  EXPECT_EQ(text(host::IDC_OPS_PER_SEC), "25");
  EXPECT_EQ(text(host::IDC_COUNTER_FIRST + rpc::STAT_GETATTR), "50");
  EXPECT_EQ(text(host::IDC_COUNTER_FIRST + rpc::STAT_FROM_CACHE), "30");
  // Cache hits alone are no operations.
  for (int i = 0; i < 100; ++i) ctx_->rpc.stats.count(rpc::STAT_FROM_CACHE);
  g_tick = 8000;
  post(w().status_dialog, platform::WM_COMMAND, host::IDC_REFRESH);
  EXPECT_EQ(text(host::IDC_OPS_PER_SEC), "0");
  // Under a second: (1000 / elapsed) x delta.
  for (int i = 0; i < 10; ++i) ctx_->rpc.stats.count(rpc::STAT_LOOKUP);
  g_tick = 8500;
  post(w().status_dialog, host::MSG_REFRESH);
  // 1000 / 500 is 2, times 10 calls.
  EXPECT_EQ(text(host::IDC_OPS_PER_SEC), "20");
}

// c:\pub, read-only, hosts alpha (read-write, 10.0.0.5) then beta
// (read-only, no address); a printer; an export for everyone.
void add_entries(ServerContext& ctx) {
  platform::ExclusiveGate gate(ctx.sync.export_gate);
  ExportEntry* everyone = new ExportEntry{};
  everyone->path = "c:\\";
  everyone->flags = 0;
  ExportEntry* printer = new ExportEntry{};
  printer->flags = EXP_PRINTER;
  strcpy(printer->queue_name, "LASER");
  printer->hosts = new ExportHost{{}, "gamma", 0, nullptr};
  ExportEntry* pub = new ExportEntry{};
  pub->path = "c:\\pub\\";
  pub->flags = EXP_READ_ONLY;
  ExportHost* beta = new ExportHost{{}, "beta", HOST_READ_ONLY, nullptr};
  ExportHost* alpha = new ExportHost{platform::IpAddress::v4(htonl(0x0A000005)), "alpha", 0, beta};
  pub->hosts = alpha;
  ExportEntry* two = new ExportEntry{};
  two->path = "d:\\two";
  two->flags = 0;
  ExportHost* h2 = new ExportHost{{}, "<b>x</b>", 0, nullptr};
  platform::IpAddress six;
  platform::IpAddress::parse("2001:db8::5", &six);
  ExportHost* h1 = new ExportHost{six, "one", 0, h2};
  two->hosts = h1;
  // The links set the order pub, printer, everyone, two, which is the order of the lines and not
  // that of creation.
  pub->next = printer;
  printer->next = everyone;
  everyone->next = two;
  ctx.exports->first = pub;
}

TEST_F(WindowsTest, ExportLinesFormat) {
  add_entries(*ctx_);
  std::vector<std::string> lines = host::export_lines(*ctx_);
  ASSERT_EQ(lines.size(), 4u);
  // The path's closing backslash is dropped. The export is read-only, so alpha, which is not,
  // appears under rw with its address; beta is read-only too and gets just access, without
  // brackets since it has no address.
  EXPECT_EQ(lines[0], "c:\\pub\t-ro,rw=alpha[10.0.0.5],access=beta");
  EXPECT_EQ(lines[1], "LASER\t-access=gamma");
  // The root of a drive keeps its backslash; no option: everyone.
  EXPECT_EQ(lines[2], "c:\\\t(everyone)");
  // The same option again joins with a colon.
  EXPECT_EQ(lines[3], "d:\\two\t-access=one[2001:db8::5]:<b>x</b>");
}

TEST_F(WindowsTest, ExportsDialogListsReloadsAndReenablesTheStatusDialog) {
  add_entries(*ctx_);
  start_loop();
  HWND status = w().status_dialog;
  post(status, platform::WM_COMMAND, host::IDC_EXPORTS);
  HWND ex = w().exports_dialog;
  ASSERT_NE(ex, 0u);
  EXPECT_TRUE(w().dialogs.is_visible(ex));
  // The status dialog is disabled while EXPORTS is open, yet posted messages still reach it, which
  // the second IDC_EXPORTS below makes use of.
  EXPECT_FALSE(w().dialogs.window_enabled(status));
  std::vector<std::string> lines = w().dialogs.list_lines(ex, host::IDC_LIST);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "c:\\pub\t-ro,rw=alpha[10.0.0.5],access=beta");
  platform::DialogState st;
  ASSERT_TRUE(w().dialogs.state(ex, &st));
  // Exports again: the same dialog comes to the top.
  post(status, platform::WM_COMMAND, host::IDC_EXPORTS);
  EXPECT_EQ(w().exports_dialog, ex);
  EXPECT_EQ(w().dialogs.foreground(), ex);

  // Reload with no exports file: message 19, and the list shows what the
  // table then holds.
  post(ex, platform::WM_COMMAND, host::IDC_RELOAD);
  ASSERT_FALSE(boxes().empty());
  EXPECT_NE(boxes().back().find("Bad or missing EXPORTS file."), std::string::npos);
  EXPECT_EQ(w().dialogs.list_lines(ex, host::IDC_LIST), host::export_lines(*ctx_));
  // With a file: message 31 and the new table.
  mkdir_p("c/pub");
  write_file("c/zrwinsvr/exports", "c:\\pub -ro\n");
  post(ex, platform::WM_COMMAND, host::IDC_RELOAD);
  EXPECT_EQ(boxes().back(), "Exports reloaded");
  lines = w().dialogs.list_lines(ex, host::IDC_LIST);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "c:\\pub\t-ro");

  // Context help of Reload.
  post(ex, platform::WM_HELP, 0, host::IDC_RELOAD);
  EXPECT_EQ(w().help_topic(), "2001");

  post(ex, platform::WM_COMMAND, host::IDC_CLOSE);
  EXPECT_EQ(w().exports_dialog, 0u);
  EXPECT_FALSE(w().dialogs.is_dialog(ex));
  EXPECT_TRUE(w().dialogs.window_enabled(status));
}

// Takes the place of a real source of lock holders: a test changes lines, and the next
// lock_holders call returns a copy of them.
class FixedHolders : public host::LockHolderList {
 public:
  std::vector<host::LockHolderLine> lines;
  std::vector<host::LockHolderLine> lock_holders() override { return lines; }
};

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

TEST_F(WindowsTest, SnapshotHas34LinesWithoutLocksAndAHolderLineWithOne) {
  ctx_->rpc.stats.count(rpc::STAT_NULL);
  // As a signed 32-bit number this is -2147483648, the value expected in the last line.
  ctx_->rpc.stats.set(rpc::STAT_TEST, 0x80000000u);  // written signed
  host::write_snapshot(*ctx_);
  std::vector<std::string> lines = read_lines(linux_path("c/zrwinsvr/snapdata.txt"));
  ASSERT_EQ(lines.size(), 34u);
  EXPECT_EQ(lines[0], "null\t1");
  EXPECT_EQ(lines[7], "writecache\t0");
  EXPECT_EQ(lines[26], "timeout\t2");
  EXPECT_EQ(lines[27], "priority\t50");
  EXPECT_EQ(lines[33], "test      \t-2147483648");

  mkdir_p("c/pub");
  write_file("c/pub/held.txt", "x");
  FixedHolders holders;
  NfsFileHandle dir = dir_handle(3, {"pub"});
  const NfsFileHandle* file = child_handle(dir, "held.txt", identity::record_call(req_));
  ASSERT_NE(file, nullptr);
  holders.lines.push_back({*file, platform::IpAddress::v4(htonl(0xC0A8013F))});  // 192.168.1.63
  platform::IpAddress six;
  ASSERT_TRUE(platform::IpAddress::parse("2001:db8::63", &six));
  holders.lines.push_back({*file, six});
  w().lock_holders = &holders;
  host::write_snapshot(*ctx_);
  lines = read_lines(linux_path("c/zrwinsvr/snapdata.txt"));
  // 34 counter lines and one line for each of the two holders, the path being worked out from the
  // file handle.
  ASSERT_EQ(lines.size(), 36u);
  EXPECT_EQ(lines[34], "c:\\pub\\held.txt - 192.168.1.63");
  EXPECT_EQ(lines[35], "c:\\pub\\held.txt - 2001:db8::63");

  // The FILES dialog shows the same line.
  start_loop();
  post(w().status_dialog, platform::WM_COMMAND, host::IDC_FILES);
  ASSERT_NE(w().files_dialog, 0u);
  std::vector<std::string> shown = w().dialogs.list_lines(w().files_dialog, host::IDC_LIST);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], "c:\\pub\\held.txt - 192.168.1.63");
  EXPECT_EQ(shown[1], "c:\\pub\\held.txt - 2001:db8::63");
  // Reload asks the holder list again. The earlier post has settled, so this thread may change the
  // lines.
  holders.lines.clear();
  post(w().files_dialog, platform::WM_COMMAND, host::IDC_RELOAD);
  EXPECT_TRUE(w().dialogs.list_lines(w().files_dialog, host::IDC_LIST).empty());
  // w().lock_holders points at the local holders, so the loop has to end before the test returns
  // and destroys it; TearDown would be too late.
  end_loop();
}

TEST_F(WindowsTest, SnapshotThatCannotBeCreatedWritesNothing) {
  ctx_->settings.snapshot_path = "c:\\missing\\dir\\snapdata.txt";
  host::write_snapshot(*ctx_);
  EXPECT_FALSE(std::ifstream(linux_path("c/missing/dir/snapdata.txt")).good());
}

TEST_F(WindowsTest, ControlShowStatusTwiceBringsTheShownDialogForward) {
  start_loop();
  HWND status = w().status_dialog;
  EXPECT_FALSE(w().dialogs.is_visible(status));
  control(host::CONTROL_SHOW_STATUS);
  ASSERT_TRUE(eventually([&] { return w().dialogs.is_visible(status); }));
  std::shared_ptr<platform::Event> first;
  {
    // dialog_request is shared with the dialog thread and read under control_lock. The event marks
    // a request being served: it is set while the dialog is shown and null once the thread has
    // ended, so the same pointer later means the same request.
    std::lock_guard<std::mutex> g(w().control_lock);
    first = w().dialog_request;
  }
  ASSERT_NE(first, nullptr);
  // Minimized and out of the foreground, the dialog gives the second request something visible to
  // undo.
  w().dialogs.show_window(status, platform::SW_MINIMIZE);
  w().dialogs.set_foreground(0);
  control(host::CONTROL_SHOW_STATUS);
  {
    std::lock_guard<std::mutex> g(w().control_lock);
    EXPECT_EQ(w().dialog_request, first);  // no second thread
  }
  EXPECT_FALSE(w().dialogs.is_iconic(status));
  EXPECT_EQ(w().dialogs.foreground(), status);
  int shown = -1;
  // send_message returns after the handler has run, so the handler may write through the pointer
  // to this local; the -1 would remain if it did not.
  ctx_->loop.send_message(status, host::MSG_QUERY_SHOWN, 0, reinterpret_cast<intptr_t>(&shown));
  EXPECT_EQ(shown, 1);
  // Close hides the dialog and ends the dialog thread.
  post(status, platform::WM_COMMAND, host::IDC_CLOSE);
  EXPECT_FALSE(w().dialogs.is_visible(status));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> g(w().control_lock);
    return w().dialog_request == nullptr;
  }));
  // Close only hides the dialog; the window still exists, so it can be shown again.
  EXPECT_TRUE(w().dialogs.is_dialog(status));
}

TEST_F(WindowsTest, RemoteConfigurationRefusesTheDialogUntilItEnds) {
  start_loop();
  HWND status = w().status_dialog;
  control(host::CONTROL_SHOW_STATUS);
  ASSERT_TRUE(eventually([&] { return w().dialogs.is_visible(status); }));
  control(host::CONTROL_REMOTE_BEGIN);
  settle();
  EXPECT_FALSE(w().dialogs.is_visible(status));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> g(w().control_lock);
    return w().dialog_request == nullptr;
  }));
  control(host::CONTROL_SHOW_STATUS);
  ASSERT_FALSE(boxes().empty());
  EXPECT_EQ(boxes().back(), "Remote Configuration in Progress.\nConfigure Unavailable.");
  EXPECT_FALSE(w().dialogs.is_visible(status));
  control(host::CONTROL_REMOTE_END);
  control(host::CONTROL_SHOW_STATUS);
  EXPECT_TRUE(eventually([&] { return w().dialogs.is_visible(status); }));
  // Closing ends the request, which lets the dialog thread finish before the fixture goes.
  post(status, platform::WM_COMMAND, host::IDC_CLOSE);
}

TEST_F(WindowsTest, InterrogateAndUnknownCodesOnlyReportTheStatus) {
  start_loop();
  for (uint32_t code : {platform::SERVICE_CONTROL_INTERROGATE, 2u, 127u, 134u, 200u, 204u, 0xFFFFFFFFu}) {
    control(code);
    EXPECT_EQ(service_.status().current_state, platform::SERVICE_RUNNING) << code;
  }
  EXPECT_FALSE(ctx_->stop_in_progress.load());
  EXPECT_TRUE(ctx_->loop.is_window(ctx_->control_window));
  EXPECT_FALSE(w().dialogs.is_visible(w().status_dialog));
  EXPECT_TRUE(boxes().empty());
}

TEST_F(WindowsTest, WriteSnapshotControlAndReloads) {
  start_loop();
  control(host::CONTROL_WRITE_SNAPSHOT);
  // The control writes the file before it returns, so it can be read at once.
  EXPECT_EQ(read_lines(linux_path("c/zrwinsvr/snapdata.txt")).size(), 34u);
  mkdir_p("c/pub");
  write_file("c/zrwinsvr/exports", "c:\\pub\n");
  control(host::CONTROL_RELOAD_EXPORTS);
  EXPECT_EQ(host::export_lines(*ctx_), std::vector<std::string>{"c:\\pub\t(everyone)"});
  EXPECT_EQ(service_.status().current_state, platform::SERVICE_RUNNING);
}

TEST_F(WindowsTest, StopWithDialogsOpenClosesEverythingAndUnregisters) {
  add_entries(*ctx_);
  ctx_->rpc.transport.register_programs();
  // Takes the registration calls out of the record and remembers how many there were; the stop has
  // to answer them with as many UNSET calls.
  size_t rows = procedures(portmapper_).size();
  ASSERT_GT(rows, 0u);
  start_loop();
  HWND status = w().status_dialog;
  HWND control_window = ctx_->control_window;
  control(host::CONTROL_SHOW_STATUS);
  ASSERT_TRUE(eventually([&] { return w().dialogs.is_visible(status); }));
  post(status, platform::WM_COMMAND, host::IDC_EXPORTS);
  HWND ex = w().exports_dialog;
  ASSERT_NE(ex, 0u);
  post(status, platform::WM_COMMAND, host::IDC_HELP);
  EXPECT_EQ(w().help_topic(), "contents");

  control(platform::SERVICE_CONTROL_STOP);  // from this thread, as the dispatcher's
  // A stop that failed to end the loop would hang here. After the join the handles can be read
  // without racing the loop.
  loop_thread_.join();                      // the stop ended the loop
  EXPECT_FALSE(w().dialogs.is_dialog(ex));
  EXPECT_FALSE(w().dialogs.is_dialog(status));
  EXPECT_EQ(w().status_dialog, 0u);
  EXPECT_EQ(w().exports_dialog, 0u);
  EXPECT_FALSE(ctx_->loop.is_window(control_window));
  EXPECT_EQ(w().help_topic(), "");
  EXPECT_EQ(service_.status().current_state, platform::SERVICE_STOPPED);
  // The dialog thread was released and ends by itself.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> g(w().control_lock);
    return w().dialog_request == nullptr;
  }));
  std::vector<uint32_t> unset = procedures(portmapper_);
  EXPECT_EQ(unset.size(), rows);
  for (uint32_t p : unset) EXPECT_EQ(p, 2u);  // PMAPPROC_UNSET
  // A second stop does nothing; later controls report stopped.
  control(platform::SERVICE_CONTROL_STOP);
  control(host::CONTROL_SHOW_STATUS);
  EXPECT_EQ(service_.status().current_state, platform::SERVICE_STOPPED);
  // The record was emptied above, so this sees just the calls of the second stop and the later
  // control.
  EXPECT_TRUE(procedures(portmapper_).empty());
}

TEST_F(WindowsTest, ClosingTheControlWindowStopsAsAStopRequestDoes) {
  ctx_->rpc.transport.register_programs();
  size_t rows = procedures(portmapper_).size();
  start_loop();
  HWND status = w().status_dialog;
  // The window's own close command, on the loop thread.
  ASSERT_TRUE(ctx_->loop.post_message(ctx_->control_window, platform::WM_COMMAND, 100));
  loop_thread_.join();
  EXPECT_TRUE(ctx_->stop_in_progress.load());
  EXPECT_FALSE(w().dialogs.is_dialog(status));
  EXPECT_FALSE(ctx_->loop.is_window(ctx_->control_window));
  EXPECT_EQ(service_.status().current_state, platform::SERVICE_STOPPED);
  EXPECT_EQ(procedures(portmapper_).size(), rows);
}

TEST_F(WindowsTest, DisableLockDGreysTheFilesButtonButNotTheTestRow) {
  // The buttons are greyed when the windows are created, so this is set before start_loop.
  ctx_->settings.disable_lockd = true;
  start_loop();
  HWND status = w().status_dialog;
  EXPECT_FALSE(w().dialogs.item_enabled(status, host::IDC_FILES));
  EXPECT_FALSE(w().dialogs.item_enabled(status, 500));
  EXPECT_FALSE(w().dialogs.item_enabled(status, 505));
  EXPECT_FALSE(w().dialogs.item_enabled(status, 130));
  EXPECT_TRUE(w().dialogs.item_enabled(status, 506));
  EXPECT_TRUE(w().dialogs.item_enabled(status, 133));
  // A posted command reaches the dialog even with the button greyed, so the handler itself must
  // refuse to open FILES.
  post(status, platform::WM_COMMAND, host::IDC_FILES);
  EXPECT_EQ(w().files_dialog, 0u);
}

}  // namespace
