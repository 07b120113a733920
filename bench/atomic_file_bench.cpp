// What durability costs per file replacement: the same side file + rename
// without any fsync, with the new file synced, and with the directory synced
// too (the full commit). Run on the file system under test (VX_BENCH_DIR,
// default the working directory): tmpfs makes fsync free. Then the copy and
// link placements, in an empty folder and beside 2000 other entries.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "qfw/atomic_file.h"
#include "qfw/io.h"
#include "qfw/placement.h"
#include "qfw/unique_fd.h"

namespace {

struct Scratch {
  std::string dir;
  Scratch() {
    const char* base = std::getenv("VX_BENCH_DIR");
    std::string tmpl = std::string(base ? base : ".") + "/vxbench-atomic.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::perror(tmpl.c_str());
      std::exit(1);
    }
    dir = tmpl;
  }
  ~Scratch() { std::filesystem::remove_all(dir); }
};

enum Sync { kNone, kFile };

// The hand-written sequence: side file, write, optional fsync, close, rename.
void replaceBy(const std::string& target, const std::string& content, Sync sync) {
  std::string side = target + ".side";
  qfw::unique_fd fd(::open(side.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  (void)qfw::writeFully(fd.get(), content);
  if (sync == kFile) ::fsync(fd.get());
  fd.reset();
  ::rename(side.c_str(), target.c_str());
}

void BM_ReplaceNoSync(benchmark::State& state) {
  Scratch s;
  std::string content(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) replaceBy(s.dir + "/list", content, kNone);
}

void BM_ReplaceSyncFile(benchmark::State& state) {
  Scratch s;
  std::string content(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) replaceBy(s.dir + "/list", content, kFile);
}

void BM_AtomicFileCommit(benchmark::State& state) {
  Scratch s;
  std::string content(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    qfw::AtomicFile file(s.dir + "/list", s.dir + "/list.side", 0644);
    int err = file.createWriteCommit(content);
    benchmark::DoNotOptimize(err);
  }
}

// Fills the scratch folder with `count` other entries, as /usr/bin has them:
// the sweep of a placement lists the folder.
void crowd(const Scratch& s, int64_t count) {
  for (int64_t i = 0; i < count; ++i) replaceBy(s.dir + "/command" + std::to_string(i), "x", kNone);
}

// A fallback-shell-sized copy placed through the primitive (copy_file_range
// pieces, sweep, commit) in a folder of range(0) other entries.
void BM_PlaceCopy(benchmark::State& state) {
  Scratch s;
  crowd(s, state.range(0));
  std::string source = s.dir + "/source";
  replaceBy(source, std::string(128 << 10, 'y'), kFile);
  for (auto _ : state) benchmark::DoNotOptimize(qfw::placeCopy({AT_FDCWD, s.dir + "/copy"}, source));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (128 << 10));
}

// A wrapper link placed over a command in a folder of range(0) other entries.
void BM_PlaceLink(benchmark::State& state) {
  Scratch s;
  crowd(s, state.range(0));
  qfw::unique_fd dir(::open(s.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (auto _ : state)
    benchmark::DoNotOptimize(qfw::placeLink({dir.get(), "tool"}, qfw::LinkKind::Symbolic, "qvxsh"));
}

// 80 bytes: a tracking or shell list; 4 KiB: a larger list.
BENCHMARK(BM_ReplaceNoSync)->Arg(80)->Arg(4096)->UseRealTime();
BENCHMARK(BM_ReplaceSyncFile)->Arg(80)->Arg(4096)->UseRealTime();
BENCHMARK(BM_AtomicFileCommit)->Arg(80)->Arg(4096)->UseRealTime();
BENCHMARK(BM_PlaceCopy)->Arg(0)->Arg(2000)->UseRealTime();
BENCHMARK(BM_PlaceLink)->Arg(0)->Arg(2000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
