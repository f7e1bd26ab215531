// Every handle a call names meets the access policy, not only the first:
// a walk over every procedure of NFS 2, NFS 3 and NLM with each handle
// argument replaced in turn by a handle of an export that does not admit
// the client, of a read-only export (its read-only byte cleared), of the
// installation directory, of the state file, and a forged one. Each must be
// refused, and nothing on disk or in the lock table may change.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "export_lock/exports.h"
#include "export_lock/lock_table.h"
#include "fs/handles.h"
#include "host/server_context.h"
#include "host/startup.h"
#include "identity/call_record.h"
#include "tests/support/rpc_client.h"

using testrpc::Client;
using testrpc::get32;
using testrpc::make_call;
using testrpc::put32;

namespace {

using Bytes = std::vector<uint8_t>;

void put_name(Bytes& a, const std::string& n) {
  put32(a, static_cast<uint32_t>(n.size()));
  a.insert(a.end(), n.begin(), n.end());
  while (a.size() % 4) a.push_back(0);
}
void put_raw(Bytes& a, const Bytes& b) { a.insert(a.end(), b.begin(), b.end()); }
Bytes fh3(const Bytes& h) {
  Bytes a;
  put32(a, 32);
  put_raw(a, h);
  return a;
}
Bytes dirop3(const Bytes& h, const std::string& n) {
  Bytes a = fh3(h);
  put_name(a, n);
  return a;
}
Bytes dirop2(const Bytes& h, const std::string& n) {
  Bytes a = h;
  put_name(a, n);
  return a;
}
// A sattr3 that sets the mode 0600 alone; a sattr that sets nothing but it.
void sattr3(Bytes& a) {
  put32(a, 1);
  put32(a, 0600);
  for (int i = 0; i < 6; ++i) put32(a, 0);
}
void sattr2(Bytes& a) {
  put32(a, 0600);
  for (int i = 0; i < 7; ++i) put32(a, 0xFFFFFFFF);
}
Bytes bytes_of(const fs::NfsFileHandle& h) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&h);
  return Bytes(p, p + sizeof h);
}

// A handle slot of a procedure: whether the call writes through it, and the
// valid handle that goes there when another slot is replaced.
enum Valid { PUB_DIR, PUB_FILE };
struct Slot {
  bool writes;
  Valid valid;
};
struct Procedure {
  uint32_t program, version, procedure;
  const char* name;
  std::vector<Slot> slots;
  std::function<Bytes(const std::vector<Bytes>&)> args;
  // Where the status word sits in the reply (NLM: after the cookie).
  size_t status_at = 24;
};

class HandleChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zrhandlesXXXXXX";
    dir_ = mkdtemp(tmpl);
    for (const char* d : {"c/pub/d", "c/ro", "c/other", "c/plain", "e/zrwinsvr/spool", "e/data"})
      std::filesystem::create_directories(dir_ + "/" + d);
    // The client's root stays root on C:\pub and on all of E:, where the
    // installation directory lies: even that root reaches none of the
    // server's own files.
    std::ofstream(dir_ + "/e/zrwinsvr/exports")
        << "C:\\pub -root=client[127.0.0.1]\nC:\\ro -ro\nC:\\other -access=elsewhere[10.9.9.9]\nC:\\plain\n"
        << "E:\\ -root=client[127.0.0.1]\n";
    for (const char* f : {"c/pub/f.txt", "c/ro/r.txt", "c/other/o.txt", "e/data/f.txt"})
      std::ofstream(dir_ + "/" + f) << "data of " << f;
    // uid 1000 owns everything, so that no mode bit refuses what the
    // exports must.
    std::system(("chown -R 1000:100 " + dir_ + "/c " + dir_ + "/e/data && chmod 0700 " + dir_ + "/c/plain").c_str());
    std::ofstream(dir_ + "/reg.reg")
        << "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Volumes\\C]\n\"Root\"=\"" << dir_
        << "/c\"\n\"FileSystem\"=\"NTFS\"\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Volumes\\E]\n\"Root\"=\"" << dir_
        << "/e\"\n\"FileSystem\"=\"NTFS\"\n[HKEY_LOCAL_MACHINE\\SYSTEM\\EventLog]\n"
        << "\"File\"=\"" << dir_ << "/events.log\"\n"
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvantis\\Veltrano\\ZODIvivuv\\CurrentVersion]\n"
        << "\"Installation Directory\"=\"e:\\\\zrwinsvr\"\n"
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvantis\\Veltrano\\ZODIvivuv\\CurrentVersion\\UidMapping]\n"
        << "\"u1000\"=hex:e8,03,00,00,01,02,00,00,00,00,00,16,01,00,00,00,e8,03,00,00\n"
        << "\"root\"=hex:00,00,00,00,01,02,00,00,00,00,00,16,01,00,00,00,00,00,00,00\n"
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvantis\\Veltrano\\ZODIvivuv\\CurrentVersion\\GidMapping]\n"
        << "\"g100\"=hex:64,00,00,00,01,02,00,00,00,00,00,16,02,00,00,00,64,00,00,00\n";
    ctx_ = std::make_unique<ServerContext>(dir_ + "/reg.reg");
    ctx_->rpc.transport.port = 0;
    ctx_->rpc.transport.portmapper.sin_port = htons(1);
    ASSERT_EQ(host::initialize_server(*ctx_, "", false), 0);
    port_ = ctx_->rpc.transport.udp_bound_port();
    ASSERT_NE(port_, 0);
    req_ = std::make_unique<rpc::RpcRequest>();
    ctx_->rpc.bind(req_.get());

    pub_ = mount("/c/pub");
    pub_file_ = lookup3(pub_, "f.txt");
    ro_ = mount("/c/ro");
    ASSERT_EQ(ro_[1], 1);  // mounted read-only ...
    ro_[1] = 0;            // ... and the client forgets it
    e_root_ = mount("/e");
    e_file_ = lookup3(lookup3(e_root_, "data"), "f.txt");
    ASSERT_EQ(e_file_.size(), 32u);
    // The export of another host: its root handle, which this client could
    // not mount.
    for (const export_lock::ExportEntry* e = ctx_->exports->first; e; e = e->next)
      if (e->nt_path == "c:\\other") foreign_ = bytes_of(e->root_handle);
    ASSERT_EQ(foreign_.size(), 32u);
    // The installation directory and the state file as the E: export's
    // handles would name them (node numbers are small and guessable).
    fs::NfsFileHandle e_root;
    memcpy(&e_root, e_root_.data(), 32);
    install_ = bytes_of(*fs::child_handle(e_root, "zrwinsvr", identity::record_call(req_.get())));
    fs::NfsFileHandle install;
    memcpy(&install, install_.data(), 32);
    export_lock::node_form(install, &install, req_.get());
    install.is_directory = 0;
    state_file_ = bytes_of(*fs::child_handle(install, "zrkstate.sav", identity::record_call(req_.get())));
    // A handle of a node that lies in no chain to the export it names.
    fs::NfsFileHandle forged;
    memcpy(&forged, pub_.data(), 32);
    forged.set_dir_node(2);
    memcpy(forged.name, "f.txt", 6);
    forged_ = bytes_of(forged);
  }
  void TearDown() override {
    host::service_control(*ctx_, platform::SERVICE_CONTROL_STOP);
    req_.reset();
    ctx_.reset();
    std::system(("rm -rf " + dir_).c_str());
  }

  Bytes call(uint32_t prog, uint32_t vers, uint32_t proc, const Bytes& args, long uid = 1000, int timeout_ms = 2000) {
    Client c(false, port_);
    return c.call(make_call(++xid_, prog, vers, proc, args, uid, 100), timeout_ms);
  }
  Bytes mount(const std::string& path) {
    Bytes a;
    put_name(a, path);
    auto r = call(100005, 3, 1, a);
    EXPECT_EQ(get32(r, 24), 0u) << path;
    return r.size() >= 64 ? Bytes(r.begin() + 32, r.begin() + 64) : Bytes(32, 0);
  }
  Bytes lookup3(const Bytes& dir, const std::string& n) {
    auto r = call(100003, 3, 3, dirop3(dir, n));
    EXPECT_EQ(get32(r, 24), 0u) << n;
    return r.size() >= 64 ? Bytes(r.begin() + 32, r.begin() + 64) : Bytes(32, 0);
  }

  // What the drives hold: every entry's type, size, mode, owner, link count,
  // modification time and (files) content. The state file only ever grows
  // by the nodes that handles need, and the status monitor's files note each
  // host a message's result goes to: they are left out.
  std::string disk() {
    std::ostringstream out;
    for (const char* top : {"c", "e"}) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(dir_ + "/" + top)) {
        const std::string name = e.path().filename();
        if (name == "ZRKSTATE.SAV" || name == "stat.dat" || name == "stat.bak") continue;
        struct stat st;
        lstat(e.path().c_str(), &st);
        out << e.path().string().substr(dir_.size()) << ' ' << st.st_mode << ' ' << st.st_uid << ' ' << st.st_nlink
            << ' ' << st.st_size << ' ' << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec;
        if (S_ISREG(st.st_mode)) {
          std::ifstream f(e.path(), std::ios::binary);
          out << ' ' << f.rdbuf();
        }
        out << '\n';
      }
    }
    return out.str();
  }

  std::vector<Procedure> procedures() {
    const Slot DIR_R{false, PUB_DIR}, DIR_W{true, PUB_DIR}, FILE_R{false, PUB_FILE}, FILE_W{true, PUB_FILE};
    auto h3 = [](uint32_t p, const char* n, Slot s, std::function<void(Bytes&)> rest = nullptr) {
      return Procedure{100003, 3, p, n, {s}, [rest](const std::vector<Bytes>& h) {
                         Bytes a = fh3(h[0]);
                         if (rest) rest(a);
                         return a;
                       }};
    };
    auto d3 = [](uint32_t p, const char* n, const char* entry, std::function<void(Bytes&)> rest = nullptr) {
      return Procedure{100003, 3, p, n, {{true, PUB_DIR}}, [entry, rest](const std::vector<Bytes>& h) {
                         Bytes a = dirop3(h[0], entry);
                         if (rest) rest(a);
                         return a;
                       }};
    };
    auto h2 = [](uint32_t p, const char* n, Slot s, std::function<void(Bytes&)> rest = nullptr) {
      return Procedure{100003, 2, p, n, {s}, [rest](const std::vector<Bytes>& h) {
                         Bytes a = h[0];
                         if (rest) rest(a);
                         return a;
                       }};
    };
    auto d2 = [](uint32_t p, const char* n, const char* entry, std::function<void(Bytes&)> rest = nullptr) {
      return Procedure{100003, 2, p, n, {{true, PUB_DIR}}, [entry, rest](const std::vector<Bytes>& h) {
                         Bytes a = dirop2(h[0], entry);
                         if (rest) rest(a);
                         return a;
                       }};
    };
    auto words = [](const std::vector<uint32_t>& w) {
      return [w](Bytes& a) {
        for (uint32_t v : w) put32(a, v);
      };
    };
    std::vector<Procedure> p = {
        h3(1, "GETATTR3", FILE_R),
        h3(2, "SETATTR3", FILE_W,
           [](Bytes& a) {
             sattr3(a);
             put32(a, 0);
           }),
        Procedure{100003, 3, 3, "LOOKUP3", {DIR_R}, [](const std::vector<Bytes>& h) { return dirop3(h[0], "f.txt"); }},
        h3(4, "ACCESS3", FILE_R, words({0x3F})),
        h3(5, "READLINK3", FILE_R),
        h3(6, "READ3", FILE_R, words({0, 0, 100})),
        h3(7, "WRITE3", FILE_W,
           [](Bytes& a) {
             for (uint32_t v : {0u, 0u, 4u, 2u}) put32(a, v);
             put_name(a, "XXXX");
           }),
        d3(8, "CREATE3", "new.txt",
           [](Bytes& a) {
             put32(a, 0);
             sattr3(a);
           }),
        d3(9, "MKDIR3", "newdir", sattr3),
        d3(10, "SYMLINK3", "lnk",
           [](Bytes& a) {
             sattr3(a);
             put_name(a, "target");
           }),
        d3(11, "MKNOD3", "node",
           [](Bytes& a) {
             put32(a, 7);
             sattr3(a);
           }),
        d3(12, "REMOVE3", "f.txt"),
        d3(13, "RMDIR3", "d"),
        Procedure{100003,
                  3,
                  14,
                  "RENAME3",
                  {DIR_W, DIR_W},
                  [](const std::vector<Bytes>& h) {
                    Bytes a = dirop3(h[0], "f.txt");
                    put_raw(a, dirop3(h[1], "g.txt"));
                    return a;
                  }},
        Procedure{100003,
                  3,
                  15,
                  "LINK3",
                  {FILE_W, DIR_W},
                  [](const std::vector<Bytes>& h) {
                    Bytes a = fh3(h[0]);
                    put_raw(a, dirop3(h[1], "hl.txt"));
                    return a;
                  }},
        h3(16, "READDIR3", DIR_R, words({0, 0, 0, 0, 4096})),
        h3(17, "READDIRPLUS3", DIR_R, words({0, 0, 0, 0, 4096, 32768})),
        h3(18, "FSSTAT3", DIR_R),
        h3(19, "FSINFO3", DIR_R),
        h3(20, "PATHCONF3", DIR_R),
        h3(21, "COMMIT3", FILE_R, words({0, 0, 0})),

        h2(1, "GETATTR2", FILE_R),
        h2(2, "SETATTR2", FILE_W, sattr2),
        Procedure{100003, 2, 4, "LOOKUP2", {DIR_R}, [](const std::vector<Bytes>& h) { return dirop2(h[0], "f.txt"); }},
        h2(5, "READLINK2", FILE_R),
        h2(6, "READ2", FILE_R, words({0, 100, 0})),
        h2(8, "WRITE2", FILE_W,
           [](Bytes& a) {
             for (uint32_t v : {0u, 0u, 0u}) put32(a, v);
             put_name(a, "XXXX");
           }),
        d2(9, "CREATE2", "new.txt", sattr2),
        d2(10, "REMOVE2", "f.txt"),
        Procedure{100003,
                  2,
                  11,
                  "RENAME2",
                  {DIR_W, DIR_W},
                  [](const std::vector<Bytes>& h) {
                    Bytes a = dirop2(h[0], "f.txt");
                    put_raw(a, dirop2(h[1], "g.txt"));
                    return a;
                  }},
        Procedure{100003,
                  2,
                  12,
                  "LINK2",
                  {FILE_W, DIR_W},
                  [](const std::vector<Bytes>& h) {
                    Bytes a = h[0];
                    put_raw(a, dirop2(h[1], "hl.txt"));
                    return a;
                  }},
        d2(13, "SYMLINK2", "lnk",
           [](Bytes& a) {
             put_name(a, "target");
             sattr2(a);
           }),
        d2(14, "MKDIR2", "newdir", sattr2),
        d2(15, "RMDIR2", "d"),
        h2(16, "READDIR2", DIR_R, words({0, 4096})),
        h2(17, "STATFS2", DIR_R),
    };
    // The lock manager, versions 1, 3 and 4: the file handle inside the
    // lock. TEST, LOCK, CANCEL and UNLOCK also as messages (procedures 6 to
    // 9), whose results go back as calls of their own: nothing to read, only
    // nothing to change.
    for (uint32_t v : {1u, 3u, 4u}) {
      auto lock = [v](Bytes& a, const Bytes& fh) {
        put_name(a, "client");
        put32(a, 32);
        put_raw(a, fh);
        put_name(a, "1@client");
        put32(a, 1);  // svid
        for (int i = 0; i < (v == 4 ? 4 : 2); ++i) put32(a, i == (v == 4 ? 3 : 1) ? 10 : 0);
      };
      auto nlm = [&](uint32_t proc, const char* name, Slot s, std::function<Bytes(const Bytes&)> args) {
        if (v == 1 && proc > 9) return;  // version 1 has no share reservations, no NM_LOCK
        auto make = [args](const std::vector<Bytes>& h) { return args(h[0]); };
        p.push_back(Procedure{100021, v, proc, name, {s}, make, 32});  // the status after the cookie "ck"
        if (proc <= 4) p.push_back(Procedure{100021, v, proc + 5, name, {s}, make, 0});
      };
      nlm(1, v == 4 ? "TEST4" : "TEST", FILE_R, [lock](const Bytes& fh) {
        Bytes a;
        put_name(a, "ck");
        put32(a, 1);  // exclusive
        lock(a, fh);
        return a;
      });
      for (uint32_t proc : {2u, 22u})
        nlm(proc, proc == 2 ? "LOCK" : "NM_LOCK", FILE_R, [lock](const Bytes& fh) {
          Bytes a;
          put_name(a, "ck");
          put32(a, 0);  // block
          put32(a, 1);  // exclusive
          lock(a, fh);
          put32(a, 0);  // reclaim
          put32(a, 1);  // state
          return a;
        });
      nlm(3, "CANCEL", FILE_R, [lock](const Bytes& fh) {
        Bytes a;
        put_name(a, "ck");
        put32(a, 0);
        put32(a, 1);
        lock(a, fh);
        return a;
      });
      nlm(4, "UNLOCK", FILE_R, [lock](const Bytes& fh) {
        Bytes a;
        put_name(a, "ck");
        lock(a, fh);
        return a;
      });
      for (uint32_t proc : {20u, 21u})
        // A reservation for writing writes; giving one back only reads.
        nlm(proc, proc == 20 ? "SHARE" : "UNSHARE", proc == 20 ? FILE_W : FILE_R, [](const Bytes& fh) {
          Bytes a;
          put_name(a, "ck");
          put_name(a, "client");
          put32(a, 32);
          put_raw(a, fh);
          put_name(a, "1@client");
          put32(a, 0);  // mode: deny none
          put32(a, 3);  // access: read and write
          put32(a, 0);  // reclaim
          return a;
        });
    }
    return p;
  }

  std::string dir_;
  std::unique_ptr<ServerContext> ctx_;
  std::unique_ptr<rpc::RpcRequest> req_;
  uint16_t port_ = 0;
  std::atomic<uint32_t> xid_{100};
  Bytes pub_, pub_file_, ro_, e_root_, e_file_, foreign_, install_, state_file_, forged_;
};

TEST_F(HandleChecks, EveryHandleOfEveryProcedureIsChecked) {
  const std::string before = disk();
  struct Bad {
    const char* what;
    const Bytes* handle;
    bool only_where_written;
  };
  const Bad bad[] = {{"a foreign export's", &foreign_, false},
                     {"a read-only export's", &ro_, true},
                     {"the installation directory's", &install_, false},
                     {"the state file's", &state_file_, false},
                     {"a forged", &forged_, false}};
  int refused = 0;
  for (const Procedure& p : procedures()) {
    for (size_t slot = 0; slot < p.slots.size(); ++slot) {
      for (const Bad& b : bad) {
        if (b.only_where_written && !p.slots[slot].writes) continue;
        std::vector<Bytes> h;
        for (const Slot& s : p.slots) h.push_back(s.valid == PUB_DIR ? pub_ : pub_file_);
        h[slot] = *b.handle;
        // As the client's root (whom C:\pub and E: keep), and as uid 1000.
        for (long uid : {0L, 1000L}) {
          if (p.status_at == 0) {  // a message: answered later, if at all
            call(p.program, p.version, p.procedure, p.args(h), uid, 20);
            continue;
          }
          auto r = call(p.program, p.version, p.procedure, p.args(h), uid);
          ASSERT_GE(r.size(), p.status_at + 4) << p.name << " with " << b.what << " handle " << slot;
          EXPECT_EQ(get32(r, 20), 0u) << p.name;  // an answer, not an RPC error
          EXPECT_NE(get32(r, p.status_at), 0u)
              << p.name << " with " << b.what << " handle in argument " << slot << " by uid " << uid;
          ++refused;
        }
      }
    }
  }
  EXPECT_GT(refused, 300);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last messages
  EXPECT_EQ(disk(), before);
  EXPECT_TRUE(ctx_->lock_table->list_holders().empty());
}

// The attacks themselves: each through a handle the dispatch used to pass
// unchecked, each refused with nothing changed.
TEST_F(HandleChecks, SecondHandlesReachNoExportAndNoOwnFile) {
  Bytes e_data = lookup3(e_root_, "data");
  struct Case {
    const char* what;
    uint32_t version, procedure;
    Bytes args;
    uint32_t status;
  };
  auto two = [](Bytes a, const Bytes& b) {
    put_raw(a, b);
    return a;
  };
  const Case cases[] = {
      {"rename into a read-only export", 3, 14, two(dirop3(pub_, "f.txt"), dirop3(ro_, "moved.txt")), 30},
      {"rename into a read-only export (v2)", 2, 11, two(dirop2(pub_, "f.txt"), dirop2(ro_, "moved.txt")), 30},
      {"link into another host's export", 3, 15, two(fh3(pub_file_), dirop3(foreign_, "linked.txt")), 70},
      {"link into another host's export (v2)", 2, 12, two(pub_file_, dirop2(foreign_, "linked.txt")), 70},
      {"rename onto the exports file", 3, 14, two(dirop3(e_data, "f.txt"), dirop3(install_, "exports")), 13},
      {"link onto the state file", 3, 15, two(fh3(e_file_), dirop3(install_, "ZRKSTATE.SAV")), 13},
      {"link onto the state file (v2)", 2, 12, two(e_file_, dirop2(install_, "ZRKSTATE.SAV")), 13},
      {"rename the installation directory away", 3, 14, two(dirop3(e_root_, "zrwinsvr"), dirop3(e_data, "x")), 13},
      {"rename a directory over the installation directory", 3, 14,
       two(dirop3(e_root_, "data"), dirop3(e_root_, "ZRWINSVR")), 13},
      {"remove the installation directory", 3, 13, dirop3(e_root_, "zrwinsvr"), 13},
      {"create the exports file anew", 3, 8,
       [&] {
         Bytes a = dirop3(install_, "exports");
         put32(a, 0);
         sattr3(a);
         return a;
       }(),
       13},
      {"write the state file", 3, 7,
       [&] {
         Bytes a = fh3(state_file_);
         for (uint32_t v : {0u, 0u, 4u, 2u}) put32(a, v);
         put_name(a, "XXXX");
         return a;
       }(),
       13},
      {"read the exports file", 3, 6,
       [&] {
         fs::NfsFileHandle f;
         memcpy(&f, state_file_.data(), 32);
         memset(f.name, 0, sizeof f.name);
         memcpy(f.name, "exports", 7);
         Bytes a = fh3(bytes_of(f));
         for (uint32_t v : {0u, 0u, 100u}) put32(a, v);
         return a;
       }(),
       13},
  };
  const std::string before = disk();
  for (const Case& c : cases)
    for (long uid : {0L, 1000L})
      EXPECT_EQ(get32(call(100003, c.version, c.procedure, c.args, uid), 24), c.status) << c.what << ", uid " << uid;
  EXPECT_EQ(disk(), before);
  // The spool beside the server's files is served as any directory, and
  // what the exports allow still works.
  EXPECT_EQ(get32(call(100003, 3, 1,
                       fh3(bytes_of(*fs::child_handle(*reinterpret_cast<const fs::NfsFileHandle*>(install_.data()),
                                                      "spool", identity::record_call(req_.get()))))),
                  24),
            0u);
  EXPECT_EQ(get32(call(100003, 3, 14, two(dirop3(pub_, "f.txt"), dirop3(pub_, "g.txt"))), 24), 0u);
}

// Root that one export keeps does not travel into another through a second
// handle: where C:\plain does not keep the client's root, a call that also
// names it runs as nobody.
TEST_F(HandleChecks, RootOfOneExportIsNobodyWhereAnotherHandleLeads) {
  Bytes plain = mount("/c/plain");
  Bytes args = dirop3(pub_, "f.txt");
  put_raw(args, dirop3(plain, "f.txt"));
  EXPECT_EQ(get32(call(100003, 3, 14, args, 0), 24), 13u);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/c/pub/f.txt"));
  // Within C:\pub root stays root.
  args = dirop3(pub_, "f.txt");
  put_raw(args, dirop3(lookup3(pub_, "d"), "f.txt"));
  chmod((dir_ + "/c/pub/d").c_str(), 0700);
  EXPECT_EQ(get32(call(100003, 3, 14, args, 0), 24), 0u);
}

}  // namespace
