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

// INFO sends these in this order after their count; a -1 goes out as 0xFFFFFFFF.
const int32_t pcnfsd_facilities[PCNFSD_FACILITIES] = {100, 100, 100, 2000, 100,  2000, 100, -1,
                                                      -1,  -1,  -1,  -1,   2000, 100,  -1};

// The threads start in the constructor body, when the mutex and the other members they use already
// exist. With 0 threads, submit refuses every job, since nothing would run it.
WorkQueue::WorkQueue(int threads, size_t max_admitted) : max_admitted_(max_admitted) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkQueue::~WorkQueue() {
  {
    // The flag is set under the mutex so that a thread between testing its wait condition and
    // going to sleep cannot miss the wake-up. Jobs still waiting are run before the joins return.
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

// Never waits for room: a full queue returns false at once and counts the refusal, and the job has
// then not been queued.
bool WorkQueue::submit(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (admitted_ >= max_admitted_ || threads_.empty()) {
      refused_.fetch_add(1);
      return false;
    }
    // admitted_ counts waiting and running jobs together and falls when a job has finished, not
    // when it is taken from the queue. With a limit of 10 and 4 jobs running, at most 6 can wait.
    ++admitted_;
    waiting_.push_back(std::move(job));
  }
  work_cv_.notify_one();
  return true;
}

// Waits for running jobs as well as waiting ones. It does not close the queue, so jobs submitted
// meanwhile prolong the wait.
void WorkQueue::drain() {
  std::unique_lock<std::mutex> g(mu_);
  idle_cv_.wait(g, [this] { return admitted_ == 0; });
}

void WorkQueue::run() {
  std::unique_lock<std::mutex> g(mu_);
  for (;;) {
    // Every admitted job runs, also once a stop has begun.
    work_cv_.wait(g, [this] { return stopping_ || !waiting_.empty(); });
    // Reached with an empty queue only when stopping, because the wait ends for a stop or for a
    // job.
    if (waiting_.empty()) return;
    std::function<void()> job = std::move(waiting_.front());
    waiting_.pop_front();
    int now = ++running_;
    // The load and store need no compare-and-swap, as both happen under the mutex.
    if (now > peak_.load()) peak_.store(now);
    g.unlock();
    job();
    // Destroys the job and what it captured while the mutex is free and before admitted_ falls, so
    // drain() cannot return while the queue still holds a finished job's captures.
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

// XOR is its own inverse: 0x1A becomes 0x41 ('A'), and a second pass would give 0x1A again. Run it
// exactly once on each buffer.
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
static_assert(MAX_EXTRA_GIDS == pcnfsd::MAX_EXTRA_GIDS);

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

// AUTH of either version on `req` (the worker's record or a copy of it),
// for the user name and password that `a` found in it: the answer's
// results; no password bytes stay in the record. *failure_delay_us: how
// long a failure's answer is to wait.
pcnfsd::AuthRes auth_call(Pcnfsd& p, uint32_t version, const pcnfsd::AuthArgs& a, const platform::IpAddress* client,
                          rpc::RpcRequest* req, uint32_t* failure_delay_us) {
  *failure_delay_us = 0;
  AuthAnswer answer;
  {
    auto* u = const_cast<uint8_t*>(a.user);
    auto* pw = const_cast<uint8_t*>(a.password);
    pcnfsd_unscramble(u, a.user_length);
    pcnfsd_unscramble(pw, a.password_length);
    answer = authenticate(p.env(), version, reinterpret_cast<const char*>(u), a.user_length,
                          reinterpret_cast<const char*>(pw), a.password_length, client);
  }
  explicit_bzero(req->receive_area, req->receive_length);
  pcnfsd::AuthRes r;
  if (!answer.ok) {
    r.status = AUTH_RES_FAIL;
    *failure_delay_us = std::min(answer.failure_delay_us, p.limits().longest_failure_delay_ms * 1000);
    return r;
  }
  r.status = AUTH_RES_OK;
  r.uid = answer.uid;
  r.gid = answer.gid;
  r.extra_gids = std::move(answer.extra_gids);
  r.home = std::move(answer.home);
  r.umask = PCNFSD_UMASK;
  return r;
}

// Sends AUTH's results in the version's layout.
void send_auth(uint32_t version, const pcnfsd::AuthRes& r, const platform::IpAddress* client, rpc::RpcRequest* req) {
  if (version == 1)
    rpc::send_encoded(pcnfsd::encode_auth1, r, pcnfsd::AUTH1_RES, client, req);
  else
    rpc::send_encoded(pcnfsd::encode_auth2, r, pcnfsd::AUTH2_RES, client, req);
}

void answer_auth_fail(uint32_t version, const platform::IpAddress* client, rpc::RpcRequest* req) {
  explicit_bzero(req->receive_area, req->receive_length);
  pcnfsd::AuthRes r;
  r.status = AUTH_RES_FAIL;
  send_auth(version, r, client, req);
}

// A call handed to a logon thread: a copy of the record, so the worker
// that received it can go on.
struct AuthJob {
  std::unique_ptr<rpc::RpcRequest> req;
  pcnfsd::AuthArgs args;  // pointing into the copy
  platform::IpAddress client;
  uint32_t version;
  bool own_socket = false;
};

Pcnfsd& service_of(rpc::ProcedureCall& c) { return *static_cast<Pcnfsd*>(c.env); }

// The results are sent by the logon thread (or, refused at once, here).
template <uint32_t Version>
bool auth(rpc::ProcedureCall& c, const pcnfsd::AuthArgs& a, rpc::NoRes&) {
  Pcnfsd& p = service_of(c);
  rpc::RpcRequest* req = c.req;
  const platform::IpAddress* client = c.client;
  if (!a.complete) {
    explicit_bzero(req->receive_area, req->receive_length);
    rpc::send_garbage_args(client, req);
    return false;
  }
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
  // The user name and password where the copy holds them.
  job->args = a;
  job->args.user = copy->receive_area + (a.user - req->receive_area);
  job->args.password = copy->receive_area + (a.password - req->receive_area);
  job->client = *client;
  job->version = Version;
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
    auto res = std::make_shared<pcnfsd::AuthRes>(
        auth_call(p, job->version, job->args, &job->client, job->req.get(), &delay_us));
    // The logon is over: its slot goes back before any delay.
    p.give_host_slot(host);
    auto finish = [job, stream, done, res](bool send) {
      if (send)
        send_auth(job->version, *res, &job->client, job->req.get());
      else
        rpc::release_cache_slot(job->req.get());
      if (job->own_socket) ::close(job->req->socket);
      explicit_bzero(job->req->receive_inline, sizeof job->req->receive_inline);
      if (stream) done->set_value();
    };
    if (delay_us) {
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
    answer_auth_fail(Version, client, req);
    return false;
  }
  // The reply cache entry now belongs to the copy.
  req->cache_slot = -1;
  explicit_bzero(req->receive_area, req->receive_length);
  if (stream) finished.wait();
  return false;
}

bool info(rpc::ProcedureCall&, const rpc::NoArgs&, pcnfsd::InfoRes& r) {
  r.facilities.assign(pcnfsd_facilities, pcnfsd_facilities + PCNFSD_FACILITIES);
  return true;
}

bool mapid(rpc::ProcedureCall& c, const pcnfsd::MapidArgs& a, pcnfsd::MapidRes& r) {
  std::vector<MapRequest> items(a.items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    items[i].kind = a.items[i].kind;
    items[i].id = a.items[i].id;
    if (a.items[i].has_name) items[i].name = a.items[i].name;
    if (i > 0) items[i - 1].next = &items[i];
  }
  if (!items.empty()) service_of(c).env().maps.resolve_map_requests(&items.front());
  for (const MapRequest& m : items)
    r.answers.push_back(pcnfsd::MapAnswer{
        m.kind & ~MAP_RESOLVED, (m.kind & MAP_RESOLVED) ? MAP_RES_OK : MAP_RES_UNKNOWN, m.id, m.name.value_or("")});
  return true;
}

template <uint32_t Status>
bool fixed(rpc::ProcedureCall&, const rpc::NoArgs&, pcnfsd::FixedRes& r) {
  r.status = Status;
  return true;
}

using pcnfsd::decode_auth;
using rpc::decode_no_args;
using rpc::NoArgs;
using rpc::NoRes;
using rpc::procedure;
// Results that fill the reply area: lists cut where it ends, and the spool
// directory (a setting of any length).
constexpr size_t ALL = rpc::MAX_RESULT_LENGTH;
constexpr rpc::Procedure kNone = rpc::unavailable_procedure();

constexpr rpc::Procedure kPcnfsd1[] = {
    rpc::null_procedure(rpc::STAT_NULL),
    procedure<pcnfsd::AuthArgs, NoRes, decode_auth<1>, auth<1>, rpc::encode_no_res>(rpc::STAT_AUTH, pcnfsd::AUTH1_RES),
    procedure<pcnfsd::PrInitArgs, pcnfsd::PrInitRes, pcnfsd::decode_pr_init, pcnfsd_pr_init, pcnfsd::encode_pr_init1>(
        rpc::NO_STAT, ALL),
    procedure<pcnfsd::PrStartArgs, pcnfsd::PrStartRes, pcnfsd::decode_pr_start, pcnfsd_pr_start,
              pcnfsd::encode_pr_start1>(rpc::STAT_PRINT, pcnfsd::PR_START1_RES),
};

constexpr rpc::Procedure kPcnfsd2[] = {
    rpc::null_procedure(rpc::STAT_NULL),
    procedure<NoArgs, pcnfsd::InfoRes, decode_no_args, info, pcnfsd::encode_info>(
        rpc::NO_STAT, pcnfsd::string_size(0) * 2 + 4 + 4 * PCNFSD_FACILITIES),
    procedure<pcnfsd::PrInitArgs, pcnfsd::PrInitRes, pcnfsd::decode_pr_init, pcnfsd_pr_init, pcnfsd::encode_pr_init2>(
        rpc::NO_STAT, ALL),
    procedure<pcnfsd::PrStartArgs, pcnfsd::PrStartRes, pcnfsd::decode_pr_start, pcnfsd_pr_start,
              pcnfsd::encode_pr_start2>(rpc::STAT_PRINT, pcnfsd::PR_START2_RES),
    procedure<NoArgs, pcnfsd::PrListRes, decode_no_args, pcnfsd_pr_list, pcnfsd::encode_pr_list>(rpc::NO_STAT, ALL),
    procedure<pcnfsd::PrQueueArgs, pcnfsd::PrQueueRes, pcnfsd::decode_pr_queue, pcnfsd_pr_queue,
              pcnfsd::encode_pr_queue>(rpc::NO_STAT, ALL),
    procedure<pcnfsd::PrStatusArgs, pcnfsd::PrStatusRes, pcnfsd::decode_pr_status, pcnfsd_pr_status,
              pcnfsd::encode_pr_status>(rpc::NO_STAT, pcnfsd::PR_STATUS_RES),
    // PR_CANCEL, PR_ADMIN, PR_REQUEUE: nothing to do; PR_HOLD and
    // PR_RELEASE: no such job.
    procedure<NoArgs, pcnfsd::FixedRes, decode_no_args, fixed<0>, pcnfsd::encode_fixed>(rpc::NO_STAT,
                                                                                        pcnfsd::FIXED_RES),
    procedure<NoArgs, pcnfsd::FixedRes, decode_no_args, fixed<0>, pcnfsd::encode_fixed>(rpc::NO_STAT,
                                                                                        pcnfsd::FIXED_RES),
    procedure<NoArgs, pcnfsd::FixedRes, decode_no_args, fixed<0>, pcnfsd::encode_fixed>(rpc::NO_STAT,
                                                                                        pcnfsd::FIXED_RES),
    procedure<NoArgs, pcnfsd::FixedRes, decode_no_args, fixed<PC_RES_NO_SUCH_JOB>, pcnfsd::encode_fixed>(
        rpc::NO_STAT, pcnfsd::FIXED_RES),
    procedure<NoArgs, pcnfsd::FixedRes, decode_no_args, fixed<PC_RES_NO_SUCH_JOB>, pcnfsd::encode_fixed>(
        rpc::NO_STAT, pcnfsd::FIXED_RES),
    procedure<pcnfsd::MapidArgs, pcnfsd::MapidRes, pcnfsd::decode_mapid, mapid, pcnfsd::encode_mapid>(rpc::NO_STAT,
                                                                                                      ALL),
    procedure<pcnfsd::AuthArgs, NoRes, decode_auth<2>, auth<2>, rpc::encode_no_res>(rpc::STAT_AUTH, pcnfsd::AUTH2_RES),
    procedure<NoArgs, pcnfsd::FixedRes, decode_no_args, fixed<ALERT_RES_FAIL>, pcnfsd::encode_fixed>(rpc::NO_STAT,
                                                                                                     pcnfsd::FIXED_RES),
};
static_assert(sizeof kPcnfsd1 / sizeof kPcnfsd1[0] == PCNFSD_PR_START + 1);
static_assert(sizeof kPcnfsd2 / sizeof kPcnfsd2[0] == PCNFSD2_ALERT + 1);

}  // namespace

std::vector<rpc::ProgramVersions> pcnfsd_programs(Pcnfsd* p) {
  rpc::ProgramVersions v1 = rpc::one_version(rpc::PROG_PCNFSD, 1, kPcnfsd1, PCNFSD_PR_START + 1, p);
  // Version 1 also answers every version that version 2 does not serve.
  v1.answers_low = 0;
  v1.answers_high = UINT32_MAX;
  return {rpc::one_version(rpc::PROG_PCNFSD, 2, kPcnfsd2, PCNFSD2_ALERT + 1, p), v1};
}

void pcnfsd1_dispatch(Pcnfsd& p, const rpc::CallHeader& h, const platform::IpAddress* client, rpc::RpcRequest* req) {
  if (h.version != 1) return rpc::send_prog_mismatch(client, req, 1, 1);
  rpc::serve_procedures(rpc::one_version(rpc::PROG_PCNFSD, 1, kPcnfsd1, PCNFSD_PR_START + 1, &p), h, client, req);
}

void pcnfsd2_dispatch(Pcnfsd& p, const rpc::CallHeader& h, const platform::IpAddress* client, rpc::RpcRequest* req) {
  rpc::serve_procedures(rpc::one_version(rpc::PROG_PCNFSD, 2, kPcnfsd2, PCNFSD2_ALERT + 1, &p), h, client, req);
}

}  // namespace identity
