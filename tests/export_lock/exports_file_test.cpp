// The exports file: line syntax and options, table order, duplicates, the
// lower pass, the public export, volume flags, path resolution and the
// warnings of a load.
#include "fs/name_map.h"
#include "identity/call_record.h"
#include "tests/export_lock/exports_fixture.h"

namespace exports_test {
namespace {

using System = platform::VolumeKind::System;

class ExportsFile : public ExportsFixture {
 protected:
  // Where a complaint says it is: the file and the line.
  static std::string at(int line) { return "c:\\zrwinsvr\\exports line " + std::to_string(line) + ": "; }
  void SetUp() override {
    ExportsFixture::SetUp();
    for (const char* d : {"c/pub/sub", "c/a/b", "c/users/pub", "c/my dir", "d/one", "d/two"}) mkdir_p(d);
    write_file("c/file.txt", "x");
  }
};

TEST_F(ExportsFile, OnlyCommentsAndBlankLinesGiveAnEmptyTable) {
  EXPECT_EQ(load("# nothing\n\n   \n\t\n#C:\\pub\n"), -1);
  EXPECT_TRUE(entries().empty());
  EXPECT_TRUE(warnings().empty());
}

// Each line alone: flags, hosts (list order: newest first) and root hosts.
TEST_F(ExportsFile, OptionsAndHostLists) {
  struct Case {
    const char* line;
    uint8_t flags;
    const char* hosts;  // name/access/address
    const char* root_hosts;
    const char* warning = nullptr;  // what the load reports of the line
  };
  const Case cases[] = {
      {"C:\\pub", EXP_EVERYONE, "", ""},
      // rw= makes everyone else read-only.
      {"C:\\pub -rw=alpha", EXP_EVERYONE | EXP_READ_ONLY, "alpha/0/0", ""},
      // The mark: a host listed before ro stays read-write ...
      {"C:\\pub -access=alpha,ro", EXP_READ_ONLY, "alpha/0/0", ""},
      // ... one listed after it is read-only.
      {"C:\\pub -ro,access=alpha", EXP_READ_ONLY, "alpha/1/0", ""},
      {"C:\\pub -ro,-access=alpha:beta", EXP_READ_ONLY, "beta/1/0 alpha/1/0", ""},
      {"C:\\pub -ro,-rw=alpha", EXP_EVERYONE | EXP_READ_ONLY, "alpha/0/0", ""},
      // Bare words are host items like access=, addresses in brackets.
      {"C:\\pub alpha beta[10.1.2.4]", 0, "beta/0/10.1.2.4 alpha/0/0", ""},
      {"C:\\pub -ro alpha", EXP_READ_ONLY, "alpha/1/0", ""},
      // Every address written counts: a host named with two addresses is
      // two items; the same item again accumulates its access bits. An
      // address that cannot be read admits nobody (never any address): the
      // item is left out and reported.
      {"C:\\pub -access=alpha[10.1.2.3]:ALPHA[10.9.9.9],ro,access=alpha", EXP_READ_ONLY,
       "alpha/1/0 ALPHA/0/10.9.9.9 alpha/0/10.1.2.3", ""},
      {"C:\\pub -access=alpha,ro,access=alpha", EXP_READ_ONLY, "alpha/1/0", ""},
      {"C:\\pub -access=beta[10.1.2]", 0, "", "", "line 1: the host 'beta[10.1.2]' has no usable address"},
      {"C:\\pub -access=beta[10.1.2.3", 0, "", "", "line 1: the host 'beta[10.1.2.3' has no usable address"},
      {"C:\\pub -access=beta:beta", 0, "beta/0/0", "", "line 1: the host 'beta' is listed twice"},
      // Empty pieces of a list are hosts too.
      {"C:\\pub -access=alpha::", 0, "/0/0 alpha/0/0", ""},
      {"C:\\pub -root=alpha:beta[10.1.2.4]:Alpha", EXP_EVERYONE, "", "beta[10.1.2.4] alpha",
       "line 1: the root host 'Alpha' is listed twice"},
      // The client of one name calling from two addresses: both count.
      {"C:\\pub -root=kvmclient[127.0.0.1]:kvmclient[127.0.0.2]", EXP_EVERYONE, "",
       "kvmclient[127.0.0.2] kvmclient[127.0.0.1]"},
      // IPv6 addresses in brackets, in any text form: a list is not split
      // at their colons; a mapped IPv4 address is the IPv4 one; an address
      // that cannot be read (or ::) drops its item as an IPv4 one does.
      {"C:\\pub -access=alpha[2001:DB8::5]:beta[::ffff:10.1.2.3]:gamma", 0,
       "gamma/0/0 beta/0/10.1.2.3 alpha/0/2001:db8::5", ""},
      {"C:\\pub six[0:0:0:0:0:0:0:1] -ro,rw=six[fe80::1%1]", EXP_READ_ONLY, "six/0/fe80::1%lo six/0/::1", ""},
      {"C:\\pub -access=beta[2001:db8::5::1]:alpha", 0, "alpha/0/0", "",
       "line 1: the host 'beta[2001:db8::5::1]' has no usable address"},
      {"C:\\pub -access=beta[::]", 0, "", "", "line 1: the host 'beta[::]' has no usable address"},
      {"C:\\pub -root=six[::1]:six[127.0.0.1]", EXP_EVERYONE, "", "six[127.0.0.1] six[::1]"},
      {"C:\\pub -lower", EXP_EVERYONE | EXP_LOWER, "", ""},
      {"C:\\pub\t-ro   -public", EXP_EVERYONE | EXP_READ_ONLY | EXP_PUBLIC, "", ""},
      {"C:\\pub -publicity", EXP_EVERYONE | EXP_PUBLIC, "", ""},
      // Quoted paths may hold blanks; text glued to the closing quote goes.
      {"\"C:\\my dir\"junk -ro", EXP_EVERYONE | EXP_READ_ONLY, "", ""},
      {"C:\\pub -ro\r", EXP_EVERYONE | EXP_READ_ONLY, "", ""},
  };
  size_t warned = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_EQ(load(std::string(c.line) + "\n"), 0);
    auto w = warnings();
    if (c.warning) {
      ASSERT_EQ(w.size(), warned + 1);
      EXPECT_NE(w.back().find(c.warning), std::string::npos) << w.back();
      warned = w.size();
    }
    EXPECT_EQ(w.size(), warned);
    ASSERT_EQ(entries().size(), 1u);
    const ExportEntry* e = entries()[0];
    EXPECT_EQ(e->flags, c.flags);
    EXPECT_EQ(hosts_of(e), c.hosts);
    EXPECT_EQ(root_hosts_of(e), c.root_hosts);
    EXPECT_EQ(e->root_handle.is_public, (c.flags & EXP_PUBLIC) ? 1 : 0);
    EXPECT_EQ(ctx_->exports->public_export, (c.flags & EXP_PUBLIC) ? e : nullptr);
  }
}

TEST_F(ExportsFile, RepeatedExportIsSkippedWithoutAMessageCaseIgnoredOnNtfs) {
  ASSERT_EQ(load("C:\\pub -ro\nc:\\PUB\n/c/pub -rw=alpha\n"), 0);
  auto es = entries();
  ASSERT_EQ(es.size(), 2u);  // /c/pub is written differently: not a repeat
  EXPECT_EQ(es[0]->path, "C:\\pub");
  EXPECT_EQ(es[0]->flags, EXP_EVERYONE | EXP_READ_ONLY);
  EXPECT_EQ(es[1]->path, "/c/pub");
  EXPECT_EQ(es[0]->root_handle, es[1]->root_handle);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(ExportsFile, LongestNtPathFirstEqualLengthsInFileOrder) {
  for (const char* text : {"C:\\a\nC:\\a\\b\nC:\\pub\n", "C:\\a\\b\nC:\\pub\nC:\\a\n"}) {
    SCOPED_TRACE(text);
    ASSERT_EQ(load(text), 0);
    auto es = entries();
    ASSERT_EQ(es.size(), 3u);
    EXPECT_EQ(es[0]->nt_path, "c:\\a\\b");
    EXPECT_EQ(es[1]->nt_path, "c:\\pub");
    EXPECT_EQ(es[2]->nt_path, "c:\\a");
  }
  // Equal lengths: the file's order.
  ASSERT_EQ(load("D:\\two\nD:\\one\n"), 0);
  EXPECT_EQ(entries()[0]->path, "D:\\two");
  EXPECT_EQ(entries()[1]->path, "D:\\one");
}

TEST_F(ExportsFile, RootHandleIsTheNodeFormAndNtPathUsesShortNames) {
  mkdir_p("c/Program Files/Data");
  ASSERT_EQ(load("C:\\\n\"C:\\Program Files\\Data\"\n"), 0);
  const ExportEntry* root = entry("C:\\");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->nt_path, "c:\\");
  EXPECT_EQ(root->root_handle.get_dir_node(), 0u);
  EXPECT_EQ(root->root_handle.get_root_node(), 0u);
  const ExportEntry* data = entry("C:\\Program Files\\Data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->nt_path, "c:\\progra~1\\data");
  const fs::NfsFileHandle& h = data->root_handle;
  EXPECT_EQ(h.drive, 3);
  EXPECT_EQ(h.is_directory, 1);
  EXPECT_EQ(h.name[0], 0);
  EXPECT_NE(h.get_dir_node(), 0u);
  EXPECT_EQ(h.get_dir_node(), h.get_root_node());
  EXPECT_EQ(path_of(h), "c:\\progra~1\\data");
  // A child of the export gets the export's node as its directory.
  EXPECT_EQ(fs::child_handle(h, "f.txt", identity::record_call(req_))->get_dir_node(), h.get_dir_node());
}

TEST_F(ExportsFile, LowerOnOneExportLowerCasesTheWholeDrive) {
  ASSERT_EQ(load("D:\\ONE\nD:\\TWO -lower\nC:\\PUB\n"), 0);
  EXPECT_NE(entry("d:\\one"), nullptr);
  EXPECT_NE(entry("d:\\two"), nullptr);
  EXPECT_NE(entry("C:\\PUB"), nullptr);
  EXPECT_EQ(entry("d:\\one")->flags & EXP_LOWER, 0);
  EXPECT_EQ(ctx_->volume_flags.kind(4).system, System::other);
  EXPECT_TRUE(ctx_->volume_flags.lower_case(4));
  EXPECT_EQ(ctx_->volume_flags.kind(3).system, System::ntfs);
  EXPECT_FALSE(ctx_->volume_flags.lower_case(3));
  // The next load starts again without lower case.
  ASSERT_EQ(load("D:\\ONE\n"), 0);
  EXPECT_EQ(entries()[0]->path, "D:\\ONE");
  EXPECT_EQ(ctx_->volume_flags.kind(4).system, System::other);
  EXPECT_FALSE(ctx_->volume_flags.lower_case(4));
}

TEST_F(ExportsFile, VolumeFlagsComeFromEveryDriveNamedEvenByRejectedLines) {
  ASSERT_EQ(load("C:\\pub\n/e/missing\nF:\\nowhere\n"), 0);
  EXPECT_EQ(ctx_->volume_flags.kind(3).system, System::ntfs);
  EXPECT_TRUE(ctx_->volume_flags.kind(3).long_names());
  EXPECT_EQ(ctx_->volume_flags.kind(5).system, System::cdfs);  // CDFS, 255-character names
  EXPECT_TRUE(ctx_->volume_flags.kind(5).long_names());
  EXPECT_EQ(ctx_->volume_flags.kind(4).system, System::none);  // not named
  EXPECT_EQ(ctx_->volume_flags.kind(6).system, System::none);  // no volume
  auto w = warnings();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], at(2) + "Export Directory not valid - Path not found (Check case of file on disk) : /e/missing");
  // A drive the registry does not declare is told, not skipped quietly.
  EXPECT_EQ(w[1], at(3) + "drive F: is not declared in the registry: F:\\nowhere - the line is not exported");
}

TEST_F(ExportsFile, SecondPublicExportIsReportedAndTheFirstStaysPublic) {
  const std::string text = "C:\\pub -public\nC:\\a\\b -ro,public\n";
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(load(text), 0);
    const ExportEntry* pub = entry("C:\\pub");
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(ctx_->exports->public_export, pub);
    EXPECT_EQ(entry("C:\\a\\b")->flags, EXP_EVERYONE | EXP_READ_ONLY);
    fs::NfsFileHandle h;
    ASSERT_TRUE(export_lock::public_root_handle(*ctx_, &h));
    EXPECT_EQ(h, pub->root_handle);
    EXPECT_EQ(h.is_public, 1);
  }
  auto w = warnings();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], at(2) + "Export option 'public' not valid on Directory: C:\\a\\b");
  EXPECT_EQ(w[1], w[0]);
  ASSERT_EQ(load("C:\\pub\n"), 0);
  fs::NfsFileHandle h;
  EXPECT_FALSE(export_lock::public_root_handle(*ctx_, &h));
}

// A line whose rules cannot be read is not exported at all: an unknown or
// misspelled option, another server's syntax, an open quote. The complaint
// names the file, the line and the word; the good lines load.
TEST_F(ExportsFile, MistakesDropTheirLineAndSayWhere) {
  struct Case {
    const char* line;
    const char* says;
  };
  const Case cases[] = {
      {"C:\\pub -ro,bogus,-rw=alpha junk",
       "Export option 'bogus' not valid on Directory: C:\\pub - the line is not exported"},
      {"\"C:\\my dir\" -x", "Export option 'x' not valid on Directory: \"C:\\my dir - the line is not exported"},
      {"C:\\pub -acess=reader",
       "Export option 'acess=reader' not valid on Directory: C:\\pub - the line is not exported"},
      {"C:\\pub -RO", "Export option 'RO' not valid on Directory: C:\\pub - the line is not exported"},
      {"/srv/data host(ro)",
       "'/srv/data' is not an NT path: write the drive, as c:\\dir or /c/dir - the line is not exported"},
      {"C:\\pub host(ro)",
       "'host(ro)' is written in another server's syntax: write options as -ro,rw=host,access=host: C:\\pub - the line "
       "is not exported"},
      {"C:\\pub -rw=*.lan",
       "'rw=*.lan' holds a wildcard, netgroup or parenthesis, which host lists here do not take: C:\\pub - the line is "
       "not exported"},
      {"C:\\pub -access=@staff",
       "'access=@staff' holds a wildcard, netgroup or parenthesis, which host lists here do not take: C:\\pub - the "
       "line is not exported"},
      {"\"C:\\my dir -ro", "the export path's quote is not closed: \"C:\\my dir -ro - the line is not exported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string before = "# mistakes below\nC:\\a\n";
    ASSERT_EQ(load(before + c.line + "\n"), 0);
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0]->path, "C:\\a");
    EXPECT_EQ(ctx_->exports->public_export, nullptr);
    auto w = warnings();
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back(), at(3) + c.says);
  }
  // A dropped line that asked to be public leaves no public export behind.
  ASSERT_EQ(load("C:\\pub -public,bogus\n"), -1);
  fs::NfsFileHandle h;
  EXPECT_FALSE(export_lock::public_root_handle(*ctx_, &h));
}

TEST_F(ExportsFile, PrinterLineWithoutASpoolerQueueIsReasonOne) {
  ASSERT_EQ(load("nosuchqueue -ro\nC:\\pub\n"), 0);
  ASSERT_EQ(entries().size(), 1u);
  auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], at(1) + "Export Directory not valid - Invalid Printer Queue Name : nosuchqueue");
}

TEST_F(ExportsFile, ReasonCodes) {
  fs::NfsFileHandle want;
  ASSERT_EQ(resolve_export_path(*ctx_, "C:\\users\\pub", &want, req_), EXPORT_PATH_OK);
  EXPECT_EQ(want.is_directory, 1);
  EXPECT_EQ(path_of(want), "c:\\users\\pub");
  struct Case {
    const char* path;
    int code;
  };
  const Case same[] = {
      {"/c/users/pub", 0}, {"c:/users/pub", 0}, {"c:users\\pub", 0}, {"/C:\\USERS\\PUB\\", 0}, {"/c/users//pub", 0}};
  for (const Case& c : same) {
    SCOPED_TRACE(c.path);
    fs::NfsFileHandle h;
    ASSERT_EQ(resolve_export_path(*ctx_, c.path, &h, req_), c.code);
    EXPECT_EQ(h, want);
  }
  fs::NfsFileHandle root;
  ASSERT_EQ(resolve_export_path(*ctx_, "/c", &root, req_), 0);
  EXPECT_EQ(root, root_handle(3));
  ASSERT_EQ(resolve_export_path(*ctx_, "c:", &root, req_), 0);
  EXPECT_EQ(root, root_handle(3));

  const Case failing[] = {
      {"nosuchqueue", EXPORT_BAD_QUEUE},
      {"/", EXPORT_NO_DRIVE},
      {"\\", EXPORT_BAD_QUEUE},  // no colon, no slash: a queue name
      {"/cx/pub", EXPORT_BAD_DRIVE},
      {"1:\\pub", EXPORT_BAD_DRIVE},
      {"//c/pub", EXPORT_BAD_DRIVE},
      {"C:\\missing", EXPORT_NOT_FOUND},
      {"C:\\file.txt\\x", EXPORT_NOT_FOUND},
      // Only names as stored: no pattern, no step out of a directory.
      {"C:\\pu*", EXPORT_NOT_FOUND},
      {"C:\\users\\..\\pub", EXPORT_NOT_FOUND},
      {"C:\\pub\\.", EXPORT_NOT_FOUND},
      {"Q:\\pub", EXPORT_NOT_FOUND},  // a drive without a volume
      {"C:\\file.txt", EXPORT_NOT_DIRECTORY},
  };
  for (const Case& c : failing) {
    SCOPED_TRACE(c.path);
    fs::NfsFileHandle h;
    EXPECT_EQ(resolve_export_path(*ctx_, c.path, &h, req_), c.code);
  }
}

TEST_F(ExportsFile, MappedComponentsResolveAndTheServersOwnNamesDoNot) {
  // users\a:b is a directory stored under the name the name map gave it.
  fs::NfsFileHandle users;
  ASSERT_EQ(resolve_export_path(*ctx_, "C:\\users", &users, req_), EXPORT_PATH_OK);
  uint32_t st = 0;
  const char* g = fs::add_name_mapping(users, "a:b", &st, identity::record_call(req_));
  ASSERT_STREQ(g, "ZRMAPFL");
  mkdir_p("c/users/ZRMAPFL");
  fs::NfsFileHandle h;
  ASSERT_EQ(resolve_export_path(*ctx_, "C:\\users\\a:b", &h, req_), EXPORT_PATH_OK);
  EXPECT_EQ(path_of(h), "c:\\users\\zrmapfl");
  EXPECT_EQ(resolve_export_path(*ctx_, "/c/users/a:b", &h, req_), EXPORT_PATH_OK);
  // The generated name of a live record and the index name nothing.
  EXPECT_EQ(resolve_export_path(*ctx_, "C:\\users\\ZRMAPFL", &h, req_), EXPORT_NOT_FOUND);
  EXPECT_EQ(resolve_export_path(*ctx_, "C:\\users\\zrmaptbl.idx", &h, req_), EXPORT_NOT_FOUND);
  EXPECT_EQ(resolve_export_path(*ctx_, "C:\\users\\a:c", &h, req_), EXPORT_NOT_FOUND);
  fs::close_map_index(*ctx_);
}

TEST_F(ExportsFile, RejectedPathMessages) {
  // "/" and "1:\x" name no drive letter A to Z.
  ASSERT_EQ(load("/c/missing\n/\n1:\\x\nC:\\file.txt\n/c/pub -ro\n"), 0);
  auto w = warnings();
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0], at(1) + "Export Directory not valid - Path not found (Check case of file on disk) : /c/missing");
  EXPECT_EQ(w[1], at(2) + "'/' names no drive letter A to Z - the line is not exported");
  EXPECT_EQ(w[2], at(3) + "'1:\\x' names no drive letter A to Z - the line is not exported");
  EXPECT_EQ(w[3], at(4) + "Export Directory not valid - Path must be a directory not a file : C:\\file.txt");
}

TEST_F(ExportsFile, OverlongPathsAreRejected) {
  // Short names keep the export path short while the NT path of the
  // stored names passes 1023 characters.
  std::string rel = "c", line = "C:";
  for (int i = 0; i < 5; ++i) {
    rel += "/" + std::string(220, static_cast<char>('k' + i));
    line += "\\" + std::string(6, static_cast<char>('K' + i)) + "~1";
  }
  mkdir_p(rel);
  fs::NfsFileHandle h;
  EXPECT_EQ(resolve_export_path(*ctx_, line.c_str(), &h, req_), EXPORT_PATH_TOO_LONG);
  std::string long_path = "C:\\" + std::string(1005, 'p');
  EXPECT_EQ(resolve_export_path(*ctx_, long_path.c_str(), &h, req_), EXPORT_PATH_TOO_LONG);
  ASSERT_EQ(load(line + "\n" + long_path + "\nC:\\pub\n"), 0);
  ASSERT_EQ(entries().size(), 1u);
  auto w = warnings();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], at(1) + "Export Directory not valid - " + line);
  EXPECT_EQ(w[1], at(2) + "Export Directory not valid - " + long_path);
}

TEST_F(ExportsFile, ALineThatCannotBeHeldStopsTheLoad) {
  std::string text = "C:\\pub -lower\n" + std::string((1u << 20) + 1, 'x') + "\nC:\\a\n";
  ASSERT_EQ(load(text), 0);
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_EQ(entries()[0]->path, "C:\\pub");  // the lower pass did not run
  EXPECT_FALSE(ctx_->volume_flags.lower_case(3));
  auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], "Not enough memory to read 'exports' file.");
}

TEST_F(ExportsFile, FileFromUserDirElseInstallationDirectoryAndAMissingFileKeepsTheTable) {
  ASSERT_EQ(load("C:\\pub\n"), 0);
  // UserDir wins once set.
  mkdir_p("c/user");
  write_file("c/user/exports", "C:\\a\n");
  ASSERT_TRUE(ctx_->registry.set_string(host::SETTINGS_KEY, "UserDir", "c:\\user\\"));
  ASSERT_EQ(export_lock::load_exports(*ctx_, req_), 0);
  EXPECT_EQ(entries()[0]->path, "C:\\a");
  // A directory without the file: -1, and the old table stays in force.
  ASSERT_TRUE(ctx_->registry.set_string(host::SETTINGS_KEY, "UserDir", "c:\\users"));
  EXPECT_EQ(export_lock::load_exports(*ctx_, req_), -1);
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_EQ(entries()[0]->path, "C:\\a");
  // ... and it is said.
  ASSERT_FALSE(warnings().empty());
  EXPECT_EQ(warnings().back(),
            "c:\\users\\exports cannot be read (No such file or directory); the exports in force stay");
  // Two bytes with the zero is no directory.
  ASSERT_TRUE(ctx_->registry.set_string(host::SETTINGS_KEY, "UserDir", "c"));
  EXPECT_EQ(export_lock::load_exports(*ctx_, req_), -1);
  EXPECT_EQ(entries().size(), 1u);
}

TEST(ExportListPath, SlashForm) {
  EXPECT_EQ(export_list_path("C:\\users\\pub"), "/C/users/pub");
  EXPECT_EQ(export_list_path("C:\\users\\pub\\"), "/C/users/pub");
  EXPECT_EQ(export_list_path("C:\\"), "/C");
  EXPECT_EQ(export_list_path("c:users\\pub"), "/c/users/pub");
  EXPECT_EQ(export_list_path("c:/users/pub"), "/c/users/pub");
  EXPECT_EQ(export_list_path("/c/users/pub"), "/c/users/pub");
}

}  // namespace
}  // namespace exports_test
