// Registry files for the identity tests: mapping values in the layout the
// server reads (the id as 4 bytes little-endian, then the binary SID), in
// a temporary directory removed with the fixture.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "identity/identity_maps.h"
#include "platform/security/sid.h"
#include "platform/system/registry.h"

namespace identity_test {

using namespace identity;

inline platform::Sid sid(const char* text) {
  platform::Sid s;
  EXPECT_TRUE(platform::Sid::from_string(text, &s)) << text;
  return s;
}

inline std::vector<uint8_t> mapping_bytes(uint32_t id, const platform::Sid& s) { return encode_mapping_value(id, s); }

// The data part of a .reg value line for these bytes: "hex:e8,03,...".
inline std::string hex_data(const std::vector<uint8_t>& bytes, const char* prefix = "hex:") {
  std::string out = prefix;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%s%02x", i ? "," : "", bytes[i]);
    out += buf;
  }
  return out;
}

// "name"=hex:... for a mapping of `id` to `sid_text`.
inline std::string mapping_line(const std::string& name, uint32_t id, const char* sid_text,
                                const char* prefix = "hex:") {
  return "\"" + name + "\"=" + hex_data(mapping_bytes(id, sid(sid_text)), prefix) + "\n";
}

inline std::string key_line(const char* key) { return std::string("[") + key + "]\n"; }

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zr_ident_XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
    EXPECT_FALSE(path_.empty());
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A registry file with this text after the REGEDIT4 line, loaded into a
// Registry bound to it.
inline std::unique_ptr<platform::Registry> registry_file(const std::string& path, const std::string& body) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "REGEDIT4\n\n" << body;
  auto reg = std::make_unique<platform::Registry>(path);
  std::string err;
  EXPECT_TRUE(reg->load(&err)) << err;
  return reg;
}

// Identity maps over a registry file, loaded as start-up does.
class MapsFixture : public ::testing::Test {
 protected:
  void load(const std::string& body) {
    maps_.reset();
    registry_ = registry_file(dir_.path() + "/registry.reg", body);
    maps_ = std::make_unique<IdentityMaps>(*registry_, lock_);
    maps_->load_default_user();
    maps_->load_identity_maps();
  }
  // The SID text of the default user, or "none".
  std::string default_sid() const {
    platform::CriticalSectionLock g(maps_->lock());
    const platform::Sid* s = maps_->default_sid();
    return s ? s->to_string() : "none";
  }
  std::string sid_of_uid(uint32_t uid) const {
    platform::CriticalSectionLock g(maps_->lock());
    const platform::Sid* s = maps_->sid_for_uid(uid);
    return s ? s->to_string() : "none";
  }
  uint32_t default_uid() const {
    platform::CriticalSectionLock g(maps_->lock());
    return maps_->default_uid();
  }
  std::string sid_of_gid(uint32_t gid) const {
    platform::CriticalSectionLock g(maps_->lock());
    const platform::Sid* s = maps_->sid_for_gid(gid);
    return s ? s->to_string() : "none";
  }

  TempDir dir_;
  IdentityLocks lock_;
  std::unique_ptr<platform::Registry> registry_;
  std::unique_ptr<IdentityMaps> maps_;
};

}  // namespace identity_test
