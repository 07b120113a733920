// The sandbox itself: changes to system files stay inside, the build is
// installed, and the helpers see programs, users, syslog and audit events.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "e2e.h"

using namespace vx::e2e;

// Writes /etc/shells and makes a directory and a shell file under /bin, the paths the session
// tests later change, then reads them back to show the writes take effect inside the sandbox.
TEST(Sandbox, SystemFilesChangeOnlyInside) {
  const std::string shells = "# rewritten inside the sandbox\n/bin/sh\n/bin/qvxx/sh\n";
  writeFile("/etc/shells", shells);
  makeDirs("/bin/qvxx");
  writeFile("/bin/qvxx/sh", "#!/bin/sh\n", 0755);

  EXPECT_EQ(readFile("/etc/shells"), shells);
  // statPath gives an empty result when the path cannot be stat'ed, so the assertion stops the
  // test before st is dereferenced.
  auto st = statPath("/bin/qvxx");
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISDIR(st->st_mode));
  // The machine's copy is compared by sandbox.host_files_unchanged afterwards.
}

TEST(Sandbox, BuildIsInstalledAndProductStateIsFresh) {
  RunResult r = run({"/usr/sbin/vxcontrol", "--version"});
  EXPECT_EQ(r.status, 0) << r.err;
  // rfind starting at position 0 can only match at index 0, so this is a prefix test: the output
  // must begin with "vxcontrol (".
  EXPECT_EQ(r.out.rfind("vxcontrol (", 0), 0u) << r.out;
  // None of the product's lock, agent or marker paths may exist yet.
  for (const char* path : {"/var/run/vxcontrol.lock", "/usr/sbin/ksagent", "/var/VexilorSessionContWithoutVxd",
                           "/var/quorvanevx/NSSPurposelyInactivated"})
    EXPECT_FALSE(exists(path)) << path;
  // Only the loopback interface, and it is up.
  std::string devices = readFile("/proc/net/dev");
  EXPECT_NE(devices.find("lo:"), std::string::npos);
  // /proc/net/dev has two header lines and then one line per interface, so three lines means
  // loopback is the only interface.
  EXPECT_EQ(lines(devices).size(), 3u) << devices;
}

TEST(Sandbox, RunsProgramsAsRootOrUserWithInput) {
  RunResult root = shell("id -u; echo oops >&2; exit 7");
  EXPECT_EQ(root.status, 7);
  EXPECT_EQ(root.out, "0\n");
  EXPECT_EQ(root.err, "oops\n");

  User user = createUser("vxtester");
  RunOptions options;
  options.input = "line one\nline two\n";
  RunResult asUser = runAs("vxtester", {"sh", "-c", "id -u; id -g; echo $HOME; cat"}, options);
  EXPECT_EQ(asUser.status, 0) << asUser.err;
  // The expected text follows the script's order: uid, gid and home from the created user, then
  // the two input lines echoed by cat, which shows options.input reaches the program's standard
  // input.
  EXPECT_EQ(asUser.out, std::to_string(user.uid) + "\n" + std::to_string(user.gid) + "\n" + user.home +
                            "\nline one\nline two\n");
  // Without this check, a runAs that stayed root would still pass the comparison above.
  EXPECT_NE(user.uid, 0u);

  // The user really lost root: /etc/shadow is not readable.
  EXPECT_NE(runAs("vxtester", {"cat", "/etc/shadow"}).status, 0);

  RunResult missing = run({"/no/such/program"});
  // 127 is the status shells give for a command that cannot be found.
  EXPECT_EQ(missing.status, 127);

  RunResult killed = shell("kill -TERM $$");
  EXPECT_EQ(killed.signal, SIGTERM);
  // A signal death is reported twice: as the signal, and as the shell-style status 128 + signal,
  // here 143.
  EXPECT_EQ(killed.status, 128 + SIGTERM);

  // A daemon left behind with the outputs open does not hold up the caller.
  RunResult detached = shell("echo before; sleep 30 & echo after");
  EXPECT_EQ(detached.status, 0);
  EXPECT_EQ(detached.out, "before\nafter\n");
  // sleep 30 keeps the outputs open in the background, yet run returns when the shell exits
  // instead of waiting for it.
  EXPECT_FALSE(detached.timedOut);

  RunOptions quick;
  quick.timeout = std::chrono::seconds(1);
  RunResult slow = run({"sleep", "30"}, quick);
  EXPECT_TRUE(slow.timedOut);
  // After the one-second timeout the program is killed with SIGKILL and timedOut is set.
  EXPECT_EQ(slow.signal, SIGKILL);
}

TEST(Sandbox, BackgroundProgramsRunUntilStopped) {
  Background daemon = start({"sh", "-c", "trap 'echo bye; exit 3' TERM; echo started; touch /run/ready; "
                                         "while :; do sleep 0.05; done"});
  // Waiting for /run/ready ensures the TERM trap is installed before stop() is called, so the 3
  // and "bye" come from the trap.
  ASSERT_TRUE(waitForPath("/run/ready"));
  EXPECT_TRUE(daemon.running());
  EXPECT_EQ(daemon.stop(), 3);
  EXPECT_FALSE(daemon.running());
  EXPECT_EQ(daemon.log(), "started\nbye\n");

  // A program that ignores SIGTERM is killed after the grace time.
  Background stubborn = start({"sh", "-c", "trap '' TERM; touch /run/stubborn; while :; do sleep 0.05; done"});
  ASSERT_TRUE(waitForPath("/run/stubborn"));
  // With the trap ignoring TERM, only the SIGKILL after the 200 ms grace ends it: 128 + 9 = 137.
  EXPECT_EQ(stubborn.stop(SIGTERM, std::chrono::milliseconds(200)), 128 + SIGKILL);
  EXPECT_FALSE(waitForPath("/run/never", std::chrono::milliseconds(50)));
}

TEST(Sandbox, CapturesSyslogAndAuditEvents) {
  createUser("vxtester");
  EXPECT_EQ(run({"logger", "-p", "authpriv.notice", "-t", "e2e", "plain record from root"}).status, 0);
  EXPECT_EQ(runAs("vxtester", {"logger", "-t", "e2e", "record from a user"}).status, 0);
  auto root = waitForSyslog("plain record from root");
  ASSERT_TRUE(root);
  EXPECT_NE(root->find("e2e"), std::string::npos);
  EXPECT_TRUE(waitForSyslog("record from a user"));
  EXPECT_FALSE(waitForSyslog("never logged", std::chrono::milliseconds(100)));

  // One parameter holds an escaped quote and backslash, so the parser must decode JSON escapes
  // rather than cut at the first quote.
  const std::string event =
      R"({"product":"QuorvaneVX","category":"Quorvane Commands","id":100,"user":"root","pid":42,)"
      R"("parameters":["/usr/bin/passwd","a \"quoted\" \\ text"]})";
  EXPECT_EQ(run({"logger", "-p", "authpriv.info", "-t", "vxcontrol", event}).status, 0);
  auto events = waitForAuditEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].product, "QuorvaneVX");
  EXPECT_EQ(events[0].category, "Quorvane Commands");
  EXPECT_EQ(events[0].id, 100);
  EXPECT_EQ(events[0].user, "root");
  EXPECT_EQ(events[0].pid, 42);
  EXPECT_EQ(events[0].parameters, (std::vector<std::string>{"/usr/bin/passwd", "a \"quoted\" \\ text"}));
}

TEST(Sandbox, ParsesAuditEventRecordsTolerantly) {
  struct Case {
    const char* record;
    bool parsed;
    long id;
    size_t parameters;
  };
  // Accepted: a syslog prefix before the JSON, an id given as a string, a numeric user and an
  // unknown key, and a record with no user or pid. Rejected: plain text, an unterminated string,
  // and a record with only a product and a non-numeric id.
  const Case cases[] = {
      {R"(<85>Dec 12 10:00:00 vxcontrol[7]: {"product":"P","category":"C","id":0,"user":"u","pid":7,"parameters":[]})",
       true, 0, 0},
      {R"({"product":"P", "category":"C", "id":"101", "user":1000, "pid":7, "parameters":["a","b"], "extra":true})",
       true, 101, 2},
      {R"({"product":"P","category":"C","id":1,"parameters":["\u00e9"]})", true, 1, 1},
      {R"(plain text, no event)", false, 0, 0},
      {R"({"product":"P","category":"C","id":1,"parameters":["unterminated)", false, 0, 0},
      {R"({"product":"P","id":"x1"})", false, 0, 0},
  };
  for (const Case& c : cases) {
    auto event = parseAuditEvent(c.record);
    ASSERT_EQ(event.has_value(), c.parsed) << c.record;
    if (!event) continue;
    EXPECT_EQ(event->id, c.id) << c.record;
    EXPECT_EQ(event->parameters.size(), c.parameters) << c.record;
    // record keeps the whole input, syslog prefix included.
    EXPECT_EQ(event->record, c.record);
  }
  EXPECT_EQ(parseAuditEvent(R"({"product":"P","parameters":["\u00e9"]})")->parameters[0], "\xc3\xa9");
}
