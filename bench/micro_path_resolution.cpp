// NT path resolution: exact names, names in another case, and short names,
// in directories of 10 and of 100,000 entries; each by a walk of the disk
// (resolve), from the resolution cache unchecked (resolve_cached) and
// checked by one lstat (resolve_checked).
//
// The drive is a temporary directory under /tmp (or $ZR_BENCH_DIR); the
// big directory takes a few seconds to make the first time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/files/nt_file_system.h"
#include "platform/system/registry.h"

namespace {

struct Drive {
  std::string base;
  std::unique_ptr<platform::Registry> registry;
  std::unique_ptr<platform::NtFileSystem> fs;
  // Per directory size: the NT paths to resolve, in three spellings.
  std::map<int, std::vector<std::string>> exact, other_case, short_form;

  Drive() {
    const char* dir = std::getenv("ZR_BENCH_DIR");
    std::string tmpl = std::string(dir ? dir : "/tmp") + "/zr_bench_XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!::mkdtemp(buf.data())) std::abort();
    base = buf.data();
    std::filesystem::create_directories(base + "/c");
    registry = std::make_unique<platform::Registry>(base + "/registry.reg");
    std::string err;
    registry->parse(
        "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Volumes\\C]\n\"Root\"=\"" + base + "/c\"\n\"FileSystem\"=\"NTFS\"\n",
        &err);
    fs = std::make_unique<platform::NtFileSystem>(*registry);
    for (int n : {10, 100000}) populate(n);
  }
  ~Drive() {
    fs.reset();
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }

  void populate(int n) {
    std::string dir = "Directory Of " + std::to_string(n);
    std::string ldir = base + "/c/" + dir;
    std::filesystem::create_directories(ldir);
    char name[64];
    for (int i = 0; i < n; ++i) {
      std::snprintf(name, sizeof name, "Document Number %06d.txt", i);
      int fd = ::open((ldir + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
    // Up to 1000 targets spread over the directory.
    int step = n > 1000 ? n / 1000 : 1;
    for (int i = 0; i < n; i += step) {
      std::snprintf(name, sizeof name, "Document Number %06d.txt", i);
      std::string p = "c:\\" + dir + "\\" + name;
      std::string upper = p;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      platform::FindData fd;
      platform::NtHandle h = fs->find_first_file(p, &fd);
      if (!h) std::abort();
      fs->find_close(h);
      platform::FindData dd;
      h = fs->find_first_file("c:\\" + dir, &dd);
      if (!h) std::abort();
      fs->find_close(h);
      exact[n].push_back(p);
      other_case[n].push_back(upper);
      short_form[n].push_back(std::string("c:\\") + dd.alternate_file_name + "\\" + fd.alternate_file_name);
    }
  }
};

Drive& drive() {
  static Drive d;
  return d;
}

enum class How { kWalk, kCached, kChecked };

void run(benchmark::State& state, const std::vector<std::string>& paths, How how = How::kWalk) {
  platform::PathResolver& r = drive().fs->resolver();
  platform::ResolvedPath rp;
  for (const std::string& p : paths) r.resolve(p, &rp);  // the cache knows them all
  size_t i = 0;
  for (auto _ : state) {
    uint32_t err = how == How::kWalk     ? r.resolve(paths[i], &rp)
                   : how == How::kCached ? r.resolve_cached(paths[i], &rp)
                                         : r.resolve_checked(paths[i], &rp);
    if (err || !rp.exists || (how != How::kWalk && !rp.cached)) state.SkipWithError("resolution failed");
    benchmark::DoNotOptimize(rp.st.st_ino);
    if (++i == paths.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

const std::vector<std::string>& exact(const benchmark::State& s) { return drive().exact[static_cast<int>(s.range(0))]; }
const std::vector<std::string>& other_case(const benchmark::State& s) {
  return drive().other_case[static_cast<int>(s.range(0))];
}
const std::vector<std::string>& short_form(const benchmark::State& s) {
  return drive().short_form[static_cast<int>(s.range(0))];
}

void BM_ExactName(benchmark::State& state) { run(state, exact(state)); }
void BM_OtherCase(benchmark::State& state) { run(state, other_case(state)); }
void BM_ShortName(benchmark::State& state) { run(state, short_form(state)); }
void BM_CachedExactName(benchmark::State& state) { run(state, exact(state), How::kCached); }
void BM_CachedShortName(benchmark::State& state) { run(state, short_form(state), How::kCached); }
void BM_CachedHotPath(benchmark::State& state) {
  std::vector<std::string> one(1, drive().exact[10][0]);
  run(state, one, How::kCached);
}
void BM_CheckedExactName(benchmark::State& state) { run(state, exact(state), How::kChecked); }
void BM_CheckedShortName(benchmark::State& state) { run(state, short_form(state), How::kChecked); }

// NtQueryInformationByName: the query behind every NFS attribute reply.
void BM_QueryInformationByName(benchmark::State& state) {
  const auto& paths = exact(state);
  size_t i = 0;
  platform::FileStatInformation info;
  for (auto _ : state) {
    if (drive().fs->query_information_by_name(paths[i], &info) != 0) state.SkipWithError("query failed");
    benchmark::DoNotOptimize(info.file_id);
    if (++i == paths.size()) i = 0;
  }
}

// GetFileAttributes: resolution and the attribute read behind every GETATTR.
void BM_GetFileAttributes(benchmark::State& state) {
  const auto& paths = drive().exact[static_cast<int>(state.range(0))];
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(drive().fs->get_file_attributes(paths[i]));
    if (++i == paths.size()) i = 0;
  }
}

// stat_by_name: the one statx a GETATTR makes when the attribute cache
// holds the rest, through the resolution cache (the statx is its check).
void BM_StatByName(benchmark::State& state) {
  const auto& paths = exact(state);
  size_t i = 0;
  platform::FileFacts f;
  for (auto _ : state) {
    if (drive().fs->stat_by_name(paths[i], &f) != 0) state.SkipWithError("stat failed");
    benchmark::DoNotOptimize(f.index);
    if (++i == paths.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

// What an O_PATH descriptor held per hot object would cost instead: a
// statx of the descriptor, no path walk (and no check of a cached
// resolution: the descriptor is the object). The same objects as above.
void BM_StatOfHeldDescriptor(benchmark::State& state) {
  static std::map<int, std::vector<int>> fds;
  std::vector<int>& held = fds[static_cast<int>(state.range(0))];
  if (held.empty()) {
    for (const std::string& p : exact(state)) {
      std::string lp;
      if (drive().fs->linux_path(p, &lp) != 0) std::abort();
      held.push_back(::open(lp.c_str(), O_PATH | O_CLOEXEC));
    }
  }
  size_t i = 0;
  struct statx sx {};
  for (auto _ : state) {
    if (::statx(held[i], "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
      state.SkipWithError("statx failed");
    benchmark::DoNotOptimize(sx.stx_ino);
    if (++i == held.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

// A read through an open handle (the handle look-up and the lock check).
void BM_ReadHandle(benchmark::State& state) {
  const auto& paths = drive().exact[10];
  platform::NtHandle h = drive().fs->create_file(paths[0], platform::GENERIC_READ | platform::GENERIC_WRITE, 7,
                                                 platform::OPEN_EXISTING, 0);
  char buf[8192] = {};
  uint32_t n;
  uint64_t off = 0;
  drive().fs->write_file(h, buf, sizeof buf, &n, &off);
  for (auto _ : state) {
    off = 0;
    drive().fs->read_file(h, buf, sizeof buf, &n, &off);
    benchmark::DoNotOptimize(n);
  }
  drive().fs->close_handle(h);
}

}  // namespace

BENCHMARK(BM_ExactName)->Arg(10)->Arg(100000);
BENCHMARK(BM_OtherCase)->Arg(10)->Arg(100000);
BENCHMARK(BM_ShortName)->Arg(10)->Arg(100000);
BENCHMARK(BM_CachedExactName)->Arg(10)->Arg(100000);
// Sixteen threads: over 1000 paths, and all on one (the shard locks).
BENCHMARK(BM_CachedExactName)->Arg(100000)->Threads(16)->UseRealTime();
BENCHMARK(BM_CachedHotPath)->Threads(16)->UseRealTime();
BENCHMARK(BM_CachedShortName)->Arg(10)->Arg(100000);
BENCHMARK(BM_CheckedExactName)->Arg(10)->Arg(100000);
BENCHMARK(BM_CheckedShortName)->Arg(10)->Arg(100000);
BENCHMARK(BM_GetFileAttributes)->Arg(10)->Arg(100000);
BENCHMARK(BM_QueryInformationByName)->Arg(10)->Arg(100000);
BENCHMARK(BM_StatByName)->Arg(10)->Arg(100000);
BENCHMARK(BM_StatByName)->Arg(10)->Threads(8)->UseRealTime();
BENCHMARK(BM_StatOfHeldDescriptor)->Arg(10)->Arg(100000);
BENCHMARK(BM_StatOfHeldDescriptor)->Arg(10)->Threads(8)->UseRealTime();
BENCHMARK(BM_ReadHandle);

BENCHMARK_MAIN();
