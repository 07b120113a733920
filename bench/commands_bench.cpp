// Cost of wrapping and unwrapping one command, of rewriting the tracking file
// when many commands are wrapped, and per command of the disable-all, suspend
// and resume flows over N wrapped commands, in a temporary directory.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "host/commands.h"
#include "host/suspend.h"
#include "host/wrap_state.h"
#include "qfw/path.h"
#include "testing/temp_dir.h"

namespace {

// TMPDIR=/dev/shm keeps disk flushes out of the figures.
struct TempTree {
  vx::testing::TempDir temp{"vx-bench-commands"};
  const std::string& dir = temp.path();
  vx::host::RunContext run;  // the files in the temporary directory, messages on standard output and error
  explicit TempTree(size_t shellSize = 200 * 1024) {
    mkdir((dir + "/bin").c_str(), 0755);
    run.commandFiles = {dir + "/audited.lst", dir + "/audited.spd", dir + "/qvxsh-source"};
    write(dir + "/qvxsh-source", std::string(shellSize, 'q'));
    qfw::copyPathBuffer(vx::host::wrapState.realCommandExtension, ".vxaudit");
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
    if (!vx::host::WrapCommand(command, tree.run) || !vx::host::UnwrapCommand(command, false, tree.run)) {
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
    if (!vx::host::WrapCommand(command, tree.run)) {
      state.SkipWithError("wrap failed");
      return;
    }
  }
  std::string absent = tree.dir + "/bin/absent";
  for (auto _ : state) vx::host::RemoveFromTrackingFile(absent, tree.run);
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_RemoveFromTrackingFile)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// N commands wrapped in one directory; false when a wrap failed.
bool wrapMany(const TempTree& tree, long count) {
  for (long i = 0; i < count; ++i) {
    std::string command = tree.dir + "/bin/tool" + std::to_string(i);
    TempTree::write(command, "#!/bin/sh\n");
    if (!vx::host::WrapCommand(command, tree.run)) return false;
  }
  return true;
}

enum class Flow { DisableAll, Suspend, Resume };

// One run of the flow over N wrapped commands per iteration; the set-up (and
// for resume the suspend before it) is not timed. The rate is commands per
// second, so its inverse is the time per command.
void runFlow(benchmark::State& state, Flow flow) {
  TempTree tree(4 * 1024);
  long count = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    bool ready = wrapMany(tree, count);
    if (flow == Flow::Resume) ready = ready && vx::host::SuspendCommandAuditing(tree.run) == 0;
    state.ResumeTiming();
    int status = 2;
    if (ready) {
      switch (flow) {
        case Flow::DisableAll: status = vx::host::DisableAllCommandAuditing(tree.run); break;
        case Flow::Suspend: status = vx::host::SuspendCommandAuditing(tree.run); break;
        case Flow::Resume: status = vx::host::ResumeCommandAuditing(tree.run); break;
      }
    }
    state.PauseTiming();
    if (status != 0) {
      state.SkipWithError("flow failed");
      break;
    }
    if (flow != Flow::DisableAll) vx::host::DisableAllCommandAuditing(tree.run);
    std::remove(tree.run.commandFiles.suspendFile.c_str());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_DisableAll(benchmark::State& state) { runFlow(state, Flow::DisableAll); }
void BM_Suspend(benchmark::State& state) { runFlow(state, Flow::Suspend); }
void BM_Resume(benchmark::State& state) { runFlow(state, Flow::Resume); }
BENCHMARK(BM_DisableAll)->Arg(300)->Arg(3000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Suspend)->Arg(300)->Arg(3000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resume)->Arg(300)->Arg(3000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
