#include "export_lock/nlm.h"

#include <arpa/inet.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "export_lock/nlm_xdr.h"
#include "platform/files/nt_file_system.h"
#include "platform/nt_errors.h"
#include "platform/security/access_rights.h"
#include "rpc/program.h"
#include "rpc/rpc_server.h"

namespace export_lock {

namespace {

using Guard = platform::CriticalSectionLock;  // seen by the lock analysis

// dispatch recognises the asynchronous requests by a range test on these numbers, so TEST_MSG to
// UNLOCK_MSG must stay adjacent (6 to 9).
enum NlmProc : uint32_t {
  NLMPROC_NULL = 0,
  NLMPROC_TEST = 1,
  NLMPROC_LOCK = 2,
  NLMPROC_CANCEL = 3,
  NLMPROC_UNLOCK = 4,
  NLMPROC_GRANTED = 5,
  NLMPROC_TEST_MSG = 6,
  NLMPROC_LOCK_MSG = 7,
  NLMPROC_CANCEL_MSG = 8,
  NLMPROC_UNLOCK_MSG = 9,
  NLMPROC_TEST_RES = 11,
  NLMPROC_LOCK_RES = 12,
  NLMPROC_CANCEL_RES = 13,
  NLMPROC_UNLOCK_RES = 14,
  NLMPROC_GRANTED_RES = 15,
  NLMPROC_SHARE = 20,
  NLMPROC_UNSHARE = 21,
  NLMPROC_NM_LOCK = 22,
  NLMPROC_FREE_ALL = 23,
};

// Blocked requests one client may have queued at once; more are answered
// "no resources".
constexpr size_t MAX_BLOCKED_PER_CLIENT = 1024;
// How long the blocked-lock thread waits between passes when it polls for
// a conflict held outside the lock table.
constexpr int POLL_MS = 2000;
// The largest result body: a version 4 TEST result with an owner.
constexpr size_t MAX_RESULT_BODY = nlm::test_res_size(true);

}  // namespace

// Starts no thread: denied blocking requests are only retried once start_blocked_lock_thread has
// been called.
LockManager::LockManager(const NlmEnv& env) : env_(env) {}

// The flag is set before the event, so that the woken thread finds it set and leaves its loop.
// Without the event, a thread waiting with no timeout would never return and the join would hang.
// The locks and the event in env_ must live until the join is done.
LockManager::~LockManager() {
  stopping_.store(true);
  env_.retry_event.set();
  if (thread_.joinable()) thread_.join();
}

// A second call does nothing, because thread_ stays joinable until the destructor joins it.
void LockManager::start_blocked_lock_thread() {
  if (!thread_.joinable()) thread_ = std::thread([this] { blocked_loop(); });
}

// Alternates between waiting and one pass over the queue. The wait has a timeout only when
// requests are queued and the last pass found one that no event will announce; otherwise the
// thread sleeps until the retry event is set.
void LockManager::blocked_loop() {
  bool poll = true;  // the first pass polls
  while (!stopping_.load()) {
    bool waiting = blocked_count() != 0;
    // A request queued after the count was taken is not lost: dispatch sets the event after adding
    // the entry, which ends even a wait without timeout.
    env_.retry_event.wait(waiting && poll ? POLL_MS : -1);
    if (stopping_.load()) break;
    poll = retry_blocked();
  }
}

size_t LockManager::blocked_count() {
  Guard g(env_.sync.blocked_lock_queue_lock);
  return blocked_.size();
}

bool LockManager::retry_blocked() {
  bool poll = false;
  Guard q(env_.sync.blocked_lock_queue_lock);
  for (auto it = blocked_.begin(); it != blocked_.end();) {
    BlockedLock& b = *it;
    OwnerRef owner{b.owner.data(), static_cast<uint32_t>(b.owner.size())};
    // A blocked request is no reclaim: in the grace period it waits, and
    // is polled for, since nothing else wakes it when the period ends.
    if (env_.monitor.in_grace_period()) {
      poll = true;
      ++it;
      continue;
    }
    int result = env_.locks.lock_attempt(b.client_address, &env_.retry_record, b.file_handle, b.exclusive, b.monitored,
                                         b.offset, b.length, b.svid, owner);
    if (result == LOCK_DENIED) {
      LockTable::Asker asker{b.client_address, b.svid, owner};
      // The conflict's release sets the retry event; one held outside the
      // table (a local program) is polled for.
      if (!env_.locks.find_conflict(b.file_handle, b.exclusive, b.offset, b.length, &asker, nullptr, true)) poll = true;
      ++it;
      continue;
    }
    if (result != LOCK_GRANTED) {
      // Not granted for another reason (the file cannot be opened, the
      // holder is full): never reported as granted; tried again later.
      poll = true;
      ++it;
      continue;
    }
    CallbackMessage m;
    m.host = b.client_address;
    m.program = NLM_PROGRAM;
    m.version = b.version;
    m.procedure = NLMPROC_GRANTED_MSG;
    uint8_t buf[MAX_RESULT_BODY + 512];
    rpc::XdrWriter w(buf, sizeof buf);
    nlm::GrantedCall g;
    g.cookie = granted_cookie_.fetch_add(1);
    g.exclusive = b.exclusive;
    g.caller_name = &env_.monitor.host_name();
    g.fh = &b.file_handle;
    g.owner = &b.owner;
    g.svid = b.svid;
    g.offset = b.offset;
    g.length = b.length;
    nlm::encode_granted_call(w, b.version == 4, g);
    if (w.ok()) {
      m.body.assign(buf, buf + w.pos());
      env_.monitor.queue_callback(std::move(m));
      fprintf(stderr, "zrwinsvr: blocked lock of %s granted, calling back\n", b.client_address.text().c_str());
    }
    it = blocked_.erase(it);
  }
  return poll;
}

void LockManager::release_client(const platform::IpAddress& client_address) {
  size_t dropped = 0;
  {
    Guard q(env_.sync.blocked_lock_queue_lock);
    for (auto it = blocked_.begin(); it != blocked_.end();) {
      if (it->client_address == client_address) {
        it = blocked_.erase(it);
        ++dropped;
      } else {
        ++it;
      }
    }
    Guard t(env_.locks.table_lock());
    env_.locks.free_client_locks(client_address);
  }
  if (dropped)
    fprintf(stderr, "zrwinsvr: dropped %zu blocked request(s) of %s\n", dropped, client_address.text().c_str());
}

// The procedure bodies: each runs on the decoded arguments and fills the
// results; a _MSG request's result goes to the caller as a call of the
// result procedure, its body what the synchronous reply would carry.
struct LockManager::Procedures {
  static LockManager& of(rpc::ProcedureCall& c) { return *static_cast<LockManager*>(c.env); }

  // The call's file: an old handle of a renamed file names it where it
  // went.
  static fs::NfsFileHandle file_of(LockManager& m, const fs::NfsFileHandle& sent, rpc::RpcRequest* req) {
    fs::NfsFileHandle fh = sent;
    m.env_.files.follow_rename(&fh, req);
    return fh;
  }

  template <class R>
  static void queue_result(rpc::ProcedureCall& c, uint32_t result_proc, void (*encode)(rpc::XdrWriter&, const R&),
                           const R& res) {
    uint8_t body[MAX_RESULT_BODY];
    rpc::XdrWriter w(body, sizeof body);
    encode(w, res);
    if (!w.ok()) return;
    CallbackMessage m;
    m.host = *c.client;
    m.program = NLM_PROGRAM;
    m.version = c.h.version;
    m.procedure = result_proc;
    m.body.assign(body, body + w.pos());
    of(c).env_.monitor.queue_callback(std::move(m));
  }

  // A repeat of an asynchronous request whose result is still queued: the
  // result is sent again.
  static bool resent(rpc::ProcedureCall& c, uint32_t result_proc, const nlm::Netobj& cookie) {
    return of(c).env_.monitor.resend_result(*c.client, result_proc, cookie.data, cookie.length);
  }

  static void test_lock(rpc::ProcedureCall& c, const nlm::TestArgs& a, nlm::TestRes& r) {
    LockManager& m = of(c);
    fs::NfsFileHandle fh = file_of(m, a.lock.fh, c.req);
    LockTable::Asker asker{*c.client, a.lock.svid, a.lock.owner};
    LockConflict conflict;
    r.cookie = a.cookie;
    // A client that the file's export does not admit learns nothing of
    // its locks: DENIED with an empty holder.
    bool admitted = m.env_.access.admits(fh, identity::HandleUse::read, c.h, c.client, c.req);
    bool found =
        admitted && m.env_.locks.find_conflict(fh, a.exclusive, a.lock.offset, a.lock.length, &asker, &conflict);
    r.status = found || !admitted ? nlm::NLM_DENIED : nlm::NLM_GRANTED;
    if (found) {
      r.exclusive = conflict.exclusive ? 1 : 0;
      r.svid = conflict.svid;
      r.owner = std::move(conflict.owner);
      r.offset = conflict.offset;
      r.length = conflict.length;
    }
  }

  static bool test(rpc::ProcedureCall& c, const nlm::TestArgs& a, nlm::TestRes& r) {
    test_lock(c, a, r);
    return true;
  }
  // TEST_MSG gets an empty reply.
  template <bool V4>
  static bool test_msg(rpc::ProcedureCall& c, const nlm::TestArgs& a, rpc::NoRes&) {
    nlm::TestRes r;
    test_lock(c, a, r);
    queue_result(c, NLMPROC_TEST_RES, nlm::encode_test_res<V4>, r);
    return true;
  }

  // A blocked request waits in the queue; false when the caller has too
  // many waiting already (an identical request waits once).
  static bool queue_blocked(LockManager& m, BlockedLock b) {
    Guard q(m.env_.sync.blocked_lock_queue_lock);
    // A client repeats a blocked request while it waits: one entry per
    // request, so that it is granted (and called back) once.
    bool queued = false;
    size_t of_client = 0;
    for (const BlockedLock& o : m.blocked_) {
      of_client += o.client_address == b.client_address;
      queued |= o.client_address == b.client_address && o.file_handle == b.file_handle && o.exclusive == b.exclusive &&
                o.svid == b.svid && o.offset == b.offset && o.length == b.length && o.owner == b.owner;
    }
    // One client cannot make the queue grow without end.
    if (!queued && of_client >= MAX_BLOCKED_PER_CLIENT) return false;
    if (!queued) m.blocked_.push_front(std::move(b));
    return true;
  }

  static uint32_t lock_status(rpc::ProcedureCall& c, const nlm::LockArgs& a, bool monitored, bool may_block) {
    LockManager& m = of(c);
    const platform::IpAddress caller = *c.client;
    const nlm::NlmLock& lk = a.lock;
    fs::NfsFileHandle fh = file_of(m, lk.fh, c.req);
    if (!m.env_.access.admits(fh, identity::HandleUse::read, c.h, c.client, c.req))
      return nlm::NLM_DENIED;  // the policy refuses the file to the client
    if (m.env_.monitor.in_grace_period() && !a.reclaim) return nlm::NLM_DENIED_GRACE_PERIOD;
    auto status = static_cast<uint32_t>(m.env_.locks.lock_attempt(caller, c.req, fh, a.exclusive ? 1 : 0, monitored,
                                                                  lk.offset, lk.length, lk.svid, lk.owner));
    if (status == nlm::NLM_DENIED && a.block && may_block) {
      BlockedLock b;
      b.file_handle = fh;
      b.client_address = caller;
      b.monitored = monitored;
      b.exclusive = a.exclusive ? 1 : 0;
      b.svid = lk.svid;
      b.owner.assign(lk.owner.data, lk.owner.data + lk.owner.length);
      b.version = c.h.version;
      b.offset = lk.offset;
      b.length = lk.length;
      if (queue_blocked(m, std::move(b))) {
        m.env_.retry_event.set();
        status = nlm::NLM_BLOCKED;
      } else {
        status = nlm::NLM_DENIED_NOLOCKS;
      }
    }
    if (a.reclaim && status == nlm::NLM_GRANTED)
      fprintf(stderr, "zrwinsvr: %s reclaimed a lock\n", caller.text().c_str());
    // The host is recorded for the restart notice as soon as it holds or
    // waits for a monitored lock here, so that it reclaims its locks after
    // a restart.
    if (monitored && (status == nlm::NLM_GRANTED || status == nlm::NLM_BLOCKED) && !fh.is_directory)
      m.env_.monitor.ensure_port_entry(caller, NLM_PROGRAM);
    return status;
  }

  static bool lock(rpc::ProcedureCall& c, const nlm::LockArgs& a, nlm::NlmRes& r) {
    r.cookie = a.cookie;
    r.status = lock_status(c, a, true, true);
    return true;
  }
  // NM_LOCK: an unmonitored lock that never blocks.
  static bool nm_lock(rpc::ProcedureCall& c, const nlm::LockArgs& a, nlm::NlmRes& r) {
    r.cookie = a.cookie;
    r.status = lock_status(c, a, false, false);
    return true;
  }
  // The _MSG requests other than TEST_MSG get no reply.
  static uint32_t cancel_status(rpc::ProcedureCall& c, const nlm::CancelArgs& a) {
    LockManager& m = of(c);
    fs::NfsFileHandle fh = file_of(m, a.lock.fh, c.req);
    if (!m.env_.access.admits(fh, identity::HandleUse::read, c.h, c.client, c.req)) return nlm::NLM_DENIED;
    Guard q(m.env_.sync.blocked_lock_queue_lock);
    const uint32_t ex = a.exclusive ? 1 : 0;
    const std::vector<uint8_t> owner(a.lock.owner.data, a.lock.owner.data + a.lock.owner.length);
    for (auto it = m.blocked_.begin(); it != m.blocked_.end(); ++it) {
      const BlockedLock& b = *it;
      if (b.client_address == *c.client && b.exclusive == ex && b.svid == a.lock.svid && b.offset == a.lock.offset &&
          b.file_handle == fh && b.owner == owner) {
        m.blocked_.erase(it);
        break;
      }
    }
    return nlm::NLM_GRANTED;
  }
  static bool cancel(rpc::ProcedureCall& c, const nlm::CancelArgs& a, nlm::NlmRes& r) {
    r.cookie = a.cookie;
    r.status = cancel_status(c, a);
    return true;
  }
  static uint32_t unlock_status(rpc::ProcedureCall& c, const nlm::UnlockArgs& a) {
    LockManager& m = of(c);
    fs::NfsFileHandle fh = file_of(m, a.lock.fh, c.req);
    if (m.env_.monitor.in_grace_period()) return nlm::NLM_DENIED_GRACE_PERIOD;
    if (!m.env_.access.admits(fh, identity::HandleUse::read, c.h, c.client, c.req)) return nlm::NLM_DENIED;
    m.env_.locks.unlock_range(*c.client, c.req, fh, a.lock.offset, a.lock.length, a.lock.svid, a.lock.owner);
    return nlm::NLM_GRANTED;
  }
  static bool unlock(rpc::ProcedureCall& c, const nlm::UnlockArgs& a, nlm::NlmRes& r) {
    r.cookie = a.cookie;
    r.status = unlock_status(c, a);
    return true;
  }
  static uint32_t monitored_lock_status(rpc::ProcedureCall& c, const nlm::LockArgs& a) {
    return lock_status(c, a, true, true);
  }
  // LOCK_MSG, CANCEL_MSG, UNLOCK_MSG: no reply; the result (of a repeat:
  // the one still queued) goes to the caller as a call of ResultProc.
  template <class A, uint32_t ResultProc, uint32_t (*Status)(rpc::ProcedureCall&, const A&)>
  static bool message(rpc::ProcedureCall& c, const A& a, rpc::NoRes&) {
    if (!resent(c, ResultProc, a.cookie)) {
      nlm::NlmRes r{a.cookie, Status(c, a)};
      queue_result(c, ResultProc, nlm::encode_res, r);
    }
    rpc::release_cache_slot(c.req);
    return false;
  }

  // GRANTED: this server holds no locks elsewhere, nothing was waiting.
  static bool granted(rpc::ProcedureCall&, const nlm::CookieArgs& a, nlm::NlmRes& r) {
    r.cookie = a.cookie;
    r.status = nlm::NLM_DENIED;
    return true;
  }
  // GRANTED_RES: the client has our callback; it is not sent again. No reply.
  static bool granted_res(rpc::ProcedureCall& c, const nlm::MaybeCookieArgs& a, rpc::NoRes&) {
    if (a.have) of(c).env_.monitor.drop_granted(*c.client, a.cookie.data, a.cookie.length);
    rpc::release_cache_slot(c.req);
    return false;
  }

  static uint32_t share_status(LockManager& m, rpc::ProcedureCall& c, const nlm::ShareArgs& a,
                               const fs::NfsFileHandle& file) {
    static constexpr uint32_t kSharing[4] = {platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE,
                                             platform::FILE_SHARE_WRITE, platform::FILE_SHARE_READ, 0};
    static constexpr uint32_t kAccess[4] = {0, platform::GENERIC_READ, platform::GENERIC_WRITE,
                                            platform::GENERIC_READ | platform::GENERIC_WRITE};
    const platform::IpAddress caller = *c.client;
    // No such mode or access, or the policy refuses the file to the client.
    if (a.mode > 3 || a.access > 3 ||
        !m.env_.access.admits(file, a.access & 2 ? identity::HandleUse::write_file : identity::HandleUse::read, c.h,
                              c.client, c.req))
      return nlm::NLM_DENIED;
    Guard t(m.env_.locks.table_lock());
    OwnerRef share_owner{a.owner.data, a.owner.length};
    LockHolder* same = file.is_directory ? nullptr : m.env_.locks.find_holder(caller, file, &share_owner);
    // A repeat of a SHARE this owner holds already stands as it is
    // (another open would only leak a handle).
    if ((same && !(same->flags & HOLDER_BY_LOCK)) || file.is_directory) return nlm::NLM_GRANTED;
    Guard f(m.env_.sync.files.open_file_lock);
    m.env_.files.close_cached_open(file, c.req, false);
    const char* path = m.env_.files.file_path(file, c.req);
    platform::NtHandle nt = platform::INVALID_HANDLE_VALUE;
    if (path) {
      std::string p = path;
      auto open = [&] {
        return m.env_.nt.create_file(p, kAccess[a.access], kSharing[a.mode], platform::OPEN_EXISTING,
                                     platform::FILE_FLAG_BACKUP_SEMANTICS);
      };
      nt = open();
      if (nt == platform::INVALID_HANDLE_VALUE && platform::get_last_error() == platform::ERROR_ACCESS_DENIED) {
        uint32_t attrs = m.env_.nt.get_file_attributes(p);
        if (attrs != platform::INVALID_FILE_ATTRIBUTES && (attrs & platform::FILE_ATTRIBUTE_READONLY)) {
          m.env_.nt.set_file_attributes(p, attrs & ~platform::FILE_ATTRIBUTE_READONLY);
          nt = open();
          m.env_.nt.set_file_attributes(p, attrs);
        }
      }
    }
    if (nt == platform::INVALID_HANDLE_VALUE) return nlm::NLM_DENIED;
    if (!m.env_.locks.add_share_holder(caller, file, share_owner, nt, kAccess[a.access])) {
      m.env_.nt.close_handle(nt);
      return nlm::NLM_DENIED;
    }
    return nlm::NLM_GRANTED;
  }
  static bool share(rpc::ProcedureCall& c, const nlm::ShareArgs& a, nlm::ShareRes& r) {
    LockManager& m = of(c);
    r.cookie = a.cookie;
    r.status = share_status(m, c, a, file_of(m, a.fh, c.req));
    r.sequence = m.share_sequence_.fetch_add(1);
    return true;
  }

  static bool unshare(rpc::ProcedureCall& c, const nlm::ShareArgs& a, nlm::ShareRes& r) {
    LockManager& m = of(c);
    fs::NfsFileHandle file = file_of(m, a.fh, c.req);
    r.cookie = a.cookie;
    if (!m.env_.access.admits(file, identity::HandleUse::read, c.h, c.client, c.req)) {
      r.status = nlm::NLM_DENIED;
    } else {
      Guard t(m.env_.locks.table_lock());
      OwnerRef owner{a.owner.data, a.owner.length};
      if (!file.is_directory)
        if (LockHolder* holder = m.env_.locks.find_holder(*c.client, file, &owner))
          m.env_.locks.remove_holder(holder, c.req);
    }
    r.sequence = m.share_sequence_.fetch_add(1);
    return true;
  }

  // FREE_ALL: the arguments (the client's name and state) are not read:
  // its address names it.
  static bool free_all(rpc::ProcedureCall& c, const rpc::NoArgs&, rpc::NoRes&) {
    const platform::IpAddress caller = *c.client;
    fprintf(stderr, "zrwinsvr: FREE_ALL from %s\n", caller.text().c_str());
    of(c).release_client(caller);
    return true;
  }

  // The table of versions 1 and 3 (V4 false) or of version 4.
  template <bool V4>
  static constexpr std::array<rpc::Procedure, NLMPROC_FREE_ALL + 1> table() {
    using namespace nlm;
    using rpc::decode_no_args;
    using rpc::encode_no_res;
    using rpc::NoArgs;
    using rpc::NoRes;
    using rpc::procedure;
    constexpr rpc::Procedure none = rpc::unavailable_procedure();
    // The result procedures and GRANTED_MSG: empty replies.
    constexpr rpc::Procedure empty = rpc::null_procedure(rpc::NO_STAT);
    return {
        empty,  // NULL (not counted)
        procedure<TestArgs, TestRes, decode_test<V4>, test, encode_test_res<V4>>(rpc::STAT_TEST, test_res_size(V4)),
        procedure<LockArgs, NlmRes, decode_lock<V4>, lock, encode_res>(rpc::STAT_LOCK, NLM_RES),
        procedure<CancelArgs, NlmRes, decode_cancel<V4>, cancel, encode_res>(rpc::NO_STAT, NLM_RES),
        procedure<UnlockArgs, NlmRes, decode_unlock<V4>, unlock, encode_res>(rpc::STAT_UNLOCK, NLM_RES),
        procedure<CookieArgs, NlmRes, decode_cookie, granted, encode_res>(rpc::NO_STAT, NLM_RES),
        procedure<TestArgs, NoRes, decode_test<V4>, test_msg<V4>, encode_no_res>(rpc::STAT_TEST, 0),
        procedure<LockArgs, NoRes, decode_lock<V4>, message<LockArgs, NLMPROC_LOCK_RES, monitored_lock_status>,
                  encode_no_res>(rpc::STAT_LOCK, 0),
        procedure<CancelArgs, NoRes, decode_cancel<V4>, message<CancelArgs, NLMPROC_CANCEL_RES, cancel_status>,
                  encode_no_res>(rpc::NO_STAT, 0),
        procedure<UnlockArgs, NoRes, decode_unlock<V4>, message<UnlockArgs, NLMPROC_UNLOCK_RES, unlock_status>,
                  encode_no_res>(rpc::STAT_UNLOCK, 0),
        empty,  // GRANTED_MSG
        empty,  // TEST_RES
        empty,  // LOCK_RES
        empty,  // CANCEL_RES
        empty,  // UNLOCK_RES
        procedure<MaybeCookieArgs, NoRes, decode_maybe_cookie, granted_res, encode_no_res>(rpc::NO_STAT, 0),
        none,
        none,
        none,
        none,
        procedure<ShareArgs, ShareRes, decode_share, share, encode_share_res>(rpc::STAT_SHARE, SHARE_RES),
        procedure<ShareArgs, ShareRes, decode_unshare, unshare, encode_share_res>(rpc::STAT_UNSHARE, SHARE_RES),
        procedure<LockArgs, NlmRes, decode_lock<V4>, nm_lock, encode_res>(rpc::STAT_LOCK, NLM_RES),
        procedure<NoArgs, NoRes, decode_no_args, free_all, encode_no_res>(rpc::STAT_UNSHAREALL, 0),
    };
  }
};

namespace {
constexpr auto kNlm13 = LockManager::Procedures::table<false>();
constexpr auto kNlm4 = LockManager::Procedures::table<true>();
}  // namespace

std::vector<rpc::ProgramVersions> nlm_programs(LockManager& manager) {
  return {rpc::one_version(rpc::PROG_NLM, 1, kNlm13.data(), kNlm13.size(), &manager),
          rpc::one_version(rpc::PROG_NLM, 3, kNlm13.data(), kNlm13.size(), &manager),
          rpc::one_version(rpc::PROG_NLM, 4, kNlm4.data(), kNlm4.size(), &manager)};
}

}  // namespace export_lock
