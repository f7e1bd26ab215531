// Building handles and their NT paths over real directories.
#include "fs/handles.h"

#include "tests/support/server_fixture.h"

namespace {

class Handles : public ServerFixture {};

TEST_F(Handles, DriveRootExportAndItsPath) {
  fs::NfsFileHandle root = root_handle(3);
  EXPECT_EQ(root.get_dir_node(), 0u);
  EXPECT_EQ(root.get_root_node(), 0u);
  EXPECT_EQ(path_of(root), "c:\\");
  const fs::NfsFileHandle* f = fs::child_handle(root, "file.txt", req_);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(path_of(*f), "c:\\file.txt");
}

TEST_F(Handles, LongNamesBecomeShortNamesOrInvalid) {
  mkdir_p("c/Program Files");
  write_file("c/Program Files/LongFileName.TXT", "x");
  fs::NfsFileHandle root = root_handle(3);
  const fs::NfsFileHandle* pf = fs::child_handle(root, "Program Files", req_);
  ASSERT_NE(pf, nullptr);
  EXPECT_STREQ(pf->name, "progra~1");
  EXPECT_EQ(pf->is_directory, 0);
  fs::NfsFileHandle pfh = *pf;
  const fs::NfsFileHandle* lf = fs::child_handle(pfh, "LongFileName.TXT", req_);
  ASSERT_NE(lf, nullptr);
  EXPECT_STREQ(lf->name, "longfi~1.txT");
  EXPECT_EQ(path_of(*lf), "c:\\progra~1\\longfi~1.txT");
  EXPECT_STREQ(fs::child_handle(root, "No Such Long Name", req_)->name, "$invalid$");
  // 8.3 shapes are taken as they stand, whatever their characters.
  EXPECT_STREQ(fs::child_handle(root, "a b.c", req_)->name, "a b.c");
  EXPECT_STREQ(fs::child_handle(root, "..", req_)->name, "..");
  // On a FAT drive the name is used as it is.
  EXPECT_STREQ(fs::child_handle(root_handle(4), "NOTES123.TXT", req_)->name, "notes123.txT");
  // A name that does not fit the handle fails.
  ctx_->volume_flags.flags[4] = 0;
  EXPECT_EQ(fs::child_handle(root_handle(4), "thirteen.chrs", req_), nullptr);
}

TEST_F(Handles, NodesAreSharedAndPathsRoundTrip) {
  mkdir_p("c/users/pub/deep");
  fs::NfsFileHandle pub = dir_handle(3, {"users", "pub"});
  EXPECT_EQ(path_of(pub), "c:\\users\\pub");
  // Reached again (as through a second export): the same node.
  fs::NfsFileHandle again = dir_handle(3, {"users", "pub"});
  EXPECT_EQ(again.get_dir_node(), pub.get_dir_node());
  // The same directory name under the root of another drive shares the node.
  fs::NfsFileHandle d_users = dir_handle(4, {"users"});
  fs::NfsFileHandle c_users = dir_handle(3, {"users"});
  EXPECT_EQ(d_users.get_dir_node(), c_users.get_dir_node());
  EXPECT_EQ(path_of(d_users), "d:\\users");
  // The usual form and the node form name the same path.
  const fs::NfsFileHandle* deep = fs::child_handle(pub, "deep", req_);
  EXPECT_EQ(path_of(*deep), "c:\\users\\pub\\deep");
}

TEST_F(Handles, ParentNeverClimbsAboveTheExportRoot) {
  mkdir_p("c/users/pub/sub");
  fs::NfsFileHandle pub = dir_handle(3, {"users", "pub"});
  pub.set_root_node(pub.get_dir_node());  // pub is the export
  fs::NfsFileHandle inside = *fs::child_handle(pub, "sub", req_);
  fs::NfsFileHandle p = inside;
  fs::parent_handle(&p, req_);
  EXPECT_EQ(path_of(p), "c:\\users\\pub");  // the export root in node form
  EXPECT_EQ(p.get_dir_node(), pub.get_dir_node());
  fs::NfsFileHandle top = pub;
  fs::parent_handle(&top, req_);
  EXPECT_EQ(top.get_dir_node(), pub.get_dir_node());  // the export root again
  // Deeper: the usual form of the holding directory.
  fs::NfsFileHandle sub = dir_handle(3, {"users", "pub", "sub"});
  sub.set_root_node(pub.get_dir_node());
  fs::NfsFileHandle f = *fs::child_handle(sub, "file", req_);
  fs::parent_handle(&f, req_);
  EXPECT_STREQ(f.name, "sub");
  EXPECT_EQ(path_of(f), "c:\\users\\pub\\sub");
}

TEST_F(Handles, ForgedHandlesAreStale) {
  fs::NfsFileHandle h = root_handle(3);
  h.set_dir_node(4242);  // never handed out
  EXPECT_EQ(path_of(h), "<stale>");
  fs::NfsFileHandle bad = root_handle(3);
  strcpy(bad.name, "..\\x");
  EXPECT_EQ(path_of(bad), "<stale>");
  fs::NfsFileHandle unterminated = root_handle(3);
  memset(unterminated.name, 'a', sizeof unterminated.name);
  EXPECT_EQ(path_of(unterminated), "<stale>");
  EXPECT_EQ(fs::child_handle(unterminated, "x", req_), nullptr);
  fs::NfsFileHandle nodrive = root_handle(0);
  EXPECT_EQ(path_of(nodrive), "<stale>");
}

TEST_F(Handles, NodesSurviveARestart) {
  mkdir_p("c/a/b");
  fs::NfsFileHandle b = dir_handle(3, {"a", "b"});
  uint32_t node = b.get_dir_node();
  ctx_ = std::make_unique<ServerContext>(dir_ + "/registry.reg");
  ctx_->volume_flags.flags[3] = 0x03;
  ctx_->rpc.bind(req_);
  std::string state;
  ASSERT_EQ(fs::load_handle_state(*ctx_, &state), 1);
  EXPECT_EQ(state, "c:\\zrwinsvr\\ZRKSTATE.SAV");
  EXPECT_EQ(path_of(b), "c:\\a\\b");
  EXPECT_EQ(dir_handle(3, {"a", "b"}).get_dir_node(), node);
}

}  // namespace
