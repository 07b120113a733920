/*
 * Tests the NSS hook against a host built in a temp dir. It checks how the edit script is run:
 * exit codes, arguments, streams, descriptors, environment and working directory. It checks that
 * hooking and unhooking test the state before changing it, and which errors they throw. It also
 * covers the purposely-disabled marker, the parsing of one passwd line and the cached reading of
 * nsswitch.conf. Each fixture test gets its own RunContext whose nss paths all point into the temp
 * dir, with the agent marker present and the edit script succeeding until a test changes them.
 */
#include "host/nss_hook.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>

#include "host/host_test_support.h"
#include "qfw/exceptions.h"
#include "qfw/unique_fd.h"

namespace vx::host {
namespace {

using testing::exists;
using testing::logContains;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// A host in a temp dir: nsswitch.conf, the agent marker and an edit script
// that keeps the hook state in a file and logs every call's arguments.
class NssHook : public ::testing::Test {
 protected:
  // The agent marker file exists, so the agent counts as installed; two tests delete it to see the
  // other case.
  void SetUp() override {
    run.nss = {dir / "nsswitch.conf", dir / "autoedit.pl", dir / "ksagent", dir / "marker"};
    writeFile(dir / "nsswitch.conf", "passwd: files\n");
    writeFile(dir / "ksagent", "");
    useScript(0);
  }

  // The edit script; hooking and unhooking exit with `changeStatus`.
  void useScript(int changeStatus) {
    // The file `hooked` stands for the hook state: --is_nss_active exits 0 when it exists and 1
    // otherwise. A change only adds or removes it when changeStatus is 0, so a failing change
    // leaves the state as it was. Each run appends its arguments to `calls` as one line.
    std::string state = dir / "hooked";
    writeFile(dir / "autoedit.pl",
              "#!/bin/sh\n"
              "echo \"$*\" >> " + (dir / "calls") + "\n"
              "case \"$*\" in\n"
              "  *--is_nss_active*) [ -e " + state + " ] && exit 0; exit 1 ;;\n"
              "  *--do_revert*) [ " + std::to_string(changeStatus) + " = 0 ] && rm -f " + state + " ;;\n"
              "  *) [ " + std::to_string(changeStatus) + " = 0 ] && touch " + state + " ;;\n"
              "esac\n"
              "exit " + std::to_string(changeStatus) + "\n",
              0755);
  }
  std::string calls() { return readFile(dir / "calls"); }

  TempDir dir;
  testing::VerboseLogger verbose{"cli.vxcontrol"};
  RunContext run;  // the host in the temp dir
};

// Exit codes pass through unchanged. A script killed by a signal, one that is not executable and
// one that does not exist all give -1.
TEST_F(NssHook, RunAutoEditScriptStatusRules) {
  struct Case {
    std::string body;
    int expected;
  } cases[] = {
      {"exit 0", 0}, {"exit 1", 1}, {"exit 2", 2}, {"exit 77", 77}, {"kill -9 $$", -1},
  };
  for (const Case& c : cases) {
    writeFile(dir / "s", "#!/bin/sh\n" + c.body + "\n", 0755);
    EXPECT_EQ(RunAutoEditScript(dir / "s", {"a"}), c.expected) << c.body;
  }
  writeFile(dir / "s", "#!/bin/sh\nexit 0\n", 0644);
  EXPECT_EQ(RunAutoEditScript(dir / "s", {}), -1) << "not executable";

  // Clearing the captured records makes the log check see only this call's line, which joins the
  // arguments with spaces.
  testing::capturedLogRecords().clear();
  EXPECT_EQ(RunAutoEditScript(dir / "none", {"--x", "y"}), -1);
  EXPECT_TRUE(logContains("ERROR: execution of script " + (dir / "none") + " --x y failed: 0: No such file or directory"));
}

TEST_F(NssHook, ScriptRunsWithoutShellOnDevNullWithOtherDescriptorsClosed) {
  qfw::unique_fd opened(::open((dir / "nsswitch.conf").c_str(), O_RDONLY | O_CLOEXEC));
  // F_DUPFD without FD_CLOEXEC gives a descriptor at 50 or above that a child would inherit unless
  // the runner closes it. The script prints "closed" when /proc no longer shows it.
  qfw::unique_fd leaked(::fcntl(opened.get(), F_DUPFD, 50));  // inheritable on purpose, above what sh uses
  std::string fd = std::to_string(leaked.get());
  writeFile(dir / "s",
            "#!/bin/sh\n"
            "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); err=$(readlink /proc/$$/fd/2)\n"
            "leak=$(readlink /proc/$$/fd/" + fd + " || echo closed)\n"
            "printf '%s\\n' \"$0|$1|$2\" $in $out $err $leak > " + (dir / "seen") + "\n"
            "echo noise; echo noise >&2\n",
            0755);
  // The arguments arrive exactly as given: "one two" is not split and "$HOME" is not expanded, as
  // they would be on a shell command line. The script's echo output lands on /dev/null.
  EXPECT_EQ(RunAutoEditScript(dir / "s", {"one two", "$HOME"}), 0);
  EXPECT_EQ(readFile(dir / "seen"), dir / "s|one two|$HOME\n/dev/null\n/dev/null\n/dev/null\nclosed\n");
}

// Whatever the caller exported or where it stands, the script sees only the
// fixed PATH and runs in /.
TEST_F(NssHook, ScriptGetsAFixedEnvironmentAndRunsInRoot) {
  // Variables that shells, Perl and the dynamic loader read at start are set to a temp-dir path,
  // and PATH and the working directory change too. The expected environ holds the fixed PATH
  // alone, so none of these reach the script.
  const char* planted[] = {"PERL5LIB", "PERL5OPT", "BASH_ENV", "ENV", "IFS", "LD_PRELOAD"};
  const std::string path = getenv("PATH") ? getenv("PATH") : "";
  for (const char* name : planted) ASSERT_EQ(setenv(name, (dir / "planted").c_str(), 1), 0);
  ASSERT_EQ(setenv("PATH", (dir.path() + ":/usr/bin:/bin").c_str(), 1), 0);
  char* saved = get_current_dir_name();
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  writeFile(dir / "s",
            "#!/bin/sh\n"
            "tr '\\0' '\\n' < /proc/$$/environ > " + (dir / "env") + "\n"
            "readlink /proc/$$/cwd > " + (dir / "cwd") + "\n",
            0755);
  int rc = RunAutoEditScript(dir / "s", {});
  // Directory, PATH and the planted names are restored before the expectations, so a failing check
  // leaves nothing set for later tests.
  EXPECT_EQ(chdir(saved), 0);
  free(saved);
  ASSERT_EQ(setenv("PATH", path.c_str(), 1), 0);
  for (const char* name : planted) unsetenv(name);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(readFile(dir / "env"), "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n");
  EXPECT_EQ(readFile(dir / "cwd"), "/\n");
}

// HookByNSS and UnhookNSS each run the status test first and run the change only when the state
// differs. Otherwise they throw AlreadyException or NotFoundException.
TEST_F(NssHook, HookAndUnhookRunTheScriptOnlyWhenNeeded) {
  EXPECT_FALSE(IsNSSHooked(run));
  HookByNSS(run);
  EXPECT_TRUE(IsNSSHooked(run));
  EXPECT_TRUE(logContains("HookByNSS: " + (dir / "autoedit.pl") + " successful"));
  try {
    HookByNSS(run);
    FAIL() << "no exception";
  } catch (const qfw::AlreadyException& e) {
    EXPECT_STREQ(e.what(), "Vexilor has already been enabled");
  }
  UnhookNSS(run);
  EXPECT_FALSE(IsNSSHooked(run));
  try {
    UnhookNSS(run);
    FAIL() << "no exception";
  } catch (const qfw::NotFoundException& e) {
    EXPECT_STREQ(e.what(), "Vexilor is not yet enabled");
  }
  // Traced: IsNSSHooked tests once, and HookByNSS tests then hooks. IsNSSHooked and the refused
  // HookByNSS test once each, and UnhookNSS tests then reverts. IsNSSHooked and the refused
  // UnhookNSS test once each, making nine calls.
  std::string test = "--lib_name quorvanevx --is_nss_active\n";
  EXPECT_EQ(calls(), test + test + "--lib_name quorvanevx\n" + test + test + test + "--lib_name quorvanevx --do_revert\n" +
                         test + test);
}

// A test that fails is an error, never "not hooked".
TEST_F(NssHook, FailedStatusTestIsAnError) {
  // Status 0 means hooked, and 1 or 2 mean not hooked. Status 3 or a killed script throws.
  struct Case {
    std::string body;
    int answer;  // 1 hooked, 0 not, -1 throws
  } cases[] = {{"exit 0", 1}, {"exit 1", 0}, {"exit 2", 0}, {"exit 3", -1}, {"kill -9 $$", -1}};
  for (const Case& c : cases) {
    writeFile(dir / "autoedit.pl", "#!/bin/sh\n" + c.body + "\n", 0755);
    if (c.answer < 0)
      EXPECT_THROW(IsNSSHooked(run), qfw::SystemException) << c.body;
    else
      EXPECT_EQ(IsNSSHooked(run), c.answer == 1) << c.body;
  }
  // Because the status test fails, UnhookNSS throws too instead of treating the hook as absent.
  EXPECT_THROW(UnhookNSS(run), qfw::SystemException);  // the last script was killed
}

TEST_F(NssHook, ScriptFailureIsThrownWithItsText) {
  struct Case {
    int status;
    const char* text;
  } cases[] = {{1, "Error"}, {2, "File is empty"}, {5, "Unknown"}};
  for (const Case& c : cases) {
    // With a nonzero changeStatus the test still answers "not hooked", so HookByNSS reaches the
    // change, which exits with that status. The message carries the code and its text, and the log
    // lists each argument followed by a space.
    useScript(c.status);
    testing::capturedLogRecords().clear();
    try {
      HookByNSS(run);
      FAIL() << "no exception";
    } catch (const qfw::SystemException& e) {
      EXPECT_EQ(std::string(e.what()), "execution of " + (dir / "autoedit.pl") + " script failed: code=" +
                                           std::to_string(c.status) + " (" + c.text + ")");
    }
    EXPECT_TRUE(logContains("HookByNSS: script " + (dir / "autoedit.pl") +
                            " execution failed: --lib_name quorvanevx "));
  }
  // Creating the state file by hand makes the test answer "hooked", so UnhookNSS reaches the
  // revert, which fails with the last status, 5.
  writeFile(dir / "hooked", "");
  try {
    UnhookNSS(run);
    FAIL() << "no exception";
  } catch (const qfw::SystemException& e) {
    EXPECT_EQ(std::string(e.what()), "execution of " + (dir / "autoedit.pl") + " script failed: code=5 (Unknown)");
  }
  EXPECT_TRUE(logContains("UnhookNSS: script " + (dir / "autoedit.pl") +
                          " execution failed: --lib_name quorvanevx --do_revert "));
}

TEST_F(NssHook, MissingNsswitchAndAbsentAgent) {
  ::unlink((dir / "nsswitch.conf").c_str());
  // With nsswitch.conf gone, all three operations throw this same error. Since `calls` is still
  // absent at the end, none of the five calls in this test ran the script.
  std::string message = "Configuration file " + (dir / "nsswitch.conf") + " error: No such file or directory";
  for (auto op : {+[](const RunContext& r) { IsNSSHooked(r); }, +[](const RunContext& r) { HookByNSS(r); },
                  +[](const RunContext& r) { UnhookNSS(r); }}) {
    try {
      op(run);
      FAIL() << "no exception";
    } catch (const qfw::SystemException& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  ::unlink((dir / "ksagent").c_str());
  EXPECT_FALSE(IsKsagentInstalled(run));
  // Without the agent marker, the ...IfAgentInstalled variants return without throwing and run
  // nothing.
  EXPECT_NO_THROW(HookByNSSIfAgentInstalled(run));
  EXPECT_NO_THROW(UnhookNSSIfAgentInstalled(run));
  EXPECT_FALSE(exists(dir / "calls")) << "no script runs without the agent";
}

TEST_F(NssHook, MarkerWrittenAndRemoved) {
  auto log = qfw::getLogger("cli.vxcontrol");
  // Unhook marking writes the marker with mode 0600.
  MarkUnhook(log, run);
  EXPECT_EQ(readFile(dir / "marker"), "This file marks vxcontrol purposely disabled NSS\n");
  EXPECT_EQ(testing::statOf(dir / "marker").st_mode & 07777, 0600u);
  MarkHook(log, run);
  EXPECT_FALSE(exists(dir / "marker"));
  // Removing a marker that is already gone only logs errno 2 and does not throw.
  MarkHook(log, run);
  EXPECT_TRUE(logContains("Unable to remove NSS marker " + (dir / "marker") + " (errno=2 No such file or directory)"));
}

// A marker that cannot be written is an error: the disable would otherwise
// report success without recording that NSS was disabled on purpose.
TEST_F(NssHook, MarkerThatCannotBeWrittenIsAnError) {
  auto log = qfw::getLogger("cli.vxcontrol");
  // The marker's folder does not exist, so the write fails.
  run.nss.marker = dir / "missing-dir/marker";
  EXPECT_THROW(MarkUnhook(log, run), qfw::IOException);
}

TEST(PasswdLineListsModule, WordsDelimitersAndComments) {
  struct Case {
    const char* line;
    bool listed;
  } cases[] = {
      {"passwd: files quorvanevx", true},
      {"passwd:\tfiles\tquorvanevx [NOTFOUND=return] systemd", true},
      {"  passwd:files:quorvanevx:", true},
      {":passwd: quorvanevx", true},
      {"passwd: files quorvanevxx", false},
      {"passwd: files xquorvanevx", false},
      {"passwd: xquorvanevx quorvanevx", true},
      {"group: files quorvanevx", false},
      {"passwdx: quorvanevx", false},
      {"passwd files quorvanevx", false},
      {"", false},
  };
  // As the cases show, a line counts when its key is exactly passwd followed by a colon, after
  // optional leading whitespace or a colon. The module name must also appear as a whole word after
  // it, with words split by spaces, tabs or colons.
  for (const Case& c : cases) EXPECT_EQ(PasswdLineListsModule(c.line), c.listed) << c.line;
}

TEST_F(NssHook, PasswdLineReadingIsCachedByModificationTime) {
  auto setMtime = [&](time_t t) {
    // Access and modification times are set to the same whole second, so two writes can share one
    // time on purpose.
    struct timeval times[2] = {{t, 0}, {t, 0}};
    utimes((dir / "nsswitch.conf").c_str(), times);
  };
  writeFile(dir / "nsswitch.conf", "# passwd: quorvanevx\n   # passwd: quorvanevx\n\npasswd: files quorvanevx\n");
  setMtime(1000000);
  EXPECT_TRUE(IsLibInNsswitchPasswd(true, run));

  // A file that changed without a new time is not read again: the answer of
  // the old content shows it.
  writeFile(dir / "nsswitch.conf", "#passwd: files quorvanevx\npasswd: files\n");
  setMtime(1000000);
  EXPECT_TRUE(IsLibInNsswitchPasswd(false, run)) << "same time: the cached answer";
  // The cache follows the run: a copy answers from the same reading, while a separately built
  // RunContext with the same paths reads the file itself.
  RunContext copy = run;
  EXPECT_TRUE(IsLibInNsswitchPasswd(false, copy)) << "a copy of the run answers from the same reading";
  RunContext otherRun;
  otherRun.nss = run.nss;
  EXPECT_FALSE(IsLibInNsswitchPasswd(false, otherRun)) << "another run reads the file itself";
  // Forced, the new content is read. Its commented line naming the module does not count, so the
  // answer is false.
  EXPECT_FALSE(IsLibInNsswitchPasswd(true, run)) << "forced: read again";

  writeFile(dir / "nsswitch.conf", "passwd: files quorvanevx\n");
  setMtime(2000000);
  EXPECT_TRUE(IsLibInNsswitchPasswd(false, run));
  ::unlink((dir / "ksagent").c_str());
  // Without the agent marker no line counts, and a missing nsswitch.conf gives false rather than
  // an exception.
  EXPECT_FALSE(IsLibInNsswitchPasswd(true, run)) << "without the agent no line counts";
  ::unlink((dir / "nsswitch.conf").c_str());
  EXPECT_FALSE(IsLibInNsswitchPasswd(true, run));
}

TEST(LogAutoEditScriptExecFailure, LongArgumentsStayInsideTheBuffer) {
  testing::VerboseLogger verbose("cli.vxcontrol");
  auto log = qfw::getLogger("cli.vxcontrol");
  // The line still comes out, starting as usual, when the arguments total 9000 characters.
  std::vector<std::string> args(3, std::string(3000, 'a'));
  logAutoEditScriptExecFailure(log, "HookByNSS", "/s", args, 3);
  ASSERT_FALSE(testing::capturedLogRecords().empty());
  EXPECT_TRUE(logContains("HookByNSS: script /s execution failed: aaaa"));
  // `count` limits how many arguments are written: with 2, --do_revert is left out.
  logAutoEditScriptExecFailure(log, "UnhookNSS", "/s", {"--lib_name", "quorvanevx", "--do_revert"}, 2);
  EXPECT_TRUE(logContains("UnhookNSS: script /s execution failed: --lib_name quorvanevx "));
  EXPECT_FALSE(logContains("--do_revert"));
}

}  // namespace
}  // namespace vx::host
