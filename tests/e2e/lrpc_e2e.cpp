// The status report's NSS line asked of a running vxd over its socket:
// hooked and unhooked, daemon stopped, signing, auth challenge, a stalled
// client, privileged messages and the shared key file; the daemon as its
// unit runs it: socket mode, read-only configuration, system-call filter.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <exception>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "e2e.h"
#include "qfw/unique_fd.h"

using namespace vx::e2e;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSocket = "/var/quorvanevx/audit";
constexpr const char* kConfig = "/etc/quorvanevx/quorvanevx.conf";
constexpr const char* kKeys = "/etc/quorvanevx/lrpc.keys";

void setPasswdLine(bool hooked) {
  writeFile("/etc/nsswitch.conf", std::string("# name services\npasswd:         files") +
                                      (hooked ? " quorvanevx" : "") + "\ngroup:          files\n");
}

// The agent's presence gates every reading of the NSS hook.
void installAgentMarker() { writeFile("/usr/sbin/ksagent", "#!/bin/sh\nexit 0\n", 0755); }

void writeConfig(const std::string& text) {
  makeDirs("/etc/quorvanevx");
  writeFile(kConfig, text);
}

// vxd in the background; stopped with SIGTERM when the scenario ends.
class Daemon {
 public:
  Daemon() {
    RunResult r = shell("/usr/sbin/vxd >/tmp/vxd.log 2>&1 & echo $!");
    pid_ = std::stoi(r.out);
    for (int i = 0; i < 100 && !exists(kSocket) && alive(); ++i) std::this_thread::sleep_for(50ms);
  }
  ~Daemon() { stop(); }
  bool running() const { return pid_ > 0 && kill(pid_, 0) == 0; }
  // Running and not a zombie waiting to be reaped.
  bool alive() const {
    if (!running()) return false;
    // The daemon may exit and be reaped between any two looks at /proc.
    std::string stat;
    try {
      stat = readFile("/proc/" + std::to_string(pid_) + "/stat");
    } catch (const std::exception&) {
      return false;
    }
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  }
  // SIGTERM; true when the daemon exited and took its socket with it.
  bool stop() {
    if (pid_ <= 0) return true;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && alive(); ++i) std::this_thread::sleep_for(50ms);
    bool gone = !alive();
    pid_ = -1;
    return gone && !exists(kSocket);
  }
  std::string log() const { return exists("/tmp/vxd.log") ? readFile("/tmp/vxd.log") : ""; }

 private:
  int pid_ = -1;
};

RunResult query() { return run({"/usr/sbin/vxcontrol", "-q"}); }

TEST(LrpcE2E, RunningDaemonReportsHookedAndUnhooked) {
  installAgentMarker();
  Daemon vxd;
  ASSERT_TRUE(exists(kSocket)) << vxd.log();
  for (bool hooked : {true, false, true}) {
    setPasswdLine(hooked);
    RunResult r = query();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(hooked ? "Vexilor NSS module: Active\n" : "Vexilor NSS module: Inactive\n"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(r.err.find("Fail to query daemon"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(vxd.stop()) << "vxd exits on SIGTERM and removes its socket";
  EXPECT_EQ(vxd.log().find("Sanitizer"), std::string::npos) << vxd.log();
}

TEST(LrpcE2E, WithoutTheAgentTheDaemonReportsInactive) {
  setPasswdLine(true);
  Daemon vxd;
  RunResult r = query();
  EXPECT_NE(r.out.find("Vexilor NSS module: Inactive\n"), std::string::npos) << r.out << r.err;
}

TEST(LrpcE2E, StoppedDaemonIsReportedOnStandardErrorAndStatusStaysZero) {
  installAgentMarker();
  setPasswdLine(true);
  RunResult r = query();
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("Fail to query daemon: Query NSS status from vxd failed\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Vexilor NSS module"), std::string::npos) << r.out;
}

TEST(LrpcE2E, SignedSessionsWithTheKeyFileTheDaemonCreates) {
  installAgentMarker();
  setPasswdLine(true);
  writeConfig("lrpc2.message.signing = required\nvxd.message.signing = required\n");
  removeAll(kKeys);
  Daemon vxd;
  auto keys = lstatPath(kKeys);
  ASSERT_TRUE(keys) << vxd.log();
  EXPECT_EQ(keys->st_mode & 0777, 0600u);
  EXPECT_EQ(keys->st_uid, 0u);
  RunResult r = query();
  EXPECT_NE(r.out.find("Vexilor NSS module: Active\n"), std::string::npos) << r.out << r.err;
}

TEST(LrpcE2E, InsecureKeyFileStopsSigningWithAClearError) {
  writeConfig("lrpc2.message.signing = required\nvxd.message.signing = required\n");
  std::string text = "mask 5a\n";
  for (int i = 0; i < 16; ++i) text += "key 0123456789abcdef\n";
  writeFile(kKeys, text, 0644);
  Daemon vxd;
  EXPECT_FALSE(exists(kSocket));
  EXPECT_NE(vxd.log().find("is insecure"), std::string::npos) << vxd.log();
  RunResult r = query();
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("Fail to query daemon: Query NSS status from vxd failed"), std::string::npos) << r.err;
}

TEST(LrpcE2E, ChallengedRequestsStillGetTheirAnswer) {
  installAgentMarker();
  setPasswdLine(true);
  writeConfig("vxd.auth.challenge = true\n");
  Daemon vxd;
  RunResult r = query();
  EXPECT_NE(r.out.find("Vexilor NSS module: Active\n"), std::string::npos) << r.out << r.err;
}

TEST(LrpcE2E, StalledClientDoesNotBlockOthers) {
  installAgentMarker();
  setPasswdLine(false);
  Daemon vxd;
  // A client that sends half a handshake and then nothing.
  qfw::unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, kSocket);
  ASSERT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(write(fd.get(), "\x05\x00\x00", 3), 3);
  RunResult r = query();
  EXPECT_NE(r.out.find("Vexilor NSS module: Inactive\n"), std::string::npos) << r.out << r.err;
  // One that leaves mid-frame does not take the daemon down.
  fd.reset();
  r = query();
  EXPECT_NE(r.out.find("Vexilor NSS module: Inactive\n"), std::string::npos) << r.out << r.err;
  EXPECT_TRUE(vxd.alive());
  EXPECT_TRUE(vxd.stop());
  EXPECT_EQ(vxd.log().find("Sanitizer"), std::string::npos) << vxd.log();
}

// The socket gets its mode 0666 from its bind, not from a change by path
// after it (which a link planted at the path would redirect).
TEST(LrpcE2E, SocketIsBornOpenToEveryUser) {
  installAgentMarker();
  setPasswdLine(true);
  RunOptions options;
  options.env = {"ASAN_OPTIONS=detect_leaks=0"};  // the leak checker cannot run under a tracer
  Background vxd = start({"strace", "-f", "-o", "/tmp/vxd.trace", "-e", "trace=bind,chmod,fchmodat,umask",
                          "/usr/sbin/vxd"},
                         options);
  ASSERT_TRUE(waitForPath(kSocket)) << vxd.log();
  auto st = lstatPath(kSocket);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_mode & 07777, 0666u);
  pid_t daemon = childOf(vxd.pid());
  ASSERT_GT(daemon, 0);
  kill(daemon, SIGTERM);
  EXPECT_EQ(vxd.stop(0), 0) << vxd.log();
  std::string trace = readFile("/tmp/vxd.trace");
  EXPECT_NE(trace.find("bind("), std::string::npos) << trace;
  EXPECT_EQ(trace.find("chmod"), std::string::npos) << trace;
}

// As its unit runs it: the key step (`vxd -k`) creates the key file and
// nothing else; the daemon then needs no write access to /etc/quorvanevx.
TEST(LrpcE2E, DaemonRunsWithItsConfigurationReadOnly) {
  installAgentMarker();
  setPasswdLine(true);
  writeConfig("lrpc2.message.signing = required\nvxd.message.signing = required\n");
  removeAll(kKeys);
  RunResult keys = run({"/usr/sbin/vxd", "-k"});
  ASSERT_EQ(keys.status, 0) << keys.err;
  EXPECT_EQ(lstatPath(kKeys)->st_mode & 07777, 0600u);
  EXPECT_FALSE(exists(kSocket));
  std::string created = readFile(kKeys);
  ASSERT_EQ(run({"/usr/sbin/vxd", "-k"}).status, 0);
  EXPECT_EQ(readFile(kKeys), created) << "an existing key file is kept";

  ASSERT_EQ(run({"mount", "--bind", "-o", "ro", "/etc/quorvanevx", "/etc/quorvanevx"}).status, 0);
  ASSERT_NE(run({"touch", "/etc/quorvanevx/probe"}).status, 0) << "the folder is read-only";
  Daemon vxd;
  RunResult r = query();
  EXPECT_NE(r.out.find("Vexilor NSS module: Active\n"), std::string::npos) << r.out << r.err << vxd.log();
  EXPECT_TRUE(vxd.stop());
}

// The system calls of a filter given as in a unit's SystemCallFilter=, with
// its groups expanded by systemd's own list.
std::set<std::string> syscallsOf(const std::string& filter) {
  std::set<std::string> out;
  std::istringstream items(filter);
  std::string item;
  while (items >> item) {
    if (item[0] != '@') {
      out.insert(item);
      continue;
    }
    std::istringstream listed(run({"systemd-analyze", "syscall-filter", item}).out);
    std::string line;
    std::getline(listed, line);  // the group's own name
    while (listed >> line) {
      if (line[0] == '#') {
        std::getline(listed, line);  // a comment
      } else {
        std::set<std::string> more = line[0] == '@' ? syscallsOf(line) : std::set<std::string>{line};
        out.insert(more.begin(), more.end());
      }
    }
  }
  return out;
}

// The names of the system calls in an `strace -f` trace.
std::set<std::string> syscallsIn(const std::string& trace) {
  std::set<std::string> out;
  for (const std::string& line : lines(trace)) {
    size_t name = line.find_first_not_of("0123456789 ");
    size_t paren = line.find('(', name);
    if (name == std::string::npos || paren == std::string::npos || !isalpha(static_cast<unsigned char>(line[name])))
      continue;
    out.insert(line.substr(name, paren - name));
  }
  return out;
}

// The unit cannot start here (no service manager), so its system-call filter
// is checked against what the daemon really calls: from its start to SIGTERM,
// serving signed queries with an auth challenge.
TEST(LrpcE2E, EverySystemCallOfTheDaemonPassesItsUnitsFilter) {
  if (kSanitizedBuild) GTEST_SKIP() << "the sanitizer's runtime makes calls the shipped daemon does not";
  if (run({"systemd-analyze", "--version"}).status != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  std::set<std::string> allowed, denied;
  for (const std::string& line : lines(readFile("/lib/systemd/system/vxd.service"))) {
    if (line.rfind("SystemCallFilter=~", 0) == 0) denied = syscallsOf(line.substr(18));
    else if (line.rfind("SystemCallFilter=", 0) == 0) allowed = syscallsOf(line.substr(17));
  }
  ASSERT_FALSE(allowed.empty());
  installAgentMarker();
  setPasswdLine(true);
  writeConfig("lrpc2.message.signing = required\nvxd.message.signing = required\nvxd.auth.challenge = true\n");
  ASSERT_EQ(run({"/usr/sbin/vxd", "-k"}).status, 0);
  Background vxd = start({"strace", "-f", "-qq", "-o", "/tmp/vxd-calls.trace", "/usr/sbin/vxd"});
  ASSERT_TRUE(waitForPath(kSocket)) << vxd.log();
  for (int i = 0; i < 3; ++i) {
    RunResult r = query();
    EXPECT_NE(r.out.find("Vexilor NSS module: Active\n"), std::string::npos) << r.out << r.err;
  }
  pid_t daemon = childOf(vxd.pid());
  ASSERT_GT(daemon, 0);
  kill(daemon, SIGTERM);
  EXPECT_EQ(vxd.stop(0), 0) << vxd.log();
  std::set<std::string> made = syscallsIn(readFile("/tmp/vxd-calls.trace"));
  EXPECT_GT(made.size(), 20u);
  for (const std::string& call : made) {
    EXPECT_TRUE(allowed.count(call)) << call << " is not in the unit's allow list";
    EXPECT_FALSE(denied.count(call)) << call << " is in the unit's deny list";
  }
}

}  // namespace
