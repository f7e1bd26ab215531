// Gates, events, the message loop and its timers, language module texts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/system/message_loop.h"
#include "platform/system/messages.h"
#include "platform/system/sync.h"

namespace {

TEST(Gate, WriterWaitsForReadersAndStopsNewOnes) {
  platform::Gate gate;
  // Taken before the writer thread starts, so the writer is certain to find a reader inside.
  gate.enter_shared();
  std::atomic<bool> writer_in{false}, reader2_in{false};
  std::thread writer([&] {
    gate.enter_exclusive();
    writer_in = true;
    // Holds the gate long enough for the waiting second reader to slip in if exclusion failed; the
    // check must come before leave_exclusive.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(reader2_in.load());
    gate.leave_exclusive();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(writer_in.load());  // the reader is still inside
  std::thread reader2([&] {
    gate.enter_shared();  // blocked while the writer waits or works
    reader2_in = true;
    gate.leave_shared();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(reader2_in.load());
  // Last reader out: the writer goes first, then reader2. Both joins need this call, or they would
  // never return.
  gate.leave_shared();
  writer.join();
  reader2.join();
  EXPECT_TRUE(writer_in.load());
  EXPECT_TRUE(reader2_in.load());
}

TEST(Event, AutoResetLetsOneWaiterThrough) {
  platform::Event e(false, false);
  EXPECT_FALSE(e.wait(10));
  e.set();
  // This successful wait consumes the signal, so the next one times out again.
  EXPECT_TRUE(e.wait(10));
  EXPECT_FALSE(e.wait(10));
}

TEST(MessageLoop, PostSendTimersAndQuit) {
  platform::MessageLoop loop;
  std::vector<uint32_t> seen;
  int timer_ticks = 0;
  platform::HWND w = loop.create_window([&](platform::HWND h, uint32_t m, uintptr_t wp, intptr_t) -> intptr_t {
    seen.push_back(m);
    // Stops the 10 ms timer on its second tick, well before the other thread wakes at 60 ms, so
    // the count stays at 2.
    if (m == platform::WM_TIMER && wp == 7 && ++timer_ticks == 2) loop.kill_timer(h, 7);
    if (m == platform::WM_USER + 1) return 99;
    if (m == platform::WM_CLOSE) loop.post_quit_message(3);
    return 0;
  });
  loop.set_timer(w, 7, 10);
  intptr_t sent_result = 0;
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    sent_result = loop.send_message(w, platform::WM_USER + 1);  // handled on the loop thread
    loop.post_message(w, platform::WM_CLOSE);
  });
  int rc = loop.run();
  // Joining first makes the plain sent_result safe to read here.
  other.join();
  EXPECT_EQ(rc, 3);
  EXPECT_EQ(sent_result, 99);
  EXPECT_EQ(timer_ticks, 2);
  EXPECT_EQ(seen.back(), platform::WM_CLOSE);
  // After the loop ended, sending from another thread does not block.
  std::thread late([&] { EXPECT_EQ(loop.send_message(w, platform::WM_USER + 1), 0); });
  late.join();
}

TEST(Messages, LanguageModuleReplacesBuiltInTexts) {
  char tmpl[] = "/tmp/zrnlsXXXXXX";
  int fd = mkstemp(tmpl);
  close(fd);
  // The tab separates number from text. A backslash before n becomes a newline, while before u
  // only the backslash is dropped, giving "Schlu00fcssel". The line without a number does not make
  // load fail.
  std::ofstream(tmpl) << "; texts\n17\tSchl\\u00fcssel '%s' fehlt\\nServer nicht geladen.\nbad line\n";
  platform::LanguageModule m;
  ASSERT_TRUE(m.load(tmpl));
  char buf[64];
  platform::load_message(&m, 17, "builtin", buf, sizeof buf);
  EXPECT_STREQ(buf, "Schlu00fcssel '%s' fehlt\nServer nicht geladen.");
  // The module has no entry 18, so the built-in text is used, with %s left unformatted.
  platform::load_message(&m, 18, "Unable to create '%s'", buf, sizeof buf);
  EXPECT_STREQ(buf, "Unable to create '%s'");
  // With no module the built-in text is cut to fit: size 7 holds six characters and the
  // terminator.
  platform::load_message(nullptr, 19, "a long built-in text", buf, 7);
  EXPECT_STREQ(buf, "a long");
  unlink(tmpl);
}

}  // namespace
