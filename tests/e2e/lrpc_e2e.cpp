// The status report's NSS line asked of a running vxd over its socket:
// hooked and unhooked, daemon stopped, signing, auth challenge, a stalled
// client, privileged messages and the shared key file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <exception>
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

}  // namespace
