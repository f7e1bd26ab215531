// zrwinsvr-idmap: adds, removes and lists the uid and gid mappings and the
// default user of the server, in its registry file. Accounts are resolved
// to SIDs as the server resolves the names clients send.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "identity/identity_maps.h"
#include "platform/security/accounts.h"
#include "platform/system/registry.h"
#include "platform/system_calls.h"

using namespace identity;

namespace {

// Exit status for a wrong command line: an unknown option or command, a wrong number of arguments,
// or an id that parse_id refuses. Failures past that point, such as an unknown account or a
// registry file that cannot be read or written, give 1.
constexpr int EXIT_USAGE = 2;

constexpr char kHelp[] =
    "Usage: zrwinsvr-idmap [--registry PATH] COMMAND [ARGUMENTS]\n"
    "\n"
    "Edits the uid and gid mappings and the default user of zrwinsvr in its\n"
    "registry file: PATH, else $ZRWINSVR_REGISTRY, else /etc/zrwinsvr/registry.reg.\n"
    "Accounts are named as clients name them: \"alice\" or \"DOMAIN\\alice\".\n"
    "\n"
    "Commands:\n"
    "  add-user NAME UID       map uid UID (0 to 4294967294) to the account NAME\n"
    "  add-group NAME GID      map gid GID (0 to 4294967294) to the group NAME\n"
    "  remove-user NAME        remove the uid mapping named NAME\n"
    "  remove-group NAME       remove the gid mapping named NAME\n"
    "  set-default-user NAME   let callers that no mapping names act as NAME\n"
    "  clear-default-user      have no default user\n"
    "  list                    show the mappings and the default user\n"
    "\n"
    "Mappings are values of the keys UidMapping and GidMapping under\n"
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvantis\\Veltrano\\ZODIvivuv\\CurrentVersion,\n"
    "named by the account; the default user is the first value of DefaultUser.\n"
    "When two mappings give one id, the one listed last wins. The file is\n"
    "rewritten whole through a temporary file renamed into place.\n"
    "\n"
    "A running server reads the mappings again on service control code 129\n"
    "and the default user on 203: zrwinsvr control 129; zrwinsvr control 203.\n";

// Takes a whole string of decimal digits and leaves *id alone on failure. The first character is
// tested because strtoull itself skips leading blanks and accepts a sign, so "-1" would come back
// as a huge number. "12x" fails because end stops at the x.
bool parse_id(const char* text, uint32_t* id) {
  if (text[0] < '0' || text[0] > '9') return false;
  // strtoull reports overflow through errno and does not clear it on success, so an older error
  // would otherwise look like a bad id.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  // The comparison is made on the wide value, before the cast: 4294967296 would narrow to 0. NO_ID
  // itself is refused because a mapping value that carries it stands for the default user.
  if (errno != 0 || *end != '\0' || v >= NO_ID) return false;
  *id = static_cast<uint32_t>(v);
  return true;
}

// Prints its own message when the account is unknown, so callers only return their status. *sid is
// written on success alone.
bool account_sid(const std::string& name, bool group, platform::Sid* sid) {
  platform::AccountInfo info;
  if (!lookup_account(name, group, &info)) {
    std::fprintf(stderr, "zrwinsvr-idmap: no %s account '%s'\n", group ? "group" : "user", name.c_str());
    return false;
  }
  *sid = info.sid;
  return true;
}

// Passes the result of a registry write through, so that a caller can wrap the write in its
// condition. The write runs while the argument is evaluated, which is why errno can still be read
// here for the reason.
bool saved(platform::Registry& reg, bool ok) {
  if (!ok)
    std::fprintf(stderr, "zrwinsvr-idmap: cannot write %s: %s\n", reg.path().c_str(),
                 platform::errno_text(errno).c_str());
  return ok;
}

// The id is checked before the account, so a malformed id gives EXIT_USAGE even when the name is
// unknown too. Nothing is written until both have passed.
int add_mapping(platform::Registry& reg, bool group, const std::string& name, const char* id_text) {
  uint32_t id = 0;
  if (!parse_id(id_text, &id)) {
    std::fprintf(stderr, "zrwinsvr-idmap: '%s' is no %s (0 to 4294967294)\n", id_text, group ? "gid" : "uid");
    return EXIT_USAGE;
  }
  platform::Sid sid;
  if (!account_sid(name, group, &sid)) return 1;
  const char* key = group ? GID_MAPPING_KEY : UID_MAPPING_KEY;
  // Only warns; the mapping is written all the same. With uid 500 held by "alice", adding "bob" as
  // 500 prints the note if the two SIDs differ, but not if both names lead to one SID. A value
  // with the new name, in any letter case, is passed over, as are values that do not decode.
  for (const platform::RegValue& v : reg.enum_values(key)) {
    uint32_t other = 0;
    platform::Sid other_sid;
    if (strcasecmp(v.name.c_str(), name.c_str()) != 0 && decode_mapping_value(v.data, &other, &other_sid) &&
        other == id && !(other_sid == sid))
      std::fprintf(stderr, "zrwinsvr-idmap: note: %s %u is also mapped, to another account, by '%s'\n",
                   group ? "gid" : "uid", id, v.name.c_str());
  }
  if (!saved(reg, reg.set_value(key, {name, platform::REG_BINARY, encode_mapping_value(id, sid)}))) return 1;
  std::printf("%s %u -> %s (%s)\n", group ? "gid" : "uid", id, name.c_str(), sid.to_string().c_str());
  return 0;
}

// Goes by the value's name without looking up the account, so a mapping can still be removed after
// its account is gone.
int remove_mapping(platform::Registry& reg, bool group, const std::string& name) {
  const char* key = group ? GID_MAPPING_KEY : UID_MAPPING_KEY;
  platform::RegValue v;
  if (!reg.query_value(key, name, &v)) {
    std::fprintf(stderr, "zrwinsvr-idmap: no %s mapping named '%s'\n", group ? "gid" : "uid", name.c_str());
    return 1;
  }
  return saved(reg, reg.delete_value(key, name)) ? 0 : 1;
}

// The new value is written before the others are deleted, so a failure part way leaves it beside
// older values instead of leaving the key without a default user. NO_ID in the id field is what
// marks the value as a default user.
int set_default_user(platform::Registry& reg, const std::string& name) {
  platform::Sid sid;
  if (!account_sid(name, false, &sid)) return 1;
  // Only the key's first value counts: ours is made the only one.
  if (!saved(reg, reg.set_value(DEFAULT_USER_KEY, {name, platform::REG_BINARY, encode_mapping_value(NO_ID, sid)})))
    return 1;
  for (const platform::RegValue& v : reg.enum_values(DEFAULT_USER_KEY)) {
    if (strcasecmp(v.name.c_str(), name.c_str()) != 0 && !saved(reg, reg.delete_value(DEFAULT_USER_KEY, v.name)))
      return 1;
  }
  std::printf("default user: %s (%s)\n", name.c_str(), sid.to_string().c_str());
  return 0;
}

// Removes the DefaultUser key and the UidMapping values that would name a
// default user without it.
int clear_default_user(platform::Registry& reg) {
  // Set when either place held a default user. It only picks the message: clearing when there is
  // none still succeeds.
  bool any = false;
  if (reg.key_exists(DEFAULT_USER_KEY)) {
    if (!saved(reg, reg.delete_key(DEFAULT_USER_KEY))) return 1;
    any = true;
  }
  for (const platform::RegValue& v : reg.enum_values(UID_MAPPING_KEY)) {
    uint32_t id = 0;
    platform::Sid sid;
    // Ordinary mappings and values that do not decode stay; only those carrying NO_ID go.
    if (decode_mapping_value(v.data, &id, &sid) && id == NO_ID) {
      if (!saved(reg, reg.delete_value(UID_MAPPING_KEY, v.name))) return 1;
      any = true;
    }
  }
  std::printf(any ? "default user cleared\n" : "there was no default user\n");
  return 0;
}

// Gives text in the form the commands accept, "DOMAIN\alice", or just "alice" when the domain is
// empty. An unknown SID yields a phrase instead of an error, so a listing carries on past deleted
// accounts.
std::string account_of(const platform::Sid& sid) {
  platform::AccountInfo info;
  if (!platform::lookup_account_sid("", sid, &info)) return "no such account";
  return info.domain.empty() ? info.name : info.domain + "\\" + info.name;
}

// One key's values as the server reads them.
void list_key(const platform::Registry& reg, const char* key, const char* title, bool binary_only) {
  std::printf("%s:\n", title);
  const std::vector<platform::RegValue> values = reg.enum_values(key);
  if (values.empty()) std::printf("  (none)\n");
  for (size_t i = 0; i < values.size(); ++i) {
    const platform::RegValue& v = values[i];
    // Ends the listing instead of skipping one value, because the values after it are not read
    // either. The name is cut to 60 characters here since it may itself be what is too long.
    if (!fits_value_buffers(v)) {
      std::printf("  %-24.60s  too long: not read, nor any value after it\n", v.name.c_str());
      break;
    }
    uint32_t id = 0;
    platform::Sid sid;
    if (binary_only && v.type != platform::REG_BINARY) {
      std::printf("  %-24s  skipped: not REG_BINARY\n", v.name.c_str());
    } else if (!decode_mapping_value(v.data, &id, &sid)) {
      std::printf("  %-24s  damaged: skipped\n", v.name.c_str());
    } else if (id == NO_ID) {
      std::printf("  %-24s  default user %s (%s)\n", v.name.c_str(), sid.to_string().c_str(), account_of(sid).c_str());
    } else {
      std::printf("  %-24s  %10u  %s (%s)\n", v.name.c_str(), id, sid.to_string().c_str(), account_of(sid).c_str());
    }
  }
}

// The uid key is listed whatever the type of its values, while the gid key takes REG_BINARY alone.
int list(const platform::Registry& reg) {
  list_key(reg, UID_MAPPING_KEY, "uid mappings (UidMapping)", false);
  list_key(reg, GID_MAPPING_KEY, "gid mappings (GidMapping)", true);
  if (reg.key_exists(DEFAULT_USER_KEY)) {
    const std::vector<platform::RegValue> values = reg.enum_values(DEFAULT_USER_KEY);
    uint32_t id = 0;
    platform::Sid sid;
    // The emptiness test must come first, as it guards values[0]. A first value holding an
    // ordinary id, say 500, counts as no default user even if a later value carries NO_ID.
    if (!values.empty() && fits_value_buffers(values[0]) && decode_mapping_value(values[0].data, &id, &sid) &&
        id == NO_ID)
      std::printf("default user (DefaultUser): %s %s (%s)\n", values[0].name.c_str(), sid.to_string().c_str(),
                  account_of(sid).c_str());
    else
      std::printf("default user (DefaultUser): none (the key's first value names nobody)\n");
    std::printf("  (UidMapping's default-user values are ignored while DefaultUser exists)\n");
  }
  return 0;
}

// Returns the exit status so that main can return the call itself.
int usage_error(const char* why) {
  std::fprintf(stderr, "zrwinsvr-idmap: %s\nTry 'zrwinsvr-idmap --help'.\n", why);
  return EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = platform::Registry::default_path();
  int i = 1;
  // Options are taken only ahead of the command: the first argument without a leading dash ends
  // the loop, and everything after it reaches the command as it stands. --registry as the last
  // argument has no path to take and is reported as an unknown option.
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--registry") == 0 && i + 1 < argc) {
      path = argv[++i];
    } else {
      return usage_error((std::string("unknown option ") + argv[i]).c_str());
    }
  }
  if (i >= argc) return usage_error("no command");
  const std::string command = argv[i];
  // Empty when the command is the last argument; the check on i above keeps the range valid.
  const std::vector<std::string> args(argv + i + 1, argv + argc);
  struct Command {
    const char* name;
    size_t args;
  };
  // The argument counts here are what allow args[0] and args[1] to be used unchecked below. A new
  // command needs both a row here and a branch below, since a command with no branch falls through
  // to list.
  const Command commands[] = {{"add-user", 2},     {"add-group", 2},        {"remove-user", 1},
                              {"remove-group", 1}, {"set-default-user", 1}, {"clear-default-user", 0},
                              {"list", 0}};
  const Command* found = nullptr;
  for (const Command& c : commands)
    if (command == c.name) found = &c;
  if (!found) return usage_error(("unknown command " + command).c_str());
  if (args.size() != found->args) return usage_error(("wrong number of arguments for " + command).c_str());

  // A file that cannot be read is never written over.
  platform::Registry reg(path);
  std::string error;
  if (!reg.load(&error)) {
    std::fprintf(stderr, "zrwinsvr-idmap: %s\n", error.c_str());
    return 1;
  }
  if (command == "add-user") return add_mapping(reg, false, args[0], args[1].c_str());
  if (command == "add-group") return add_mapping(reg, true, args[0], args[1].c_str());
  if (command == "remove-user") return remove_mapping(reg, false, args[0]);
  if (command == "remove-group") return remove_mapping(reg, true, args[0]);
  if (command == "set-default-user") return set_default_user(reg, args[0]);
  if (command == "clear-default-user") return clear_default_user(reg);
  return list(reg);
}
