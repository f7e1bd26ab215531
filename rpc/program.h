// The programs the server serves, as rpc sees them: every program registers
// its tables with the registry for a range of versions at start, and the
// dispatch finds the table of a call by (program, version) there. A table
// is one procedure per number, each in the same shape: a decoder turns the
// arguments into a struct, the body runs on structs (never wire words), and
// an encoder writes the results in place, within the procedure's maximum
// result size.
#pragma once
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <vector>

#include "rpc/request.h"
#include "rpc/statistics.h"

namespace rpc {

// A procedure that no counter counts.
constexpr int NO_STAT = -1;
// The room the dispatch gives a procedure's argument and result structs.
constexpr size_t PROCEDURE_ARGS_SPACE = 1024;
constexpr size_t PROCEDURE_RES_SPACE = 512;

// What a procedure body is handed besides its arguments and results.
struct ProcedureCall {
  ProcedureCall(void* e, const CallHeader& hd, const platform::IpAddress* cl, RpcRequest* r)
      : env(e), h(hd), client(cl), req(r) {}
  void* env;  // the program's environment, as registered
  const CallHeader& h;
  const platform::IpAddress* client;
  RpcRequest* req;
};

// One procedure. `run` fills the results and returns true for them to be
// encoded and sent, or false when it answered the call itself (or dropped
// it, or handed it on). `largest` fills results with the largest values
// the encoder can be given (a table test checks max_result against it).
// `columns` are the program's own (NFS: the handles the arguments name).
// A procedure without a body answers PROC_UNAVAIL.
struct Procedure {
  int stat;
  bool (*decode)(XdrReader& r, void* args);
  bool (*run)(ProcedureCall& c, const void* args, void* res);
  void (*encode)(XdrWriter& w, const void* res);
  void (*destroy)(void* args, void* res);
  void (*largest)(void* res);
  size_t max_result;
  const void* columns;
};

// Results at their largest: R::largest(r) where the struct has one (its
// optional parts present, its texts and lists at their longest), else as
// default-constructed (status 0: success).
template <class R>
auto fill_largest(R& r, int) -> decltype(R::largest(r), void()) {
  R::largest(r);
}
template <class R>
void fill_largest(R&, long) {}

// The table entry of a procedure: A and R are its argument and result
// structs.
template <class A, class R, bool (*Decode)(XdrReader&, A*), bool (*Run)(ProcedureCall&, const A&, R&),
          void (*Encode)(XdrWriter&, const R&)>
constexpr Procedure procedure(int stat, size_t max_result, const void* columns = nullptr) {
  static_assert(sizeof(A) <= PROCEDURE_ARGS_SPACE && sizeof(R) <= PROCEDURE_RES_SPACE);
  static_assert(alignof(A) <= 8 && alignof(R) <= 8);
  return Procedure{
      stat,
      [](XdrReader& r, void* a) { return Decode(r, new (a) A()); },
      [](ProcedureCall& c, const void* a, void* r) { return Run(c, *static_cast<const A*>(a), *new (r) R()); },
      [](XdrWriter& w, const void* r) { Encode(w, *static_cast<const R*>(r)); },
      [](void* a, void* r) {
        if (a) static_cast<A*>(a)->~A();
        if (r) static_cast<R*>(r)->~R();
      },
      [](void* r) { fill_largest(*new (r) R(), 0); },
      max_result,
      columns};
}

// Arguments and results of a procedure that has none (NULL and its kind).
struct NoArgs {};
struct NoRes {};
inline bool decode_no_args(XdrReader&, NoArgs*) { return true; }
inline void encode_no_res(XdrWriter&, const NoRes&) {}
inline bool run_nothing(ProcedureCall&, const NoArgs&, NoRes&) { return true; }
// NULL: empty results, counted in `stat`.
constexpr Procedure null_procedure(int stat) {
  return procedure<NoArgs, NoRes, decode_no_args, run_nothing, encode_no_res>(stat, 0);
}
// A number not served: PROC_UNAVAIL, not counted.
constexpr Procedure unavailable_procedure() {
  return Procedure{NO_STAT, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr};
}

struct ProgramVersions;
// Serves one call of a registered range; the default is serve_procedures.
using ServeCall = void (*)(const ProgramVersions& v, const CallHeader& h, const platform::IpAddress* client,
                           RpcRequest* req);

// One registration: a program's versions low..high and their table (one
// table for the whole range; the bodies read h.version where the versions
// differ). `answers_low..answers_high` is the range of versions routed here
// although not served: they are answered PROG_MISMATCH with low and high
// (PCNFSD version 1 answers every version that version 2 does not take).
struct ProgramVersions {
  uint32_t program = 0;
  uint32_t low = 0, high = 0;
  const Procedure* procedures = nullptr;
  uint32_t count = 0;
  void* env = nullptr;
  ServeCall serve = nullptr;
  uint32_t answers_low = 1, answers_high = 0;  // none
  // Calls over TCP may carry the large stream transfers (NFS 3's READ and
  // WRITE); every other call fits the record's own receive area.
  bool large_stream_calls = false;
  bool serves(uint32_t version) const { return version >= low && version <= high; }
  bool answers(uint32_t version) const { return version >= answers_low && version <= answers_high; }
};

// The registration of one version served from `table` (count entries).
inline ProgramVersions one_version(uint32_t program, uint32_t version, const Procedure* table, size_t count,
                                   void* env) {
  ProgramVersions v;
  v.program = program;
  v.low = v.high = version;
  v.procedures = table;
  v.count = static_cast<uint32_t>(count);
  v.env = env;
  return v;
}

// The registry: filled at start, before the transports run, and only read
// after (the dispatch reads it on every receiving thread without a lock).
class ProgramRegistry {
 public:
  void add(const ProgramVersions& v);
  // The registration serving (program, version), else the one that answers
  // it; nullptr when none does. *known: the program has a registration;
  // *low and *high: the lowest and highest versions served.
  const ProgramVersions* find(uint32_t program, uint32_t version, bool* known, uint32_t* low, uint32_t* high) const;
  const std::vector<ProgramVersions>& all() const { return entries_; }
  void clear() { entries_.clear(); }

 private:
  std::vector<ProgramVersions> entries_;
};

// Serves a call from its registration's table: PROC_UNAVAIL for a number
// the table does not serve; counts the call; GARBAGE_ARGS when the
// arguments do not decode; runs the body; encodes its results within the
// procedure's maximum and sends them (should an encoder ever overrun its
// maximum, the call goes unanswered rather than half-written).
void serve_procedures(const ProgramVersions& v, const CallHeader& h, const platform::IpAddress* client,
                      RpcRequest* req);

// The procedure of number `procedure`, or nullptr when the table does not
// serve it (no entry, or an entry without a body).
const Procedure* find_procedure(const ProgramVersions& v, uint32_t procedure);

// Encodes `res` with `p`'s encoder within its maximum and sends the
// results: for a body that finishes its call later, on another thread.
// False (and the call's cache slot released) when the encoder overran.
bool send_results(const Procedure& p, const void* res, const platform::IpAddress* client, RpcRequest* req);

// The same for results encoded by `encode` within `max_result`.
template <class R>
bool send_encoded(void (*encode)(XdrWriter&, const R&), const R& res, size_t max_result,
                  const platform::IpAddress* client, RpcRequest* req) {
  XdrWriter w(req->reply_area, REPLY_HEADER_SIZE + (max_result < result_room(req) ? max_result : result_room(req)),
              REPLY_HEADER_SIZE);
  encode(w, res);
  if (!w.ok()) {
    release_cache_slot(req);
    return false;
  }
  send_reply(req->socket, client, result_length(w), req);
  return true;
}

}  // namespace rpc
