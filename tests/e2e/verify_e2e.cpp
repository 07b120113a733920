// --verify as an administrator uses it: the host laid out by real runs and
// by the changes that happen to it outside the tool, then compared.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e.h"

using namespace vx::e2e;

namespace {

struct VerifyCase {
  const char* name;
  const char* layout;  // shell script run as root before the verify
  int status;
  std::string out;  // the whole standard output
  const char* errStart = "";
};

// What the verify must not change: the folders the tool writes in.
std::string snapshot() {
  return shell("ls -la --time-style=full-iso /usr/bin /etc/quorvanevx /bin/ 2>&1; cat /etc/shells").out;
}

const std::string kMatches = "The host matches what vxcontrol recorded.\n";
// Back to a host where nothing was recorded, no command is diverted and
// /usr/bin/id is the original.
const char* const kFreshHost =
    "dpkg-divert --list | awk '/^local diversion of .* to .*\\.vxaudit$/ {print $4}' | "
    "xargs -r -n1 dpkg-divert --local --no-rename --remove && "
    "rm -rf /etc/quorvanevx /usr/bin/id.vxaudit /usr/bin/qvxsh && mkdir -p /etc/quorvanevx && "
    "printf '/bin/sh\\n/bin/bash\\n' >/etc/shells && cp -p /tmp/id.orig /usr/bin/id.new && "
    "mv /usr/bin/id.new /usr/bin/id";

TEST(Verify, ReportsEachDifferenceAndChangesNothing) {
  const VerifyCase cases[] = {
      {"nothing recorded", "true", 0, kMatches},
      {"a wrapped command", "/usr/sbin/vxcontrol -e -c /usr/bin/id", 0, kMatches},
      {"an upgrade over the wrapper", "/usr/sbin/vxcontrol -e -c /usr/bin/id && cp /usr/bin/id.vxaudit /tmp/new && "
       "mv /tmp/new /usr/bin/id",
       1, "tracked-not-wrapped /usr/bin/id: wrap the command's program again\n"},
      {"the fallback shell removed", "/usr/sbin/vxcontrol -e -c /usr/bin/id && rm /bin/vx.emergency.shell", 1,
       "fallback-shell-missing /bin/vx.emergency.shell: make the fallback shell again\n"},
      {"an unreadable tracking file", "mkdir -p /etc/quorvanevx/audited.lst", 2, "",
       "Unable to check /etc/quorvanevx/audited.lst: "},
  };
  ASSERT_EQ(shell("cp -p /usr/bin/id /tmp/id.orig").status, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(shell(kFreshHost).status, 0);
    RunResult laid = shell(std::string("set -e; ") + c.layout);
    ASSERT_EQ(laid.status, 0) << laid.err;
    std::string before = snapshot();
    RunResult r = run({"/usr/sbin/vxcontrol", "--verify"});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err.rfind(c.errStart, 0), 0u) << r.err;
    EXPECT_EQ(snapshot(), before);
  }
}

// Besides: /usr/bin/who the original, and sessions never audited: no twins,
// no agent, no marker, the passwd line as it was.
const char* const kFreshWhoAndSessions =
    "rm -rf /usr/bin/who.vxaudit /bin/qvxx /usr/sbin/ksagent /var/quorvanevx/NSSPurposelyInactivated "
    "/etc/quorvanevx/quorvanevx.conf && cp -p /tmp/who.orig /usr/bin/who.new && mv /usr/bin/who.new /usr/bin/who && "
    "cp /tmp/nsswitch.orig /etc/nsswitch.conf";

// What a repair that finds nothing must not change: what --verify must not,
// the twins and the passwd line. The fallback shell is placed afresh by
// every root run.
std::string repairSnapshot() {
  std::string extra = shell("ls -la --time-style=full-iso /bin/qvxx /var/quorvanevx 2>&1; cat /etc/nsswitch.conf").out;
  std::string kept;
  for (const auto& line : lines(snapshot() + extra))
    if (line.find("vx.emergency.shell") == std::string::npos) kept += line + "\n";
  return kept;
}

using Events = std::vector<std::pair<long, std::string>>;  // id and first parameter

// How many events were sent so far, once those of earlier runs have arrived.
size_t eventsSoFar() {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return auditEvents().size();
}

// The events sent after the first `from`, waiting for `want` of them (and a
// moment longer, so that one too many is seen).
Events eventsAfter(size_t from, size_t want) {
  auto all = waitForAuditEvents(from + want + 1, std::chrono::milliseconds(want ? 5000 : 500));
  Events sent;
  for (size_t i = from; i < all.size(); ++i)
    sent.emplace_back(all[i].id, all[i].parameters.empty() ? "" : all[i].parameters[0]);
  return sent;
}

struct RepairCase {
  const char* name;
  const char* layout;  // shell script run as root before the repair
  int status;
  std::string out;  // the whole standard output
  std::string err;  // the whole standard error
  Events events;    // those of the flows that made the repairs
};

const std::string kNssNotice =
    "NSS's file /etc/nsswitch.conf has been modified.\nYou may need to restart other services that rely upon NSS\n"
    "or reboot the computer for proper operation.\n";

// Each drift laid out as it happens on a host, repaired, then verified: a
// repaired host matches, and a second repair changes nothing and sends no event.
// A command no record names is named by the first folder searched that
// holds it: /bin, which is /usr/bin here.
TEST(Repair, MendsEachDifferenceThroughTheToolsOwnSteps) {
  const RepairCase cases[] = {
      {"nothing recorded", "true", 0, kMatches, "", {}},
      {"an upgrade over the wrapper",
       "/usr/sbin/vxcontrol -e -c /usr/bin/id && cp /usr/bin/id.vxaudit /tmp/new && mv /tmp/new /usr/bin/id", 0,
       "Repaired: tracked-not-wrapped /usr/bin/id: wrap the command's program again\n" + kMatches, "",
       {{0, "/usr/bin/id"}}},
      {"the moved-aside program deleted", "/usr/sbin/vxcontrol -e -c /usr/bin/id && rm /usr/bin/id.vxaudit", 0,
       "Repaired: wrapper-without-program /usr/bin/id: remove the wrapper and drop the command from the tracking "
       "file\n" + kMatches, "", {{100, "/usr/bin/id"}}},
      {"the tracking line lost", "/usr/sbin/vxcontrol -e -c /usr/bin/id && rm /etc/quorvanevx/audited.lst", 0,
       "Repaired: wrapped-not-tracked /bin/id: add the command to the tracking file\n" + kMatches, "",
       {{0, "/bin/id"}}},
      {"the wrapper deleted", "/usr/sbin/vxcontrol -e -c /usr/bin/id && rm /usr/bin/id", 0,
       "Repaired: program-aside-only /usr/bin/id: put the moved-aside program back and wrap it again\n" + kMatches,
       "", {{0, "/usr/bin/id"}}},
      {"a program left aside alone", "cp -p /usr/bin/id /usr/bin/id.vxaudit && rm /usr/bin/id", 0,
       "Repaired: program-aside-only /bin/id: put the moved-aside program back\n" + kMatches, "", {}},
      {"a wrapped command gone with its program",
       "/usr/sbin/vxcontrol -e -c /usr/bin/id && /usr/sbin/vxcontrol -e -c /usr/bin/who && "
       "rm /usr/bin/who /usr/bin/who.vxaudit",
       0, "Repaired: tracked-missing /usr/bin/who: drop the command from the tracking file\n" + kMatches, "", {}},
      {"an upgrade and a removal: the wrap comes before any rewrite of the tracking file",
       "/usr/sbin/vxcontrol -e -c /usr/bin/id && /usr/sbin/vxcontrol -e -c /usr/bin/who && "
       "cp /usr/bin/id.vxaudit /tmp/new && mv /tmp/new /usr/bin/id && rm /usr/bin/who /usr/bin/who.vxaudit",
       0,
       "Repaired: tracked-not-wrapped /usr/bin/id: wrap the command's program again\n"
       "Repaired: tracked-missing /usr/bin/who: drop the command from the tracking file\n" + kMatches, "",
       {{0, "/usr/bin/id"}}},
      {"a wrap killed after its hard link", "ln /usr/bin/id /usr/bin/id.vxaudit", 0,
       "Repaired: second-name-aside /bin/id.vxaudit: remove the second name\n" + kMatches, "", {}},
      {"an old program beside the command", "cp /usr/bin/id /usr/bin/id.vxaudit", 0,
       "Repaired: old-program-aside /bin/id.vxaudit: remove the old program\n" + kMatches, "", {}},
      // Still tracked and wrapped: the resume keeps it so, nothing to mend.
      {"a suspend killed once its file was written",
       "/usr/sbin/vxcontrol -e -c /usr/bin/id && cp /etc/quorvanevx/audited.lst /etc/quorvanevx/audited.spd", 0,
       kMatches, "", {}},
      {"side files of interrupted runs",
       "/usr/sbin/vxcontrol -e -c /usr/bin/id && touch /usr/bin/id.vxnew /etc/quorvanevx/audited.lst.vxnew99999",
       0,
       "Repaired: side-file /etc/quorvanevx/audited.lst.vxnew99999: remove the side file\n"
       "Repaired: side-file /usr/bin/id.vxnew: remove the side file\n" + kMatches, "", {}},
      {"the fallback shell removed", "/usr/sbin/vxcontrol -e -c /usr/bin/id && rm /bin/vx.emergency.shell", 0,
       kMatches, "", {}},
      {"the product shell unlisted by hand",
       "touch /usr/sbin/ksagent && /usr/sbin/vxcontrol -e && sed -i '\\|^/bin/quorvanevx$|d' /etc/shells", 0,
       kNssNotice + "Repaired: product-shell-unlisted /bin/quorvanevx: list the shell in the shell list\n" + kMatches, "",
       {{0, "NSS"}}},
      {"a twin shell removed", "/usr/sbin/vxcontrol -e && rm /bin/qvxx/bash", 0,
       "Vexilor is enabled successfully.\n"
       "Repaired: twin-shell-missing /bin/qvxx/bash: make the twin shell again and list it\n" + kMatches, "",
       {{0, "NSS"}}},
      {"a twin shell unlisted by hand", "/usr/sbin/vxcontrol -e && sed -i '\\|^/bin/qvxx/sh$|d' /etc/shells", 0,
       "Vexilor is enabled successfully.\n"
       "Repaired: twin-shell-unlisted /bin/qvxx/sh: list the shell in the shell list\n" + kMatches, "",
       {{0, "NSS"}}},
      {"the module removed from the passwd line by hand",
       "touch /usr/sbin/ksagent && /usr/sbin/vxcontrol -e && sed -i '/^passwd:/s/ quorvanevx//' /etc/nsswitch.conf",
       0, kNssNotice + "Repaired: nss-module-missing /etc/nsswitch.conf: add the module to the passwd line\n" + kMatches,
       "", {{0, "NSS"}}},
      {"the module put back by hand while disabled",
       "touch /usr/sbin/ksagent && /usr/sbin/vxcontrol -e && /usr/sbin/vxcontrol -d && "
       "sed -i '/^passwd:/s/$/ quorvanevx/' /etc/nsswitch.conf",
       0,
       kNssNotice + "Repaired: nss-module-while-disabled /etc/nsswitch.conf: remove the module from the passwd line\n" +
           kMatches,
       "", {{100, "NSS"}}},
      {"a configuration file others may write",
       "printf 'vxd.socket = audit\\n' >/etc/quorvanevx/quorvanevx.conf && chmod 666 /etc/quorvanevx/quorvanevx.conf",
       2, "", "Not repaired: configuration-ignored /etc/quorvanevx/quorvanevx.conf: none: ", {}},
  };
  ASSERT_EQ(
      shell("cp -p /usr/bin/id /tmp/id.orig && cp -p /usr/bin/who /tmp/who.orig && cp -p /etc/nsswitch.conf /tmp/nsswitch.orig")
          .status,
      0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(shell(std::string(kFreshHost) + " && " + kFreshWhoAndSessions).status, 0);
    RunResult laid = shell(std::string("set -e; ") + c.layout);
    ASSERT_EQ(laid.status, 0) << laid.err;
    size_t sent = eventsSoFar();
    RunResult r = run({"/usr/sbin/vxcontrol", "--repair"});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (c.status != 0) {
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
      continue;
    }
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(eventsAfter(sent, c.events.size()), c.events);
    RunResult verified = run({"/usr/sbin/vxcontrol", "--verify"});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;

    sent = eventsSoFar();
    std::string before = repairSnapshot();
    RunResult again = run({"/usr/sbin/vxcontrol", "--repair"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, kMatches);
    EXPECT_EQ(repairSnapshot(), before);
    EXPECT_EQ(eventsAfter(sent, 0), Events{});
  }
}

// The wrapper's unlink fails (strace injects EIO): the finding is not
// repaired, the run says why and fails with the event of -d -c; the next
// repair mends it.
// The leak checker of a sanitizer build cannot run under a tracer.
const char* const kNoLeakCheck = "ASAN_OPTIONS=detect_leaks=0";

TEST(Repair, AFailedStepIsReportedAndLeftToTheNextRepair) {
  const std::string layout =
      "set -e; cp -p /tmp/id.orig /usr/bin/id.new && mv /usr/bin/id.new /usr/bin/id && mkdir -p /etc/quorvanevx && "
      "/usr/sbin/vxcontrol -e -c /usr/bin/id && rm /usr/bin/id.vxaudit";
  ASSERT_EQ(shell("cp -p /usr/bin/id /tmp/id.orig").status, 0);
  // Which unlinkat of the run removes the wrapper, counted in a run without the fault.
  ASSERT_EQ(shell(layout).status, 0);
  ASSERT_EQ(run({"env", kNoLeakCheck, "strace", "-o", "/tmp/calls", "-e", "trace=unlinkat", "/usr/sbin/vxcontrol", "--repair"}).status, 0);
  RunResult nth = shell("grep '^unlinkat(' /tmp/calls | grep -n '\"id\", 0)' | cut -d: -f1");
  ASSERT_FALSE(nth.out.empty()) << readFile("/tmp/calls");
  ASSERT_EQ(shell(layout).status, 0);
  size_t sent = eventsSoFar();
  RunResult failed = run({"env", kNoLeakCheck, "strace", "-o", "/dev/null", "-e", "trace=unlinkat", "-e",
                          "inject=unlinkat:error=EIO:when=" + lines(nth.out)[0], "/usr/sbin/vxcontrol", "--repair"});
  const std::string finding =
      "wrapper-without-program /usr/bin/id: remove the wrapper and drop the command from the tracking file\n";
  EXPECT_EQ(failed.status, 2);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "Unable to unlink /usr/bin/id errno: 5 (Input/output error)\nNot repaired: " + finding);
  EXPECT_EQ(eventsAfter(sent, 1), (Events{{101, "/usr/bin/id"}}));

  sent = eventsSoFar();
  RunResult mended = run({"/usr/sbin/vxcontrol", "--repair"});
  EXPECT_EQ(mended.status, 0) << mended.err;
  EXPECT_EQ(mended.out, "Repaired: " + finding + kMatches);
  EXPECT_EQ(eventsAfter(sent, 1), (Events{{100, "/usr/bin/id"}}));
}

// A package of one command, /usr/bin/vxdemo, that prints its version.
void buildPackage(const std::string& version) {
  std::string script =
      "set -e; rm -rf /tmp/pkg && mkdir -p /tmp/pkg/DEBIAN /tmp/pkg/usr/bin && "
      "printf 'Package: vxdemo\\nVersion: " + version + "\\nArchitecture: all\\nMaintainer: Tests "
      "<tests@example.invalid>\\nDescription: a command to audit\\n' >/tmp/pkg/DEBIAN/control && "
      "printf '#!/bin/sh\\necho vxdemo " + version + "\\n' >/tmp/pkg/usr/bin/vxdemo && "
      "chmod 755 /tmp/pkg/usr/bin/vxdemo && "
      "dpkg-deb --root-owner-group --build /tmp/pkg /tmp/vxdemo_" + version + ".deb >/dev/null";
  RunResult built = shell(script);
  ASSERT_EQ(built.status, 0) << built.err;
}

struct HookCase {
  const char* name;
  const char* config;   // the configuration file's text; none when empty
  bool wrapped;         // the command is wrapped before the APT run
  const char* apt;      // the APT command line
  const char* logged;   // what the hook leaves in syslog
  const char* after;    // what /usr/bin/vxdemo is afterwards: "wrapper", "gone", "dead link"
  int verify;           // the status of --verify afterwards
};

// The kind of entry at the command's path.
std::string commandEntry() {
  if (readLink("/usr/bin/vxdemo") == "qvxsh") return exists("/usr/bin/vxdemo.vxaudit") ? "wrapper" : "dead link";
  return exists("/usr/bin/vxdemo") ? "program" : "gone";
}

// After every dpkg run of APT the hook repairs the host: an upgrade keeps
// the wrap by itself (the diversion), a removal leaves a wrapper without
// its program, which the hook removes, unless turned off. Where nothing was
// recorded no root run is made. The APT run succeeds whatever the hook does.
TEST(RepairAfterDpkg, MendsWhatAnAptRunLeavesWhereWanted) {
  const char* const upgrade = "apt-get install -y -q /tmp/vxdemo_2.0.deb";
  const char* const removal = "apt-get remove -y -q vxdemo";
  const HookCase cases[] = {
      {"a wrapped command upgraded", "", true, upgrade, "The host matches what vxcontrol recorded.", "wrapper", 0},
      {"a wrapped command's package removed", "", true, removal,
       "Repaired: wrapper-without-program /usr/bin/vxdemo", "gone", 0},
      {"turned off", "repair.after.dpkg = No\n", true, removal, "turned off by repair.after.dpkg", "dead link", 1},
      {"nothing recorded", "", false, removal, "nothing recorded", "gone", 0},
  };
  buildPackage("1.0");
  buildPackage("2.0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Plain dpkg runs no hook: the diversion a wrap registered is removed by hand.
    ASSERT_EQ(shell("dpkg -P vxdemo >/dev/null 2>&1; dpkg-divert --local --no-rename --remove /usr/bin/vxdemo "
                    ">/dev/null; rm -rf /etc/quorvanevx /usr/bin/vxdemo* /bin/vx.emergency.shell && "
                    "mkdir -p /etc/quorvanevx && dpkg -i /tmp/vxdemo_1.0.deb >/dev/null")
                  .status,
              0);
    if (*c.config) writeFile("/etc/quorvanevx/quorvanevx.conf", c.config);
    if (c.wrapped) {
      ASSERT_EQ(run({"/usr/sbin/vxcontrol", "-e", "-c", "/usr/bin/vxdemo"}).status, 0);
    }
    RunResult apt = shell(std::string("DEBIAN_FRONTEND=noninteractive ") + c.apt);
    EXPECT_EQ(apt.status, 0) << apt.out << apt.err;
    EXPECT_TRUE(waitForSyslog(c.logged)) << c.logged;
    EXPECT_EQ(commandEntry(), c.after);
    if (c.apt == upgrade) {
      EXPECT_EQ(run({"/usr/bin/vxdemo"}).out, "vxdemo 2.0\n");
    }
    EXPECT_EQ(run({"/usr/sbin/vxcontrol", "--verify"}).status, c.verify);
    if (c.after == std::string("gone")) {
      EXPECT_EQ(shell("dpkg-divert --list /usr/bin/vxdemo").out, "") << "no diversion is left behind";
    }
    if (!c.wrapped) {
      EXPECT_FALSE(exists("/bin/vx.emergency.shell")) << "no root run was made";
    }
  }
}

}  // namespace
