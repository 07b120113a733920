// Per-command auditing as an administrator uses it: wrap, run, query,
// disable, disable all, suspend, resume, and a kill while waiting for the lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "e2e.h"

using namespace vx::e2e;

namespace {

// One wrapped command path per line; the tests compare it exactly, for example "/usr/bin/id\n"
// after a single enable.
const std::string kTracking = "/etc/quorvanevx/audited.lst";
// After -s it holds what the tracking file held. The resume test shows it keeps only the paths
// that failed to resume, and it is removed once every path is wrapped again.
const std::string kSuspend = "/etc/quorvanevx/audited.spd";
// A wrap puts a regular-file copy of this shell, named qvxsh, in the command's folder. The command
// then becomes a symlink whose target is the relative name qvxsh.
const std::string kProductShell = "/usr/share/quorvaneks/bin/qvxsh";

using Params = std::vector<std::string>;

// Each test runs the installed tool as a child process. It then checks the filesystem, the
// tracking and suspend files, and the command audit events that the run sent.
class Commands : public ::testing::Test {
 protected:
  // /etc/shells lists sh and bash, so enabling /bin/bash is refused as a shell. The termination
  // test rewrites this file to add its own shell.
  void SetUp() override {
    // The agent's configuration directory exists on a host with the agent.
    makeDirs("/etc/quorvanevx");
    makeDirs("/usr/local/bin");
    writeFile("/etc/shells", "/bin/sh\n/bin/bash\n");
  }

  // args is taken by value, so putting the tool path in front never changes the caller's vector.
  static RunResult vxcontrol(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/sbin/vxcontrol");
    return run(args);
  }
  // The command events sent so far, after waiting for `count` of them.
  static std::vector<AuditEvent> commandEvents(size_t count) {
    // Events of other categories are dropped, so the result can hold fewer than count. Callers
    // assert its size, which only passes when every awaited event is a command event.
    std::vector<AuditEvent> found;
    for (const auto& e : waitForAuditEvents(count))
      if (e.category == "Quorvane Commands") found.push_back(e);
    return found;
  }
  // In these tests, id 0 is a done enable or resume, 1 a refused one, 100 a done disable or
  // suspend, and 101 a refused disable. The parameters are the path, plus the reason on a refusal.
  static void expectEvent(const AuditEvent& event, long id, const Params& parameters) {
    EXPECT_EQ(event.id, id) << event.record;
    EXPECT_EQ(event.parameters, parameters) << event.record;
  }
  // lstat is used so that a symlink at the moved-aside name fails the check; the real program
  // there must be a regular file.
  static void expectWrapped(const std::string& command) {
    EXPECT_EQ(readLink(command), "qvxsh") << command;
    auto real = lstatPath(command + ".vxaudit");
    ASSERT_TRUE(real) << command;
    EXPECT_TRUE(S_ISREG(real->st_mode));
  }
  // readLink gives "" for a path that is not a symlink, so this demands a plain file back under
  // the command's name and nothing left at the aside name.
  static void expectPlain(const std::string& command) {
    EXPECT_EQ(readLink(command), "") << command;
    EXPECT_TRUE(exists(command)) << command;
    EXPECT_FALSE(exists(command + ".vxaudit")) << command;
  }
  // -p keeps mode bits and times, so the copy stays executable like its source.
  static void copyProgram(const std::string& from, const std::string& to) {
    ASSERT_EQ(run({"cp", "-p", from, to}).status, 0);
  }
};

TEST_F(Commands, WrappedCommandRunsThroughTheProductShellAndIsRecorded) {
  // This is the baseline output of id before wrapping. Matching it afterwards shows the wrapper
  // adds nothing to stdout, stderr or the status.
  RunResult before = run({"id"});
  std::string program = readFile("/usr/bin/id");
  auto original = statPath("/usr/bin/id");
  ASSERT_TRUE(original);

  RunResult r = vxcontrol({"-e", "-c", "/usr/bin/id"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  // The copy must be a real file with the product shell's bytes, not a link to it.
  auto copy = lstatPath("/usr/bin/qvxsh");
  ASSERT_TRUE(copy);
  EXPECT_TRUE(S_ISREG(copy->st_mode));
  EXPECT_EQ(readFile("/usr/bin/qvxsh"), readFile(kProductShell));
  EXPECT_EQ(readLink("/usr/bin/id"), "qvxsh");
  auto real = lstatPath("/usr/bin/id.vxaudit");
  ASSERT_TRUE(real);
  // The whole st_mode is compared, so both the file type and every permission bit of the original
  // carry over to the moved-aside program.
  EXPECT_EQ(real->st_mode, original->st_mode);
  EXPECT_TRUE(readFile("/usr/bin/id.vxaudit") == program);
  std::string tracking = readFile(kTracking);
  EXPECT_EQ(tracking, "/usr/bin/id\n");
  EXPECT_EQ(lstatPath(kTracking)->st_mode & 07777, 0644u);
  auto events = commandEvents(1);
  ASSERT_EQ(events.size(), 1u);
  expectEvent(events[0], 0, {"/usr/bin/id"});

  // A bare "id" is found through PATH, so it goes through the wrapper link. The syslog line
  // confirms the wrapper recorded the call.
  RunResult after = run({"id"});
  EXPECT_EQ(after.status, before.status);
  EXPECT_EQ(after.out, before.out);
  EXPECT_EQ(after.err, before.err);
  EXPECT_TRUE(waitForSyslog("command=/usr/bin/id"));

  // Arguments, exit statuses and other users go through unchanged.
  User user = createUser("vxtester");
  // The output must equal the new user's uid. This shows the real program runs with the caller's
  // identity rather than root's.
  RunResult asUser = runAs("vxtester", {"id", "-u"});
  EXPECT_EQ(asUser.status, 0) << asUser.err;
  EXPECT_EQ(asUser.out, std::to_string(user.uid) + "\n");
  EXPECT_TRUE(waitForSyslog("user=vxtester"));
  // id's own failure status 1 and its message pass through the wrapper unchanged.
  RunResult bad = run({"id", "no-such-user-here"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("no-such-user-here"), std::string::npos);

  // -c without -e or -d only queries: it returns 0 when the command is wrapped and 2 when it is
  // not.
  RunResult query = vxcontrol({"-c", "/usr/bin/id"});
  EXPECT_EQ(query.status, 0);
  EXPECT_EQ(query.out, "Vexilor has enabled auditing of /usr/bin/id\n");
}

TEST_F(Commands, QueryOfAnUnauditedCommand) {
  RunResult query = vxcontrol({"-c", "/usr/bin/id"});
  EXPECT_EQ(query.status, 2);
  EXPECT_EQ(query.out, "Vexilor has not enabled auditing of /usr/bin/id\n");
}

// A repeat enable still exits 0 and sends another event 0. The tracking file keeps a single entry
// and the wrap stays as it was.
TEST_F(Commands, EnablingTwiceReportsAlreadyAuditedWithVerbose) {
  ASSERT_EQ(vxcontrol({"-e", "-c", "/usr/bin/id"}).status, 0);
  RunResult second = vxcontrol({"-V", "-e", "-c", "/usr/bin/id"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "/usr/bin/id has already been audited by Vexilor. Ignore.\n");
  EXPECT_EQ(readFile(kTracking), "/usr/bin/id\n");
  auto events = commandEvents(2);
  ASSERT_EQ(events.size(), 2u);
  expectEvent(events[1], 0, {"/usr/bin/id"});
  expectWrapped("/usr/bin/id");
}

// Every case must exit 2, create no aside file and send exactly one event 1 carrying the path and
// the reason. None may create the tracking file.
TEST_F(Commands, RefusalsChangeNothingAndSendEventOne) {
  makeDirs("/usr/local/bin");
  makeDirs("/opt/tooldir");
  // A name that already ends in the aside extension is refused as a possible recursive reference.
  writeFile("/usr/local/bin/tool.vxaudit", "#!/bin/sh\n", 0755);
  // For a symlinked command, the tool names the link's target on stdout rather than stderr. The
  // link itself is left untouched, as checked at the end.
  ASSERT_EQ(symlink("/usr/bin/id", "/usr/local/bin/myid"), 0);
  makeDirs("/usr/share/quorvaneks/libexec");
  writeFile("/usr/share/quorvaneks/bin/qvxexec", "#!/bin/sh\n", 0755);
  writeFile("/usr/share/quorvaneks/bin/qksexec", "#!/bin/sh\n", 0755);
  writeFile("/usr/share/quorvaneks/libexec/present", "#!/bin/sh\n", 0755);
  // Links to the two helper programs are reported as wrappers of the libexec program with the same
  // base name. present exists there and absent does not, which changes the message.
  ASSERT_EQ(symlink("/usr/share/quorvaneks/bin/qvxexec", "/usr/local/bin/present"), 0);
  ASSERT_EQ(symlink("/usr/share/quorvaneks/bin/qksexec", "/usr/local/bin/absent"), 0);

  const std::string L = "/usr/share/quorvaneks/libexec/";
  struct Case {
    std::string path, out, err, reason;
  } cases[] = {
      {"/usr/bin/no-such-command", "", "Unable to enable auditing of /usr/bin/no-such-command. File not found.\n",
       "/usr/bin/no-such-command not found"},
      {"/opt/tooldir", "", "Unable to enable auditing of /opt/tooldir. It is a directory.\n",
       "/opt/tooldir is a directory"},
      {"/bin/bash", "", "Unable to enable auditing of /bin/bash. It is a shell.\n", "/bin/bash is a shell"},
      {"/usr/local/bin/tool.vxaudit", "",
       "Cannot enable auditing on /usr/local/bin/tool.vxaudit as it may cause a recursive reference\n",
       "Cannot enable auditing on /usr/local/bin/tool.vxaudit"},
      {"/usr/local/bin/myid",
       "/usr/local/bin/myid is a link to /usr/bin/id.\nPlease enable auditing of /usr/bin/id instead.\n", "",
       "/usr/local/bin/myid is a link to /usr/bin/id"},
      {"/usr/local/bin/present",
       "/usr/local/bin/present is a wrapper script of " + L + "present.\nPlease enable auditing of " + L +
           "present instead.\n",
       "", "/usr/local/bin/present is a wrapper script of " + L + "present"},
      {"/usr/local/bin/absent",
       "/usr/local/bin/absent is a wrapper script of " + L + "absent.\nHowever, " + L +
           "absentcould not be accessed.\nPlease check the accessibility of the file.\n",
       "", "/usr/local/bin/absent is a wrapper script of " + L + "absent"},
      {kProductShell, kProductShell + " is a component of Quorvane product that Vexilor should not audit. Ignore.\n",
       "", kProductShell + " is a component of Quorvane product that Vexilor should not audit"},
      {"/usr/share/quorvaneks/bin/qvxexec",
       "/usr/share/quorvaneks/bin/qvxexec is a component of Quorvane product that Vexilor should not audit. "
       "Ignore.\n",
       "", "/usr/share/quorvaneks/bin/qvxexec is a component of Quorvane product that Vexilor should not audit"},
  };
  // Each case adds exactly one event. Waiting for the running total therefore makes back() the
  // event of the current case.
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RunResult r = vxcontrol({"-e", "-c", c.path});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(exists(c.path + ".vxaudit"));
    auto events = commandEvents(++n);
    ASSERT_EQ(events.size(), n);
    expectEvent(events.back(), 1, {c.path, c.reason});
  }
  EXPECT_FALSE(exists(kTracking));
  EXPECT_EQ(readLink("/usr/local/bin/myid"), "/usr/bin/id");
}

// A setting that names a file is a plain name or refused: the product
// shell's name then takes its default, and a refused extension stops every
// run that moves commands. Nothing outside the command's folder changes.
TEST_F(Commands, SettingsThatNameAFileStayInsideTheFolder) {
  // The file is captured before any run, to prove the "../../etc/passwd" value never reached it.
  const std::string passwd = readFile("/etc/passwd");
  const std::string config = "/etc/quorvanevx/quorvanevx.conf";
  const std::string refused = "\" is refused: it must be a plain file name (not empty, no '/', not '.' or '..').";
  // A refused shell name is only a warning: the default qvxsh is used, the run exits 0, and the
  // wrap goes ahead.
  writeFile(config, "vxsh.shell.name = ../../etc/passwd\n");
  RunResult r = vxcontrol({"-e", "-c", "/usr/bin/id"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Setting vxsh.shell.name = \"../../etc/passwd" + refused + " The default \"qvxsh\" is used.\n");
  expectWrapped("/usr/bin/id");
  EXPECT_EQ(vxcontrol({"-d", "-c", "/usr/bin/id"}).status, 0);
  expectPlain("/usr/bin/id");

  // The first two command events are the enable and disable above. Each loop pass adds one more.
  size_t eventCount = 2;  // enable and disable
  // One extension contains slashes and the other is empty. Both are refused with the same wording,
  // and each blocks wrapping and unwrapping.
  for (std::string extension : {"/../../../etc/passwd", ""}) {
    SCOPED_TRACE(extension);
    writeFile(config, "shell.real.extension = " + extension + "\n");
    std::string why = "Setting shell.real.extension = \"" + extension + refused;
    std::string message = why + " Commands are not wrapped or unwrapped until it is corrected.\n";
    // The refused extension turns the enable into exit 2 with event 1. The event's reason is why,
    // without the trailing sentence about commands.
    r = vxcontrol({"-e", "-c", "/usr/bin/id"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, message);
    expectPlain("/usr/bin/id");
    auto events = commandEvents(++eventCount);
    ASSERT_EQ(events.size(), eventCount);
    expectEvent(events.back(), 1, {"/usr/bin/id", why});
    // A run that moves no command goes on.
    r = vxcontrol({"-c", "/usr/bin/id"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "Vexilor has not enabled auditing of /usr/bin/id\n");
    EXPECT_EQ(r.err, message);
  }
  EXPECT_EQ(readFile("/etc/passwd"), passwd);
}

// With -V the disable prints its line. The tracking file is kept but emptied, and id then runs
// directly as root.
TEST_F(Commands, DisableOneCommand) {
  ASSERT_EQ(vxcontrol({"-e", "-c", "/usr/bin/id"}).status, 0);
  RunResult r = vxcontrol({"-V", "-d", "-c", "/usr/bin/id"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Vexilor stops auditing /usr/bin/id\n");
  expectPlain("/usr/bin/id");
  EXPECT_EQ(readFile(kTracking), "");
  EXPECT_EQ(run({"id", "-u"}).out, "0\n");
  auto events = commandEvents(2);
  ASSERT_EQ(events.size(), 2u);
  expectEvent(events[1], 100, {"/usr/bin/id"});
}

// Disabling an unwrapped command exits 0 and sends event 100 when quiet. With -V it exits 2,
// prints a message and sends 101, and a missing file also gets 101.
TEST_F(Commands, DisableOfAnUnauditedOrMissingCommand) {
  RunResult quiet = vxcontrol({"-d", "-c", "/usr/bin/id"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
  RunResult verbose = vxcontrol({"-V", "-d", "-c", "/usr/bin/id"});
  EXPECT_EQ(verbose.status, 2);
  EXPECT_EQ(verbose.out, "Command /usr/bin/id is not being audited.\n");
  RunResult missing = vxcontrol({"-d", "-c", "/usr/bin/no-such-command"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.out, "Unable to disable auditing of /usr/bin/no-such-command: File not found.\n");

  auto events = commandEvents(3);
  ASSERT_EQ(events.size(), 3u);
  expectEvent(events[0], 100, {"/usr/bin/id"});
  expectEvent(events[1], 101, {"/usr/bin/id", "Command /usr/bin/id is not being audited"});
  expectEvent(events[2], 101, {"/usr/bin/no-such-command", "File /usr/bin/no-such-command not found"});
  expectPlain("/usr/bin/id");
}

// A command that is not audited needs nothing from the tracking file: it is
// rewritten only to drop that command's own entry.
TEST_F(Commands, DisableOfAnUnauditedCommandRewritesTrackingOnlyForItsEntry) {
  // Each case prepares the tracking file, disables the unwrapped id, and checks the file's
  // contents and inode afterwards.
  struct Case {
    const char* name;
    std::string tracking;  // empty: the file is a directory, which cannot be read
    std::string after;
  } cases[] = {
      {"unreadable", "", ""},
      {"other entries only", "/usr/bin/uname\n", "/usr/bin/uname\n"},
      {"its own entry", "/usr/bin/id\n/usr/bin/uname\n", ""},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file first stops one case's tracking file from carrying into the next.
    removeAll(kTracking);
    if (c.tracking.empty())
      makeDirs(kTracking);
    else
      writeFile(kTracking, c.tracking);
    // The inode is recorded because a rewrite is expected to replace the file. An unchanged inode
    // therefore means the file was left alone.
    ino_t before = lstatPath(kTracking)->st_ino;
    RunResult r = vxcontrol({"-d", "-c", "/usr/bin/id"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    auto events = commandEvents(++sent);
    ASSERT_EQ(events.size(), sent);
    expectEvent(events.back(), 100, {"/usr/bin/id"});
    // A directory cannot be read back, so only the status and the event are checked.
    if (c.tracking.empty()) continue;
    EXPECT_EQ(readFile(kTracking), c.after);
    // In the third case uname is listed but not wrapped, so the rewrite that drops id's entry also
    // drops it and the file ends empty.
    EXPECT_EQ(lstatPath(kTracking)->st_ino == before, c.after == c.tracking) << "rewritten only to drop an entry";
  }
}

TEST_F(Commands, DisableAllUnwrapsEveryCommandAndLegacyLinkWithEventsPerPath) {
  for (const char* command : {"/usr/bin/id", "/usr/bin/uname", "/usr/bin/whoami"})
    ASSERT_EQ(vxcontrol({"-e", "-c", command}).status, 0) << command;
  // A stale entry: listed, but no longer wrapped (dropped by the first rewrite, still given its event).
  writeFile(kTracking, readFile(kTracking) + "/usr/bin/true\n");
  // A legacy per-user shell link.
  ASSERT_EQ(symlink(kProductShell.c_str(), "/usr/bin/vxsh_bin_bash"), 0);

  RunResult r = vxcontrol({"-V", "-d", "-a"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Only the presence of each line is checked, not their order or any other output.
  for (const char* line : {"Disabled per-user auditing of /bin/bash\n", "Vexilor stops auditing /usr/bin/id\n",
                           "Vexilor stops auditing /usr/bin/uname\n", "Vexilor stops auditing /usr/bin/whoami\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  for (const char* command : {"/usr/bin/id", "/usr/bin/uname", "/usr/bin/whoami"}) expectPlain(command);
  // The legacy link is pointed back at /bin/bash, matching the per-user line in the output.
  EXPECT_EQ(readLink("/usr/bin/vxsh_bin_bash"), "/bin/bash");
  EXPECT_EQ(readFile(kTracking), "");

  // The count is three enable events plus four disable events. The disables come one per listed
  // path in sorted order (id, true, uname, whoami), not in file order (id, uname, whoami, true).
  auto events = commandEvents(7);
  ASSERT_EQ(events.size(), 7u);
  std::vector<std::string> targets;
  // Index 3 skips the three enable events.
  for (size_t i = 3; i < events.size(); ++i) {
    EXPECT_EQ(events[i].id, 100) << events[i].record;
    ASSERT_EQ(events[i].parameters.size(), 1u);
    targets.push_back(events[i].parameters[0]);
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"/usr/bin/id", "/usr/bin/true", "/usr/bin/uname", "/usr/bin/whoami"}));
}

// A non-empty directory now sits at the aside name, so renaming it back over the link fails. The
// run reports the error, exits 2 and leaves the link in place.
TEST_F(Commands, DisableAllReportsAFailedUnwrap) {
  ASSERT_EQ(vxcontrol({"-e", "-c", "/usr/bin/id"}).status, 0);
  // A directory in place of the moved-aside program makes the rename back fail.
  ASSERT_EQ(run({"mv", "/usr/bin/id.vxaudit", "/usr/bin/id.saved"}).status, 0);
  makeDirs("/usr/bin/id.vxaudit/keep");
  RunResult r = vxcontrol({"-d", "-a"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Unable to rename from /usr/bin/id.vxaudit to /usr/bin/id errno: "), std::string::npos)
      << r.err;
  EXPECT_EQ(readLink("/usr/bin/id"), "qvxsh");
}

TEST_F(Commands, SuspendAndResume) {
  makeDirs("/usr/local/bin");
  // A separate copy can be deleted later without touching the real id.
  copyProgram("/usr/bin/id", "/usr/local/bin/mytool");
  for (const char* command : {"/usr/bin/id", "/usr/local/bin/mytool", "/usr/bin/uname"})
    ASSERT_EQ(vxcontrol({"-e", "-c", command}).status, 0) << command;
  std::string tracked = readFile(kTracking);

  RunResult suspend = vxcontrol({"-s"});
  EXPECT_EQ(suspend.status, 0) << suspend.err;
  // Suspend copies the tracking contents and permission bits into the suspend file, then unwraps
  // every listed command.
  EXPECT_EQ(readFile(kSuspend), tracked);
  EXPECT_EQ(lstatPath(kSuspend)->st_mode & 07777, lstatPath(kTracking)->st_mode & 07777);
  for (const char* command : {"/usr/bin/id", "/usr/local/bin/mytool", "/usr/bin/uname"}) expectPlain(command);

  // While the suspend file exists, another suspend is refused with status 2.
  RunResult again = vxcontrol({"-s"});
  EXPECT_EQ(again.status, 2);
  EXPECT_EQ(again.out, "Some commands are already suspended. Please resume first.\n");

  // A command deleted while suspended, and a suspend file whose last line has no line feed.
  removeAll("/usr/local/bin/mytool");
  // The order here drives the resume order, and the last line has no final newline yet must still
  // be read as /usr/bin/id.
  writeFile(kSuspend, "/usr/bin/uname\n/usr/local/bin/mytool\n/usr/bin/id");
  RunResult resume = vxcontrol({"-r"});
  // One failed path makes the whole resume exit 2. The other two paths are still wrapped and
  // tracked in suspend-file order.
  EXPECT_EQ(resume.status, 2);  // one command could not be resumed
  EXPECT_EQ(resume.out, "Failed to resume auditing command /usr/local/bin/mytool\n");
  EXPECT_EQ(resume.err, "Unable to enable auditing of /usr/local/bin/mytool. File not found.\n");
  expectWrapped("/usr/bin/uname");
  expectWrapped("/usr/bin/id");
  EXPECT_EQ(readFile(kTracking), "/usr/bin/uname\n/usr/bin/id\n");
  // The command not wrapped again stays suspended, for the next resume.
  EXPECT_EQ(readFile(kSuspend), "/usr/local/bin/mytool\n");
  EXPECT_EQ(vxcontrol({"-s"}).out, "Some commands are already suspended. Please resume first.\n");

  // The restored mytool is a copy of the real id program kept at the aside name.
  copyProgram("/usr/bin/id.vxaudit", "/usr/local/bin/mytool");
  RunResult retry = vxcontrol({"-r"});
  EXPECT_EQ(retry.status, 0) << retry.out << retry.err;
  expectWrapped("/usr/local/bin/mytool");
  // The newly resumed path comes first, ahead of the entries already listed.
  EXPECT_EQ(readFile(kTracking), "/usr/local/bin/mytool\n/usr/bin/uname\n/usr/bin/id\n");
  EXPECT_FALSE(exists(kSuspend));

  // With no suspend file left, resume is refused.
  RunResult resumeAgain = vxcontrol({"-r"});
  EXPECT_EQ(resumeAgain.status, 2);
  EXPECT_EQ(resumeAgain.out, "No audited command is being suspended.\n");

  // Suspend events: 100 per tracked path; resume events: 0 or 1 per path.
  auto events = commandEvents(3 + 3 + 3 + 1);
  ASSERT_EQ(events.size(), 10u);
  expectEvent(events[3], 100, {"/usr/bin/id"});
  expectEvent(events[6], 0, {"/usr/bin/uname"});
  expectEvent(events[7], 1, {"/usr/local/bin/mytool", "/usr/local/bin/mytool not found"});
  expectEvent(events[8], 0, {"/usr/bin/id"});
  expectEvent(events[9], 0, {"/usr/local/bin/mytool"});
}

// Both a missing and an empty tracking file count as nothing to suspend, and neither creates a
// suspend file.
TEST_F(Commands, SuspendWithoutTrackedCommandsIsRefused) {
  RunResult r = vxcontrol({"-s"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "Vexilor is not configured for per command auditing.\n");
  writeFile(kTracking, "");
  EXPECT_EQ(vxcontrol({"-s"}).out, "Vexilor is not configured for per command auditing.\n");
  EXPECT_FALSE(exists(kSuspend));
}

// Whether the process sleeps in a timed wait (between two lock attempts).
bool sleepingInTimedWait(pid_t pid) {
  std::string text;
  // The read throws once the process is gone or the file cannot be read; that counts as not
  // sleeping.
  try {
    text = readFile("/proc/" + std::to_string(pid) + "/syscall");
  } catch (const std::exception&) {
    return false;
  }
  // The file starts with the decimal number of the system call the process is blocked in, and atol
  // reads that leading number.
  long number = atol(text.c_str());
#ifdef SYS_nanosleep
  // SYS_nanosleep exists only on some architectures, so the check is guarded and clock_nanosleep
  // is always checked.
  if (number == SYS_nanosleep) return true;
#endif
  return number == SYS_clock_nanosleep;
}

TEST_F(Commands, TerminationWhileWaitingForTheLockRestoresAMovedAsideShell) {
  makeDirs("/usr/local/bin");
  // Only the aside copy exists, like a shell left moved aside, with its name listed in
  // /etc/shells. The -q run must put it back even though it is terminated.
  copyProgram("/bin/dash", "/usr/local/bin/vxtestsh.vxaudit");
  writeFile("/etc/shells", "/bin/sh\n/usr/local/bin/vxtestsh");  // the last line without a line feed

  // Another instance holds the lock.
  int fd = open("/var/run/vxcontrol.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Record locks are not inherited by a forked child, and O_CLOEXEC keeps the descriptor from the
  // tool. The tool therefore finds the lock held and waits.
  ASSERT_GE(fd, 0);
  // A zeroed struct with l_start and l_len 0 locks the whole file. F_SETLK fails at once instead
  // of blocking if the lock is taken.
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(fd, F_SETLK, &lock), 0);

  pid_t pid = fork();
  if (pid == 0) {
    // The child silences all three standard streams before exec, and exits 127 if exec fails.
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execl("/usr/sbin/vxcontrol", "vxcontrol", "-q", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // The loop polls every 10 ms for up to 30 s, so the signal lands while the tool sleeps between
  // lock attempts.
  for (int i = 0; i < 3000 && !sleepingInTimedWait(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(sleepingInTimedWait(pid));
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // The tool must exit normally with status 3 after SIGTERM rather than die from the signal.
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_TRUE(exists("/usr/local/bin/vxtestsh"));
  EXPECT_FALSE(exists("/usr/local/bin/vxtestsh.vxaudit"));
  // Closing the descriptor releases the parent's lock.
  close(fd);
}

// SIGTERM at the moment the command is renamed aside (hard links refused, so
// the wrap renames): the handler puts the program back before the tool ends.
TEST_F(Commands, TerminationAtTheMoveRestoresTheCommand) {
  const std::string command = "/usr/local/bin/vxtestcmd";
  writeFile(command, "#!/bin/sh\necho test\n");
  ASSERT_EQ(chmod(command.c_str(), 0755), 0);
  RunOptions options;
  // Only the leak checker is disabled here; the rest of the environment is what run() normally
  // gives.
  options.env = {"ASAN_OPTIONS=detect_leaks=0"};  // the leak checker cannot run under a tracer
  // In the command's folder: the shell copy is renamed into place first, then the command.
  RunResult r = run({"strace", "-f", "-o", "/dev/null", "-P", "/usr/local/bin", "-e",
                     "trace=link,linkat,rename,renameat,renameat2", "-e", "inject=link,linkat:error=EXDEV", "-e",
                     "inject=rename,renameat,renameat2:signal=SIGTERM:when=2", "/usr/sbin/vxcontrol", "-e", "-c", command},
                    options);
  // -P traces only calls on paths in /usr/local/bin. The failed links force renames, and the
  // second rename there is the command's, which gets SIGTERM; the run must end with status 3.
  EXPECT_EQ(r.status, 3) << r.err;
  expectPlain(command);
  EXPECT_TRUE(readFile(command) == "#!/bin/sh\necho test\n");
  // Its entry, written before the move, is stale now: the next rewrite drops it.
  ASSERT_EQ(vxcontrol({"-d", "-a"}).status, 0);
  EXPECT_EQ(readFile(kTracking), "");
  expectPlain(command);
}

}  // namespace
