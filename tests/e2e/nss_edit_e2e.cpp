// The NSS edit script under faults: killed, stopped or failing at each of its
// file-changing system calls (strace), it leaves /etc/nsswitch.conf old or
// new, and no side file survives its next run; two edits at once both land.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"
#include "host_state.h"

using namespace vx::e2e;
namespace st = vx::e2e::state;

namespace {

const std::string kScript = "/usr/share/quorvaneks/scripts/vx/autoedit_default_nss.pl";
const std::string kConf = "/etc/nsswitch.conf";
const std::string kOld = "# name services\npasswd:         files systemd\ngroup:          files\n";
const std::string kNew = "# name services\npasswd:         files systemd quorvanevx\ngroup:          files\n";

std::vector<std::string> hook(const std::string& lib = "quorvanevx") {
  return {kScript, "--lib_name", lib};
}

// Names of side files in /etc.
std::vector<std::string> sideFiles() {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/etc")) {
    std::string name = entry.path().filename().string();
    if (name.rfind(".nsswitch.", 0) == 0) out.push_back(name);
  }
  return out;
}

struct Figures {
  int tried = 0, survived = 0;
  std::vector<std::string> lost;
};

// One trial from the old file: the hook with `inject` at `call`, then its
// next normal run. Returns "" when nothing was lost.
std::string trial(const st::Call& call, const std::string& inject, bool killed) {
  for (const std::string& name : sideFiles()) removeAll("/etc/" + name);
  writeFile(kConf, kOld, 0644);
  std::vector<std::string> argv{"strace", "-o", "/dev/null", "-e", "trace=" + call.name, "-e",
                                "inject=" + call.name + ":" + inject + ":when=" + std::to_string(call.index)};
  for (const std::string& a : hook()) argv.push_back(a);
  RunResult faulted = run(argv, st::tracedRunOptions());
  std::string now = readFile(kConf);
  if (now != kOld && now != kNew) return "neither old nor new: " + now;
  if (statPath(kConf)->st_mode != (S_IFREG | 0644)) return "type or mode changed";
  if (faulted.status == 0 && (killed || now != kNew)) return "exited 0 without the change";
  if (faulted.status != 0 && !killed && faulted.err.empty()) return "failed without saying why";
  // Only a run that could not run its own clean-up may leave its side file.
  if (inject != "signal=KILL" && !sideFiles().empty()) return "side file left by the run: " + sideFiles()[0];
  RunResult next = run(hook());
  if (next.status != 0) return "the next run failed: " + next.err;
  if (readFile(kConf) != kNew) return "the next run left: " + readFile(kConf);
  if (!sideFiles().empty()) return "side file left after the next run: " + sideFiles()[0];
  return "";
}

Figures sweep(const std::vector<st::Call>& calls, const std::map<std::string, std::vector<std::string>>& injects,
              bool killed) {
  Figures f;
  for (const st::Call& c : calls) {
    auto it = injects.find(c.name);
    if (it == injects.end()) continue;
    for (const std::string& inject : it->second) {
      ++f.tried;
      std::string lost = trial(c, inject, killed);
      if (lost.empty())
        ++f.survived;
      else
        f.lost.push_back(inject + " at " + c.name + "#" + std::to_string(c.index) + " [" + c.line + "]: " + lost);
    }
  }
  return f;
}

void report(const std::string& kind, const Figures& f) {
  std::printf("NSSEDIT %s: tried %d survived %d lost %zu\n", kind.c_str(), f.tried, f.survived, f.lost.size());
  for (const std::string& l : f.lost) ADD_FAILURE() << kind << ": " << l;
}

TEST(NssEditScript, EveryFaultLeavesTheOldOrNewFileAndNoSideFileForGood) {
  writeFile(kConf, kOld, 0644);
  std::vector<std::string> argv = st::traceArgs("/tmp/nss-edit.trace");
  for (const std::string& a : hook()) argv.push_back(a);
  ASSERT_EQ(run(argv, st::tracedRunOptions()).status, 0);
  ASSERT_EQ(readFile(kConf), kNew);
  std::vector<st::Call> calls;
  for (const st::Call& c : st::parseTrace(readFile("/tmp/nss-edit.trace")))
    if (st::changesFiles(c)) calls.push_back(c);
  ASSERT_FALSE(calls.empty());

  std::map<std::string, std::vector<std::string>> kill, term, errors = {
      {"openat", {"error=EACCES", "error=EROFS", "error=ENOSPC"}},
      {"write", {"error=ENOSPC", "error=EIO"}},
      {"fchown", {"error=EPERM"}},
      {"fchmod", {"error=EPERM"}},
      {"fsync", {"error=EIO"}},
      {"rename", {"error=EACCES", "error=EROFS"}}};
  for (const st::Call& c : calls) {
    kill[c.name] = {"signal=KILL"};
    term[c.name] = {"signal=TERM"};
  }
  report("SIGKILL", sweep(calls, kill, true));
  report("SIGTERM", sweep(calls, term, true));
  report("errors", sweep(calls, errors, false));
}

// A second edit waits for the first, which is held at its rename with its
// side file in place: that side file is not taken for a stale one, and
// neither change is lost.
TEST(NssEditScript, ConcurrentEditsBothLand) {
  writeFile(kConf, kOld, 0644);
  std::vector<std::string> argv{"strace", "-o", "/dev/null", "-e", "trace=rename", "-e",
                                "inject=rename:delay_enter=3000000"};
  for (const std::string& a : hook()) argv.push_back(a);
  Background first = start(argv, st::tracedRunOptions());
  bool held = false;
  for (int i = 0; i < 500 && !held; ++i) {
    held = !sideFiles().empty();
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(held) << first.log();
  RunResult second = run(hook("vxother"));
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(first.stop(0, std::chrono::seconds(30)), 0) << first.log();
  EXPECT_EQ(readFile(kConf), "# name services\npasswd:         files systemd quorvanevx vxother\ngroup:          files\n");
  EXPECT_TRUE(sideFiles().empty());
}

}  // namespace
