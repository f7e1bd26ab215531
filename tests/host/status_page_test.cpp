// The status page in process: escaping, the token file, refusals and the
// sampled rates. (The browser drives the real server's page in
// tests/e2e/test_status_page.sh.)
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include "export_lock/exports.h"
#include "host/status_page.h"
#include "host/windows.h"
#include "rpc/statistics.h"
#include "tests/support/server_fixture.h"

namespace {

using namespace export_lock;

// Exercises the status page, its sampled rates and the metrics text against the fixture's server
// context. A StatusPage is started with a token file, the client then asks over loopback with that
// token as a bearer, and the rendered page carries the lines of the open EXPORTS dialog with
// markup escaped. Rates and metrics both come from the counters in ctx_->rpc.stats, which also
// hold settings such as the timeout that must not be counted as calls. In the escape table tab and
// newline stay, while bell and escape become U+FFFD.
TEST(HtmlEscape, EveryMarkupCharacterAndControlCharacters) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain c:\\pub\t-ro", "plain c:\\pub\t-ro"},
      {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
      {"a&b \"q\"", "a&amp;b &quot;q&quot;"},
      {"line\nnext", "line\nnext"},
      {"bell\a\x1b[0m", "bell&#xFFFD;&#xFFFD;[0m"},
  };
  for (const Case& c : cases) EXPECT_EQ(host::html_escape(c.in), c.out) << c.in;
}

class StatusPageTest : public ServerFixture {};

TEST_F(StatusPageTest, TokenFileRefusalsAndEscapedExports) {
  host::StatusPage page(*ctx_);
  std::string token_file = linux_path("status-token");
  std::string error;
  ASSERT_TRUE(page.start(token_file, 0, 0, &error)) << error;
  struct stat st;
  ASSERT_EQ(stat(token_file.c_str(), &st), 0);
  // Only the owner may read or write the token file; the mask drops the file type bits from
  // st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(page.token().size(), 64u);

  // A second page gets a token of its own.
  host::StatusPage other(*ctx_);
  ASSERT_TRUE(other.start(linux_path("other-token"), 0, 0, &error)) << error;
  EXPECT_NE(other.token(), page.token());

  httplib::Client client("127.0.0.1", page.port());
  client.set_read_timeout(5, 0);
  auto refused = client.Get("/");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body.find(page.token()), std::string::npos);
  httplib::Headers with_other = {{"Authorization", "Bearer " + other.token()}};
  // A token is good for its own page only: the other page's token is genuine and still refused.
  EXPECT_EQ(client.Get("/", with_other)->status, 403);
  httplib::Headers bearer = {{"Authorization", "Bearer " + page.token()}};
  auto ok = client.Get("/", bearer);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  // The help as a page of its own.
  auto help = client.Get("/help", bearer);
  ASSERT_TRUE(help);
  EXPECT_EQ(help->status, 200);
  EXPECT_NE(help->body.find("id=\"help-2001\""), std::string::npos);
  EXPECT_NE(help->body.find("Currently Open Files"), std::string::npos);
  EXPECT_EQ(client.Get("/help")->status, 403);
  // A form without the token acts on nothing.
  httplib::Params form = {{"dialog", "info"}, {"id", "301"}};
  // The bearer header is valid here, so the refusal comes from the token missing in the form
  // fields.
  EXPECT_EQ(client.Post("/command", bearer, form)->status, 403);

  // An export whose host name carries markup reaches the page as text.
  {
    platform::ExclusiveGate gate(ctx_->sync.export_gate);
    ExportEntry* e = new ExportEntry{};
    e->path = "c:\\pub";
    e->hosts = new ExportHost{{}, "<img src=x onerror=alert(1)>", 0, nullptr};
    ctx_->exports->first = e;
  }
  host::create_windows(*ctx_);
  ctx_->loop.send_message(ctx_->windows->status_dialog, platform::WM_COMMAND, host::IDC_EXPORTS);
  std::string html = page.render_page();
  // Both checks are needed: without the second, a page that dropped the export would pass.
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_NE(html.find("-access=&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  page.stop();
  other.stop();
}

TEST_F(StatusPageTest, RatesAreTheCallsBetweenSamplesWithoutCacheHits) {
  host::StatusPage page(*ctx_);
  // The first sample only sets the base. The next gives 12, not 26, since the 5 cache hits and the
  // timeout of 9 are left out, and the one after it gives 0.
  page.sample();
  EXPECT_TRUE(page.rates().empty());
  for (int i = 0; i < 12; ++i) ctx_->rpc.stats.count(rpc::STAT_READ);
  for (int i = 0; i < 5; ++i) ctx_->rpc.stats.count(rpc::STAT_FROM_CACHE);
  ctx_->rpc.stats.set(rpc::STAT_TIMEOUT, 9);
  page.sample();
  page.sample();
  EXPECT_EQ(page.rates(), (std::vector<uint32_t>{12, 0}));
  for (int i = 0; i < 400; ++i) page.sample();
  // 402 rates have been taken by now, and the list is held to 300.
  EXPECT_EQ(page.rates().size(), 300u);  // five minutes
}

TEST_F(StatusPageTest, MetricsNameEveryCounterOnce) {
  ctx_->rpc.stats.count(rpc::STAT_LOOKUP);
  std::string text = host::render_metrics(*ctx_);
  size_t samples = 0;
  // The leading newline and the brace keep comment lines of the metrics text out of the count;
  // moving on by one character avoids finding the same sample again.
  for (size_t at = text.find("\nzrwinsvr_requests_total{"); at != std::string::npos;
       at = text.find("\nzrwinsvr_requests_total{", at + 1))
    ++samples;
  EXPECT_EQ(samples, 32u);
  EXPECT_NE(text.find("zrwinsvr_requests_total{procedure=\"lookup\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("zrwinsvr_requests_total{procedure=\"from_cache\"} 0\n"), std::string::npos);
  EXPECT_EQ(text.find("procedure=\"timeout\""), std::string::npos);
  EXPECT_NE(text.find("# TYPE zrwinsvr_priority gauge\nzrwinsvr_priority 0\n"), std::string::npos);
}

}  // namespace
