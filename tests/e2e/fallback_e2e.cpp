// The fallback shell every root run ensures, and the two daemon-less
// switches (--qvxshContWithoutVxd, --qvxshHangWithoutVxd).
#include "host_scenarios.h"

using namespace vx::e2e;
using namespace vx::e2e::host;

namespace {

// Tests how each root run of the tool keeps a fallback shell at /bin/vx.emergency.shell or at a
// configured path. It covers the choice among sources, skipping of product shells, and keeping a
// good file when no source works or a copy fails. It also covers refusing foreign files, replacing
// links instead of writing through them, keeping identical copies, sweeping side files and
// repairing modes. The last two tests cover the switches that create or delete the marker file.
// Each test triggers shell upkeep through the hang switch, which prints nothing, and SetUp stops
// any test run outside the sandbox.
constexpr const char* kFallback = "/bin/vx.emergency.shell";
constexpr const char* kContinueMarker = "/var/VexilorSessionContWithoutVxd";
// The missing space before the path is part of the tool's message and must stay for the exact
// comparisons.
const std::string kCreateFailure =
    "Unable to create fallback shell /bin/vx.emergency.shell. Please copy a shell that is known to be good (not a "
    "link, or audited shell) to/bin/vx.emergency.shell, then retry this operation.\n";

class Fallback : public ::testing::Test {
 protected:
  // ASSERT_TRUE in SetUp aborts the test before it touches any system path.
  void SetUp() override { ASSERT_TRUE(insideSandbox()); }
  // Any root action ensures the fallback shell first; this one prints nothing.
  RunResult anyAction() { return tool({"--qvxshHangWithoutVxd"}); }
  // Names in /bin that begin with the fallback shell's name.
  std::string fallbackNames() { return run({"sh", "-c", "ls -a /bin/ | grep '^vx.emergency.shell'"}).out; }
};

TEST_F(Fallback, CopiedFromFirstSourceWithExtraCopies) {
  writeConfig();
  RunResult r = anyAction();
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string shell = readFile("/bin/sh");
  EXPECT_EQ(readFile(kFallback), shell);
  // lstat must see a regular file, so the fallback is a copy and not a link to /bin/sh.
  EXPECT_TRUE(S_ISREG(lstatPath(kFallback)->st_mode));
  EXPECT_EQ(readFile("/usr/share/quorvaneks/bin/vx.emergency.shell"), shell);
  EXPECT_EQ(readFile("/etc/quorvanevx/vx.emergency.shell"), shell);
  EXPECT_EQ(fallbackNames(), "vx.emergency.shell\n") << "no side file is left";
}

TEST_F(Fallback, FromSbinShWhenBinShIsMissing) {
  writeConfig("log.cli.vxcontrol = DEBUG\n");
  // The "#sbin" trailer makes /sbin/sh differ from /bin/sh, so the content check proves which
  // source was used.
  writeFile("/sbin/sh", readFile("/usr/bin/dash") + "#sbin", 0755);
  removeAll("/bin/sh");
  RunResult r = anyAction();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(kFallback), readFile("/sbin/sh"));
  ASSERT_TRUE(waitForSyslog("/sbin/sh is good to use"));
  std::vector<std::string> about;
  for (const std::string& record : syslogRecords())
    if (record.find("Fallback shell") != std::string::npos || record.find("fallback shell") != std::string::npos)
      about.push_back(record.substr(record.find("cli.vxcontrol ")));
  EXPECT_EQ(about, (std::vector<std::string>{
                       "cli.vxcontrol Fallback shell source /bin/sh doesn't exist or not VX shell.",
                       "cli.vxcontrol Try to create fallback shell from /sbin/sh"}));
}

TEST_F(Fallback, ProductShellSourcesAreSkipped) {
  // The first three sources are the product shell itself, a link to the product's qvxsh and a byte
  // copy of the product shell. All three must be skipped, so dash, listed last, is copied.
  writeConfig("fallback.shell.source = /bin/quorvanevx,/tmp/to-product,/tmp/product-copy,/usr/bin/dash\n");
  ASSERT_EQ(run({"ln", "-s", "/usr/share/quorvaneks/bin/qvxsh", "/tmp/to-product"}).status, 0);
  writeFile("/tmp/product-copy", readFile("/bin/quorvanevx"), 0755);
  RunResult r = anyAction();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(kFallback), readFile("/usr/bin/dash"));
}

TEST_F(Fallback, ExistingFallbackCountsWhenNoSourceIsUsable) {
  writeConfig("fallback.shell.source = /no/such/shell\n");
  // No source exists, so the existing fallback file is kept as it is and the run still succeeds.
  writeFile(kFallback, "#!/bin/sh\n# kept\n", 0755);
  RunResult r = anyAction();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(kFallback), "#!/bin/sh\n# kept\n");
}

TEST_F(Fallback, FailedCopyKeepsTheGoodFallbackShell) {
  // A directory passes the existence test but cannot be copied.
  writeConfig("fallback.shell.source = /etc\nlog.cli.vxcontrol = DEBUG\n");
  // The existing good file must survive the failed copy unchanged.
  writeFile(kFallback, "#!/bin/sh\n# good\n", 0755);
  RunResult r = anyAction();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(kFallback), "#!/bin/sh\n# good\n");
  EXPECT_EQ(fallbackNames(), "vx.emergency.shell\n") << "no partial copy is left";
  // The record names the destination, not the side file the copy went to.
  EXPECT_TRUE(waitForSyslog("Error in copying /etc to /bin/vx.emergency.shell (errno="));
}

// A configured path holding a file of another program is left alone; a link
// is replaced itself, never written through; extra copies replace only
// executables and links.
TEST_F(Fallback, ReplacesOnlyItsOwnFilesAndLinks) {
  // A configured path holding an unrelated file is refused with exit 2; the file keeps its content
  // and no extra copy named passwd is made.
  writeConfig("fallback.shell.name = /etc/passwd\n");
  const std::string passwd = readFile("/etc/passwd");
  RunResult r = anyAction();
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "The fallback shell path /etc/passwd is neither a symbolic link nor a copy of a fallback shell source; "
            "it is left alone.\n"
            "Unable to create fallback shell /etc/passwd. Please copy a shell that is known to be good (not a "
            "link, or audited shell) to/etc/passwd, then retry this operation.\n");
  EXPECT_EQ(readFile("/etc/passwd"), passwd);
  EXPECT_FALSE(exists("/etc/quorvanevx/passwd"));

  writeConfig();
  // The fallback is now a link to a victim file, and the two extra copy places hold a directory
  // and a non-executable data file. The link must become a regular file while the victim, the
  // directory and the data file stay as they were.
  writeFile("/tmp/victim", "victim\n", 0755);
  ASSERT_EQ(run({"ln", "-s", "/tmp/victim", kFallback}).status, 0);
  makeDirs("/etc/quorvanevx/vx.emergency.shell");
  writeFile("/usr/share/quorvaneks/bin/vx.emergency.shell", "data\n", 0644);
  r = anyAction();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(S_ISREG(lstatPath(kFallback)->st_mode));
  EXPECT_EQ(readFile(kFallback), readFile("/bin/sh"));
  EXPECT_EQ(readFile("/tmp/victim"), "victim\n");
  EXPECT_TRUE(S_ISDIR(statPath("/etc/quorvanevx/vx.emergency.shell")->st_mode));
  EXPECT_EQ(readFile("/usr/share/quorvaneks/bin/vx.emergency.shell"), "data\n");
}

// Copies that already match are left in place (the flow still logs as
// before); a copy that differs is replaced; side files of an interrupted
// run are swept.
TEST_F(Fallback, IdenticalCopiesStayAndStaleSideFilesGo) {
  writeConfig("log.cli.vxcontrol = DEBUG\n");
  // The first run creates all three copies; their inodes are recorded to tell kept files from
  // rewritten ones.
  ASSERT_EQ(anyAction().status, 0);
  const char* copies[] = {kFallback, "/usr/share/quorvaneks/bin/vx.emergency.shell",
                          "/etc/quorvanevx/vx.emergency.shell"};
  std::vector<ino_t> inodes;
  for (const char* copy : copies) inodes.push_back(statPath(copy)->st_ino);
  // The third copy is made to differ by one appended byte, and a stale side file with mode 0600 is
  // planted.
  writeFile("/etc/quorvanevx/vx.emergency.shell", readFile("/bin/sh") + "x", 0755);
  writeFile("/bin/vx.emergency.shell.vxnew", "partial", 0600);
  ino_t changed = statPath("/etc/quorvanevx/vx.emergency.shell")->st_ino;

  RunResult r = anyAction();
  EXPECT_EQ(r.status, 0) << r.err;
  // An unchanged inode shows the matching copies were left in place, not rewritten.
  EXPECT_EQ(statPath(copies[0])->st_ino, inodes[0]);
  EXPECT_EQ(statPath(copies[1])->st_ino, inodes[1]);
  // A new inode shows the differing copy was replaced by a new file, not edited in place.
  EXPECT_NE(statPath(copies[2])->st_ino, changed);
  for (const char* copy : copies) EXPECT_EQ(readFile(copy), readFile("/bin/sh")) << copy;
  EXPECT_EQ(fallbackNames(), "vx.emergency.shell\n");
  int good = 0;
  for (const std::string& record : syslogRecords()) good += record.find("/bin/sh is good to use") != std::string::npos;
  // One "good to use" record per run: the second run logs it again even though it copies nothing.
  EXPECT_EQ(good, 2);
}

// Whatever became of the tool's own fallback shell, the next run repairs it:
// at the default path any file; at a configured path a copy of the source
// or of the copies kept in the tool's folders. No copy is set-id.
TEST_F(Fallback, OwnFallbackShellIsRepairedForeignFilesAreNot) {
  const std::string shell = readFile("/bin/sh");
  const std::string tool = "#!/bin/sh\necho another program\n";
  // A case with repaired false must end with exit 2 and the file unchanged in content and mode.
  struct Case {
    const char* name;
    std::string config;
    std::string path;     // the fallback shell path
    std::string content;  // what stands there before the run; empty: nothing
    mode_t mode;
    bool repaired;
  } cases[] = {
      {"default_without_execute_bits", "", kFallback, shell, 0644, true},
      {"default_former_passwd_copy", "", kFallback, readFile("/etc/passwd"), 0644, true},
      {"default_set_id", "", kFallback, shell, 06755, true},
      {"configured_absent", "fallback.shell.name = /opt/rescue/sh\n", "/opt/rescue/sh", "", 0, true},
      {"configured_without_execute_bits", "fallback.shell.name = /opt/rescue/sh\n", "/opt/rescue/sh", shell, 0600,
       true},
      {"configured_copy_before_an_upgrade", "fallback.shell.name = /opt/rescue/sh\n", "/opt/rescue/sh",
       "#!/bin/sh\n# the shell before its upgrade\n", 0755, true},
      {"configured_other_program", "fallback.shell.name = /opt/rescue/tool\n", "/opt/rescue/tool", tool, 0755, false},
      {"set_id_source", "fallback.shell.source = /opt/set-id-sh\n", kFallback, "", 0, true},
  };
  // SCOPED_TRACE names the case in every failure inside this loop iteration.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig(c.config);
    // Each case starts clean: the fallback, /opt/rescue and the extra copies for all three base
    // names are removed, then the set-id source and an older copy of sh are recreated.
    removeAll(kFallback);
    removeAll("/opt/rescue");
    for (const char* dir : {"/usr/share/quorvaneks/bin/", "/etc/quorvanevx/"})
      for (const char* base : {"vx.emergency.shell", "sh", "tool"}) removeAll(std::string(dir) + base);
    makeDirs("/opt/rescue");
    writeFile("/opt/set-id-sh", shell, 06755);
    // The configured_copy_before_an_upgrade case starts with this same content at its path, so
    // that file is recognised as the tool's own copy and repaired.
    writeFile("/etc/quorvanevx/sh", "#!/bin/sh\n# the shell before its upgrade\n", 0755);
    // An empty content means the path starts absent, as in configured_absent and set_id_source.
    if (!c.content.empty()) writeFile(c.path, c.content, c.mode);

    RunResult r = anyAction();
    if (!c.repaired) {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(readFile(c.path), c.content);
      // Masking with 07777 keeps the permission and set-id bits, so a changed mode would be
      // caught.
      EXPECT_EQ(statPath(c.path)->st_mode & 07777, c.mode);
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(c.path), shell);
    // For "/opt/rescue/sh" the base is "sh", so the extra copy checked is
    // /usr/share/quorvaneks/bin/sh.
    std::string base = c.path.substr(c.path.rfind('/') + 1);
    for (const std::string& copy : {c.path, "/usr/share/quorvaneks/bin/" + base}) {
      auto st = lstatPath(copy);
      ASSERT_TRUE(st) << copy;
      // Exactly 0755: bits from a 06755 source or a 0644 or 0600 file must not carry over.
      EXPECT_EQ(st->st_mode & 07777, 0755u) << copy;
    }
  }
}

TEST_F(Fallback, NoSourceAndNoFallbackStopsTheTool) {
  writeConfig("fallback.shell.source = /no/such/shell\nlog.cli.vxcontrol = DEBUG\n");
  // With no usable source and no existing fallback, the requested -e stops before doing anything,
  // with only the stderr message.
  RunResult r = tool({"-e"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, kCreateFailure);
  EXPECT_EQ(r.out, "");
  // /bin/qvxx is checked as the sign that -e did not run.
  EXPECT_FALSE(exists("/bin/qvxx")) << "the action did not run";
  EXPECT_TRUE(waitForSyslog("Fallback shell /bin/vx.emergency.shell create failed."));
}

TEST_F(Fallback, ContinueAndHangSwitches) {
  writeConfig();
  RunResult r = tool({"--qvxshContWithoutVxd"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The first run creates the marker and says "now"; the second finds it and drops that word.
  EXPECT_EQ(r.out, "Session will continue working without vxd now.\n");
  auto st = lstatPath(kContinueMarker);
  ASSERT_TRUE(st);
  // The marker is an empty file with mode 0644.
  EXPECT_EQ(st->st_mode & 07777, 0644u);
  EXPECT_EQ(st->st_size, 0);

  r = tool({"--qvxshContWithoutVxd"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Session will continue working without vxd.\n");

  r = tool({"--qvxshHangWithoutVxd"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(exists(kContinueMarker));
  // The hang switch deletes the marker; a second call without a marker still exits 0 and only logs
  // that it is absent.
  EXPECT_TRUE(waitForSyslog("Succeeded to delete file /var/VexilorSessionContWithoutVxd ."));
  r = tool({"--qvxshHangWithoutVxd"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(waitForSyslog("File /var/VexilorSessionContWithoutVxd does not exist."));
}

TEST_F(Fallback, SwitchFailuresExitTwo) {
  writeConfig();
  // A dangling link: the marker does not exist, yet cannot be created.
  ASSERT_EQ(run({"ln", "-s", "/no/such/dir/marker", kContinueMarker}).status, 0);
  RunResult r = tool({"--qvxshContWithoutVxd"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  // This failure prints nothing on either stream; only the exit status shows it.
  EXPECT_EQ(r.err, "");
  removeAll(kContinueMarker);

  // A marker that cannot be removed.
  makeDirs(std::string(kContinueMarker) + "/inside");
  r = tool({"--qvxshHangWithoutVxd"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  // The record's errno value is compared as the literal text the tool logs.
  EXPECT_TRUE(waitForSyslog("Failed to delete file /var/VexilorSessionContWithoutVxd ! Errno: 39"));
}

}  // namespace
