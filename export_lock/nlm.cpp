#include "export_lock/nlm.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/files/nt_file_system.h"
#include "platform/nt_errors.h"
#include "platform/security/access_rights.h"
#include "rpc/rpc_server.h"

namespace export_lock {

namespace {

using Guard = platform::CriticalSectionLock;  // seen by the lock analysis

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

constexpr uint32_t NLM_GRANTED = 0;
constexpr uint32_t NLM_DENIED = 1;
constexpr uint32_t NLM_DENIED_NOLOCKS = 2;
constexpr uint32_t NLM_BLOCKED = 3;
constexpr uint32_t NLM_DENIED_GRACE_PERIOD = 4;

constexpr uint32_t MAX_NETOBJ = 1024;  // cookies, handles, owners, names
// Blocked requests one client may have queued at once; more are answered
// "no resources".
constexpr size_t MAX_BLOCKED_PER_CLIENT = 1024;
constexpr uint32_t FH_USED = sizeof(fs::NfsFileHandle);
// How long the blocked-lock thread waits between passes when it polls for
// a conflict held outside the lock table.
constexpr int POLL_MS = 2000;
// The largest result body: a cookie, status and holder with an owner.
constexpr size_t MAX_RESULT_BODY = 4 + MAX_NETOBJ + 4 + 4 + 4 + 4 + MAX_NETOBJ + 16;

struct Netobj {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
};

// The nlm_lock (nlm4_lock) of a call.
struct NlmLock {
  fs::NfsFileHandle fh{};
  OwnerRef owner;
  uint32_t svid = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
};

bool read_netobj(rpc::XdrReader& r, Netobj* out) { return r.get_opaque(&out->data, &out->length, MAX_NETOBJ); }

bool read_lock(rpc::XdrReader& r, bool v4, NlmLock* out) {
  Netobj fh, oh;
  if (!r.skip_opaque(MAX_NETOBJ) || !read_netobj(r, &fh) || !read_netobj(r, &oh) || !r.get(&out->svid)) return false;
  if (v4) {
    if (!r.get_hyper(&out->offset) || !r.get_hyper(&out->length)) return false;
  } else {
    uint32_t off, len;
    if (!r.get(&off) || !r.get(&len)) return false;
    out->offset = off;
    out->length = len;
  }
  // Only the first 32 bytes of the handle are ours; a shorter one is no
  // handle of this server.
  if (fh.length < FH_USED) return false;
  memcpy(&out->fh, fh.data, FH_USED);
  out->owner = {oh.data, oh.length};
  return true;
}

bool read_bool(rpc::XdrReader& r, bool* out) {
  uint32_t v;
  if (!r.get(&v)) return false;
  *out = v != 0;
  return true;
}

// A 64-bit range as a version 1 or 3 holder shows it: a range reaching the
// last byte has length 0 (to the end), and what does not fit 32 bits is
// cut to its largest value.
void put_range(rpc::XdrWriter& w, bool v4, uint64_t offset, uint64_t length) {
  if (v4) {
    w.put_hyper(offset);
    w.put_hyper(length);
    return;
  }
  bool to_end = length == ~uint64_t{0} - offset;
  w.put(offset > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(offset));
  w.put(to_end ? 0 : length > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(length));
}

}  // namespace

LockManager::LockManager(const NlmEnv& env) : env_(env) {}

LockManager::~LockManager() {
  stopping_.store(true);
  env_.retry_event.set();
  if (thread_.joinable()) thread_.join();
}

void LockManager::start_blocked_lock_thread() {
  if (!thread_.joinable()) thread_ = std::thread([this] { blocked_loop(); });
}

void LockManager::blocked_loop() {
  bool poll = true;  // the first pass polls
  while (!stopping_.load()) {
    bool waiting = blocked_count() != 0;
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
    bool v4 = b.version == 4;
    CallbackMessage m;
    m.host = b.client_address;
    m.program = NLM_PROGRAM;
    m.version = b.version;
    m.procedure = NLMPROC_GRANTED_MSG;
    uint8_t buf[MAX_RESULT_BODY + 512];
    rpc::XdrWriter w(buf, sizeof buf);
    uint8_t cookie[4];
    rpc::xdr_put_long(cookie, granted_cookie_.fetch_add(1));
    const std::string& name = env_.monitor.host_name();
    w.put_opaque(cookie, 4);
    w.put(b.exclusive);
    w.put_opaque(name.data(), static_cast<uint32_t>(name.size()));
    w.put_opaque(&b.file_handle, FH_USED);
    w.put_opaque(b.owner.data(), static_cast<uint32_t>(b.owner.size()));
    w.put(b.svid);
    if (v4) {
      w.put_hyper(b.offset);
      w.put_hyper(b.length);
    } else {
      w.put(static_cast<uint32_t>(b.offset));
      w.put(static_cast<uint32_t>(b.length));
    }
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

void LockManager::dispatch(const rpc::CallHeader& h, const platform::IpAddress* client, rpc::RpcRequest* req) {
  if (h.version != 1 && h.version != 3 && h.version != 4) {
    rpc::send_prog_mismatch(client, req, 1, 4);
    return;
  }
  const bool v4 = h.version == 4;
  const platform::IpAddress caller = *client;
  const uint32_t proc = h.procedure;
  rpc::XdrReader r = rpc::args_reader(req, h);
  rpc::XdrWriter reply = rpc::results_writer(req);
  auto send = [&](const rpc::XdrWriter& w) { rpc::send_reply(req->socket, client, rpc::result_length(w), req); };

  // An asynchronous request's result: queued to the caller as a call of the
  // result procedure, its body what the synchronous reply would carry.
  uint8_t body_buf[MAX_RESULT_BODY];
  rpc::XdrWriter body(body_buf, sizeof body_buf);
  auto queue_result = [&](uint32_t result_proc) {
    CallbackMessage m;
    m.host = caller;
    m.program = NLM_PROGRAM;
    m.version = h.version;
    m.procedure = result_proc;
    m.body.assign(body_buf, body_buf + body.pos());
    env_.monitor.queue_callback(std::move(m));
  };
  bool is_msg = proc >= NLMPROC_TEST_MSG && proc <= NLMPROC_UNLOCK_MSG;
  rpc::XdrWriter& out = is_msg ? body : reply;

  switch (proc) {
    case NLMPROC_NULL: send(reply); return;

    case NLMPROC_TEST:
    case NLMPROC_TEST_MSG: {
      Netobj cookie;
      bool exclusive;
      NlmLock lk;
      if (!read_netobj(r, &cookie) || !read_bool(r, &exclusive) || !read_lock(r, v4, &lk))
        return rpc::send_garbage_args(client, req);
      env_.files.follow_rename(&lk.fh, req);
      env_.stats.count(rpc::STAT_TEST);
      LockTable::Asker asker{caller, lk.svid, lk.owner};
      LockConflict c;
      // A client that the file's export does not admit learns nothing of
      // its locks.
      bool admitted = env_.access.admits(lk.fh, identity::HandleUse::read, h, client, req);
      bool found = admitted && env_.locks.find_conflict(lk.fh, exclusive, lk.offset, lk.length, &asker, &c);
      out.put_opaque(cookie.data, cookie.length);
      out.put(found || !admitted ? NLM_DENIED : NLM_GRANTED);
      if (!admitted) {
        out.put(0);  // an empty holder
        out.put(0);
        out.put(0);
        put_range(out, v4, 0, 0);
      } else if (found) {
        out.put(c.exclusive ? 1 : 0);
        out.put(c.svid);
        out.put_opaque(c.owner.data(), static_cast<uint32_t>(c.owner.size()));
        put_range(out, v4, c.offset, c.length);
      }
      if (proc == NLMPROC_TEST) return send(reply);
      if (body.ok()) queue_result(NLMPROC_TEST_RES);
      send(reply);  // TEST_MSG gets an empty reply
      return;
    }

    case NLMPROC_LOCK:
    case NLMPROC_LOCK_MSG:
    case NLMPROC_NM_LOCK: {
      Netobj cookie;
      bool block, exclusive, reclaim;
      NlmLock lk;
      uint32_t state;
      if (!read_netobj(r, &cookie) || !read_bool(r, &block) || !read_bool(r, &exclusive) || !read_lock(r, v4, &lk) ||
          !read_bool(r, &reclaim) || !r.get(&state))
        return rpc::send_garbage_args(client, req);
      env_.files.follow_rename(&lk.fh, req);
      env_.stats.count(rpc::STAT_LOCK);
      if (proc == NLMPROC_LOCK_MSG && env_.monitor.resend_result(caller, NLMPROC_LOCK_RES, cookie.data, cookie.length))
        return rpc::release_cache_slot(req);
      bool monitored = proc != NLMPROC_NM_LOCK;
      uint32_t status;
      if (!env_.access.admits(lk.fh, identity::HandleUse::read, h, client, req)) {
        status = NLM_DENIED;  // the policy refuses the file to the client
      } else if (env_.monitor.in_grace_period() && !reclaim) {
        status = NLM_DENIED_GRACE_PERIOD;
      } else {
        status = static_cast<uint32_t>(env_.locks.lock_attempt(caller, req, lk.fh, exclusive ? 1 : 0, monitored,
                                                               lk.offset, lk.length, lk.svid, lk.owner));
        if (status == NLM_DENIED && block && proc != NLMPROC_NM_LOCK) {
          BlockedLock b;
          b.file_handle = lk.fh;
          b.client_address = caller;
          b.monitored = monitored;
          b.exclusive = exclusive ? 1 : 0;
          b.svid = lk.svid;
          b.owner.assign(lk.owner.data, lk.owner.data + lk.owner.length);
          b.version = h.version;
          b.offset = lk.offset;
          b.length = lk.length;
          {
            Guard q(env_.sync.blocked_lock_queue_lock);
            // A client repeats a blocked request while it waits: one entry
            // per request, so that it is granted (and called back) once.
            bool queued = false;
            size_t of_client = 0;
            for (const BlockedLock& o : blocked_) {
              of_client += o.client_address == b.client_address;
              queued |= o.client_address == b.client_address && o.file_handle == b.file_handle &&
                        o.exclusive == b.exclusive && o.svid == b.svid && o.offset == b.offset &&
                        o.length == b.length && o.owner == b.owner;
            }
            // One client cannot make the queue grow without end.
            if (!queued && of_client >= MAX_BLOCKED_PER_CLIENT)
              status = NLM_DENIED_NOLOCKS;
            else if (!queued)
              blocked_.push_front(std::move(b));
          }
          if (status != NLM_DENIED_NOLOCKS) {
            env_.retry_event.set();
            status = NLM_BLOCKED;
          }
        }
        if (reclaim && status == NLM_GRANTED) fprintf(stderr, "zrwinsvr: %s reclaimed a lock\n", caller.text().c_str());
        // The host is recorded for the restart notice as soon as it holds
        // or waits for a monitored lock here, so that it reclaims its locks
        // after a restart.
        if (monitored && (status == NLM_GRANTED || status == NLM_BLOCKED) && !lk.fh.is_directory)
          env_.monitor.ensure_port_entry(caller, NLM_PROGRAM);
      }
      out.put_opaque(cookie.data, cookie.length);
      out.put(status);
      if (proc != NLMPROC_LOCK_MSG) return send(reply);
      if (body.ok()) queue_result(NLMPROC_LOCK_RES);
      return rpc::release_cache_slot(req);
    }

    case NLMPROC_CANCEL:
    case NLMPROC_CANCEL_MSG: {
      Netobj cookie;
      bool block, exclusive;
      NlmLock lk;
      if (!read_netobj(r, &cookie) || !read_bool(r, &block) || !read_bool(r, &exclusive) || !read_lock(r, v4, &lk))
        return rpc::send_garbage_args(client, req);
      env_.files.follow_rename(&lk.fh, req);
      if (proc == NLMPROC_CANCEL_MSG &&
          env_.monitor.resend_result(caller, NLMPROC_CANCEL_RES, cookie.data, cookie.length))
        return rpc::release_cache_slot(req);
      uint32_t status = NLM_GRANTED;
      if (!env_.access.admits(lk.fh, identity::HandleUse::read, h, client, req)) {
        status = NLM_DENIED;
      } else {
        Guard q(env_.sync.blocked_lock_queue_lock);
        uint32_t ex = exclusive ? 1 : 0;
        for (auto it = blocked_.begin(); it != blocked_.end(); ++it) {
          const BlockedLock& b = *it;
          if (b.client_address == caller && b.exclusive == ex && b.svid == lk.svid && b.offset == lk.offset &&
              b.file_handle == lk.fh &&
              b.owner == std::vector<uint8_t>(lk.owner.data, lk.owner.data + lk.owner.length)) {
            blocked_.erase(it);
            break;
          }
        }
      }
      out.put_opaque(cookie.data, cookie.length);
      out.put(status);
      if (proc == NLMPROC_CANCEL) return send(reply);
      if (body.ok()) queue_result(NLMPROC_CANCEL_RES);
      return rpc::release_cache_slot(req);
    }

    case NLMPROC_UNLOCK:
    case NLMPROC_UNLOCK_MSG: {
      Netobj cookie;
      NlmLock lk;
      if (!read_netobj(r, &cookie) || !read_lock(r, v4, &lk)) return rpc::send_garbage_args(client, req);
      env_.files.follow_rename(&lk.fh, req);
      env_.stats.count(rpc::STAT_UNLOCK);
      if (proc == NLMPROC_UNLOCK_MSG &&
          env_.monitor.resend_result(caller, NLMPROC_UNLOCK_RES, cookie.data, cookie.length))
        return rpc::release_cache_slot(req);
      uint32_t status = NLM_GRANTED;
      if (env_.monitor.in_grace_period())
        status = NLM_DENIED_GRACE_PERIOD;
      else if (!env_.access.admits(lk.fh, identity::HandleUse::read, h, client, req))
        status = NLM_DENIED;
      else
        env_.locks.unlock_range(caller, req, lk.fh, lk.offset, lk.length, lk.svid, lk.owner);
      out.put_opaque(cookie.data, cookie.length);
      out.put(status);
      if (proc == NLMPROC_UNLOCK) return send(reply);
      if (body.ok()) queue_result(NLMPROC_UNLOCK_RES);
      return rpc::release_cache_slot(req);
    }

    case NLMPROC_GRANTED: {
      // This server holds no locks elsewhere: nothing was waiting for it.
      Netobj cookie;
      if (!read_netobj(r, &cookie)) return rpc::send_garbage_args(client, req);
      reply.put_opaque(cookie.data, cookie.length);
      reply.put(NLM_DENIED);
      return send(reply);
    }

    case NLMPROC_GRANTED_MSG:
    case NLMPROC_TEST_RES:
    case NLMPROC_LOCK_RES:
    case NLMPROC_CANCEL_RES:
    case NLMPROC_UNLOCK_RES: return send(reply);

    case NLMPROC_GRANTED_RES: {
      Netobj cookie;
      if (read_netobj(r, &cookie)) env_.monitor.drop_granted(caller, cookie.data, cookie.length);
      return rpc::release_cache_slot(req);
    }

    case NLMPROC_SHARE: {
      Netobj cookie, fh, oh;
      uint32_t mode, access;
      bool reclaim;
      if (!read_netobj(r, &cookie) || !r.skip_opaque(MAX_NETOBJ) || !read_netobj(r, &fh) || !read_netobj(r, &oh) ||
          !r.get(&mode) || !r.get(&access) || !read_bool(r, &reclaim) || fh.length < FH_USED)
        return rpc::send_garbage_args(client, req);
      env_.stats.count(rpc::STAT_SHARE);
      fs::NfsFileHandle file;
      memcpy(&file, fh.data, FH_USED);
      env_.files.follow_rename(&file, req);
      uint32_t status = NLM_GRANTED;
      // No such mode or access, or the policy refuses the file to the client.
      if (mode > 3 || access > 3 ||
          !env_.access.admits(file, access & 2 ? identity::HandleUse::write_file : identity::HandleUse::read, h, client,
                              req)) {
        status = NLM_DENIED;
      } else {
        static constexpr uint32_t kSharing[4] = {platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE,
                                                 platform::FILE_SHARE_WRITE, platform::FILE_SHARE_READ, 0};
        static constexpr uint32_t kAccess[4] = {0, platform::GENERIC_READ, platform::GENERIC_WRITE,
                                                platform::GENERIC_READ | platform::GENERIC_WRITE};
        Guard t(env_.locks.table_lock());
        OwnerRef share_owner{oh.data, oh.length};
        LockHolder* same = file.is_directory ? nullptr : env_.locks.find_holder(caller, file, &share_owner);
        if (same && !(same->flags & HOLDER_BY_LOCK)) {
          // A repeat of a SHARE this owner holds already: it stands as it is
          // (another open would only leak a handle).
        } else if (!file.is_directory) {
          Guard f(env_.sync.core.open_file_lock);
          env_.files.close_cached_open(file, req, false);
          const char* path = env_.files.file_path(file, req);
          platform::NtHandle nt = platform::INVALID_HANDLE_VALUE;
          if (path) {
            std::string p = path;
            auto open = [&] {
              return env_.nt.create_file(p, kAccess[access], kSharing[mode], platform::OPEN_EXISTING,
                                         platform::FILE_FLAG_BACKUP_SEMANTICS);
            };
            nt = open();
            if (nt == platform::INVALID_HANDLE_VALUE && platform::get_last_error() == platform::ERROR_ACCESS_DENIED) {
              uint32_t attrs = env_.nt.get_file_attributes(p);
              if (attrs != platform::INVALID_FILE_ATTRIBUTES && (attrs & platform::FILE_ATTRIBUTE_READONLY)) {
                env_.nt.set_file_attributes(p, attrs & ~platform::FILE_ATTRIBUTE_READONLY);
                nt = open();
                env_.nt.set_file_attributes(p, attrs);
              }
            }
          }
          if (nt == platform::INVALID_HANDLE_VALUE) {
            status = NLM_DENIED;
          } else if (!env_.locks.add_share_holder(caller, file, OwnerRef{oh.data, oh.length}, nt, kAccess[access])) {
            env_.nt.close_handle(nt);
            status = NLM_DENIED;
          }
        }
      }
      reply.put_opaque(cookie.data, cookie.length);
      reply.put(status);
      reply.put(share_sequence_.fetch_add(1));
      return send(reply);
    }

    case NLMPROC_UNSHARE: {
      Netobj cookie, fh, oh;
      uint32_t mode, access;
      if (!read_netobj(r, &cookie) || !r.skip_opaque(MAX_NETOBJ) || !read_netobj(r, &fh) || !read_netobj(r, &oh) ||
          !r.get(&mode) || !r.get(&access) || fh.length < FH_USED)
        return rpc::send_garbage_args(client, req);
      env_.stats.count(rpc::STAT_UNSHARE);
      fs::NfsFileHandle file;
      memcpy(&file, fh.data, FH_USED);
      env_.files.follow_rename(&file, req);
      uint32_t status = NLM_GRANTED;
      if (!env_.access.admits(file, identity::HandleUse::read, h, client, req)) {
        status = NLM_DENIED;
      } else {
        Guard t(env_.locks.table_lock());
        OwnerRef owner{oh.data, oh.length};
        if (!file.is_directory)
          if (LockHolder* holder = env_.locks.find_holder(caller, file, &owner)) env_.locks.remove_holder(holder, req);
      }
      reply.put_opaque(cookie.data, cookie.length);
      reply.put(status);
      reply.put(share_sequence_.fetch_add(1));
      return send(reply);
    }

    case NLMPROC_FREE_ALL:
      // The arguments (the client's name and state) are not used: its
      // address names it.
      env_.stats.count(rpc::STAT_UNSHAREALL);
      fprintf(stderr, "zrwinsvr: FREE_ALL from %s\n", caller.text().c_str());
      release_client(caller);
      return send(reply);

    default: return rpc::send_proc_unavail(client, req);
  }
}

void nlm_dispatch(LockManager& manager, const rpc::CallHeader& h, const platform::IpAddress* client,
                  rpc::RpcRequest* req) {
  manager.dispatch(h, client, req);
}

}  // namespace export_lock
