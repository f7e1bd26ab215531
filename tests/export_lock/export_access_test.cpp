// The per-call export check, root access and printer checks: handles must
// lie inside an export that admits the caller, and host names admit only
// from their own addresses.
#include "identity/call_record.h"
#include "tests/export_lock/exports_fixture.h"

namespace exports_test {
namespace {

// Loads export tables from text, gets file handles through MNT and checks what the per-call
// functions answer for a handle, a claimed machine name and a source address. The three vary
// independently, so a test can pair one host's name with another's address or alter a good handle.
// Loading again replaces the rules in force while handles already held stay usable as input.
// Printer entries are linked straight into the table of the shared context. The last test needs no
// table and feeds raw bytes to the machine name decoder.
class Access : public ExportsFixture {
 protected:
  // The base set-up has to run first. The directories are made here so that they exist before a
  // test exports or mounts them.
  void SetUp() override {
    ExportsFixture::SetUp();
    for (const char* d : {"c/pub/sub", "c/pub/private", "c/users/pub", "c/a"}) mkdir_p(d);
  }
  // The handle MNT gives for `path` to beta.
  fs::NfsFileHandle mount(const char* path) {
    // A refused MNT is recorded as a failure, but the handle is still returned and the test goes
    // on. ASSERT could not be used here, since it needs a function returning void.
    fs::NfsFileHandle h{};
    EXPECT_EQ(mnt(path, "beta", "10.1.2.4", &h), 0u) << path;
    return h;
  }
  // A null machine stands for a call that carries no name. The address is a local whose pointer is
  // lent only for the duration of the call.
  export_lock::ExportAccess access(const fs::NfsFileHandle& h, const char* machine, const char* from) {
    platform::IpAddress c = client_at(from);
    return export_lock::export_access(*ctx_, h, &c, machine, req_);
  }
  // The tests expect 0 where root access is granted and 65534 where it is not.
  uint32_t root_uid(const fs::NfsFileHandle& h, const char* machine, const char* from) {
    platform::IpAddress c = client_at(from);
    return export_lock::root_access_uid(*ctx_, h, machine, &c, req_);
  }
  // A printer entry as a loaded printer line gives it (no spooler queue
  // exists here for the loader to accept one).
  ExportEntry* add_printer(const char* queue, const char* hosts, bool everyone) {
    auto* e = new ExportEntry();
    e->path = e->nt_path = queue;
    memset(e->queue_name, 0, sizeof e->queue_name);
    // Copies at most 31 characters in upper case onto the zeroed array, so "laser" is held as
    // "LASER".
    for (size_t i = 0; queue[i] && i < 31; ++i) e->queue_name[i] = static_cast<char>(toupper(queue[i]));
    e->flags = EXP_PRINTER | (everyone ? EXP_EVERYONE : 0);
    // Both host lists must start out empty before the names are added to the entry.
    e->hosts = nullptr;
    e->root_hosts = nullptr;
    add_export_host_list(hosts, strlen(hosts), e, 0);
    // The entry takes over the old head before the head is replaced. In the other order it would
    // point to itself and the rest of the list would be lost.
    e->next = ctx_->exports->first;
    ctx_->exports->first = e;
    return e;
  }
};

TEST_F(Access, HandlesOutsideTheirMountedExportAreDenied) {
  ASSERT_EQ(load("C:\\pub\nC:\\users\\pub\n"), 0);
  fs::NfsFileHandle root = mount("/c/pub");
  fs::NfsFileHandle file = *fs::child_handle(root, "file.txt", identity::record_call(req_));
  fs::NfsFileHandle sub = *fs::child_handle(root, "sub", identity::record_call(req_));
  fs::NfsFileHandle deeper = *fs::child_handle(sub, "f", identity::record_call(req_));
  // The untouched handles must be admitted first, so that the denials below can be put down to the
  // change made in each.
  for (const fs::NfsFileHandle* h : {&root, &file, &sub, &deeper})
    EXPECT_EQ(access(*h, "beta", "10.1.2.4"), export_lock::ExportAccess::read_write);

  // The handle is taken by value, so each change spoils only a copy and the next case starts from
  // a good handle again.
  auto forged = [&](fs::NfsFileHandle h, auto change) {
    change(h);
    return access(h, "beta", "10.1.2.4");
  };
  fs::NfsFileHandle users = dir_handle(3, {"users"});
  // This directory exists on disk, but neither export line covers it.
  fs::NfsFileHandle a = dir_handle(3, {"a"});
  // Claims the export as its mount but lies in another directory.
  EXPECT_EQ(forged(file, [&](fs::NfsFileHandle& h) { memcpy(h.dir_node, users.dir_node, 4); }),
            export_lock::ExportAccess::denied);
  // Names a directory that no export covers as its mount.
  EXPECT_EQ(forged(a, [&](fs::NfsFileHandle& h) { memcpy(h.root_node, h.dir_node, 4); }),
            export_lock::ExportAccess::denied);
  EXPECT_EQ(forged(root_handle(3), [](fs::NfsFileHandle&) {}),
            export_lock::ExportAccess::denied);  // C:\ is not exported
  // Steps out of its directory, or through nodes that do not exist.
  EXPECT_EQ(forged(root, [](fs::NfsFileHandle& h) { strcpy(h.name, ".."); }), export_lock::ExportAccess::denied);
  EXPECT_EQ(forged(root, [](fs::NfsFileHandle& h) { strcpy(h.name, "."); }), export_lock::ExportAccess::denied);
  EXPECT_EQ(forged(file, [](fs::NfsFileHandle& h) { h.set_dir_node(9999); }), export_lock::ExportAccess::denied);
  // Both nodes get the same number, so they agree with each other and the denial cannot rest on a
  // mismatch between them.
  EXPECT_EQ(forged(root,
                   [](fs::NfsFileHandle& h) {
                     h.set_root_node(9999);
                     h.set_dir_node(9999);
                   }),
            export_lock::ExportAccess::denied);
  // Drives count from 1 for A:, as 3 is C: and 4 is D:, so 26 is Z: and 27 has no letter.
  EXPECT_EQ(forged(file, [](fs::NfsFileHandle& h) { h.drive = 27; }), export_lock::ExportAccess::denied);
  EXPECT_EQ(forged(file, [](fs::NfsFileHandle& h) { h.drive = 4; }),
            export_lock::ExportAccess::denied);  // D: is not exported
  // A mount of a subdirectory of an export is covered by that export.
  fs::NfsFileHandle users_pub = mount("/c/users/pub");
  EXPECT_EQ(access(*fs::child_handle(users_pub, "x", identity::record_call(req_)), "beta", "10.1.2.4"),
            export_lock::ExportAccess::read_write);
}

TEST_F(Access, DecisionsFollowTheHostRulesOfMnt) {
  if (!under_hosts_file()) return;
  // With -rw=alpha other hosts can still read, while -access=alpha shuts them out. The second
  // export lies inside the first and keeps its own rule: beta reads pub\sub but is denied in
  // pub\private.
  ASSERT_EQ(load("C:\\pub -rw=alpha\nC:\\pub\\private -access=alpha\n"
                 "C:\\users gamma[10.1.2.200] delta[2001:db8::20] eps[fe80::7]\n"),
            0);
  fs::NfsFileHandle pub = mount("/c/pub");
  fs::NfsFileHandle sub = *fs::child_handle(pub, "sub", identity::record_call(req_));
  fs::NfsFileHandle priv = pub;
  // Mounted as alpha, because the mount helper calls as beta, which this export refuses.
  ASSERT_EQ(mnt("/c/pub/private", "alpha", "10.1.2.3", &priv), 0u);
  fs::NfsFileHandle users{};
  ASSERT_EQ(mnt("/c/users", "gamma", "10.1.2.200", &users), 0u);
  struct Case {
    const fs::NfsFileHandle* h;
    const char* machine;
    const char* from;
    export_lock::ExportAccess want;
  };
  const Case cases[] = {
      {&sub, "alpha", "10.1.2.3", export_lock::ExportAccess::read_write},
      {&sub, "beta", "10.1.2.4", export_lock::ExportAccess::read_only},
      {&sub, "alpha", "10.1.2.4", export_lock::ExportAccess::read_only},  // a claimed name
      {&sub, nullptr, "10.1.2.3", export_lock::ExportAccess::read_only},
      {&priv, "alpha", "10.1.2.3", export_lock::ExportAccess::read_write},
      {&priv, "alpha-gw", "10.1.2.3", export_lock::ExportAccess::read_write},
      {&priv, "beta", "10.1.2.4", export_lock::ExportAccess::denied},
      {&priv, "alpha", "10.1.2.4", export_lock::ExportAccess::denied},
      {&priv, nullptr, "10.1.2.3", export_lock::ExportAccess::denied},
      {&users, "gamma", "10.1.2.200", export_lock::ExportAccess::read_write},
      {&users, "gamma", "10.1.2.4", export_lock::ExportAccess::denied},
      // IPv6: the written address and no other, of either family; an IPv4
      // client seen by an IPv6 socket is its IPv4 address; a link-local
      // address written without zone admits it on any interface.
      {&users, "delta", "2001:db8::20", export_lock::ExportAccess::read_write},
      {&users, "delta", "2001:db8::21", export_lock::ExportAccess::denied},
      {&users, "delta", "10.1.2.200", export_lock::ExportAccess::denied},
      {&users, "gamma", "2001:db8::20", export_lock::ExportAccess::denied},
      {&users, "gamma", "::ffff:10.1.2.200", export_lock::ExportAccess::read_write},
      {&users, "eps", "fe80::7%1", export_lock::ExportAccess::read_write},
      {&users, "eps", "fe80::8%1", export_lock::ExportAccess::denied},
  };
  for (int round = 0; round < 2; ++round) {  // the second round comes from the cache
    for (const Case& c : cases) {
      // A null name is replaced by a label, since a std::string cannot be built from a null
      // pointer.
      SCOPED_TRACE(std::string(c.machine ? c.machine : "AUTH_NULL") + " " + c.from);
      EXPECT_EQ(access(*c.h, c.machine, c.from), c.want);
    }
  }
}

TEST_F(Access, AReloadDropsTheCachedDecisions) {
  ASSERT_EQ(load("C:\\pub\n"), 0);
  fs::NfsFileHandle pub = mount("/c/pub");
  fs::NfsFileHandle file = *fs::child_handle(pub, "f", identity::record_call(req_));
  // This first call leaves a decision that could be cached. The same handle, name and address are
  // asked again after each load, so a stale answer would show.
  EXPECT_EQ(access(file, "beta", "10.1.2.4"), export_lock::ExportAccess::read_write);
  ASSERT_EQ(load("C:\\pub -ro\n"), 0);
  EXPECT_EQ(access(file, "beta", "10.1.2.4"), export_lock::ExportAccess::read_only);
  ASSERT_EQ(load("C:\\pub ghost[10.1.2.9]\n"), 0);
  EXPECT_EQ(access(file, "beta", "10.1.2.4"), export_lock::ExportAccess::denied);
  EXPECT_EQ(access(file, "ghost", "10.1.2.9"), export_lock::ExportAccess::read_write);
  // The export is now gone altogether, so even ghost, admitted a moment ago, must be denied.
  ASSERT_EQ(load("C:\\users\n"), 0);
  EXPECT_EQ(access(file, "ghost", "10.1.2.9"), export_lock::ExportAccess::denied);
}

TEST_F(Access, RootAccessOnlyFromARootHostsOwnAddress) {
  if (!under_hosts_file()) return;
  // Colons separate the hosts of the -root list, but those within brackets belong to the IPv6
  // address, so six[2001:db8::9] is one host. The second export names no root hosts, so rooty gets
  // 65534 there.
  ASSERT_EQ(load("C:\\pub -root=rooty:ghost[10.1.2.9]:six[2001:db8::9]\nC:\\users\n"), 0);
  fs::NfsFileHandle pub = mount("/c/pub");
  fs::NfsFileHandle file = *fs::child_handle(pub, "f", identity::record_call(req_));
  fs::NfsFileHandle sub = mount("/c/pub/sub");
  fs::NfsFileHandle users = mount("/c/users");
  struct Case {
    const fs::NfsFileHandle* h;
    const char* machine;
    const char* from;
    uint32_t uid;
  };
  const Case cases[] = {
      {&file, "rooty", "10.1.2.5", 0},     {&pub, "rooty", "10.1.2.5", 0},
      {&sub, "rooty", "10.1.2.5", 0},  // a subdirectory mounted: still inside the export
      {&file, "rooty", "10.1.2.4", 65534}, {&file, "ROOTY", "10.1.2.5", 0},  // case ignored
      {&file, nullptr, "10.1.2.5", 65534}, {&file, "ghost", "10.1.2.9", 0},
      {&file, "ghost", "10.1.2.5", 65534}, {&users, "rooty", "10.1.2.5", 65534},
      {&file, "six", "2001:db8::9", 0},    {&file, "six", "2001:db8::8", 65534},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.machine ? c.machine : "none") + " " + c.from);
    EXPECT_EQ(root_uid(*c.h, c.machine, c.from), c.uid);
  }
}

TEST_F(Access, PrinterChecks) {
  if (!under_hosts_file()) return;
  add_printer("laser", "alpha:ghost[10.1.2.9]", false);
  add_printer("open", "", true);
  // Lists alpha but is open to everyone, so beta must be allowed although it is not in the list.
  add_printer("shared", "alpha", true);
  struct Case {
    const char* queue;
    const char* machine;
    const char* from;
    bool allowed;
  };
  const Case cases[] = {
      {"LASER", "alpha", "10.1.2.3", true},  {"laser", "alpha", "10.1.2.3", true},
      {"laser", "alpha", "10.1.2.4", false}, {"laser", "ALPHA", "10.1.2.3", true},
      {"laser", "ghost", "10.1.2.9", true},  {"laser", "ghost", "10.1.2.3", false},
      {"laser", nullptr, "10.1.2.3", false}, {"open", nullptr, "10.9.9.9", true},
      {"shared", "beta", "10.1.2.4", true},  {"missing", "alpha", "10.1.2.3", false},
  };
  // The table stays entered for the whole loop. The checks inside use EXPECT, which carries on
  // after a failure, whereas a failing ASSERT would return before the table is left.
  enter_export_table(*ctx_);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.queue) + " " + (c.machine ? c.machine : "none") + " " + c.from);
    EXPECT_EQ(printer_export_allows(*ctx_, c.queue, c.machine, addr(c.from)), c.allowed);
  }
  leave_export_table(*ctx_);
}

}  // namespace
}  // namespace exports_test

namespace exports_test {
namespace {

TEST(MachineNameText, OnlyWholeNamesAreText) {
  char buf[256];
  EXPECT_EQ(export_lock::machine_name_text(nullptr, buf), nullptr);
  // A length of four bytes, high byte first, then the text padded with zeros to a multiple of
  // four: 5 letters and 3 zeros.
  const uint8_t alpha[] = {0, 0, 0, 5, 'a', 'l', 'p', 'h', 'a', 0, 0, 0};
  ASSERT_NE(export_lock::machine_name_text(alpha, buf), nullptr);
  EXPECT_STREQ(buf, "alpha");
  // A length of zero is a valid name and gives empty text, unlike the null result for input that
  // is refused.
  const uint8_t empty[] = {0, 0, 0, 0};
  EXPECT_STREQ(export_lock::machine_name_text(empty, buf), "");
  // "alpha" and a zero byte would pass for alpha.
  const uint8_t hidden[] = {0, 0, 0, 7, 'a', 'l', 'p', 'h', 'a', 0, 'x', 0};
  EXPECT_EQ(export_lock::machine_name_text(hidden, buf), nullptr);
}

}  // namespace
}  // namespace exports_test
