// --json as a monitoring program uses it: host states laid out by real runs
// and by changes made outside the tool, then one JSON object read from
// standard output, checked against the schema and field by field.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "directory_fixture.h"
#include "e2e.h"
#include "host_state.h"

using namespace vx::e2e;
namespace st = vx::e2e::state;

namespace {

// Path of the helper that reportFields runs: it reads a report on standard input, checks it
// against kSchema and prints one "<JSON pointer> <JSON value>" line per field. VX_E2E_SUPPORT_DIR
// is supplied at build time.
const std::string kFieldsScript = std::string(VX_E2E_SUPPORT_DIR) + "/state_fields.py";
// The schema lies three folders above the support folder, under docs; reportFields passes it to
// the helper as its second argument.
const std::string kSchema = std::string(VX_E2E_SUPPORT_DIR) + "/../../../docs/vxcontrol-state.schema.json";

// A host where nothing was recorded, without the directory agent.
const char* const kFreshHost =
    "rm -rf /etc/quorvanevx /usr/sbin/ksagent && mkdir -p /etc/quorvanevx && "
    "printf '/bin/sh\\n/bin/bash\\n' >/etc/shells && printf 'passwd: files\\ngroup: files\\n' >/etc/nsswitch.conf";
// Ends in "&& " so that another command can follow it. It installs a stub ksagent that exits 0,
// and the rows built on it expect /sessions/directory_agent true.
const std::string kAgent = "printf '#!/bin/sh\\nexit 0\\n' >/usr/sbin/ksagent && chmod 755 /usr/sbin/ksagent && ";
const std::string kWrapId = "/usr/sbin/vxcontrol -e -c /usr/bin/id";
// After the wrap, the saved program id.vxaudit is copied to /tmp and renamed over /usr/bin/id, so
// the path holds an unwrapped program again. Reports then give "not-wrapped" with tracked still
// true, and the drift code "tracked-not-wrapped".
const std::string kUpgradeId = kWrapId + " && cp /usr/bin/id.vxaudit /tmp/new && mv /tmp/new /usr/bin/id";
// A package of one command, /usr/bin/vxstatepkg, built and installed, then the command wrapped.
const std::string kWrapPackaged =
    "mkdir -p /tmp/vxstatepkg/DEBIAN /tmp/vxstatepkg/usr/bin && "
    "printf 'Package: vxstatepkg\nVersion: 1.0\nArchitecture: all\nMaintainer: Test <test@example.invalid>\n"
    "Description: a packaged command\n' >/tmp/vxstatepkg/DEBIAN/control && "
    "printf '#!/bin/sh\necho packaged\n' >/tmp/vxstatepkg/usr/bin/vxstatepkg && chmod 755 /tmp/vxstatepkg/usr/bin/vxstatepkg && "
    "dpkg-deb --root-owner-group --build /tmp/vxstatepkg /tmp/vxstatepkg.deb >/dev/null && dpkg -i /tmp/vxstatepkg.deb >/dev/null && "
    "/usr/sbin/vxcontrol -e -c /usr/bin/vxstatepkg";
// A command no package owns, in a folder no package lists.
const std::string kWrapUnowned =
    "mkdir -p /opt/vxmine && cp /usr/bin/id /opt/vxmine/mine && /usr/sbin/vxcontrol -e -c /opt/vxmine/mine";

// The directory with the two sample installations, and the host bound to one of them.
enum class Installations { None, Offered, BoundLocally };

// One row of the table. Its layout runs after kFreshHost under "set -e", and its args follow
// /usr/sbin/vxcontrol.
struct StateCase {
  const char* name;
  std::string layout;  // shell script run as root before the report
  std::vector<std::string> args;
  // Exit status the report run must end with, for example 2 for a command query on an unwrapped
  // command.
  int status;
  std::vector<std::string> fields;  // "<JSON pointer> <JSON value>" lines the report must have
  // An empty value passes for any standard error, since find("") is always 0.
  std::string err = "";             // standard error contains it
  bool daemon = false;              // vxd runs during the report
  // Offered starts the Directory fixture with the sample installations. BoundLocally also writes
  // kStagingId as the local binding.
  Installations directory = Installations::None;
};

// gtest calls this to print a parameter, so failures show the row name rather than the struct's
// bytes.
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }
// Gives each instance the row's name, so row names must stay unique and usable as gtest test
// names.
std::string caseName(const testing::TestParamInfo<StateCase>& info) { return info.param.name; }

// Argument lists that the test appends after /usr/sbin/vxcontrol: status, one command, verify and
// repair, each with --json.
const std::vector<std::string> kQuery = {"-q", "--json"};
const std::vector<std::string> kQueryId = {"-c", "/usr/bin/id", "--json"};
const std::vector<std::string> kVerify = {"--verify", "--json"};
const std::vector<std::string> kRepair = {"--repair", "--json"};
// Writes a configuration and then makes it writable by everyone (666). The rows using it expect
// state "refused", with kRefusedWhy as the reason and a "configuration-ignored" finding.
const char* const kIgnoredConfiguration =
    "echo 'vxsh.shell.name = qvxsh' >/etc/quorvanevx/quorvanevx.conf && chmod 666 /etc/quorvanevx/quorvanevx.conf";
// Already a JSON string, quotes included, because each field line pairs a pointer with a JSON
// value.
const char* const kRefusedWhy =
    R"("it is not owned by root, is writable by others than root, is a symbolic link or has more than one hard link")";

// A row checks only the fields it lists, each against the helper's exact output line; other fields
// go unchecked. In NothingRecorded, twin_shells gives /bin/bash at index 0 and /bin/sh at 1, the
// reverse of the order kFreshHost writes into /etc/shells.
const StateCase kCases[] = {
    {"NothingRecorded", "true", kQuery, 0,
     {R"(/schema_version 1)", R"(/report "status")", R"(/tool_version "QuorvaneVX 3.7.0-172")",
      R"(/installation/binding "none")", R"(/installation/name null)", R"(/installation/error null)",
      R"(/sessions/product_shell/path "/bin/quorvanevx")", R"(/sessions/product_shell/listed false)",
      R"(/sessions/twin_shells/0/shell "/bin/bash")", R"(/sessions/twin_shells/0/twin/path "/bin/qvxx/bash")",
      R"(/sessions/twin_shells/0/twin/listed false)", R"(/sessions/twin_shells/0/twin/exists false)",
      R"(/sessions/twin_shells/1/shell "/bin/sh")", R"(/sessions/shell_list_error null)",
      R"(/sessions/nss_module/daemon "unknown")",
      R"(/sessions/nss_module/daemon_error "Query NSS status from vxd failed")",
      R"(/sessions/nss_module/passwd_line false)", R"(/sessions/purposely_disabled false)",
      R"(/sessions/directory_agent false)", R"(/sessions/audited_links [])", R"(/continue_without_daemon false)",
      R"(/commands [])", R"(/command_record_errors [])", R"(/fallback_shell/path "/bin/vx.emergency.shell")",
      R"(/fallback_shell/executable true)", R"(/configuration/path "/etc/quorvanevx/quorvanevx.conf")",
      R"(/configuration/state "absent")", R"(/configuration/reason null)", R"(/drift/findings [])",
      R"(/drift/unchecked [])"},
     "Fail to query daemon: Query NSS status from vxd failed\n"},
    {"WrappedCommand", kWrapId, kQuery, 0,
     {R"(/commands/0/path "/usr/bin/id")", R"(/commands/0/state "audited")", R"(/commands/0/tracked true)",
      R"(/commands/0/suspended false)", R"(/commands/0/package "coreutils")", R"(/drift/findings [])"}},
    {"WrappedCommandOfAnInstalledPackage", kWrapPackaged, kQuery, 0,
     {R"(/commands/0/path "/usr/bin/vxstatepkg")", R"(/commands/0/state "audited")",
      R"(/commands/0/package "vxstatepkg")", R"(/drift/findings [])"}},
    {"WrappedCommandOfARemovedPackage", kWrapPackaged + " && dpkg -r vxstatepkg >/dev/null", kQuery, 0,
     {R"(/commands/0/path "/usr/bin/vxstatepkg")", R"(/commands/0/package null)"}},
    {"WrappedCommandNoPackageOwns", kWrapUnowned, kQuery, 0,
     {R"(/commands/0/path "/opt/vxmine/mine")", R"(/commands/0/state "audited")", R"(/commands/0/package null)",
      R"(/drift/findings [])"}},
    {"UpgradedWrappedCommand", kUpgradeId, kQuery, 0,
     {R"(/commands/0/path "/usr/bin/id")", R"(/commands/0/state "not-wrapped")", R"(/commands/0/tracked true)",
      R"(/drift/findings/0/code "tracked-not-wrapped")", R"(/drift/findings/0/path "/usr/bin/id")",
      R"(/drift/findings/0/repair "wrap the command's program again")"}},
    {"ProgramGoneBehindTheWrapper", kWrapId + " && rm /usr/bin/id.vxaudit", kQuery, 0,
     {R"(/commands/0/state "program-gone")", R"(/drift/findings/0/code "wrapper-without-program")"}},
    {"SuspendedCommandWithoutDaemonMode",
     kWrapId + " && /usr/sbin/vxcontrol -s && /usr/sbin/vxcontrol --qvxshContWithoutVxd", kQuery, 0,
     {R"(/commands/0/path "/usr/bin/id")", R"(/commands/0/state "suspended")", R"(/commands/0/tracked false)",
      R"(/commands/0/suspended true)", R"(/continue_without_daemon true)", R"(/drift/findings [])"}},
    {"SessionsEnabled", kAgent + "/usr/sbin/vxcontrol -e", kQuery, 0,
     {R"(/sessions/product_shell/listed true)", R"(/sessions/product_shell/exists true)",
      R"(/sessions/twin_shells/0/twin/listed true)", R"(/sessions/twin_shells/0/twin/exists true)",
      R"(/sessions/twin_shells/1/twin/path "/bin/qvxx/sh")", R"(/sessions/twin_shells/1/twin/listed true)",
      R"(/sessions/nss_module/daemon "active")", R"(/sessions/nss_module/daemon_error null)",
      R"(/sessions/nss_module/passwd_line true)", R"(/sessions/purposely_disabled false)",
      R"(/sessions/directory_agent true)", R"(/drift/findings [])"},
     "", true},
    {"SessionsDisabledOnPurpose", kAgent + "/usr/sbin/vxcontrol -e && /usr/sbin/vxcontrol -d", kQuery, 0,
     {R"(/sessions/product_shell/listed false)", R"(/sessions/nss_module/daemon "inactive")", R"(/sessions/nss_module/passwd_line false)",
      R"(/sessions/purposely_disabled true)", R"(/drift/findings [])"},
     "", true},
    {"IgnoredConfiguration", kIgnoredConfiguration, kQuery, 0,
     {R"(/configuration/state "refused")", std::string("/configuration/reason ") + kRefusedWhy,
      R"(/drift/findings/0/code "configuration-ignored")",
      R"(/drift/findings/0/path "/etc/quorvanevx/quorvanevx.conf")"}},
    // A file name that is not UTF-8 still gives valid JSON: the byte becomes U+FFFD.
    {"CommandNamedInLatin1", "cp /usr/bin/id \"/usr/bin/caf$(printf '\\351')\" && "
     "/usr/sbin/vxcontrol -e -c \"/usr/bin/caf$(printf '\\351')\"", kQuery, 0,
     {R"(/commands/0/path "/usr/bin/caf\ufffd")", R"(/commands/0/state "audited")"}},
    {"UnboundWithInstallationsOffered", "true", kQuery, 0,
     {R"(/installation/binding "none")", R"(/installation/available/0/name "Production")",
      R"(/installation/available/0/id "inst-prod-1")", R"(/installation/available/1/name "Staging")",
      R"(/installation/available_error null)", R"(/installation/unloadable [])"},
     "", false, Installations::Offered},
    {"BoundLocally", "true", kQuery, 0,
     {R"(/installation/binding "local")", R"(/installation/name "Staging")", R"(/installation/error null)",
      R"(/installation/available null)"},
     "", false, Installations::BoundLocally},
    {"CommandQueryAudited", kWrapId, kQueryId, 0,
     {R"(/report "command")", R"(/command/path "/usr/bin/id")", R"(/command/state "audited")",
      R"(/command/tracked true)", R"(/command/suspended false)", R"(/command/package "coreutils")"}},
    {"CommandQueryNoPackageOwns", kWrapUnowned, {"-c", "/opt/vxmine/mine", "--json"}, 0,
     {R"(/command/path "/opt/vxmine/mine")", R"(/command/package null)"}},
    {"CommandQueryNotWrapped", "true", kQueryId, 2,
     {R"(/command/state "not-wrapped")", R"(/command/tracked false)"}},
    {"CommandQueryUpgraded", kUpgradeId, kQueryId, 2,
     {R"(/command/state "not-wrapped")", R"(/command/tracked true)"}},
    {"CommandQueryMissing", "true", {"-c", "/usr/bin/no-such-command", "--json"}, 2,
     {R"(/command/path "/usr/bin/no-such-command")", R"(/command/state "missing")"}},
    {"VerifyMatches", kWrapId, kVerify, 0,
     {R"(/report "verify")", R"(/drift/findings [])", R"(/drift/unchecked [])", R"(/exit_status 0)"}},
    {"VerifyDrifted", kUpgradeId, kVerify, 1,
     {R"(/drift/findings/0/code "tracked-not-wrapped")", R"(/exit_status 1)"}},
    {"VerifyUnchecked", "mkdir -p /etc/quorvanevx/audited.lst", kVerify, 2,
     {R"(/exit_status 2)"}, "Unable to check /etc/quorvanevx/audited.lst: "},
    {"RepairMatches", kWrapId, kRepair, 0,
     {R"(/report "repair")", R"(/findings [])", R"(/after/findings [])", R"(/after/unchecked [])",
      R"(/exit_status 0)"}},
    // The session flow's own texts go to standard error, beside the report.
    {"RepairDrifted", kAgent + "/usr/sbin/vxcontrol -e && sed -i '\\|^/bin/quorvanevx$|d' /etc/shells && " + kUpgradeId,
     kRepair, 0,
     {R"(/findings/0/code "product-shell-unlisted")", R"(/findings/0/path "/bin/quorvanevx")",
      R"(/findings/0/repaired true)", R"(/findings/1/code "tracked-not-wrapped")",
      R"(/findings/1/path "/usr/bin/id")", R"(/findings/1/repair "wrap the command's program again")",
      R"(/findings/1/repaired true)", R"(/after/findings [])", R"(/after/unchecked [])", R"(/exit_status 0)"},
     "NSS's file /etc/nsswitch.conf has been modified.\n"},
    {"RepairRefusedConfiguration", kIgnoredConfiguration, kRepair, 2,
     {R"(/findings/0/code "configuration-ignored")", R"(/findings/0/path "/etc/quorvanevx/quorvanevx.conf")",
      R"(/findings/0/repaired false)", R"(/after/findings/0/code "configuration-ignored")",
      R"(/after/unchecked [])", R"(/exit_status 2)"},
     "Not repaired: configuration-ignored /etc/quorvanevx/quorvanevx.conf: "},
    {"RepairUnchecked", "mkdir -p /etc/quorvanevx/audited.lst", kRepair, 2,
     {R"(/findings [])", R"(/exit_status 2)"}, "Unable to check /etc/quorvanevx/audited.lst: "},
};

// Holds no state of its own; each test reads its row through GetParam.
class StateTable : public testing::TestWithParam<StateCase> {};

// The fields of the report on standard output; fails the case when it is
// not exactly one object, valid against the schema, and a line feed.
std::set<std::string> reportFields(const std::string& out) {
  // The report is fed to the helper on standard input.
  RunOptions options;
  options.input = out;
  RunResult checked = run({"python3", kFieldsScript, kSchema}, options);
  // EXPECT rather than ASSERT, so a failed check still returns whatever lines the helper printed,
  // and the field checks report too.
  EXPECT_EQ(checked.status, 0) << checked.err << "\noutput: " << out;
  std::set<std::string> fields;
  // Blank lines are dropped. The set keeps a repeated line only once.
  for (const std::string& line : lines(checked.out))
    if (!line.empty()) fields.insert(line);
  return fields;
}

TEST_P(StateTable, OneObjectValidAgainstTheSchemaWithTheHostAsLaidOut) {
  const StateCase& c = GetParam();
  // Each row starts from the same reset host. ASSERT stops the row if the reset fails.
  ASSERT_EQ(shell(kFreshHost).status, 0);
  std::optional<Directory> directory;
  // Held in an optional so the server exists only for rows that ask for it, and it stays up
  // through the report until the test body ends.
  if (c.directory != Installations::None) directory.emplace(sampleInstallations());
  if (c.directory == Installations::BoundLocally) {
    // The binding file is written with mode 0600 before the layout runs, so a layout can still
    // change it.
    makeDirs("/var/quorvanevx");
    writeFile("/var/quorvanevx/kset.vx.installation.id", kStagingId, 0600);
  }
  // With "set -e", a failing step in a layout such as "true" or a multi-step chain makes
  // laid.status nonzero rather than being hidden by a later step.
  RunResult laid = shell("set -e; " + c.layout);
  ASSERT_EQ(laid.status, 0) << laid.err;
  // Started only for daemon rows. Others run the report with no vxd, which gives the daemon_error
  // fields NothingRecorded expects.
  Background vxd;
  if (c.daemon) {
    vxd = start({"/usr/sbin/vxd"});
    // Waits for the daemon's socket before the report, so the NSS state reads as active or
    // inactive rather than unknown. Prints the daemon log if the socket never appears.
    ASSERT_TRUE(waitForPath("/var/quorvanevx/audit")) << vxd.log();
  }
  std::vector<std::string> argv = {"/usr/sbin/vxcontrol"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  RunResult r = run(argv);
  EXPECT_EQ(r.status, c.status) << r.err;
  // c.err must appear somewhere in standard error. The default empty string always matches.
  EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  std::set<std::string> fields = reportFields(r.out);
  std::string all;
  // Joins the fields once so that each failed check can print the whole report.
  for (const std::string& field : fields) all += field + "\n";
  // count is 0 or 1 on a set, so this asserts that the exact line is present.
  for (const std::string& field : c.fields) EXPECT_EQ(fields.count(field), 1u) << field << "\nreport:\n" << all;
}

// One test per kCases row, named by caseName, for example
// HostStates/StateTable.OneObject…/NothingRecorded.
INSTANTIATE_TEST_SUITE_P(HostStates, StateTable, testing::ValuesIn(kCases), caseName);

// The folder in which status reports keep answers between runs. It holds package-owners and
// command-folders.
const std::string kKept = "/var/cache/vxcontrol";

// Both kept files whole (their last line "end") and nothing else beside them.
void expectKeptFilesWhole() {
  for (const char* name : {"package-owners", "command-folders"}) {
    std::string text = readFile(kKept + "/" + name);
    // A file counts as whole only when it is longer than 5 bytes and ends with a line "end". A
    // write cut short before that last line fails here.
    EXPECT_TRUE(text.size() > 5 && text.ends_with("\nend\n")) << name << ":\n" << text;
  }
  // ls -A also lists dot files, so any temporary left beside the two files changes this output. ls
  // sorts the names.
  EXPECT_EQ(shell("ls -A " + kKept).out, "command-folders\npackage-owners\n");
}

// A state report on a still host keeps its answers; one killed at each call
// that changes a file under /var/cache/vxcontrol leaves nothing the next
// reports would misread: they say what a clean report says, and the next
// that keeps answers keeps them whole.
TEST(KeptAnswers, AReportKilledWhileKeepingThemLosesNothing) {
  // Layout with two wrapped commands, one owned by no package and one by vxstatepkg, so both kept
  // files get content.
  ASSERT_EQ(shell(kFreshHost + std::string(" && ") + kWrapUnowned + " && " + kWrapPackaged).status, 0);
  // The 2100 ms wait follows the layout; per the existing comment, it lets the clean run below
  // keep its answers, which expectKeptFilesWhole then checks.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // still long enough to be kept
  const std::vector<std::string> report = {"/usr/sbin/vxcontrol", "-q", "--json"};
  // The clean run's standard output is the reference every run after a kill must match byte for
  // byte.
  RunResult clean = run(report);
  ASSERT_EQ(clean.status, 0) << clean.err;
  expectKeptFilesWhole();

  std::vector<std::string> traced = st::traceArgs("/tmp/report.trace");
  traced.insert(traced.end(), report.begin(), report.end());
  // The cache is removed before the traced run, so that run writes the kept files itself and the
  // trace holds those calls.
  ASSERT_EQ(shell("rm -rf " + kKept).status, 0);
  ASSERT_EQ(run(traced, st::tracedRunOptions()).status, 0);
  std::vector<st::Call> keeping;
  for (const st::Call& call : st::parseTrace(readFile("/tmp/report.trace")))
    if (st::changesFiles(call) && call.path.rfind(kKept + "/", 0) == 0) keeping.push_back(call);
  // Without at least one call the loop below would check nothing, so the test stops here.
  ASSERT_FALSE(keeping.empty());

  for (const st::Call& call : keeping) {
    SCOPED_TRACE(call.line);
    // The cache is emptied again so each killed run makes the same calls, in the same order, as
    // the traced one.
    ASSERT_EQ(shell("rm -rf " + kKept).status, 0);
    // strace traces only call.name and sends SIGKILL at its call.index-th invocation, counted from
    // 1 among calls of that name. The trace output goes to /dev/null.
    std::vector<std::string> killed = {"strace", "-o", "/dev/null", "-e", "trace=" + call.name, "-e",
                                       "inject=" + call.name + ":signal=KILL:when=" + std::to_string(call.index)};
    killed.insert(killed.end(), report.begin(), report.end());
    // A run killed mid-write must end with a nonzero status. Zero would mean the chosen call was
    // never reached.
    EXPECT_NE(run(killed, st::tracedRunOptions()).status, 0);
    st::waitForHelpers();
    // The kill must not leave drift on the host itself.
    RunResult verified = run({"/usr/sbin/vxcontrol", "--verify"});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    RunResult again = run(report);
    // Whatever the killed run left under kKept, the next report answers as the clean one did, then
    // leaves both files whole.
    EXPECT_EQ(again.out, clean.out);
    expectKeptFilesWhole();
  }
}

}  // namespace
