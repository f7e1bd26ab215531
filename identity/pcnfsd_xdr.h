// The PC-NFS daemon's wire forms (versions 1 and 2): per procedure the
// arguments and the results, each with its decoder or encoder over the
// bounded XDR reader and writer. The procedures (pcnfsd.cpp,
// pcnfsd_print.cpp) see only these structs; nothing here decides. Texts
// the arguments carry point into the call.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rpc/xdr.h"

namespace identity::pcnfsd {

// Longest user name, password, client name, printer, file or comment read
// from a call.
constexpr uint32_t MAX_STRING = 1024;

// The pieces of the results: a word, a string of at most n bytes.
constexpr size_t ST = 4;
constexpr size_t string_size(size_t n) { return 4 + ((n + 3) & ~size_t{3}); }

// A string argument as text. A text with a zero byte inside is kept as the
// text "\0" alone (it would name something else once terminated).
struct Text {
  std::string s;
  bool has_zero() const { return s.find('\0') != std::string::npos; }
};

// AUTH: the user name and password (obscured, pointing into the call,
// which the procedure wipes); version 2 sends the client name first.
// `complete` is false for a call too short for them (the procedure wipes
// it and answers GARBAGE_ARGS).
struct AuthArgs {
  bool complete = false;
  const uint8_t* user = nullptr;
  uint32_t user_length = 0;
  const uint8_t* password = nullptr;
  uint32_t password_length = 0;
};
template <uint32_t Version>
bool decode_auth(rpc::XdrReader& r, AuthArgs* a);

constexpr uint32_t MAX_EXTRA_GIDS = 16;
constexpr size_t MAX_HOME = 255;
struct AuthRes {
  uint32_t status = 0;
  uint32_t uid = 0, gid = 0;
  std::vector<uint32_t> extra_gids;
  std::string home;
  uint32_t umask = 0;
  static void largest(AuthRes& r);
};
void encode_auth1(rpc::XdrWriter& w, const AuthRes& r);
void encode_auth2(rpc::XdrWriter& w, const AuthRes& r);
constexpr size_t AUTH1_RES = ST + 4 + 4;
constexpr size_t AUTH2_RES = ST + 4 + 4 + (4 + 4 * MAX_EXTRA_GIDS) + string_size(MAX_HOME) + 4 + string_size(0);

// PR_INIT: the client name (skipped) and the printer.
struct PrInitArgs {
  Text printer;
};
bool decode_pr_init(rpc::XdrReader& r, PrInitArgs* a);
struct PrInitRes {
  uint32_t status = 0;
  std::string dir;
};
void encode_pr_init1(rpc::XdrWriter& w, const PrInitRes& r);
void encode_pr_init2(rpc::XdrWriter& w, const PrInitRes& r);

// PR_START: the client name (skipped), printer, user name (skipped) and
// spool file; the options that may follow are not read.
struct PrStartArgs {
  Text printer, file;
};
bool decode_pr_start(rpc::XdrReader& r, PrStartArgs* a);
struct PrStartRes {
  uint32_t status = 0;
};
void encode_pr_start1(rpc::XdrWriter& w, const PrStartRes& r);
// Version 2: with the job id "0000" and an empty comment.
void encode_pr_start2(rpc::XdrWriter& w, const PrStartRes& r);
constexpr size_t PR_START1_RES = ST;
constexpr size_t PR_START2_RES = ST + string_size(4) + string_size(0);

// INFO: the facilities of version 2 (-1: not supported).
struct InfoRes {
  std::vector<int32_t> facilities;
};
void encode_info(rpc::XdrWriter& w, const InfoRes& r);

// PR_LIST: the printer queues.
struct PrListRes {
  std::vector<std::string> queues;
};
void encode_pr_list(rpc::XdrWriter& w, const PrListRes& r);

// PR_QUEUE: printer, client name (skipped), user, just_mine.
struct PrQueueArgs {
  Text printer, user;
  uint32_t just_mine = 0;
};
bool decode_pr_queue(rpc::XdrReader& r, PrQueueArgs* a);
struct QueueEntry {
  uint32_t position = 0;
  std::string id, size, status, system, user, file;
};
struct PrQueueRes {
  uint32_t status = 0;
  std::string comment;
  uint32_t just_mine = 0;
  uint32_t queue_length = 0;
  uint32_t shown = 0;
  std::vector<QueueEntry> entries;
};
// Jobs that do not fit the results are left out and not counted as shown.
void encode_pr_queue(rpc::XdrWriter& w, const PrQueueRes& r);

// PR_STATUS: the printer.
struct PrStatusArgs {
  Text printer;
};
bool decode_pr_status(rpc::XdrReader& r, PrStatusArgs* a);
// The status text and the comment come from message buffers of 50 and 30
// bytes.
constexpr size_t STATUS_TEXT_MAX = 49;
constexpr size_t COMMENT_MAX = 29;
struct PrStatusRes {
  uint32_t status = 0;
  uint32_t available = 0, printing = 0, queue_length = 0, needs_operator = 0;
  std::string text, comment;
  static void largest(PrStatusRes& r);
};
void encode_pr_status(rpc::XdrWriter& w, const PrStatusRes& r);
constexpr size_t PR_STATUS_RES = ST + 4 * 4 + string_size(STATUS_TEXT_MAX) + string_size(COMMENT_MAX);

// PR_CANCEL, PR_ADMIN, PR_REQUEUE, PR_HOLD, PR_RELEASE, ALERT: a status
// and an empty comment.
struct FixedRes {
  uint32_t status = 0;
};
void encode_fixed(rpc::XdrWriter& w, const FixedRes& r);
constexpr size_t FIXED_RES = ST + string_size(0);

// MAPID: the comment (skipped) and the list of requests.
struct MapItem {
  uint32_t kind = 0, id = 0;
  bool has_name = false;
  std::string name;
};
struct MapidArgs {
  std::vector<MapItem> items;
};
bool decode_mapid(rpc::XdrReader& r, MapidArgs* a);
struct MapAnswer {
  uint32_t kind = 0, status = 0, id = 0;
  std::string name;
};
struct MapidRes {
  std::vector<MapAnswer> answers;
};
// An answer that would not fit the results ends the list early.
void encode_mapid(rpc::XdrWriter& w, const MapidRes& r);

}  // namespace identity::pcnfsd
