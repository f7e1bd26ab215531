// Drives over temporary directories (C: NTFS, E: CDFS, F: FAT), identity
// maps from a registry file, and the security environment over both, for
// the tests of owners, modes, descriptors and access checks.
#pragma once
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "identity/security_mode.h"
#include "platform/files/nt_file_system.h"
#include "platform/security/file_security.h"
#include "platform/security/security_descriptor.h"
#include "tests/identity/identity_fixture.h"

namespace identity_test {

using namespace identity;

using platform::DELETE;
using platform::FILE_ALL_ACCESS;
using platform::FILE_EXECUTE;
using platform::FILE_GENERIC_EXECUTE;
using platform::FILE_GENERIC_READ;
using platform::FILE_GENERIC_WRITE;
using platform::FILE_READ_DATA;
using platform::FILE_WRITE_DATA;
constexpr uint8_t IO = platform::INHERIT_ONLY_ACE;
constexpr uint8_t CI = platform::CONTAINER_INHERIT_ACE;
constexpr uint8_t OI = platform::OBJECT_INHERIT_ACE;

// Accounts the registry maps: O (uid 1000), O2 (uid 2000), G (gid 50),
// G2 (gid 70); L (uid 3000) and LG (gid 60) are Linux accounts.
constexpr char O[] = "S-1-5-21-5-5-5-1000";
// The last number of a SID does not give the id: G ends in 500 but has gid 50. The ids come only
// from the registry lines of identity_keys().
constexpr char O2[] = "S-1-5-21-5-5-5-2000";
constexpr char G[] = "S-1-5-21-5-5-5-500";
constexpr char G2[] = "S-1-5-21-5-5-5-700";
constexpr char L[] = "S-1-22-1-3000";
constexpr char LG[] = "S-1-22-2-60";
// W is Everyone and ADM is BUILTIN\Administrators; identity_keys() maps neither.
constexpr char W[] = "S-1-1-0";
constexpr char ADM[] = "S-1-5-32-544";

// Each mapping line belongs to the key line before it, so the group entries must follow
// GID_MAPPING_KEY. A test may append a further key to the result, as the default-user test does.
inline std::string identity_keys() {
  return key_line(UID_MAPPING_KEY) + mapping_line("o", 1000, O) + mapping_line("o2", 2000, O2) +
         mapping_line("l", 3000, L) + key_line(GID_MAPPING_KEY) + mapping_line("g", 50, G) +
         mapping_line("g2", 70, G2) + mapping_line("lg", 60, LG);
}

inline platform::Ace allow(const char* who, uint32_t mask, uint8_t flags = 0) {
  return platform::make_ace(platform::ACCESS_ALLOWED_ACE_TYPE, flags, mask, sid(who));
}
inline platform::Ace deny(const char* who, uint32_t mask, uint8_t flags = 0) {
  return platform::make_ace(platform::ACCESS_DENIED_ACE_TYPE, flags, mask, sid(who));
}

// A null owner or group stays unset. The DACL is set even when aces is empty, which gives an empty
// DACL, not a missing or a NULL one; tests that need those two edit the result.
inline platform::SecurityDescriptor descriptor(const char* owner, const char* group,
                                               const std::vector<platform::Ace>& aces, bool group_defaulted = false) {
  platform::SecurityDescriptor sd;
  if (owner) sd.set_owner(sid(owner), false);
  if (group) sd.set_group(sid(group), group_defaulted);
  platform::Acl dacl;
  dacl.aces = aces;
  sd.set_dacl(dacl, false);
  return sd;
}

// "A O 0x001f01ff, D W/CI 0x00000002": type, trustee (by the names above),
// flags, mask, in DACL order; "no DACL" when there is none.
inline std::string dacl_text(const platform::SecurityDescriptor& sd) {
  const platform::Acl* dacl = sd.present_dacl();
  if (!dacl) return "no DACL";
  const std::pair<const char*, const char*> names[] = {{O, "O"}, {O2, "O2"}, {G, "G"}, {G2, "G2"},
                                                       {L, "L"}, {LG, "LG"}, {W, "W"}, {ADM, "ADM"}};
  std::string out;
  for (const platform::Ace& ace : dacl->aces) {
    std::string who = ace.sid.to_string();
    for (const auto& [s, n] : names)
      if (who == s) who = n;
    // Only CONTAINER_INHERIT_ACE and INHERIT_ONLY_ACE show up, so the flags IO | OI print as
    // "/IO". A type other than allowed prints as D. A SID outside the table keeps its S-1-...
    // form.
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s%s %s%s%s 0x%08x", out.empty() ? "" : ", ",
                  ace.type == platform::ACCESS_ALLOWED_ACE_TYPE ? "A" : "D", who.c_str(),
                  ace.flags & platform::CONTAINER_INHERIT_ACE ? "/CI" : "",
                  ace.flags & platform::INHERIT_ONLY_ACE ? "/IO" : "", ace.mask);
    out += buf;
  }
  return out;
}

class SecurityFixture : public ::testing::Test {
 protected:
  void SetUp() override { start(identity_keys()); }

  // Declares the drives and loads the maps from `identity`.
  void start(const std::string& identity) {
    env_.reset();
    files_.reset();
    maps_.reset();
    std::string body;
    for (auto [letter, fs] : {std::pair{'C', "NTFS"}, {'E', "CDFS"}, {'F', "FAT"}}) {
      std::filesystem::create_directories(root(letter));
      body += std::string("[HKEY_LOCAL_MACHINE\\SYSTEM\\Volumes\\") + letter + "]\n\"Root\"=\"" + root(letter) +
              "\"\n\"FileSystem\"=\"" + fs + "\"\n";
    }
    registry_ = registry_file(dir_.path() + "/registry.reg", body + identity);
    maps_ = std::make_unique<IdentityMaps>(*registry_, lock_);
    maps_->load_default_user();
    maps_->load_identity_maps();
    files_ = std::make_unique<platform::NtFileSystem>(*registry_, [](const std::string&) {});
    volume_flags_ = fs::VolumeFlags();
    volume_flags_.set_kind(3, platform::VolumeKind::of("NTFS", 255));
    volume_flags_.set_kind(5, platform::VolumeKind::of("CDFS", 12));
    env_ = std::make_unique<SecurityEnv>(SecurityEnv{*maps_, volume_flags_, lock_, nt_style_, *files_});
  }

  std::string root(char letter) const { return dir_.path() + "/" + char(std::tolower(letter)); }
  // The Linux path of "x:\name".
  std::string linux_path(const std::string& nt) const { return root(nt[0]) + "/" + nt.substr(3); }

  // A new regular file (or directory) "x:\name" with POSIX owner, group and mode.
  std::string make(const std::string& nt, bool directory = false, uid_t uid = 0, gid_t gid = 0, mode_t mode = 0644) {
    std::string p = linux_path(nt);
    if (directory) {
      std::filesystem::create_directory(p);
    } else {
      std::ofstream(p) << "data";
    }
    EXPECT_EQ(chown(p.c_str(), uid, gid), 0);
    EXPECT_EQ(chmod(p.c_str(), mode), 0);
    return nt;
  }
  // Stores exactly this descriptor with the file.
  void store(const std::string& nt, const platform::SecurityDescriptor& sd) {
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(platform::to_self_relative(sd, &bytes));
    ASSERT_EQ(lsetxattr(linux_path(nt).c_str(), platform::kSecurityXattrName, bytes.data(), bytes.size(), 0), 0);
  }
  std::string make_with(const std::string& nt, const platform::SecurityDescriptor& sd, bool directory = false) {
    make(nt, directory);
    store(nt, sd);
    return nt;
  }
  platform::SecurityDescriptor current(const std::string& nt) {
    platform::SecurityDescriptor sd;
    EXPECT_TRUE(platform::read_file_security(linux_path(nt), platform::ALL_SECURITY_INFORMATION, &sd));
    return sd;
  }
  std::vector<uint8_t> stored_bytes(const std::string& nt) {
    std::vector<uint8_t> b(65536);
    ssize_t n = lgetxattr(linux_path(nt).c_str(), platform::kSecurityXattrName, b.data(), b.size());
    b.resize(n > 0 ? size_t(n) : 0);
    return b;
  }
  uint32_t mode_of(const std::string& nt, uint32_t style) {
    nt_style_ = style;
    uint32_t uid = 0, gid = 0;
    uint32_t mode = read_security_mode(*env_, nt, &uid, &gid);
    nt_style_ = 0;
    return mode;
  }
  // The handle of "x:\name" at a drive's root (such a handle's path is its
  // drive and name, without the handle table).
  fs::NfsFileHandle handle(const std::string& nt) const {
    fs::NfsFileHandle h{};
    h.drive = uint8_t(std::tolower(nt[0]) - 'a' + 1);
    std::snprintf(h.name, sizeof h.name, "%s", nt.substr(3).c_str());
    return h;
  }
  // A record for the core's work areas, and a caller.
  std::unique_ptr<rpc::RpcRequest> request() {
    auto req = std::make_unique<rpc::RpcRequest>();
    rpc::init_request(req.get());
    return req;
  }
  static rpc::Credential caller(uint32_t uid, uint32_t gid, const std::vector<uint32_t>& gids = {}) {
    rpc::Credential c;
    c.uid = uid;
    c.gid = gid;
    for (uint32_t g : gids) c.gids[c.gid_count++] = g;
    return c;
  }

  TempDir dir_;
  std::unique_ptr<platform::Registry> registry_;
  IdentityLocks lock_;  // gate_ is its security gate
  std::unique_ptr<IdentityMaps> maps_;
  std::unique_ptr<platform::NtFileSystem> files_;
  fs::VolumeFlags volume_flags_;
  platform::Gate& gate_ = lock_.security_gate;
  uint32_t nt_style_ = 0;
  std::unique_ptr<SecurityEnv> env_;
};

}  // namespace identity_test
