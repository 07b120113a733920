// Concurrent administrators: many tool runs at once end with the tracking
// file matching what is wrapped, and a command keeps working while it is
// wrapped and unwrapped over and over.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"
#include "host_state.h"

using namespace vx::e2e;

namespace {

// Runs the control tool many times at once against a prepared host and checks the end state. The
// first test starts 32 staggered enable runs mixed with suspend and resume runs. It then requires
// the tracked command set to equal the commands that are links, and finishes any leftover
// suspension with one resume. The second test keeps one thread running a command in a loop while
// four threads alternately enable and disable auditing for it. Each test collects failures under a
// mutex and reports them only after every thread is joined.
const std::string kTool = "/usr/sbin/vxcontrol";
const std::string kBin = "/opt/vxbt/bin/";
// Matched as a substring in both tests to tell a lock timeout apart from a real failure.
const std::string kLockBusy = "Another instance of vxcontrol is currently being used";

void prepareHost() {
  makeDirs("/etc/quorvanevx");
  makeDirs("/var/quorvanevx");
  writeFile("/etc/quorvanevx/quorvanevx.conf", "shell.real.extension = .vxaudit\n");
  makeDirs(kBin);
}

std::string makeCommand(const std::string& name) {
  // The bytes of /usr/bin/true with mode 0755 make each command exit 0, so the second test can
  // treat any nonzero status from running it as a failure.
  writeFile(kBin + name, readFile("/usr/bin/true"), 0755);
  return kBin + name;
}

RunResult tool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kTool};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  // The limit of 150 s is twice the 75 s the lock can spend, so a run that waits out the lock is
  // not cut off by the harness.
  options.timeout = std::chrono::seconds(150);  // the lock's five attempts take 75 s
  return run(argv, options);
}

// A command counts as wrapped when readLink gives a non-empty result; a std::set is returned so it
// compares directly with state::trackedCommands().
std::set<std::string> wrapped(const std::vector<std::string>& commands) {
  std::set<std::string> out;
  for (const std::string& c : commands)
    if (!readLink(c).empty()) out.insert(c);
  return out;
}

// Outcomes a concurrent run may have besides success: the lock given up
// after its last attempt, or a suspend/resume refused in the state it found.
bool acceptableRefusal(const RunResult& r) {
  // The texts are searched in stdout and stderr joined, so a message on either stream is accepted.
  for (const char* text : {kLockBusy.c_str(), "Some commands are already suspended", "No audited command is being",
                           "not configured for per command auditing"})
    if ((r.out + r.err).find(text) != std::string::npos) return true;
  return false;
}

TEST(Concurrency, ManyEnablesWithSuspendAndResumeKeepTrackingExact) {
  prepareHost();
  std::vector<std::string> commands;
  for (int i = 0; i < 32; ++i) commands.push_back(makeCommand("c" + std::to_string(i)));

  std::mutex mutex;
  // Atomic because every worker thread increments it without taking the mutex; unexpected, unlike
  // refused, is guarded by mutex.
  std::atomic<size_t> refused{0};
  std::vector<std::string> unexpected;
  std::vector<std::thread> threads;
  // Only the main thread calls launch, so threads needs no lock; args and delayMs are copied into
  // the thread so the braced list passed in can go away before the thread runs.
  auto launch = [&](std::vector<std::string> args, int delayMs) {
    threads.emplace_back([&, args, delayMs] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      RunResult r = tool(args);
      if (r.status != 0) ++refused;
      if (r.status != 0 && !acceptableRefusal(r)) {
        std::lock_guard<std::mutex> hold(mutex);
        // args[2] is the command for "-e -c cmd"; "-s" and "-r" have one argument, so the command
        // part is empty for them.
        unexpected.push_back(args[0] + " " + (args.size() > 2 ? args[2] : "") + " -> " + std::to_string(r.status) +
                             ": " + r.out + r.err);
      }
    });
  };
  for (size_t i = 0; i < commands.size(); ++i) {
    // Start delays are i*3 ms: c0 starts at 0 ms and c31 at 93 ms. Suspends join at i = 4, 12, 20,
    // 28 (12, 36, 60, 84 ms) and resumes at i = 7, 15, 23, 31 (21, 45, 69, 93 ms), so they overlap
    // the enables.
    launch({"-e", "-c", commands[i]}, static_cast<int>(i) * 3);
    if (i % 8 == 4) launch({"-s"}, static_cast<int>(i) * 3);
    if (i % 8 == 7) launch({"-r"}, static_cast<int>(i) * 3);
  }
  // All threads must finish before unexpected is read without the lock.
  for (std::thread& t : threads) t.join();
  // The refused count includes acceptable refusals; only the unexpected ones fail the test.
  std::printf("CONCURRENCY %zu runs, %zu refused or gave up, %zu wrapped at the end\n", threads.size(),
              refused.load(), wrapped(commands).size());
  for (const std::string& u : unexpected) ADD_FAILURE() << u;

  for (const std::string& c : commands) EXPECT_TRUE(statPath(c)) << c << " is missing";
  // The tracking file must list exactly the commands that ended up as links: no lost entry and no
  // stale one.
  EXPECT_EQ(state::trackedCommands(), wrapped(commands));
  // Whatever a suspend left suspended comes back with one resume.
  if (exists("/etc/quorvanevx/audited.spd")) {
    EXPECT_EQ(tool({"-r"}).status, 0);
    EXPECT_EQ(state::trackedCommands(), wrapped(commands));
  }
}

TEST(Concurrency, CommandKeepsWorkingWhileWrappedAndUnwrapped) {
  prepareHost();
  const std::string command = makeCommand("busy");
  // 4 loops of 50 give 200 tool runs competing for the same command.
  constexpr int kLoops = 4, kRunsPerLoop = 50;

  // Set only after every loop has joined, so the runner keeps running the command through every
  // wrap and unwrap.
  std::atomic<bool> done{false};
  std::atomic<int> commandRuns{0};
  std::mutex mutex;
  std::vector<std::string> failures;
  auto fail = [&](const std::string& text) {
    std::lock_guard<std::mutex> hold(mutex);
    failures.push_back(text);
  };

  // Any nonzero status counts, including a run caught at the moment the command is being replaced.
  std::thread runner([&] {
    while (!done) {
      RunResult r = run({command});
      ++commandRuns;
      if (r.status != 0) fail("running the command gave " + std::to_string(r.status) + ": " + r.err);
    }
  });
  std::vector<std::thread> loops;
  for (int l = 0; l < kLoops; ++l)
    loops.emplace_back([&, l] {
      for (int i = 0; i < kRunsPerLoop; ++i) {
        // With (i + l) % 2, loop 0 starts with -e and loop 1 with -d (for l = 1, i = 0 the sum is
        // odd), so enables and disables of the same command overlap.
        const char* action = (i + l) % 2 == 0 ? "-e" : "-d";
        RunResult r = tool({action, "-c", command});
        // A run that gave up waiting for the lock is retried: the point here
        // is the command, not the lock's patience.
        while (r.status == 2 && r.err.find(kLockBusy) != std::string::npos) r = tool({action, "-c", command});
        if (r.status != 0) fail(std::string(action) + " -c gave " + std::to_string(r.status) + ": " + r.out + r.err);
      }
    });
  for (std::thread& t : loops) t.join();
  done = true;
  runner.join();

  std::printf("ALTERNATING %d tool runs, %d command runs, %zu failures\n", kLoops * kRunsPerLoop,
              commandRuns.load(), failures.size());
  for (const std::string& f : failures) ADD_FAILURE() << f;
  // The runner must have completed more runs than the 200 tool runs, so the command was exercised
  // throughout.
  EXPECT_GT(commandRuns.load(), kLoops * kRunsPerLoop);
  EXPECT_TRUE(statPath(command));
  // After the last action the tracking file agrees with whether the command is a link.
  EXPECT_EQ(state::trackedCommands(), wrapped({command}));
}

}  // namespace
