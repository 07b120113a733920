// Cost of wrapping and unwrapping one command, and of rewriting the tracking
// file when many commands are wrapped, in a temporary directory.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "config/process_state.h"
#include "host/commands.h"
#include "testing/temp_dir.h"

namespace {

struct TempTree {
  vx::testing::TempDir temp{"vx-bench-commands"};
  const std::string& dir = temp.path();
  TempTree() {
    mkdir((dir + "/bin").c_str(), 0755);
    vx::host::commandAuditFiles() = {dir + "/audited.lst", dir + "/audited.spd", dir + "/qvxsh-source"};
    write(dir + "/qvxsh-source", std::string(200 * 1024, 'q'));
    vx::copyPathBuffer(vx::processState.realCommandExtension, ".vxaudit");
  }
  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), 0755);
  }
};

void BM_WrapAndUnwrap(benchmark::State& state) {
  TempTree tree;
  std::string command = tree.dir + "/bin/tool";
  TempTree::write(command, "#!/bin/sh\necho tool\n");
  for (auto _ : state) {
    if (!vx::host::WrapCommand(command) || !vx::host::UnwrapCommand(command, false)) {
      state.SkipWithError("wrap or unwrap failed");
      break;
    }
  }
}
BENCHMARK(BM_WrapAndUnwrap)->Unit(benchmark::kMicrosecond);

// Removing one entry re-checks every other tracked command.
void BM_RemoveFromTrackingFile(benchmark::State& state) {
  TempTree tree;
  auto count = state.range(0);
  for (long i = 0; i < count; ++i) {
    std::string command = tree.dir + "/bin/tool" + std::to_string(i);
    TempTree::write(command, "#!/bin/sh\n");
    if (!vx::host::WrapCommand(command)) {
      state.SkipWithError("wrap failed");
      return;
    }
  }
  std::string absent = tree.dir + "/bin/absent";
  for (auto _ : state) vx::host::RemoveFromTrackingFile(absent);
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_RemoveFromTrackingFile)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
