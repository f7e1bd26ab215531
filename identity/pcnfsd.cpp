#include "identity/pcnfsd.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>

#include "identity/pcnfsd_print.h"
#include "platform/security/logon.h"
#include "rpc/rpc_server.h"

namespace identity {

const int32_t pcnfsd_facilities[PCNFSD_FACILITIES] = {100, 100, 100, 2000, 100,  2000, 100, -1,
                                                      -1,  -1,  -1,  -1,   2000, 100,  -1};

namespace {

// Longest user name, password, client name or comment read from a call.
constexpr uint32_t MAX_PCNFSD_STRING = 1024;

void count(rpc::RpcRequest* req, rpc::StatIndex which) {
  if (req->rpc) req->rpc->stats.count(which);
}

}  // namespace

WorkQueue::WorkQueue(int threads, size_t max_admitted) : max_admitted_(max_admitted) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkQueue::~WorkQueue() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

bool WorkQueue::submit(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (admitted_ >= max_admitted_ || threads_.empty()) {
      refused_.fetch_add(1);
      return false;
    }
    ++admitted_;
    waiting_.push_back(std::move(job));
  }
  work_cv_.notify_one();
  return true;
}

void WorkQueue::drain() {
  std::unique_lock<std::mutex> g(mu_);
  idle_cv_.wait(g, [this] { return admitted_ == 0; });
}

void WorkQueue::run() {
  std::unique_lock<std::mutex> g(mu_);
  for (;;) {
    // Every admitted job runs, also once a stop has begun.
    work_cv_.wait(g, [this] { return stopping_ || !waiting_.empty(); });
    if (waiting_.empty()) return;
    std::function<void()> job = std::move(waiting_.front());
    waiting_.pop_front();
    int now = ++running_;
    if (now > peak_.load()) peak_.store(now);
    g.unlock();
    job();
    job = nullptr;
    g.lock();
    --running_;
    if (--admitted_ == 0) idle_cv_.notify_all();
  }
}

DelayedReplies::DelayedReplies(size_t per_host, size_t in_all)
    : per_host_(per_host), in_all_(in_all), thread_([this] { run(); }) {}

DelayedReplies::~DelayedReplies() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

bool DelayedReplies::add(const platform::IpAddress& host, std::chrono::steady_clock::time_point due,
                         std::function<void()> send) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_ || items_.size() >= in_all_ || of_host_[host] >= per_host_) return false;
    ++of_host_[host];
    items_.emplace(due, Item{host, std::move(send)});
  }
  cv_.notify_all();
  return true;
}

size_t DelayedReplies::waiting() {
  std::lock_guard<std::mutex> g(mu_);
  return items_.size();
}

void DelayedReplies::run() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (items_.empty()) {
      if (stopping_) return;
      cv_.wait(lk);
      continue;
    }
    auto first = items_.begin();
    // At the stop every reply still waiting goes at once.
    if (!stopping_ && first->first > std::chrono::steady_clock::now()) {
      cv_.wait_until(lk, first->first);
      continue;
    }
    Item item = std::move(first->second);
    items_.erase(first);
    if (--of_host_[item.host] == 0) of_host_.erase(item.host);
    lk.unlock();
    item.send();
    lk.lock();
  }
}

bool Pcnfsd::take_host_slot(const platform::IpAddress& host) {
  std::lock_guard<std::mutex> g(host_mu_);
  size_t& n = host_logons_[host];
  if (n >= limits_.logons_per_host) {
    host_refused_.fetch_add(1);
    return false;
  }
  ++n;
  return true;
}

void Pcnfsd::give_host_slot(const platform::IpAddress& host) {
  std::lock_guard<std::mutex> g(host_mu_);
  auto it = host_logons_.find(host);
  if (it != host_logons_.end() && --it->second == 0) host_logons_.erase(it);
}

Pcnfsd::Pcnfsd(PcnfsdEnv env, PcnfsdLimits limits)
    : env_(std::move(env)),
      limits_(limits),
      delayed_(limits.delayed_per_host, limits.delayed_in_all),
      printing_(limits.print_threads, static_cast<size_t>(limits.print_threads) + limits.print_queue),
      logons_(limits.logon_threads, limits.logons_in_flight) {}

Pcnfsd::~Pcnfsd() = default;

void Pcnfsd::drain() {
  logons_.drain();
  printing_.drain();
}

void pcnfsd_unscramble(uint8_t* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) bytes[i] ^= 0x5B;
}

std::string pcnfsd_home_directory(const std::string& nt_path) {
  std::string out = nt_path.substr(0, 255);
  if (out.size() >= 2 && out[1] == ':') out = "/" + out.substr(0, 1) + out.substr(2);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

namespace {

struct AuthAnswer {
  bool ok = false;
  // What the PAM stack asked a failure to wait (microseconds).
  uint32_t failure_delay_us = 0;
  uint32_t uid = rpc::NOBODY_ID;
  uint32_t gid = rpc::NOBODY_ID;
  std::vector<uint32_t> extra_gids;
  std::string home;
};

// The logon and the answer of AUTH, for a user name and password already
// unscrambled.
AuthAnswer authenticate(PcnfsdEnv& env, uint32_t version, const char* user, size_t user_length, const char* password,
                        size_t password_length, const platform::IpAddress* client) {
  AuthAnswer a;
  std::string name(user, user_length);
  std::string domain, account = name;
  size_t bs = name.rfind('\\');
  if (bs != std::string::npos) {
    domain = name.substr(0, bs);
    account = name.substr(bs + 1);
    // "\\SERVER\account": the server's bare name is the domain.
    if (!domain.empty() && domain[0] == '\\') domain = domain.size() > 2 ? domain.substr(2) : "";
  }
  const std::string host_text = client ? client->text() : "";
  const char* host = host_text.c_str();

  LogonProfilePtr profile;
  LogonProfilePtr* want_profile = version == 2 ? &profile : nullptr;
  uint32_t status = 0;
  bool interactive = true;
  LogonTokenPtr token = env.logon.logon_interactive(account.data(), account.size(), domain, password, password_length,
                                                    want_profile, &status, host);
  if (!token) {
    a.failure_delay_us = platform::logon_failure_delay();
    free_logon_profile(profile);
    interactive = false;
    bool guest = false;
    token = env.logon.logon_network_cleartext(account.data(), account.size(), domain, password, password_length, &guest,
                                              want_profile, &status, host);
  }
  if (!token) {
    a.failure_delay_us = std::max(a.failure_delay_us, platform::logon_failure_delay());
    free_logon_profile(profile);
    return a;
  }
  platform::AccountInfo info;
  if (!lookup_account(name, false, &info)) {
    free_logon_profile(profile);
    return a;
  }
  // The answer speaks for the account the logon was made as. When the
  // logon authority logged the caller on as another account (a guest),
  // the name as sent must not lend its uid to that logon.
  const platform::Sid& who = info.sid == token->user ? info.sid : token->user;
  {
    platform::CriticalSectionLock g(env.maps.lock());
    a.uid = env.maps.uid_for_sid_or_new(who);
    bool examined = false, have_primary = false, found = false;
    uint32_t last = NO_ID;
    uint32_t taken = 0;
    // Entry 0 (the logon session) is never used, nor are SIDs of a single
    // sub-authority (Everyone, the logon-type groups).
    for (size_t i = 1; i < token->groups.size(); ++i) {
      const platform::Sid& s = token->groups[i];
      if (s.sub_authority_count() == 1) continue;
      examined = true;
      if (version == 1) {
        last = env.maps.gid_for_sid(s);
        if (!(last & 0x8000)) {
          a.gid = last;
          found = true;
          break;
        }
        continue;
      }
      uint32_t g2 = env.maps.gid_for_sid_or_new(s);
      if (!have_primary) {
        a.gid = g2;
        have_primary = true;
      } else if (a.gid & 0x8000) {
        // An automatic id or nobody gives way to a real group.
        a.extra_gids.push_back(a.gid);
        a.gid = g2;
      } else {
        a.extra_gids.push_back(g2);
      }
      if (++taken == MAX_EXTRA_GIDS + 1) break;
    }
    if (version == 1 && !found) a.gid = (!examined || last == NO_ID) ? rpc::NOBODY_ID : last;
  }
  token.reset();
  if (version == 2 && interactive && profile && !profile->home_directory.empty())
    a.home = pcnfsd_home_directory(profile->home_directory);
  free_logon_profile(profile);
  a.ok = true;
  return a;
}

// AUTH of either version on `req` (the worker's record or a copy of it):
// the answer in its results, their length returned (0: the call was
// answered GARBAGE_ARGS already); no password bytes stay in the record.
// *failure_delay_us: how long a failure's answer is to wait.
size_t auth_call(Pcnfsd& p, uint32_t version, const rpc::CallHeader& h, const platform::IpAddress* client,
                 rpc::RpcRequest* req, uint32_t* failure_delay_us) {
  *failure_delay_us = 0;
  rpc::XdrReader r = rpc::args_reader(req, h);
  if (version == 2) r.skip_opaque(MAX_PCNFSD_STRING);  // client name
  const uint8_t* user = nullptr;
  const uint8_t* password = nullptr;
  uint32_t user_length = 0, password_length = 0;
  r.get_opaque(&user, &user_length, MAX_PCNFSD_STRING);
  r.get_opaque(&password, &password_length, MAX_PCNFSD_STRING);
  if (!r.ok()) {
    explicit_bzero(req->receive_area, req->receive_length);
    rpc::send_garbage_args(client, req);
    return 0;
  }
  AuthAnswer a;
  {
    uint8_t* u = req->receive_area + (user - req->receive_area);
    uint8_t* pw = req->receive_area + (password - req->receive_area);
    pcnfsd_unscramble(u, user_length);
    pcnfsd_unscramble(pw, password_length);
    a = authenticate(p.env(), version, reinterpret_cast<const char*>(u), user_length, reinterpret_cast<const char*>(pw),
                     password_length, client);
  }
  explicit_bzero(req->receive_area, req->receive_length);
  rpc::XdrWriter w = rpc::results_writer(req);
  if (!a.ok) {
    w.put(AUTH_RES_FAIL);
    *failure_delay_us = std::min(a.failure_delay_us, p.limits().longest_failure_delay_ms * 1000);
  } else if (version == 1) {
    w.put(AUTH_RES_OK);
    w.put(a.uid);
    w.put(a.gid);
  } else {
    w.put(AUTH_RES_OK);
    w.put(a.uid);
    w.put(a.gid);
    w.put(static_cast<uint32_t>(a.extra_gids.size()));
    for (uint32_t g : a.extra_gids) w.put(g);
    w.put_opaque(a.home.data(), static_cast<uint32_t>(a.home.size()));
    w.put(PCNFSD_UMASK);
    w.put_opaque("", 0);
  }
  return rpc::result_length(w);
}

void answer_auth_fail(const platform::IpAddress* client, rpc::RpcRequest* req) {
  explicit_bzero(req->receive_area, req->receive_length);
  rpc::XdrWriter w = rpc::results_writer(req);
  w.put(AUTH_RES_FAIL);
  rpc::send_reply(req->socket, client, rpc::result_length(w), req);
}

// A call handed to a logon thread: a copy of the record, so the worker
// that received it can go on.
struct AuthJob {
  std::unique_ptr<rpc::RpcRequest> req;
  rpc::CallHeader h;
  platform::IpAddress client;
  uint32_t version;
  bool own_socket = false;
};

void auth(Pcnfsd& p, uint32_t version, const rpc::CallHeader& h, const platform::IpAddress* client,
          rpc::RpcRequest* req) {
  count(req, rpc::STAT_AUTH);
  auto job = std::make_shared<AuthJob>();
  job->req = std::make_unique<rpc::RpcRequest>();
  rpc::RpcRequest* copy = job->req.get();
  copy->rpc = req->rpc;
  copy->server = req->server;
  rpc::init_request(copy);
  std::memcpy(copy->receive_area, req->receive_area, req->receive_length);
  copy->receive_length = req->receive_length;
  std::memcpy(copy->reply_area, req->reply_area, rpc::REPLY_HEADER_SIZE);
  copy->flags = req->flags;
  copy->credential = req->credential;
  // The reply goes to the caller, from the called address.
  copy->peer = req->peer;
  copy->client_address = req->client_address;
  copy->local_address = req->local_address;
  copy->local_interface = req->local_interface;
  // The call's time runs on to the reply the logon thread sends.
  copy->timing = req->timing;
  req->timing.slot = 0;
  job->h = h;
  job->client = *client;
  job->version = version;
  const bool stream = (req->flags & rpc::REQ_STREAM) != 0;
  if (stream) {
    // The connection's thread waits below, so its socket stays open.
    copy->socket = req->socket;
  } else {
    // The UDP socket may be closed at a stop while a logon runs: the reply
    // goes out on a descriptor of the job's own.
    copy->socket = req->socket >= 0 ? ::dup(req->socket) : -1;
    job->own_socket = copy->socket >= 0;
  }
  copy->cache_slot = req->cache_slot;
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  const platform::IpAddress host = *client;
  auto run = [&p, job, stream, host, done = std::make_shared<std::promise<void>>(std::move(done))] {
    uint32_t delay_us = 0;
    size_t length = auth_call(p, job->version, job->h, &job->client, job->req.get(), &delay_us);
    // The logon is over: its slot goes back before any delay.
    p.give_host_slot(host);
    auto finish = [job, stream, done, length](bool send) {
      if (length && send) rpc::send_reply(job->req->socket, &job->client, length, job->req.get());
      if (length && !send) rpc::release_cache_slot(job->req.get());
      if (job->own_socket) ::close(job->req->socket);
      explicit_bzero(job->req->receive_inline, sizeof job->req->receive_inline);
      if (stream) done->set_value();
    };
    if (length && delay_us) {
      auto due = std::chrono::steady_clock::now() + std::chrono::microseconds(delay_us);
      // Beyond its share of waiting failures a host gets no answer.
      if (!p.delayed().add(host, due, [finish] { finish(true); })) finish(false);
      return;
    }
    finish(true);
  };
  bool admitted = p.take_host_slot(host);
  if (admitted && !p.logons().submit(run)) {
    p.give_host_slot(host);
    admitted = false;
  }
  if (!admitted) {
    // Too many logons in flight (of this host, or of all): refused at
    // once, on this record.
    explicit_bzero(copy->receive_area, copy->receive_length);
    if (job->own_socket) ::close(copy->socket);
    answer_auth_fail(client, req);
    return;
  }
  // The reply cache entry now belongs to the copy.
  req->cache_slot = -1;
  explicit_bzero(req->receive_area, req->receive_length);
  if (stream) finished.wait();
}

void info(const platform::IpAddress* client, rpc::RpcRequest* req) {
  rpc::XdrWriter w = rpc::results_writer(req);
  w.put_opaque("", 0);  // vers
  w.put_opaque("", 0);  // comment
  w.put(static_cast<uint32_t>(PCNFSD_FACILITIES));
  for (int32_t f : pcnfsd_facilities) w.put(static_cast<uint32_t>(f));
  rpc::send_reply(req->socket, client, rpc::result_length(w), req);
}

void mapid(Pcnfsd& p, const rpc::CallHeader& h, const platform::IpAddress* client, rpc::RpcRequest* req) {
  rpc::XdrReader r = rpc::args_reader(req, h);
  r.skip_opaque(MAX_PCNFSD_STRING);  // comment
  std::vector<std::unique_ptr<MapRequest>> items;
  uint32_t more = 0;
  // Each item takes at least 16 bytes of the call, so the list is bounded
  // by what arrived.
  while (r.get(&more) && more != 0) {
    auto m = std::make_unique<MapRequest>();
    const uint8_t* name;
    uint32_t n;
    r.get(&m->kind);
    r.get(&m->id);
    if (!r.get_opaque(&name, &n, MAX_PCNFSD_STRING)) break;
    if (n > 0) m->name = std::string(reinterpret_cast<const char*>(name), n);
    if (!items.empty()) items.back()->next = m.get();
    items.push_back(std::move(m));
  }
  if (!r.ok()) {
    rpc::send_garbage_args(client, req);
    return;
  }
  if (!items.empty()) p.env().maps.resolve_map_requests(items.front().get());
  rpc::XdrWriter w = rpc::results_writer(req);
  w.put_opaque("", 0);
  for (const auto& m : items) {
    const std::string name = m->name.value_or("");
    // An answer that would not fit the reply ends the list early.
    if (!w.fits(20 + rpc::padded_length(static_cast<uint32_t>(name.size())) + 4)) break;
    w.put(1);
    w.put(m->kind & ~MAP_RESOLVED);
    w.put((m->kind & MAP_RESOLVED) ? MAP_RES_OK : MAP_RES_UNKNOWN);
    w.put(m->id);
    w.put_opaque(name.data(), static_cast<uint32_t>(name.size()));
  }
  w.put(0);
  rpc::send_reply(req->socket, client, rpc::result_length(w), req);
}

void null_call(const platform::IpAddress* client, rpc::RpcRequest* req) {
  count(req, rpc::STAT_NULL);
  rpc::send_reply(req->socket, client, 0, req);
}

}  // namespace

void pcnfsd1_dispatch(Pcnfsd& p, const rpc::CallHeader& h, const platform::IpAddress* client, rpc::RpcRequest* req) {
  if (h.version != 1) {
    rpc::send_prog_mismatch(client, req, 1, 1);
    return;
  }
  switch (h.procedure) {
    case PCNFSD_NULL: null_call(client, req); return;
    case PCNFSD_AUTH: auth(p, 1, h, client, req); return;
    case PCNFSD_PR_INIT: pcnfsd_pr_init(p, 1, h, client, req); return;
    case PCNFSD_PR_START: pcnfsd_pr_start(p, 1, h, client, req); return;
    default: rpc::send_proc_unavail(client, req); return;
  }
}

void pcnfsd2_dispatch(Pcnfsd& p, const rpc::CallHeader& h, const platform::IpAddress* client, rpc::RpcRequest* req) {
  switch (h.procedure) {
    case PCNFSD_NULL: null_call(client, req); return;
    case PCNFSD2_INFO: info(client, req); return;
    case PCNFSD_PR_INIT: pcnfsd_pr_init(p, 2, h, client, req); return;
    case PCNFSD_PR_START: pcnfsd_pr_start(p, 2, h, client, req); return;
    case PCNFSD2_PR_LIST: pcnfsd_pr_list(p, client, req); return;
    case PCNFSD2_PR_QUEUE: pcnfsd_pr_queue(p, h, client, req); return;
    case PCNFSD2_PR_STATUS: pcnfsd_pr_status(p, h, client, req); return;
    case PCNFSD2_PR_CANCEL:
    case PCNFSD2_PR_ADMIN:
    case PCNFSD2_PR_REQUEUE:
    case PCNFSD2_PR_HOLD:
    case PCNFSD2_PR_RELEASE:
    case PCNFSD2_ALERT: pcnfsd_pr_fixed(h.procedure, client, req); return;
    case PCNFSD2_MAPID: mapid(p, h, client, req); return;
    case PCNFSD2_AUTH: auth(p, 2, h, client, req); return;
    default: rpc::send_proc_unavail(client, req); return;
  }
}

}  // namespace identity
