// Building handles and their NT paths over real directories.
#include "fs/handles.h"

#include <filesystem>
#include <functional>
#include <iterator>

#include "fs/lookup.h"
#include "fs/nfs_status.h"

#include "tests/support/server_fixture.h"

namespace {

// The tests of damaged state files name the core's types unqualified.
using namespace fs;

class Handles : public ServerFixture {};

TEST_F(Handles, DriveRootExportAndItsPath) {
  fs::NfsFileHandle root = root_handle(3);
  EXPECT_EQ(root.get_dir_node(), 0u);
  EXPECT_EQ(root.get_root_node(), 0u);
  EXPECT_EQ(path_of(root), "c:\\");
  const fs::NfsFileHandle* f = fs::child_handle(root, "file.txt", identity::record_call(req_));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(path_of(*f), "c:\\file.txt");
}

TEST_F(Handles, LongNamesBecomeShortNamesOrInvalid) {
  mkdir_p("c/Program Files");
  write_file("c/Program Files/LongFileName.TXT", "x");
  fs::NfsFileHandle root = root_handle(3);
  const fs::NfsFileHandle* pf = fs::child_handle(root, "Program Files", identity::record_call(req_));
  ASSERT_NE(pf, nullptr);
  EXPECT_STREQ(pf->name, "progra~1");
  EXPECT_EQ(pf->is_directory, 0);
  fs::NfsFileHandle pfh = *pf;
  const fs::NfsFileHandle* lf = fs::child_handle(pfh, "LongFileName.TXT", identity::record_call(req_));
  ASSERT_NE(lf, nullptr);
  EXPECT_STREQ(lf->name, "longfi~1.txT");
  EXPECT_EQ(path_of(*lf), "c:\\progra~1\\longfi~1.txT");
  EXPECT_STREQ(fs::child_handle(root, "No Such Long Name", identity::record_call(req_))->name, "$invalid$");
  // 8.3 shapes are taken as they stand, whatever their characters.
  EXPECT_STREQ(fs::child_handle(root, "a b.c", identity::record_call(req_))->name, "a b.c");
  EXPECT_STREQ(fs::child_handle(root, "..", identity::record_call(req_))->name, "..");
  // On a FAT drive the name is used as it is.
  EXPECT_STREQ(fs::child_handle(root_handle(4), "NOTES123.TXT", identity::record_call(req_))->name, "notes123.txT");
  // A name that does not fit the handle fails.
  ctx_->volume_flags.set_kind(4, platform::VolumeKind::unknown());
  EXPECT_EQ(fs::child_handle(root_handle(4), "thirteen.chrs", identity::record_call(req_)), nullptr);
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
  const fs::NfsFileHandle* deep = fs::child_handle(pub, "deep", identity::record_call(req_));
  EXPECT_EQ(path_of(*deep), "c:\\users\\pub\\deep");
}

TEST_F(Handles, ParentNeverClimbsAboveTheExportRoot) {
  mkdir_p("c/users/pub/sub");
  fs::NfsFileHandle pub = dir_handle(3, {"users", "pub"});
  pub.set_root_node(pub.get_dir_node());  // pub is the export
  fs::NfsFileHandle inside = *fs::child_handle(pub, "sub", identity::record_call(req_));
  fs::NfsFileHandle p = inside;
  fs::parent_handle(&p, identity::record_call(req_));
  EXPECT_EQ(path_of(p), "c:\\users\\pub");  // the export root in node form
  EXPECT_EQ(p.get_dir_node(), pub.get_dir_node());
  fs::NfsFileHandle top = pub;
  fs::parent_handle(&top, identity::record_call(req_));
  EXPECT_EQ(top.get_dir_node(), pub.get_dir_node());  // the export root again
  // Deeper: the usual form of the holding directory.
  fs::NfsFileHandle sub = dir_handle(3, {"users", "pub", "sub"});
  sub.set_root_node(pub.get_dir_node());
  fs::NfsFileHandle f = *fs::child_handle(sub, "file", identity::record_call(req_));
  fs::parent_handle(&f, identity::record_call(req_));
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
  EXPECT_EQ(fs::child_handle(unterminated, "x", identity::record_call(req_)), nullptr);
  fs::NfsFileHandle nodrive = root_handle(0);
  EXPECT_EQ(path_of(nodrive), "<stale>");
}

TEST_F(Handles, NodesSurviveARestart) {
  mkdir_p("c/a/b");
  fs::NfsFileHandle b = dir_handle(3, {"a", "b"});
  uint32_t node = b.get_dir_node();
  ctx_ = std::make_unique<ServerContext>(dir_ + "/registry.reg");
  ctx_->volume_flags.set_kind(3, platform::VolumeKind::of("NTFS", 255));
  ctx_->rpc.bind(req_);
  std::string state;
  ASSERT_EQ(fs::load_handle_state(*ctx_, &state), 1);
  EXPECT_EQ(state, "c:\\zrwinsvr\\ZRKSTATE.SAV");
  EXPECT_EQ(path_of(b), "c:\\a\\b");
  EXPECT_EQ(dir_handle(3, {"a", "b"}).get_dir_node(), node);
}

// Restarts the server context on the same disk: the state file is read again.
class HandlesAcrossDamage : public ServerFixture {
 protected:
  void restart() {
    ctx_ = std::make_unique<ServerContext>(dir_ + "/registry.reg");
    ctx_->volume_flags.set_kind(3, platform::VolumeKind::of("NTFS", 255));
    ctx_->rpc.bind(req_);
    memset(&identity::record_work(req_).last_dir_handle, 0, sizeof identity::record_work(req_).last_dir_handle);
    std::string state;
    ASSERT_EQ(load_handle_state(*ctx_, &state), 1);
  }
  std::string state_file() { return linux_path("c/zrwinsvr/ZRKSTATE.SAV"); }
  // The content of the file a handle names now, or "<stale>".
  std::string content_of(const NfsFileHandle& h) {
    const char* p = identity::record_path(h, req_);
    if (!p) return "<stale>";
    std::string lp;
    if (ctx_->nt->linux_path(p, &lp) != 0) return "<stale>";
    std::ifstream in(lp, std::ios::binary);
    if (!in) return "<stale>";
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// 4,000 handles of files in 400 directories; the state file is cut, or one
// bit of it flipped, in the middle; after the restart 100 new directories
// with files of the same names get nodes. Every old handle then reads its
// own file or is stale: never another file.
TEST_F(HandlesAcrossDamage, OldHandlesAreRightOrStaleNeverAnotherFile) {
  constexpr int kDirs = 400, kFiles = 10;
  // Where the record of directory i starts: "t" takes 11 bytes, each dNNNN 15.
  static auto record = [](size_t i) { return 11 + 15 * i; };
  struct Damage {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> apply;
  } damages[] = {
      {"cut in the middle", [](std::vector<uint8_t>& b) { b.resize(b.size() / 2 + 3); }},
      {"marker bit flipped", [](std::vector<uint8_t>& b) { b[record(200) + 1] ^= 0x10; }},
      {"name bit flipped", [](std::vector<uint8_t>& b) { b[record(130) + 10] ^= 0x01; }},
      {"parent high bit flipped", [](std::vector<uint8_t>& b) { b[record(250) + 6] ^= 0x40; }},
  };
  int round = 0;
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    std::filesystem::remove_all(linux_path("c/t"));
    std::filesystem::remove(state_file());
    restart();
    // Directory names of 5 characters: each record is 9 + 6 = 15 bytes.
    std::vector<std::pair<NfsFileHandle, std::string>> old;
    for (int i = 0; i < kDirs; ++i) {
      char dn[8];
      snprintf(dn, sizeof dn, "d%04d", i);
      std::filesystem::create_directories(linux_path(std::string("c/t/") + dn));
      for (int f = 0; f < kFiles; ++f) {
        std::string name = "f" + std::to_string(f);
        std::string text = std::string(dn) + "/" + name + "/" + std::to_string(round);
        write_file(std::string("c/t/") + dn + "/" + name, text);
      }
      NfsFileHandle dir = dir_handle(3, {"t", dn});
      for (int f = 0; f < kFiles; ++f) {
        std::string name = "f" + std::to_string(f);
        const NfsFileHandle* h = child_handle(dir, name.c_str(), identity::record_call(req_));
        ASSERT_NE(h, nullptr);
        old.emplace_back(*h, std::string(dn) + "/" + name + "/" + std::to_string(round));
      }
    }
    ASSERT_EQ(old.size(), 4000u);
    std::ifstream in(state_file(), std::ios::binary);
    std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    in.close();
    d.apply(bytes);
    std::ofstream(state_file(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    restart();
    EXPECT_NE(ctx_->handle_table->load_damage(), "");
    // New directories take new numbers (an old file would see the first
    // ones after the damage), their files the old files' names.
    for (int i = 0; i < kDirs / 4; ++i) {
      char dn[8];
      snprintf(dn, sizeof dn, "n%04d", i);
      std::filesystem::create_directories(linux_path(std::string("c/t/") + dn));
      for (int f = 0; f < kFiles; ++f)
        write_file(std::string("c/t/") + dn + "/f" + std::to_string(f), std::string("new ") + dn);
      dir_handle(3, {"t", dn});
    }
    int right = 0, stale = 0;
    for (const auto& [h, want] : old) {
      std::string got = content_of(h);
      if (got == want)
        ++right;
      else if (got == "<stale>")
        ++stale;
      else
        ADD_FAILURE() << "an old handle reads another file: " << got << " instead of " << want;
    }
    EXPECT_GT(right, 0);
    EXPECT_GT(stale, 0);
    EXPECT_EQ(right + stale, 4000);
    ++round;
  }
}

// A forged handle in the usual form naming a directory that does not
// exist (or a file, or a link) adds no node, however often it is used.
TEST_F(HandlesAcrossDamage, ForgedNameFormHandleAddsNothing) {
  mkdir_p("c/pub");
  write_file("c/pub/file.txt", "x");
  ASSERT_EQ(symlink("..", linux_path("c/pub/up").c_str()), 0);
  NfsFileHandle pub = dir_handle(3, {"pub"});
  struct stat before {};
  ASSERT_EQ(stat(state_file().c_str(), &before), 0);
  const size_t nodes = ctx_->handle_table->size();
  for (const char* forged : {"nosuch", "file.txt", "up", "$invalid$"}) {
    SCOPED_TRACE(forged);
    NfsFileHandle h = pub;
    strcpy(h.name, forged);
    for (int i = 0; i < 100; ++i) {
      char name[] = "x";
      NfsFileHandle out;
      ObjectAttributes attrs;
      EXPECT_EQ(nfs_lookup(h, name, &out, &attrs, identity::record_call(req_)), NFSERR_NOENT);
      memset(&identity::record_work(req_).last_dir_handle, 0, sizeof identity::record_work(req_).last_dir_handle);
    }
    const NfsFileHandle* c = child_handle(h, "x", identity::record_call(req_));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->get_dir_node(), NO_NODE);
    EXPECT_EQ(path_of(*c), "<stale>");
  }
  struct stat after {};
  ASSERT_EQ(stat(state_file().c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(ctx_->handle_table->size(), nodes);
  // A real directory still gets its node.
  mkdir_p("c/pub/later");
  NfsFileHandle later = pub;
  strcpy(later.name, "later");
  EXPECT_NE(child_handle(later, "x", identity::record_call(req_))->get_dir_node(), NO_NODE);
  EXPECT_EQ(ctx_->handle_table->size(), nodes + 1);
}

// LOOKUP in a directory whose node cannot be written answers JUKEBOX (NFS
// 2 turns it into IO), and hands out nothing; once the file can be written
// again the same LOOKUP succeeds.
TEST_F(HandlesAcrossDamage, LookupWhileTheStateFileCannotBeWritten) {
  mkdir_p("c/pub/sub");
  write_file("c/pub/sub/f.txt", "x");
  NfsFileHandle pub = dir_handle(3, {"pub"});
  NfsFileHandle sub = *child_handle(pub, "sub", identity::record_call(req_));
  const uint32_t next = ctx_->handle_table->next_node();
  std::string saved = state_file() + ".away";
  ASSERT_EQ(rename(state_file().c_str(), saved.c_str()), 0);
  {
    char name[] = "f.txt";
    NfsFileHandle out;
    ObjectAttributes attrs;
    memset(&identity::record_work(req_).last_dir_handle, 0, sizeof identity::record_work(req_).last_dir_handle);
    EXPECT_EQ(nfs_lookup(sub, name, &out, &attrs, identity::record_call(req_)), NFS3ERR_JUKEBOX);
  }
  EXPECT_EQ(ctx_->handle_table->next_node(), next);
  ASSERT_EQ(rename(saved.c_str(), state_file().c_str()), 0);
  char name[] = "f.txt";
  NfsFileHandle out;
  ObjectAttributes attrs;
  ASSERT_EQ(nfs_lookup(sub, name, &out, &attrs, identity::record_call(req_)), NFS_OK);
  EXPECT_EQ(out.get_dir_node(), next);
  EXPECT_EQ(path_of(out), "c:\\pub\\sub\\f.txt");
}

}  // namespace
