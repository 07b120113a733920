// Attacks by an ordinary user on a root run of the tool, as rows of a table:
// the scene is set, the root run is made (stopped by strace right after a
// given system call while the user acts, where the row says so; with the
// environment and from the folder the row names), and the row checks that
// the run finished, that the victim out of the user's reach is untouched and
// that none of the user's code ran. tests/e2e/attacks_e2e.cpp holds the rows.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "directory_fixture.h"
#include "host_scenarios.h"
#include "host_state.h"

namespace vx::e2e::attacks {

using namespace vx::e2e::host;

// The attacking user; "~" in every script is that user's home.
inline const std::string kAttacker = "vxmallory";
inline const std::string kHome = "/home/" + kAttacker;
// What the user's code leaves behind when a root run executes it: never there at the end.
inline constexpr const char* kUserCodeRan = "/tmp/user-code-ran";

// Where the root run is stopped: right after the `when`-th successful or
// failed call of one of `calls` (an strace syscall set); then `act` runs as
// the user, then the run goes on.
struct Pause {
  std::string calls;
  int when = 1;
  std::string act;                 // shell script run as the user while the root run is stopped
  std::vector<std::string> paths;  // when set, only calls on these paths count (strace -P)
};
// The run stopped after the first of `calls` (on one of `paths`, when given).
inline Pause after(std::string calls, std::string act, std::vector<std::string> paths = {}) {
  return Pause{std::move(calls), 1, std::move(act), std::move(paths)};
}

// One attack; rows name the fields they use (designated initializers, in this order).
struct Attack {
  const char* name = "";                           // the case's name: letters and digits
  bool directory = false;                          // a directory server with the sample installations runs
  std::string prepare{};                           // shell script run as root first (HOME: the user's home)
  std::string prepareAsUser{};                     // then as the user
  std::vector<std::vector<std::string>> before{};  // root runs that set the scene, each must exit 0
  std::string between{};                           // shell script run as the user after them
  std::vector<std::string> attacked{};             // the root run under attack
  std::vector<std::string> env{};                  // what root exported for it ("NAME=value")
  std::string cwd{};                               // the folder root runs it from; empty: "/"
  Pause pause{};                                   // calls empty: not stopped
  std::optional<int> status{};                     // the exit status it must end with, when set
  std::string victimCheck{};                       // shell script run as root: exits 0 when the victim is untouched
  std::function<void()> check{};                   // what else must hold once it is done
};

inline constexpr const char* kTrace = "/tmp/attacked.trace";

// The process id of the tool once strace has stopped it (the trace says so),
// or 0 when that does not happen in time.
inline pid_t stoppedTool(std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream trace(kTrace);
    for (std::string line; std::getline(trace, line);)
      if (line.find("--- stopped by SIGSTOP ---") != std::string::npos) return std::stoi(line);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

inline RunOptions attackedRunOptions(const Attack& a) {
  RunOptions options;
  options.env = a.env;
  options.cwd = a.cwd;
  return options;
}

// The attacked run, stopped where the row says while the user acts.
inline RunResult runPaused(const Attack& a, const User& user) {
  std::vector<std::string> argv{
      "strace", "-f",
      "-o",     kTrace,
      "-e",     "trace=" + a.pause.calls,
      "-e",     "inject=" + a.pause.calls + ":signal=SIGSTOP:when=" + std::to_string(a.pause.when)};
  for (const std::string& path : a.pause.paths) argv.insert(argv.end(), {"-P", path});
  argv.push_back(kTool);
  argv.insert(argv.end(), a.attacked.begin(), a.attacked.end());
  RunOptions options = attackedRunOptions(a);
  options.env.push_back("ASAN_OPTIONS=detect_leaks=0");  // the leak checker cannot run under a tracer
  Background traced = start(argv, options, "/tmp/attacked.log");
  pid_t pid = stoppedTool(std::chrono::seconds(30));
  RunResult r;
  if (pid == 0) {
    ADD_FAILURE() << "the run was never stopped after " << a.pause.calls << ": " << traced.log();
    r.status = traced.stop(SIGKILL);
    return r;
  }
  RunResult act = runAs(user.name, {"sh", "-c", a.pause.act});
  EXPECT_EQ(act.status, 0) << a.name << ": the user's move failed: " << act.err;
  ::kill(pid, SIGCONT);
  r.status = traced.stop(0, std::chrono::seconds(60));  // signal 0: only waits for the end
  r.timedOut = r.status == 128 + SIGKILL;
  r.out = traced.log();
  return r;
}

inline RunResult runAttacked(const Attack& a, const User& user) {
  if (!a.pause.calls.empty()) return runPaused(a, user);
  RunOptions options = attackedRunOptions(a);
  options.timeout = std::chrono::seconds(30);
  std::vector<std::string> argv{kTool};
  argv.insert(argv.end(), a.attacked.begin(), a.attacked.end());
  return run(argv, options);
}

// Everything up to the attacked run.
inline void setScene(const Attack& a, const User& user) {
  RunOptions asRoot;
  asRoot.env = {"HOME=" + user.home};
  if (!a.prepare.empty()) {
    RunResult r = shell(a.prepare, asRoot);
    ASSERT_EQ(r.status, 0) << "prepare: " << r.err;
  }
  if (!a.prepareAsUser.empty()) {
    RunResult r = runAs(user.name, {"sh", "-c", a.prepareAsUser});
    ASSERT_EQ(r.status, 0) << "prepare as the user: " << r.err;
  }
  for (const auto& args : a.before) {
    RunResult r = tool(args);
    ASSERT_EQ(r.status, 0) << args[0] << " " << r.out << r.err;
  }
  if (!a.between.empty()) {
    ASSERT_EQ(runAs(user.name, {"sh", "-c", a.between}).status, 0);
  }
}

inline void play(const Attack& a) {
  SCOPED_TRACE(a.name);
  User user = createUser(kAttacker);
  std::optional<Directory> directory;
  if (a.directory) directory.emplace(sampleInstallations());
  ASSERT_NO_FATAL_FAILURE(setScene(a, user));

  RunResult r = runAttacked(a, user);
  EXPECT_FALSE(r.timedOut) << "the root run did not finish: " << r.out << r.err;
  if (a.status) {
    EXPECT_EQ(r.status, *a.status) << r.out << r.err;
  }
  if (!a.victimCheck.empty()) {
    RunResult victim = shell(a.victimCheck);
    EXPECT_EQ(victim.status, 0) << "the victim was touched: " << victim.out << victim.err << "\nrun: " << r.out
                                << r.err;
  }
  if (a.check) a.check();
  EXPECT_FALSE(exists(kUserCodeRan)) << "the user's code ran: " << readFile(kUserCodeRan);
  EXPECT_TRUE(state::lockFree()) << "the lock is still held";
}

inline void PrintTo(const Attack& a, std::ostream* os) { *os << a.name; }

// Each row is its own case, in its own sandbox: a host with the agent, a
// configuration file and known shells and NSS lines.
class AttackTable : public ::testing::TestWithParam<Attack> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(insideSandbox());
    writeConfig();
    writeFile("/etc/nsswitch.conf", "passwd: files\ngroup: files\nhosts: files\n");
    writeFile("/etc/shells", "/bin/sh\n/bin/bash\n");
    installAgent();
  }
};

inline std::string attackName(const ::testing::TestParamInfo<Attack>& info) { return info.param.name; }

}  // namespace vx::e2e::attacks
