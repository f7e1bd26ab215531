/*
 * Converts PC-NFS call bytes into argument structs and result structs into reply bytes. Decoders
 * read the fields strictly in wire order and often pass over single return values, because the
 * reader's ok() tells at the end whether any read failed. The encoders of the printer, job and
 * mapping lists ask for room before each entry and keep four bytes back for the end word, so a
 * list that is too long is cut between entries and still decodes.
 */
#include "identity/pcnfsd_xdr.h"

#include <cstring>

namespace identity::pcnfsd {

using rpc::XdrReader;
using rpc::XdrWriter;

namespace {

bool get_text(XdrReader& r, Text* out) {
  const uint8_t* p;
  uint32_t n;
  if (!r.get_opaque(&p, &n, MAX_STRING)) return false;
  // The lone zero byte makes has_zero() true, so handlers can refuse the name; an empty text would
  // pass for a name that was not given.
  if (std::memchr(p, 0, n))
    out->s.assign(1, '\0');
  else
    out->s.assign(reinterpret_cast<const char*>(p), n);
  return true;
}

bool put_string(XdrWriter& w, const std::string& s) { return w.put_opaque(s.data(), static_cast<uint32_t>(s.size())); }

constexpr uint32_t AUTH_RES_OK = 0;

}  // namespace

template <uint32_t Version>
bool decode_auth(XdrReader& r, AuthArgs* a) {
  if (Version == 2) r.skip_opaque(MAX_STRING);  // client name
  r.get_opaque(&a->user, &a->user_length, MAX_STRING);
  r.get_opaque(&a->password, &a->password_length, MAX_STRING);
  a->complete = r.ok();
  return true;
}
// The template's body is visible only here, so both versions must be instantiated for callers
// elsewhere.
template bool decode_auth<1>(XdrReader&, AuthArgs*);
template bool decode_auth<2>(XdrReader&, AuthArgs*);

// Fills the variable fields to their limits and leaves status at 0, without which the encoder
// would stop after one word. Version 2 then takes 12 + 68 + 260 + 4 + 4 = 348 bytes, which is
// AUTH2_RES.
void AuthRes::largest(AuthRes& r) {
  r.extra_gids.assign(MAX_EXTRA_GIDS, 0);
  r.home.assign(MAX_HOME, 'h');
}
void encode_auth1(XdrWriter& w, const AuthRes& r) {
  w.put(r.status);
  // A refusal is the status word alone; the ids follow only on success.
  if (r.status != AUTH_RES_OK) return;
  w.put(r.uid);
  w.put(r.gid);
}
void encode_auth2(XdrWriter& w, const AuthRes& r) {
  w.put(r.status);
  if (r.status != AUTH_RES_OK) return;
  w.put(r.uid);
  w.put(r.gid);
  w.put(static_cast<uint32_t>(r.extra_gids.size()));
  for (uint32_t g : r.extra_gids) w.put(g);
  put_string(w, r.home);
  w.put(r.umask);
  put_string(w, "");
}

bool decode_pr_init(XdrReader& r, PrInitArgs* a) {
  r.skip_opaque(MAX_STRING);  // client name
  return get_text(r, &a->printer);
}
void encode_pr_init1(XdrWriter& w, const PrInitRes& r) {
  w.put(r.status);
  put_string(w, r.dir);
}
void encode_pr_init2(XdrWriter& w, const PrInitRes& r) {
  encode_pr_init1(w, r);
  put_string(w, "");
}

bool decode_pr_start(XdrReader& r, PrStartArgs* a) {
  r.skip_opaque(MAX_STRING);  // client name
  get_text(r, &a->printer);
  // The name sent here has no say in who owns the job: the handler takes the owner from the call's
  // credential.
  r.skip_opaque(MAX_STRING);  // user name
  get_text(r, &a->file);
  return r.ok();
}
void encode_pr_start1(XdrWriter& w, const PrStartRes& r) { w.put(r.status); }
void encode_pr_start2(XdrWriter& w, const PrStartRes& r) {
  w.put(r.status);
  // The reply leaves once the job is queued, when the spooler may not have given it an id yet, so
  // a fixed one is sent.
  put_string(w, "0000");
  put_string(w, "");
}

void encode_info(XdrWriter& w, const InfoRes& r) {
  put_string(w, "");  // vers
  put_string(w, "");  // comment
  w.put(static_cast<uint32_t>(r.facilities.size()));
  for (int32_t f : r.facilities) w.put(static_cast<uint32_t>(f));
}

void encode_pr_list(XdrWriter& w, const PrListRes& r) {
  put_string(w, "");
  for (const std::string& q : r.queues) {
    // Covers the word announcing an entry, the name twice, two empty strings and the end word. A
    // 5-letter name pads to 8, giving 4 + 2 * 12 + 8 + 4 = 40.
    uint64_t need = 4 + 2 * (4 + rpc::padded_length(static_cast<uint32_t>(q.size()))) + 8 + 4;
    if (!w.fits(need)) break;  // the end word still fits
    w.put(1);
    put_string(w, q);   // printer name
    put_string(w, q);   // device
    put_string(w, "");  // remote host
    put_string(w, "");  // comment
  }
  w.put(0);
}

bool decode_pr_queue(XdrReader& r, PrQueueArgs* a) {
  get_text(r, &a->printer);
  r.skip_opaque(MAX_STRING);  // client name
  get_text(r, &a->user);
  r.get(&a->just_mine);
  return r.ok();
}
void encode_pr_queue(XdrWriter& w, const PrQueueRes& r) {
  w.put(r.status);
  put_string(w, r.comment);
  w.put(r.just_mine);
  w.put(r.queue_length);
  // The count precedes the entries, before it is known how many fit, so its place is kept for
  // correction. If 10 jobs are given and 7 fit, it is rewritten to 7 while queue_length stays
  // unchanged.
  uint8_t* shown_at = w.fits(4) ? w.here() : nullptr;
  w.put(r.shown);
  uint32_t written = 0;
  for (const QueueEntry& e : r.entries) {
    uint64_t need = 8 + 4;
    for (const std::string* s : {&e.id, &e.size, &e.status, &e.system, &e.user, &e.file})
      need += 4 + rpc::padded_length(static_cast<uint32_t>(s->size()));
    need += 4 + 4;  // empty comment, end word
    if (!w.fits(need)) break;
    w.put(1);
    w.put(e.position);
    put_string(w, e.id);
    put_string(w, e.size);
    put_string(w, e.status);
    put_string(w, e.system);
    put_string(w, e.user);
    put_string(w, e.file);
    put_string(w, "");
    ++written;
  }
  w.put(0);
  // Jobs left out for want of room are not counted as shown.
  if (shown_at && written != r.shown) rpc::xdr_put_long(shown_at, written);
}

bool decode_pr_status(XdrReader& r, PrStatusArgs* a) { return get_text(r, &a->printer); }
// Both texts at full length encode to 20 + 56 + 36 = 112 bytes, the value of PR_STATUS_RES; a
// longer message buffer in the handler needs these limits raised too.
void PrStatusRes::largest(PrStatusRes& r) {
  r.text.assign(STATUS_TEXT_MAX, 't');
  r.comment.assign(COMMENT_MAX, 'c');
}
void encode_pr_status(XdrWriter& w, const PrStatusRes& r) {
  w.put(r.status);
  w.put(r.available);
  w.put(r.printing);
  w.put(r.queue_length);
  w.put(r.needs_operator);
  put_string(w, r.text);
  put_string(w, r.comment);
}

void encode_fixed(XdrWriter& w, const FixedRes& r) {
  w.put(r.status);
  put_string(w, "");
}

bool decode_mapid(XdrReader& r, MapidArgs* a) {
  r.skip_opaque(MAX_STRING);  // comment
  uint32_t more = 0;
  // Each item takes at least 16 bytes of the call, so the list is bounded
  // by what arrived.
  while (r.get(&more) && more != 0) {
    MapItem m;
    const uint8_t* name;
    uint32_t n;
    r.get(&m.kind);
    r.get(&m.id);
    // A call that ends inside an item also fails here, so the two unchecked reads above cannot add
    // a half-read item.
    if (!r.get_opaque(&name, &n, MAX_STRING)) break;
    // An empty name counts as none, leaving has_name false.
    if (n > 0) {
      m.has_name = true;
      m.name.assign(reinterpret_cast<const char*>(name), n);
    }
    a->items.push_back(std::move(m));
  }
  // False also when the call ends without the closing zero word, since the loop's own read then
  // failed.
  return r.ok();
}
void encode_mapid(XdrWriter& w, const MapidRes& r) {
  put_string(w, "");
  for (const MapAnswer& m : r.answers) {
    // The 20 bytes are the entry word, kind, status, id and name length. For "amy", padded to 4,
    // the test asks for 20 + 4 + 4 = 28, end word included.
    if (!w.fits(20 + rpc::padded_length(static_cast<uint32_t>(m.name.size())) + 4)) break;
    w.put(1);
    w.put(m.kind);
    w.put(m.status);
    w.put(m.id);
    put_string(w, m.name);
  }
  w.put(0);
}

}  // namespace identity::pcnfsd
