// The front end as an administrator meets it: option errors and their
// texts, the root refusal with its events, the lock, and the audit-trail
// library missing or broken.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "e2e.h"

using namespace vx::e2e;

namespace {

// Absolute path that vxcontrol() prepends to every run; one test below starts the tool by its bare
// name instead, so the refusal text is checked for a PATH lookup as well.
const char kVxcontrol[] = "/usr/sbin/vxcontrol";
// Non-root account that each test creates before running the tool as it; the audit events checked
// below must carry this name as their user.
const char kUser[] = "vxadmin";
// Library location that BrokenAuditTrail overwrites with a build-tree variant or removes; the
// first library case expects this exact path inside its log text.
const char kAtProxy[] = "/usr/share/quorvaneks/lib64/libat_proxy.so";

// Expected stdout of every option error and refusal, compared byte for byte, down to the last line
// holding a single space; any change to the tool's help text must be copied here.
const std::string kUsage =
    "usage: vxcontrol [options]\n"
    "options:\n"
    "  --installation, -i      Sets the Vexilor installation to which this Vexilor agent is bound.\n"
    "  --enable, -e            Enable Vexilor.\n"
    "                          Use this option by itself to audit login sessions,\n"
    "                          or use with -c to audit a specific command.\n"
    "  --disable, -d           Disable Vexilor.\n"
    "                          Use this option by itself to disable auditing of login sessions,\n"
    "                          or use with the -c option to disable auditing of a specific command,\n"
    "                          or use with the -a option to disable auditing of all commands.\n"
    "  --query, -q             Reports whether Vexilor is enabled or disabled.\n"
    "                          (This is the default option if no option is specified.)\n"
    "  --command, -c           Full path name to a specific command.\n"
    "                          Use with -e or -d to enable or disable auditing of a specific command.\n"
    "                          Use with -q to query the auditing status of a command.\n"
    "  --all-commands, -a      Use with -d to disable auditing of all commands.\n"
    "  --suspend, -s           Suspend Vexilor command auditing\n"
    "  --resume, -r            Resume Vexilor command auditing\n"
    "  --verbose, -V           Verbose output.\n"
    "  --version, -v           Output version information.\n"
    "  --help, -h              Output this usage statement.\n"
    " \n";
// Printed on stdout with exit 0; the table shows that -v wins over an invalid option, over several
// actions and over a bad command path given before it.
const std::string kVersion = "vxcontrol (QuorvaneVX 3.7.0-172)\n";
// Stderr for two actions on one command line, always paired with the usage on stdout and exit 1;
// the blank line after the text is part of the match.
const std::string kMultiple = "Error: multiple action are not allowed.\n\n";

// Takes args by value so the caller's vector is left as it was, puts the tool path first and hands
// the rest to run() unchanged.
RunResult vxcontrol(std::vector<std::string> args, RunOptions options = {}) {
  args.insert(args.begin(), kVxcontrol);
  return run(args, options);
}

// One table row: the arguments and the exact status, stdout and stderr they must produce; an empty
// string means that stream must stay empty.
struct OptionCase {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

// Names a row in test output; each argument is cut to 20 characters, so the 4096-character path
// row prints as 20 'a's instead of flooding the log.
void PrintTo(const OptionCase& c, std::ostream* os) {
  for (auto& a : c.args) *os << a.substr(0, 20) << ' ';
}

class OptionTable : public testing::TestWithParam<OptionCase> {};

// Runs the row with default options and checks all three results on their own, so one failure
// report shows every stream that differs.
TEST_P(OptionTable, PrintsExactlyAndExits) {
  const OptionCase& c = GetParam();
  RunResult r = vxcontrol(c.args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
}

// Rows with -e and -d together print only the usage, with nothing on stderr, unlike the other
// two-action rows; the 4096-character path is one past the 4095 limit the message names, and the
// rows after the comment below show path checks losing to earlier option errors.
INSTANTIATE_TEST_SUITE_P(
    Errors, OptionTable,
    testing::Values(
        OptionCase{{"-q", "-s"}, 1, kUsage, kMultiple},
        OptionCase{{"-q", "-q"}, 1, kUsage, kMultiple},
        OptionCase{{"-s", "-h"}, 1, kUsage, kMultiple},
        OptionCase{{"-i", "x", "--qvxshContWithoutVxd"}, 1, kUsage, kMultiple},
        OptionCase{{"-e", "-d"}, 1, kUsage, ""},
        OptionCase{{"-c"}, 1, kUsage, "Option requires an argument - c\n"},
        OptionCase{{"--installation"}, 1, kUsage, "Option requires an argument - i\n"},
        OptionCase{{"-x"}, 1, kUsage, "Invalid/Unsupported option - x\n"},
        OptionCase{{"-x", "-v"}, 1, kUsage, "Invalid/Unsupported option - x\n"},
        OptionCase{{"-q", "foo"}, 1, kUsage, "Invalid extra parameters.\n"},
        OptionCase{{"-h"}, 1, kUsage, ""},
        OptionCase{{"--help"}, 1, kUsage, ""},
        OptionCase{{"-v"}, 0, kVersion, ""},
        OptionCase{{"-v", "-x", "-q", "-s"}, 0, kVersion, ""},
        OptionCase{{"-c", std::string(4096, 'a')}, 1, kUsage, "Command path is longer than 4095 characters.\n"},
        OptionCase{{"-e", "-c", "/usr/bin/a\nb"}, 1, kUsage, "Command path contains a line feed.\n"},
        OptionCase{{"-e", "-c", "id"}, 1, kUsage, "Command path is not a full path name.\n"},
        OptionCase{{"-d", "-c", "usr/bin/id"}, 1, kUsage, "Command path is not a full path name.\n"},
        OptionCase{{"-c", "./id"}, 1, kUsage, "Command path is not a full path name.\n"},
        OptionCase{{"-e", "-c", ""}, 1, kUsage, "Command path is not a full path name.\n"},
        // The path is judged after the options: what the option order decides comes first.
        OptionCase{{"-c", "id", "-v"}, 0, kVersion, ""},
        OptionCase{{"-e", "-c", "id", "-h"}, 1, kUsage, ""},
        OptionCase{{"-c", "id", "-x"}, 1, kUsage, "Invalid/Unsupported option - x\n"},
        OptionCase{{"-c", "id", "-q", "-s"}, 1, kUsage, kMultiple},
        OptionCase{{"-c", "id", "extra"}, 1, kUsage, "Invalid extra parameters.\n"},
        OptionCase{{"-e", "-d", "-c", "id"}, 1, kUsage, ""},
        OptionCase{{"-e", "-c", "/usr/bin/id", "--json"}, 1, kUsage, "--json does not apply to this action.\n"},
        OptionCase{{"--json", "-r"}, 1, kUsage, "--json does not apply to this action.\n"},
        OptionCase{{"-e", "-a"}, 1,
                   "Vexilor no longer supports auditing shells using symbolic links.\n"
                   "Please use NSS module (vxcontrol -e) instead.\n",
                   ""}));

// Non-root callers: the refusal text, the usage, exit 1, and an event only
// for the enable/disable actions.
struct RefusalCase {
  // Arguments of the refused action.
  std::vector<std::string> args;
  int eventId;  // -1: no event
  // First event parameter: "NSS" for the session actions, the command path for -c, "all commands"
  // for -a.
  std::string target;
};

class NonRootRefusal : public testing::TestWithParam<RefusalCase> {};

// The refusal must come before the lock is taken, which is why no lock file may exist afterwards
// even for the actions that send an event.
TEST_P(NonRootRefusal, RefusesWithEventForChanges) {
  const RefusalCase& c = GetParam();
  createUser(kUser);
  RunOptions options;
  options.user = kUser;
  RunResult r = vxcontrol(c.args, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vxcontrol must be run as root.\n\n");
  EXPECT_EQ(r.out, kUsage);
  EXPECT_FALSE(exists("/var/run/vxcontrol.lock"));

  // With no event expected there is nothing to wait for, so a fixed half-second pause gives a late
  // event time to arrive before the empty check.
  if (c.eventId < 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(auditEvents().empty());
    return;
  }
  // Exactly one event: enable actions use id 1, disable actions id 101, and the reason parameter
  // is the refusal text without its trailing period and blank line.
  auto events = waitForAuditEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, c.eventId);
  EXPECT_EQ(events[0].product, "Quorvane Suite");
  EXPECT_EQ(events[0].category, "Quorvane Commands");
  EXPECT_EQ(events[0].user, kUser);
  EXPECT_EQ(events[0].parameters, (std::vector<std::string>{c.target, "vxcontrol must be run as root"}));
}

// Query, suspend and installation binding are refused with the same text and exit 1 but send no
// event.
INSTANTIATE_TEST_SUITE_P(
    Actions, NonRootRefusal,
    testing::Values(RefusalCase{{"-e"}, 1, "NSS"}, RefusalCase{{"-d"}, 101, "NSS"},
                    RefusalCase{{"-e", "-c", "/usr/bin/id"}, 1, "/usr/bin/id"},
                    RefusalCase{{"-d", "-c", "/usr/bin/id"}, 101, "/usr/bin/id"},
                    RefusalCase{{"-d", "-a"}, 101, "all commands"}, RefusalCase{{"-q"}, -1, ""},
                    RefusalCase{{"-s"}, -1, ""}, RefusalCase{{"-i", "prod"}, -1, ""}));

// Started by bare name through PATH, the message must still say "vxcontrol" rather than whatever
// argv[0] holds.
TEST(FrontEnd, RefusalNamesTheProgramAlsoWhenStartedThroughPath) {
  createUser(kUser);
  RunOptions options;
  options.user = kUser;
  RunResult r = run({"vxcontrol", "-d"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vxcontrol must be run as root.\n\n");
}

// Version is answered before the root check and before the lock, so a non-root caller gets exit 0
// and no lock file is created.
TEST(FrontEnd, VersionNeedsNoRootAndNoLock) {
  createUser(kUser);
  RunOptions options;
  options.user = kUser;
  RunResult r = vxcontrol({"--version"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kVersion);
  EXPECT_FALSE(exists("/var/run/vxcontrol.lock"));
}

// Holds the tool's lock from a child process until it is killed or the
// given time has passed.
class LockHolder {
 public:
  // The child signals through the pipe only after F_SETLK succeeds, so the constructor returns
  // only while the lock is held; a zeroed flock with l_len 0 covers the whole file.
  explicit LockHolder(int seconds) {
    int ready[2];
    if (pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open("/var/run/vxcontrol.lock", O_RDWR | O_CREAT, 0600);
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0) _exit(1);
      (void)!write(ready[1], "x", 1);
      // The lock lasts until this sleep ends or the destructor kills the child; either way the
      // child's exit closes its descriptor and releases the lock.
      sleep(seconds);
      _exit(0);
    }
    // Closing the parent's copy of the write end lets read() return 0 when the child exits without
    // writing, which turns a failed lock into the exception below instead of a hang.
    close(ready[1]);
    char c;
    bool held = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (!held) throw std::runtime_error("could not take the lock");
  }
  // SIGKILL ends the child even mid-sleep, and waitpid reaps it so the lock is surely gone before
  // the next test starts.
  ~LockHolder() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
};

// The holder keeps the lock for 200 s, past all retries; the 120 s run timeout must stay above the
// 75 s of waits (5+10+20+40), or the run would be cut off before it gives up.
TEST(FrontEnd, GivesUpAfterFiveAttemptsOnAHeldLock) {
  LockHolder holder(200);
  RunOptions options;
  options.timeout = std::chrono::seconds(120);
  auto started = std::chrono::steady_clock::now();
  RunResult r = vxcontrol({"-q"}, options);
  auto waited = std::chrono::steady_clock::now() - started;
  // Exit 2 sets a busy lock apart from option errors and refusals, which exit 1.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "Another instance of vxcontrol is currently being used to enable or disable auditing. "
            "Please try again later.\n");
  EXPECT_EQ(r.out, "");
  // Four waits of 5, 10, 20 and 40 seconds lie between the five attempts.
  EXPECT_GE(waited, std::chrono::seconds(75));
}

// The holder lets go after 3 s, inside the first 5 s wait, so the second attempt takes the lock
// and the run finishes normally.
TEST(FrontEnd, TakesTheLockOnceTheHolderLetsGo) {
  LockHolder holder(3);
  RunResult r = vxcontrol({"--qvxshContWithoutVxd"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Session will continue working without vxd now.\n");
  EXPECT_TRUE(exists("/var/VexilorSessionContWithoutVxd"));
}

// The lock file cannot be opened (a directory stands there) or locked (the
// lock call fails): each has its own text and the run fails.
TEST(FrontEnd, LockFailuresAreNamed) {
  struct Case {
    std::vector<std::string> prefix;  // runs the tool under this
    std::string err;
  } cases[] = {
      {{}, "Open lock file(/var/run/vxcontrol.lock) failed: Is a directory\n"},
      // The descriptor is matched by its resolved path (/var/run links to /run).
      {{"strace", "-f", "-o", "/dev/null", "-P", "/run/vxcontrol.lock", "-e", "trace=fcntl", "-e",
        "inject=fcntl:error=ENOLCK"},
       "Acquire lock file(/var/run/vxcontrol.lock) failed: No locks available\n"},
  };
  // Each case starts from a removed lock path; only the first case puts a directory there so that
  // open fails, while the second leaves the path free and makes fcntl fail instead.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    removeAll("/var/run/vxcontrol.lock");
    if (c.prefix.empty()) makeDirs("/var/run/vxcontrol.lock");
    std::vector<std::string> args = c.prefix;
    args.insert(args.end(), {kVxcontrol, "-q"});
    RunOptions options;
    options.env = {"ASAN_OPTIONS=detect_leaks=0"};  // the leak checker cannot run under a tracer
    RunResult r = run(args, options);
    // Only a failing status is required; the exact exit code is not pinned for these two errors.
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// A caller the password database does not know is named by its user id.
TEST(FrontEnd, UnknownCallerIsNamedByUid) {
  // setpriv switches real and effective ids to 4321 with no supplementary groups; the test creates
  // no account for that id, so the event must name the caller as "uid 4321".
  RunResult r = run({"setpriv", "--reuid=4321", "--regid=4321", "--clear-groups", kVxcontrol, "-e"});
  EXPECT_EQ(r.status, 1);
  auto events = waitForAuditEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].user, "uid 4321");
}

// A missing, incomplete or too old audit-trail library leaves the flow and
// its exit status as they are; the log says why no event was sent.
struct LibraryCase {
  // Text that must show up in syslog, giving the reason this variant sends no event.
  const char* replacement;  // build-tree variant copied over the library; nullptr: removed
  const char* logText;
};

void PrintTo(const LibraryCase& c, std::ostream* os) { *os << (c.replacement ? c.replacement : "(removed)"); }

class BrokenAuditTrail : public testing::TestWithParam<LibraryCase> {};

// A non-root -d -a sends event 101 when the library works; here the refusal text and exit status
// must stay the same while no event arrives and syslog names the reason.
TEST_P(BrokenAuditTrail, FlowsFinishWithoutEvents) {
  const LibraryCase& c = GetParam();
  if (c.replacement) {
    std::string variant = std::string(VX_BUILD_DIR) + "/platform/atproxy/lib64/" + c.replacement;
    writeFile(kAtProxy, readFile(variant), 0755);
  } else {
    removeAll(kAtProxy);
  }
  makeDirs("/etc/quorvanevx");
  // The configuration is replaced by a single line setting the atproxy log level to DEBUG, so the
  // reason lines checked below can reach syslog.
  writeFile("/etc/quorvanevx/quorvanevx.conf", "log.atproxy = DEBUG\n");
  createUser(kUser);
  RunOptions options;
  options.user = kUser;
  RunResult r = vxcontrol({"-d", "-a"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vxcontrol must be run as root.\n\n");
  EXPECT_TRUE(waitForSyslog(c.logText)) << c.logText;
  EXPECT_TRUE(waitForSyslog("Audit trail proxy library is unavailable."));
  EXPECT_TRUE(auditEvents().empty());
}

// For the missing-symbol variant the reason text equals the generic line, so both syslog checks in
// that case wait for the same message.
INSTANTIATE_TEST_SUITE_P(
    Variants, BrokenAuditTrail,
    testing::Values(
        LibraryCase{nullptr,
                    "Failed to locate audit trail proxy library /usr/share/quorvaneks/lib64/libat_proxy.so (errno=2)"},
        LibraryCase{"libat_proxy_too_old.so",
                    "The minimum required library version is 1.0.0, but the audit trail proxy library is "
                    "0.2.0.Please use a compatible audit trail proxy library"},
        LibraryCase{"libat_proxy_missing_symbol.so", "Audit trail proxy library is unavailable."}));

}  // namespace
