// Switching login-session auditing on (-e) and off (-d) on a host: twin
// shells and /etc/shells, the NSS hook through the edit script, the cache
// restart, the purposely-disabled marker, messages, events and statuses.
#include <chrono>
#include <functional>
#include <thread>

#include "host_scenarios.h"
#include "host_state.h"

using namespace vx::e2e;
using namespace vx::e2e::host;

namespace {

const std::string kNsswitch =
    "# name service switch\n"
    "passwd:         files systemd\n"
    "group:          files systemd\n"
    "hosts:          files dns\n";

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(insideSandbox());
    writeConfig();
    writeFile("/etc/nsswitch.conf", kNsswitch);
    writeFile("/etc/shells", "# login shells\n/bin/sh\n/bin/bash\n/usr/sbin/nologin\n");
    recordCacheRestarts("/tmp/cache-restarts");
  }

  // The single event the run sent, after checking its id.
  AuditEvent onlyEvent(long id) {
    auto events = waitForAuditEvents(1);
    EXPECT_EQ(events.size(), 1u);
    if (events.empty()) return {};
    EXPECT_EQ(events[0].id, id) << events[0].record;
    EXPECT_EQ(events[0].category, "Quorvane Commands");
    return events[0];
  }

  // The cache restart script runs in the background: wait for its note.
  // The restart runs in the background: its record may be created before
  // its line is written, so a record counts once it holds a whole line.
  std::string cacheRestarts(bool expectOne) {
    for (int i = 0; expectOne && i < 50 && !restartRecorded(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!expectOne) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return exists("/tmp/cache-restarts") ? readFile("/tmp/cache-restarts") : "";
  }
  bool restartRecorded() {
    if (!exists("/tmp/cache-restarts")) return false;
    std::string text = readFile("/tmp/cache-restarts");
    return !text.empty() && text.back() == '\n';
  }
};

TEST_F(Session, EnableWithoutAgentMakesAndListsShellsButLeavesNss) {
  RunResult r = tool({"-e"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Vexilor is enabled successfully.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile("/etc/nsswitch.conf"), kNsswitch);
  EXPECT_EQ(readFile("/etc/shells"),
            "/bin/bash\n/bin/sh\n/usr/sbin/nologin\n/bin/qvxx/bash\n/bin/qvxx/sh\n/bin/quorvanevx\n");
  EXPECT_EQ(readFile("/bin/qvxx/bash"), readFile("/bin/quorvanevx"));
  EXPECT_EQ(onlyEvent(0).parameters, std::vector<std::string>{"NSS"});
  // Without the agent the client-only restart script is the one started.
  EXPECT_EQ(cacheRestarts(true), std::string(kNscdScriptNoAgent) + " restartandflush\n");
}

TEST_F(Session, EnableWithAgentHooksNssAndRemovesMarker) {
  installAgent();
  writeFile(kMarker, kMarkerText, 0600);
  RunResult r = tool({"-e"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kNotice);
  EXPECT_EQ(passwdLine(), "passwd:         files systemd quorvanevx");
  EXPECT_NE(readFile("/etc/nsswitch.conf").find("# name service switch\n"), std::string::npos);
  EXPECT_FALSE(exists(kMarker));
  EXPECT_EQ(onlyEvent(0).parameters, std::vector<std::string>{"NSS"});
  EXPECT_EQ(cacheRestarts(true), std::string(kNscdScript) + " restartandflush\n");
}

TEST_F(Session, EnableWhenAlreadyHookedSkipsRestartAndSucceeds) {
  installAgent();
  writeFile("/etc/nsswitch.conf", "passwd: files quorvanevx\n");
  writeFile(kMarker, kMarkerText, 0600);
  RunResult r = tool({"-e"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kNotice);
  EXPECT_EQ(readFile("/etc/nsswitch.conf"), "passwd: files quorvanevx\n");
  EXPECT_FALSE(exists(kMarker));
  onlyEvent(0);
  EXPECT_EQ(cacheRestarts(false), "");
}

TEST_F(Session, EnableWithFailingEditScriptStillRemovesMarker) {
  installAgent();
  writeFile("/etc/nsswitch.conf", "");  // the edit script answers "File is empty"
  writeFile(kMarker, kMarkerText, 0600);
  RunResult r = tool({"-e"});
  const std::string text =
      std::string("execution of ") + kEditScript + " script failed: code=2 (File is empty)";
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, text + "\n");
  EXPECT_FALSE(exists(kMarker));
  EXPECT_EQ(onlyEvent(1).parameters, (std::vector<std::string>{"NSS", text}));
  EXPECT_EQ(cacheRestarts(false), "");
  // The shells were made and listed before the hook failed.
  EXPECT_TRUE(exists("/bin/qvxx/sh"));
  EXPECT_NE(readFile("/etc/shells").find("/bin/quorvanevx\n"), std::string::npos);
}

TEST_F(Session, EnableFailsWhenTwinShellsCannotBeMade) {
  writeFile("/bin/qvxx", "a file where the twin directory belongs");
  RunResult r = tool({"-e"});
  const std::string text = "Fail to replace file /bin/qvxx/bash: error 20";
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Vexilor FAILED to be enabled. [Error: " + text + "]\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(onlyEvent(1).parameters, (std::vector<std::string>{"NSS", text}));
  EXPECT_EQ(readFile("/etc/shells"), "# login shells\n/bin/sh\n/bin/bash\n/usr/sbin/nologin\n");
}

// A shell list that cannot be read or rewritten stops the enable before the
// NSS step: the flow's own failure report, event 1, NSS and the marker as
// they were.
TEST_F(Session, EnableStopsWhenTheShellListFails) {
  installAgent();
  struct Case {
    const char* name;
    std::function<void()> breakList;
    std::string error;
  } cases[] = {
      {"dangling link", [] { ASSERT_EQ(run({"ln", "-s", "shells.gone", "/etc/shells"}).status, 0); },
       "Can't obtain real path from symlink."},
      {"directory", [] { makeDirs("/etc/shells"); }, "Fail to read /etc/shells: Is a directory"},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(kMarker, kMarkerText, 0600);
    removeAll("/etc/shells");
    c.breakList();
    RunResult r = tool({"-e"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Vexilor FAILED to be enabled. [Error: " + c.error + "]\n");
    auto events = waitForAuditEvents(++sent);
    ASSERT_EQ(events.size(), sent);
    EXPECT_EQ(events.back().id, 1);
    EXPECT_EQ(events.back().parameters, (std::vector<std::string>{"NSS", c.error}));
    EXPECT_EQ(readFile("/etc/nsswitch.conf"), kNsswitch);
    EXPECT_EQ(readFile(kMarker), kMarkerText) << "sessions are not on: the marker stays";
  }
}

// A line of /etc/shells ends at a NUL, as the C library reads it: a '/'
// behind the NUL must not turn the shell before it into a twin's path.
TEST_F(Session, EnableReadsAShellListLineOnlyUpToANul) {
  const std::string bash = readFile("/bin/bash");
  const char list[] = "/bin/sh\n/bin/bash\0/x\n";
  writeFile("/etc/shells", std::string(list, sizeof list - 1));
  RunResult r = tool({"-e"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(readFile("/bin/bash") == bash) << "/bin/bash was replaced";
  EXPECT_EQ(readFile("/etc/shells"), "/bin/bash\n/bin/sh\n/bin/qvxx/bash\n/bin/qvxx/sh\n/bin/quorvanevx\n");
}

TEST_F(Session, CacheRestartProblemsOnlyLog) {
  writeConfig("log.cli.vxcontrol = DEBUG\n");
  run({"chmod", "644", kNscdScriptNoAgent});
  RunResult r = tool({"-e"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Vexilor is enabled successfully.\n");
  EXPECT_TRUE(waitForSyslog(std::string("NSCD script (") + kNscdScriptNoAgent + " restartandflush) is run. (-1)"));

  removeAll(kNscdScriptNoAgent);
  r = tool({"-d"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(waitForSyslog(std::string("Can't find nscd script '") + kNscdScriptNoAgent + "'"));
}

TEST_F(Session, DisableWhenNotHookedWritesMarkerAndCleansShells) {
  ASSERT_EQ(tool({"-e"}).status, 0);
  writeFile("/bin/qvxx/bash.Ab12Cd.old", "left over");
  RunResult r = tool({"-d"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Vexilor is disabled successfully.\n");
  EXPECT_EQ(readFile(kMarker), kMarkerText);
  EXPECT_EQ(statPath(kMarker)->st_mode & 07777, 0600u);
  EXPECT_EQ(readFile("/etc/shells"), "/bin/bash\n/bin/sh\n/usr/sbin/nologin\n/bin/qvxx/bash\n/bin/qvxx/sh\n");
  EXPECT_EQ(readFile("/etc/shells.pre_qvx"),
            "/bin/bash\n/bin/sh\n/usr/sbin/nologin\n/bin/qvxx/bash\n/bin/qvxx/sh\n/bin/quorvanevx\n");
  EXPECT_FALSE(exists("/bin/qvxx/bash.Ab12Cd.old"));
  EXPECT_TRUE(exists("/bin/qvxx/bash")) << "twins stay after disable";
  auto events = waitForAuditEvents(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].id, 100);
  EXPECT_EQ(events[1].parameters, std::vector<std::string>{"NSS"});
}

TEST_F(Session, EnableThenDisableWithAgentChangesPasswdLineBothWays) {
  installAgent();
  ASSERT_EQ(tool({"-e"}).status, 0);
  EXPECT_EQ(passwdLine(), "passwd:         files systemd quorvanevx");
  RunResult r = tool({"-d"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kNotice);
  EXPECT_EQ(readFile("/etc/nsswitch.conf"), kNsswitch);
  EXPECT_EQ(readFile(kMarker), kMarkerText);
  auto events = waitForAuditEvents(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].id, 100);

  // Disabling again: not hooked is no error.
  r = tool({"-d"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kNotice);
}

TEST_F(Session, DisableFailureStillCleansShells) {
  installAgent();
  ASSERT_EQ(tool({"-e"}).status, 0);
  // An edit script that sees the hook but cannot take it out.
  writeFile(kEditScript,
            "#!/bin/sh\ncase \"$*\" in *--is_nss_active*) exit 0 ;; *--do_revert*) exit 1 ;; esac\nexit 0\n", 0755);
  RunResult r = tool({"-d"});
  const std::string text = std::string("execution of ") + kEditScript + " script failed: code=1 (Error)";
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, text + "\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(readFile(kMarker), kMarkerText);
  EXPECT_EQ(readFile("/etc/shells").find("/bin/quorvanevx"), std::string::npos);
  auto events = waitForAuditEvents(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].id, 101);
  EXPECT_EQ(events[1].parameters, (std::vector<std::string>{"NSS", text}));
}

// A step after the NSS step that fails: the steps after it still run, and
// the run has one outcome, the failure (message, event 101, status 2). The
// notice still tells that /etc/nsswitch.conf has changed.
TEST_F(Session, DisableWithALaterStepFailingStillDoesTheRest) {
  struct Case {
    const char* name;
    bool agent;
    bool markerBroken;
    std::function<void()> breakStep;
    std::string out, error;
  } cases[] = {
      {"marker path is a directory", true, true, [] { makeDirs(kMarker); }, kNotice,
       std::string("Unable to write NSS marker ") + kMarker + ": Is a directory"},
      {"shell list is a directory", false, false,
       [] {
         removeAll("/etc/shells");
         makeDirs("/etc/shells");
       },
       "", "Fail to read /etc/shells: Is a directory"},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    removeAll(kMarker);
    removeAll("/etc/shells");
    writeFile("/etc/shells", "/bin/sh\n/bin/bash\n");
    removeAll("/usr/sbin/ksagent");
    if (c.agent) installAgent();
    ASSERT_EQ(tool({"-e"}).status, 0);
    c.breakStep();
    RunResult r = tool({"-d"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.error + "\n");
    sent += 2;
    auto events = waitForAuditEvents(sent);
    ASSERT_EQ(events.size(), sent);
    EXPECT_EQ(events.back().id, 101);
    EXPECT_EQ(events.back().parameters, (std::vector<std::string>{"NSS", c.error}));
    EXPECT_EQ(passwdLine(), "passwd:         files systemd");
    if (c.markerBroken)
      EXPECT_EQ(readFile("/etc/shells"), "/bin/bash\n/bin/sh\n/bin/qvxx/bash\n/bin/qvxx/sh\n");
    else
      EXPECT_EQ(readFile(kMarker), kMarkerText);
  }
}

// The marker's mode cannot be set: it is still written (made owner-only
// from the start), and the disable succeeds.
TEST_F(Session, DisableWritesTheMarkerWhenItsModeCannotBeSet) {
  ASSERT_EQ(tool({"-e"}).status, 0);
  // strace -D keeps the tool at the shell's process id, which names the
  // marker's side file.
  RunResult r = run({"sh", "-c",
                     std::string("exec strace -D -o /dev/null -P ") + kMarker +
                         ".vxnew$$ -e trace=fchmod -e inject=fchmod:error=EIO " + kTool + " -d"},
                    vx::e2e::state::tracedRunOptions());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Vexilor is disabled successfully.\n");
  EXPECT_EQ(readFile(kMarker), kMarkerText);
  EXPECT_EQ(statPath(kMarker)->st_mode & 0077, 0u);
  auto events = waitForAuditEvents(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].id, 100);
}

TEST_F(Session, LoginThroughTwinShellWorksAndIsRecorded) {
  ASSERT_EQ(tool({"-e"}).status, 0);
  createUser("vxlogin");
  RunResult r = run({"su", "-s", "/bin/qvxx/bash", "vxlogin", "-c", "echo ok"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  auto record = waitForSyslog("session user=vxlogin");
  ASSERT_TRUE(record);
  EXPECT_NE(record->find("bash"), std::string::npos) << *record;
}

}  // namespace
