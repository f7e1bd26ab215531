// A temporary directory with drives declared in a registry of its own, and
// NtFileSystem objects over them.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/files/nt_file_system.h"
#include "platform/nt_errors.h"
#include "platform/system/registry.h"

namespace fs_test {

// Gives a test real directories that act as NT drives. Drive records are turned into registry
// text, the text is parsed into a Registry, and an NtFileSystem is built over that; setup does
// this for C to F, and a test can declare others or restart over the same registry. Helpers reach
// the same files from the Linux side, so a test can prepare or check the disk without the NT
// calls. The base directory, registry, file system object and log are shared by the helpers of one
// test.
struct Drive {
  char letter;
  std::string file_system;
  uint32_t max_component_length = 0;  // 0: the default
};

class FsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/zr_pfs_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    declare({{'C', "NTFS"}, {'D', "NTFS"}, {'E', "CDFS"}, {'F', "FAT"}});
  }
  void TearDown() override {
    // The file system object goes before the directories it works on. The error_code form keeps a
    // failed removal from throwing.
    fs_.reset();
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }

  // Declares drives (each with root base/<letter>, created) and makes a
  // fresh file system object over them.
  void declare(const std::vector<Drive>& drives) {
    std::string text = "REGEDIT4\n\n";
    for (const Drive& d : drives) {
      // Lower case here must agree with root(): drive 'C' has its key under Volumes\C and its
      // directory at base/c.
      std::string root = base_ + "/" + static_cast<char>(std::tolower(d.letter));
      std::filesystem::create_directories(root);
      text += std::string("[HKEY_LOCAL_MACHINE\\SYSTEM\\Volumes\\") + d.letter + "]\n";
      text += "\"Root\"=\"" + root + "\"\n";
      text += "\"FileSystem\"=\"" + d.file_system + "\"\n";
      // Zero writes no value at all, which leaves the choice to the file system object.
      if (d.max_component_length) {
        char buf[64];
        // A dword is written as eight hex digits: 255 becomes 000000ff.
        std::snprintf(buf, sizeof buf, "\"MaximumComponentLength\"=dword:%08x\n", d.max_component_length);
        text += buf;
      }
      text += "\n";
    }
    registry_ = std::make_unique<platform::Registry>(base_ + "/registry.reg");
    std::string err;
    // A fatal failure only leaves declare(), so the restart below is skipped and the caller runs
    // on.
    ASSERT_TRUE(registry_->parse(text, &err)) << err;
    restart();
  }

  // A new file system object over the same registry (a server restart).
  void restart() {
    // The old object is destroyed before its successor is built, and the log is emptied in
    // between, so log_ holds only what the new object says, from its constructor on.
    fs_.reset();
    log_.clear();
    fs_ = std::make_unique<platform::NtFileSystem>(*registry_, [this](const std::string& l) { log_.push_back(l); });
  }

  std::string root(char letter) const { return base_ + "/" + static_cast<char>(std::tolower(letter)); }
  // Linux path of drive C's `rel`.
  std::string lpath(const std::string& rel, char letter = 'c') const { return root(letter) + "/" + rel; }

  void write_file(const std::string& linux_path, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(linux_path).parent_path());
    // The temporary stream is closed at the end of this statement, so the data can be read by
    // other calls on return. An existing file is truncated and keeps its inode.
    std::ofstream(linux_path, std::ios::binary) << data;
  }
  std::string read_linux(const std::string& linux_path) {
    std::ifstream in(linux_path, std::ios::binary);
    // A file that cannot be opened reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string xattr(const std::string& linux_path, const char* name) {
    char buf[256];
    // The l form reads the attribute of a link itself, not of its target. A missing attribute, an
    // empty one and one over 256 bytes all come back as "".
    ssize_t n = ::lgetxattr(linux_path.c_str(), name, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

  // CreateFile with the server's usual flags.
  platform::NtHandle open(const std::string& path, uint32_t access, uint32_t share, uint32_t disposition,
                          uint32_t flags = platform::FILE_FLAG_BACKUP_SEMANTICS | platform::FILE_ATTRIBUTE_NORMAL) {
    return fs_->create_file(path, access, share, disposition, flags);
  }
  std::string short_name_of(const std::string& nt_path) {
    platform::FindData fd;
    platform::NtHandle h = fs_->find_first_file(nt_path, &fd);
    if (!h) return "<missing>";
    fs_->find_close(h);
    return fd.alternate_file_name;
  }

  std::string base_;
  std::unique_ptr<platform::Registry> registry_;
  // Declared after registry_, so it is destroyed first even without TearDown.
  std::unique_ptr<platform::NtFileSystem> fs_;
  std::vector<std::string> log_;
};

constexpr uint32_t kShareAll = platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE;
constexpr uint32_t kRW = platform::GENERIC_READ | platform::GENERIC_WRITE;

}  // namespace fs_test
