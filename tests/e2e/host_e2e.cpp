// Login shells on a host: which /etc/shells entries get twins, how the twins
// are made (a copy per directory, hard links for the rest), and how
// /etc/shells is extended and cleaned, also through a symbolic link.
#include "host_scenarios.h"
#include "host_state.h"

using namespace vx::e2e;
using namespace vx::e2e::host;

namespace {

// Every scenario in this fixture starts from the same configuration file (shell.real.extension =
// .vxaudit, written by writeConfig). It stops at once outside the sandbox, because the scenarios
// rewrite /etc/shells and files under /bin.
class Shells : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so nothing on the host is
    // touched.
    ASSERT_TRUE(insideSandbox());
    writeConfig();
  }
};

// With /bin/sh, /bin/bash and /usr/bin/zsh listed, each shell gets a twin in a qvxx folder beside
// it. The first run writes the originals sorted, then the twins, then /bin/quorvanevx. The second
// run writes all seven entries as one sorted block.
TEST_F(Shells, TwinsAreCopyHardLinkCopyAndStayOnRerun) {
  // zsh is made a real executable by copying dash, so it counts as an existing shell.
  writeFile("/usr/bin/zsh", readFile("/usr/bin/dash"), 0755);
  writeFile("/etc/shells", "/bin/sh\n/bin/bash\n/usr/bin/zsh\n");
  RunResult r = tool({"-e"});
  ASSERT_EQ(r.status, 0) << r.err;

  // Each twin must hold the same bytes as /bin/quorvanevx and have mode 0755.
  const std::string product = readFile("/bin/quorvanevx");
  for (const char* twin : {"/bin/qvxx/bash", "/bin/qvxx/sh", "/usr/bin/qvxx/zsh"}) {
    EXPECT_EQ(readFile(twin), product) << twin;
    EXPECT_EQ(statPath(twin)->st_mode & 07777, 0755u) << twin;
  }
  // In /bin, bash sorts before sh, so bash's twin is the copy and sh's twin is a hard link to it
  // with the same inode. The only shell in /usr/bin gets a copy of its own.
  EXPECT_EQ(inodeOf("/bin/qvxx/sh"), inodeOf("/bin/qvxx/bash")) << "second shell of /bin is a hard link";
  EXPECT_NE(inodeOf("/usr/bin/qvxx/zsh"), inodeOf("/bin/qvxx/bash")) << "first shell of /usr/bin is a copy";
  EXPECT_EQ(readFile("/etc/shells"),
            "/bin/bash\n/bin/sh\n/usr/bin/zsh\n/bin/qvxx/bash\n/bin/qvxx/sh\n/usr/bin/qvxx/zsh\n/bin/quorvanevx\n");

  // The copy's inode is taken before the rerun; an unchanged inode shows the twin was not
  // replaced.
  ino_t copy = inodeOf("/bin/qvxx/bash");
  r = tool({"-e"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(inodeOf("/bin/qvxx/bash"), copy) << "an identical twin is left in place";
  // After the rerun the earlier twins are not listed twice; the whole list is sorted once.
  EXPECT_EQ(readFile("/etc/shells"),
            "/bin/bash\n/bin/quorvanevx\n/bin/qvxx/bash\n/bin/qvxx/sh\n/bin/sh\n/usr/bin/qvxx/zsh\n/usr/bin/zsh\n");
}

// Only /bin/sh gets a twin. The directory /etc, a missing file, an entry already inside qvxx,
// /bin/vxsh_bash, /bin/false and /usr/sbin/nologin get none; "/qvxx" checks that nothing was made
// at the root for /etc.
TEST_F(Shells, OnlyRealLoginShellsGetTwins) {
  writeFile("/bin/vxsh_bash", readFile("/usr/bin/dash"), 0755);
  makeDirs("/bin/qvxx");
  // A file already in /bin/qvxx and listed in /etc/shells must stay listed, not be twinned.
  writeFile("/bin/qvxx/extra", "", 0755);
  writeFile("/etc/shells",
            "/bin/sh\n/usr/sbin/nologin\n/etc\n/bin/missing-shell\n/bin/qvxx/extra\n/bin/vxsh_bash\n/bin/false\n");
  RunResult r = tool({"-e"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(exists("/bin/qvxx/sh"));
  for (const char* absent : {"/usr/sbin/qvxx", "/bin/qvxx/missing-shell", "/bin/qvxx/vxsh_bash", "/bin/qvxx/false",
                             "/qvxx"})
    EXPECT_FALSE(exists(absent)) << absent;
  // Without filters only the directory entry is dropped from the list.
  EXPECT_EQ(readFile("/etc/shells"),
            "/bin/false\n/bin/missing-shell\n/bin/qvxx/extra\n/bin/sh\n/bin/vxsh_bash\n/usr/sbin/nologin\n"
            "/bin/qvxx/sh\n/bin/quorvanevx\n");
}

// An empty list is replaced by the six default shells, written sorted at the front. Only defaults
// present in the sandbox (sh, bash) get twins.
TEST_F(Shells, EmptyShellListFallsBackToDefaults) {
  writeFile("/etc/shells", "");
  RunResult r = tool({"-e"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(exists("/bin/qvxx/sh"));
  EXPECT_TRUE(exists("/bin/qvxx/bash"));
  EXPECT_FALSE(exists("/bin/qvxx/csh")) << "defaults that do not exist get no twin";
  std::string listed = readFile("/etc/shells");
  // rfind(prefix, 0) == 0 tests that the list starts with the defaults.
  EXPECT_EQ(listed.rfind("/bin/bash\n/bin/csh\n/bin/ksh\n/bin/sh\n/sbin/sh\n/usr/bin/ksh\n", 0), 0u) << listed;
  EXPECT_NE(listed.find("/bin/qvxx/sh\n"), std::string::npos);
}

TEST_F(Shells, ShellListReachedThroughLinkStaysALink) {
  writeFile("/etc/shells.real", "/bin/sh\n", 0644);
  removeAll("/etc/shells");
  ASSERT_EQ(run({"ln", "-s", "shells.real", "/etc/shells"}).status, 0);

  ASSERT_EQ(tool({"-e"}).status, 0);
  EXPECT_EQ(readLink("/etc/shells"), "shells.real");
  EXPECT_EQ(readFile("/etc/shells.real"), "/bin/sh\n/bin/qvxx/sh\n/bin/quorvanevx\n");

  RunResult r = tool({"-d"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readLink("/etc/shells"), "shells.real");
  EXPECT_EQ(readFile("/etc/shells.real"), "/bin/sh\n/bin/qvxx/sh\n");
  // The backup holds the list as it stood before -d changed it.
  EXPECT_EQ(readFile("/etc/shells.real.pre_qvx"), "/bin/sh\n/bin/qvxx/sh\n/bin/quorvanevx\n");
  EXPECT_EQ(statPath("/etc/shells.real")->st_mode & 07777, 0644u);
}

// Mode 0640 and group 42 survive the rewrite.
TEST_F(Shells, ListedShellsKeepOwnerAndMode) {
  writeFile("/etc/shells", "/bin/sh\n", 0640);
  ASSERT_EQ(run({"chown", "0:42", "/etc/shells"}).status, 0);
  ASSERT_EQ(tool({"-e"}).status, 0);
  auto st = statPath("/etc/shells");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_mode & 07777, 0640u);
  EXPECT_EQ(st->st_gid, 42u);
  // grep -c counts the /etc entries whose names start with "shells"; exactly one means no
  // temporary or backup file stays beside it.
  EXPECT_EQ(run({"sh", "-c", "ls -a /etc | grep -c '^shells'"}).out, "1\n") << "no side file is left";
}

// The tool run under strace with one injected fault.
RunResult toolWithFault(const std::vector<std::string>& straceArgs, const std::vector<std::string>& args) {
  // strace writes its trace to /dev/null, so only the tool's own output reaches RunResult. The
  // fault options go before the tool path so strace takes them as its own.
  std::vector<std::string> argv{"strace", "-f", "-o", "/dev/null"};
  argv.insert(argv.end(), straceArgs.begin(), straceArgs.end());
  argv.push_back(kTool);
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, vx::e2e::state::tracedRunOptions());
}

// A failed read of /etc/shells ends the flow with an error and leaves the
// list as it was (it never becomes the C library's built-in list).
TEST_F(Shells, FailedReadOfTheShellListChangesNothing) {
  const std::string list = "/bin/sh\n/bin/bash\n/usr/bin/dash\n";
  writeFile("/etc/shells", list);
  // -P limits tracing to calls on /etc/shells, and inject makes each read of it fail with EIO. The
  // run must end with status 2 and this exact message.
  RunResult r = toolWithFault({"-P", "/etc/shells", "-e", "trace=read", "-e", "inject=read:error=EIO"}, {"-e"});
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(r.err, "Vexilor FAILED to be enabled. [Error: Fail to read /etc/shells: Input/output error]\n");
  EXPECT_EQ(readFile("/etc/shells"), list);
}

// A twin whose hard link failed is not listed.
TEST_F(Shells, OnlyTwinsThatExistAreListed) {
  writeFile("/etc/shells", "/bin/sh\n/bin/bash\n");
  // Every link and linkat call fails with EPERM, so sh's hard-linked twin is never made while
  // bash's copy is. The run still succeeds and lists only bash's twin.
  RunResult r = toolWithFault({"-e", "trace=link,linkat", "-e", "inject=link,linkat:error=EPERM"}, {"-e"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(exists("/bin/qvxx/sh"));
  EXPECT_EQ(readFile("/etc/shells"), "/bin/bash\n/bin/sh\n/bin/qvxx/bash\n/bin/quorvanevx\n");
}

// Links planted at paths the tool owns are refused or replaced, never
// written through.
TEST_F(Shells, LinksAtOwnedPathsAreNeverWrittenThrough) {
  // Three owned paths in turn are made links to this file. The lock file link makes -d fail. The
  // marker link is replaced by a regular file holding the marker text. The audited.lst link makes
  // -e fail with status 2 and undoes the wrap.
  writeFile("/tmp/victim", "precious\n", 0644);
  ASSERT_EQ(run({"ln", "-s", "/tmp/victim", "/var/run/vxcontrol.lock"}).status, 0);
  RunResult r = tool({"-d"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.err, "Open lock file(/var/run/vxcontrol.lock) failed: it is a symbolic link\n");
  // The link is removed so the later runs get past the lock.
  removeAll("/var/run/vxcontrol.lock");

  ASSERT_EQ(run({"ln", "-s", "/tmp/victim", kMarker}).status, 0);
  r = tool({"-d"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(S_ISREG(lstatPath(kMarker)->st_mode));
  EXPECT_EQ(readFile(kMarker), kMarkerText);

  ASSERT_EQ(run({"ln", "-s", "/tmp/victim", "/etc/quorvanevx/audited.lst"}).status, 0);
  writeFile("/usr/local/bin/tool", "#!/bin/sh\n", 0755);
  r = tool({"-e", "-c", "/usr/local/bin/tool"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("it is a symbolic link, not written through"), std::string::npos) << r.err;
  EXPECT_FALSE(S_ISLNK(lstatPath("/usr/local/bin/tool")->st_mode)) << "the wrap was undone";

  // The target's text and mode must be untouched by all three runs.
  EXPECT_EQ(readFile("/tmp/victim"), "precious\n");
  EXPECT_EQ(statPath("/tmp/victim")->st_mode & 07777, 0644u);
}

}  // namespace
