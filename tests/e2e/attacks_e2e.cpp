// Attacks by a local user on root runs, one row each (see attack_table.h):
// on the paths a run checks and then changes (a user's folder swapped for a
// link between the two, a FIFO where a file is compared, the twin folder
// beside a shell in a user's folder), and through what a run takes from
// around it (a configuration or list file the user's group may write, the
// environment root exported, the folder root runs the tool from).
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "attack_table.h"

using namespace vx::e2e;
using namespace vx::e2e::attacks;

namespace {

constexpr const char* kListFile = "/etc/quorvanevx/fallback.lst";
constexpr const char* kCacheRestarts = "/tmp/cache-restarts";

// A script writing `content` to `path`, making its folder first and giving
// the file `mode` when one is named.
std::string writes(const std::string& path, const std::string& content, const std::string& mode = "") {
  std::string chmod = mode.empty() ? "" : " && chmod " + mode + " " + path;
  return "mkdir -p \"$(dirname " + path + ")\" && cat > " + path + " <<'EOF'" + chmod + "\n" + content + "EOF\n";
}

// Perl code that leaves its name in kUserCodeRan when it runs.
std::string perlModuleLeaving(const std::string& name) {
  return "open(my $f, '>>', '" + std::string(kUserCodeRan) + "') and print $f \"" + name + " as $<\\n\";\n1;\n";
}

// Root puts the user in the group vxadmins and shares `path` with it
// (root:vxadmins 0664), as an administrator shares a file with a team.
std::string sharedWithTheGroup(const std::string& path) {
  return "groupadd vxadmins && usermod -a -G vxadmins " + kAttacker + " && chown root:vxadmins " + path +
         " && chmod 664 " + path;
}

// The user keeps a set-user-ID copy of bash.
const std::string kSetuidShell = "cp /bin/bash ~/rootsh && chmod 4755 ~/rootsh";

// The fallback shell and its copies are the default source, never set-user-ID.
void fallbackShellIsThePlainShell() {
  for (const char* copy : {"/bin/vx.emergency.shell", "/usr/share/quorvaneks/bin/vx.emergency.shell",
                           "/etc/quorvanevx/vx.emergency.shell"}) {
    auto st = statPath(copy);
    ASSERT_TRUE(st) << copy;
    EXPECT_EQ(st->st_mode & (S_ISUID | S_ISGID), 0u) << copy;
    EXPECT_TRUE(readFile(copy) == readFile("/bin/sh")) << copy << " is not a copy of /bin/sh";
  }
}

// The run logged `record` when it refused the file, and the fallback shell is the plain shell.
std::function<void()> refusedWithThePlainShellLeft(std::string record) {
  return [record] {
    fallbackShellIsThePlainShell();
    EXPECT_TRUE(waitForSyslog(record));
  };
}

void sessionAuditingIsOn() { EXPECT_EQ(passwdLine(), "passwd: files quorvanevx"); }

// The cache restart runs in the background; its note says it has ended.
void cacheRestartRan() {
  for (int i = 0; i < 50 && !exists(kCacheRestarts); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(exists(kCacheRestarts));
}

// The user's folder ~/bin swapped for a link to /etc, the folder of the victims.
const std::string kSwapBinForEtc = "mv ~/bin ~/bin.old && ln -s /etc ~/bin";

// Root's files in /etc named as the drift the user makes in ~/bin, each of
// the kind its repair step would act on: an old program beside a command,
// a second name of a command, a side file, a moved-aside program alone.
const std::string kVictimsInEtc =
    "cd /etc && echo old > oldtool && echo aside > oldtool.vxaudit && echo twice > twice && "
    "ln twice twice.vxaudit && echo side > tool.vxnew && echo alone > gone.vxaudit && "
    "for f in oldtool oldtool.vxaudit twice twice.vxaudit tool.vxnew gone.vxaudit debian_version; do sha256sum "
    "/etc/$f; done > /tmp/etc.sums";
const std::string kVictimsUntouched =
    "sha256sum -c --quiet /tmp/etc.sums && test \"$(stat -c %h /etc/twice)\" = 2 && test ! -e /etc/gone && "
    "test ! -L /etc/debian_version && test ! -e /etc/debian_version.vxaudit && test ! -e /etc/qvxsh && "
    "! grep -q /etc/ /var/lib/dpkg/diversions";

// The repair could mend none of the findings and claims none repaired.
void nothingClaimedRepaired() {
  ASSERT_TRUE(waitForSyslog("Repair: "));
  for (const std::string& record : syslogRecords()) EXPECT_EQ(record.find("Repaired: "), std::string::npos) << record;
}

// Beside the user's wrapped commands: FIFOs at moved-aside names (of a
// tracked command and beside an unwrapped one) and links that loop (a
// tracked command, a name with a moved-aside name beside it). The listing
// of ~/bin is kept to show that the run changed nothing there.
const std::string kFifosAndLoops =
    "cd ~/bin && rm tool.vxaudit && mkfifo tool.vxaudit && cp /usr/bin/true other && mkfifo other.vxaudit && "
    "rm cmd && ln -s cmd cmd && ln -s loop loop && : > loop.vxaudit && ls -la --full-time ~/bin > /tmp/bin.before";

// A read-only run over them, which ends with `status` and leaves ~/bin as it was.
Attack overFifosAndLoops(const char* name, std::vector<std::string> attacked, int status) {
  return {.name = name,
          .prepareAsUser = "mkdir ~/bin && cp /usr/bin/true ~/bin/tool && cp /usr/bin/true ~/bin/cmd",
          .before = {{"-e", "-c", kHome + "/bin/tool"}, {"-e", "-c", kHome + "/bin/cmd"}},
          .between = kFifosAndLoops,
          .attacked = std::move(attacked),
          .status = status,
          .victimCheck = "ls -la --full-time " + kHome + "/bin | cmp - /tmp/bin.before"};
}

const Attack kAttacks[] = {
    // The folder is swapped for a link to /etc after root checked the
    // command and placed the shell copy, before the command is moved aside.
    {.name = "EnableFolderSwappedBetweenCheckAndChange",
     .prepare = "cp -p /etc/shadow /tmp/shadow.before",
     .prepareAsUser = "mkdir ~/bin && : > ~/bin/shadow && chmod 755 ~/bin/shadow",
     .before = {{"-q"}},  // the fallback shell is in place: the first rename is the shell copy's
     .attacked = {"-e", "-c", kHome + "/bin/shadow"},
     .pause = after("rename,renameat,renameat2", "mv ~/bin ~/bin.old && ln -s /etc ~/bin"),
     .victimCheck = "cmp /etc/shadow /tmp/shadow.before && test ! -L /etc/shadow && "
                    "test ! -e /etc/shadow.vxaudit && test ! -e /etc/qvxsh"},
    // The folder of a suspended command is swapped for a link to /etc
    // before the resume wraps it again.
    {.name = "ResumeFolderSwappedWhileSuspended",
     .prepare = "cp -p /etc/hosts /tmp/hosts.before",
     .prepareAsUser = "mkdir ~/bin && cp /usr/bin/true ~/bin/hosts",
     .before = {{"-e", "-c", kHome + "/bin/hosts"}, {"-s"}},
     .between = "mv ~/bin ~/bin.old && ln -s /etc ~/bin",
     .attacked = {"-r"},
     .victimCheck = "cmp /etc/hosts /tmp/hosts.before && test ! -L /etc/hosts && "
                    "test ! -e /etc/hosts.vxaudit && getent hosts localhost"},
    // A tracked wrapper pointed at a FIFO, an empty shell copy beside it:
    // the tracking rewrite of an unrelated command compares the two.
    {.name = "DisableCommandWithAFifoAtATrackedWrapper",
     .prepareAsUser = "mkdir ~/bin && cp /usr/bin/true ~/bin/tool",
     .before = {{"-e", "-c", kHome + "/bin/tool"}, {"-e", "-c", "/usr/bin/id"}},
     .between = "cd ~/bin && mkfifo fifo && ln -sfn fifo tool && rm qvxsh && : > qvxsh",
     .attacked = {"-d", "-c", "/usr/bin/id"},
     .victimCheck = "test ! -L /usr/bin/id && test ! -e /usr/bin/id.vxaudit"},
    // The twin folder beside a shell in the user's folder is swapped for a
    // link to a private folder between its creation and its mode change.
    {.name = "EnableTwinFolderSwappedBeforeItsModeIsSet",
     .prepare =
         "mkdir -m 700 /root/private && cp /bin/sh ~/sh && chown " + kAttacker + " ~/sh && echo ~/sh >> /etc/shells",
     .attacked = {"-e"},
     .pause = after("mkdir,mkdirat", "mv ~/qvxx ~/qvxx.old && ln -s /root/private ~/qvxx",
                    {kHome, kHome + "/qvxx", kHome + "/qvxx/"}),
     .victimCheck = "test \"$(stat -c %a /root/private)\" = 700 && test -z \"$(ls -A /root/private)\""},
    // The twin folder is swapped for a link to /etc before session auditing
    // is disabled, which clears old twins from it.
    {.name = "DisableTwinFolderSwappedForALink",
     .prepare = "touch /etc/canary.old && cp /bin/sh ~/sh && chown " + kAttacker + " ~/sh && echo ~/sh >> /etc/shells",
     .before = {{"-e"}},
     .between = "mv ~/qvxx ~/qvxx.old && ln -s /etc ~/qvxx",
     .attacked = {"-d"},
     .victimCheck = "test -e /etc/canary.old"},
    // A group member names their set-user-ID shell as the fallback shell source.
    {.name = "GroupWritableConfiguration",
     .prepare = sharedWithTheGroup(kConfig),
     .prepareAsUser = kSetuidShell + " && echo \"fallback.shell.source = $HOME/rootsh\" >> " + kConfig,
     .attacked = {"-q"},
     .status = 0,
     .check =
         refusedWithThePlainShellLeft("Error in parsing /etc/quorvanevx/quorvanevx.conf because of security reason.")},
    // The same through the list file the configuration names.
    {.name = "GroupWritableListFile",
     .prepare = std::string("echo 'fallback.shell.source = file:") + kListFile + "' >> " + kConfig +
                " && echo /bin/sh > " + kListFile + " && " + sharedWithTheGroup(kListFile),
     .prepareAsUser = kSetuidShell + " && echo \"$HOME/rootsh\" > " + kListFile,
     .attacked = {"-q"},
     .status = 0,
     .check = refusedWithThePlainShellLeft("Error in parsing fallback.shell.source because of security reason.")},
    // Root's environment names the user's Perl library: the NSS edit script would load its strict.pm.
    {.name = "Perl5libOfTheUser",
     .prepareAsUser = writes("~/lib/strict.pm", perlModuleLeaving("PERL5LIB")),
     .attacked = {"-e"},
     .env = {"PERL5LIB=" + kHome + "/lib"},
     .status = 0,
     .check = sessionAuditingIsOn},
    {.name = "Perl5optOfTheUser",
     .prepareAsUser = writes("~/lib/Hello.pm", perlModuleLeaving("PERL5OPT")),
     .attacked = {"-e"},
     .env = {"PERL5OPT=-I" + kHome + "/lib -MHello"},
     .status = 0,
     .check = sessionAuditingIsOn},
    // Root's BASH_ENV names the user's file: a cache restart script in bash would source it.
    {.name = "BashEnvOfTheUser",
     .prepare = writes(kNscdScript, std::string("#!/bin/bash\necho restarted >> ") + kCacheRestarts + "\n", "755"),
     .prepareAsUser = writes("~/env.sh", std::string("echo BASH_ENV as $(id -u) >> ") + kUserCodeRan + "\n"),
     .attacked = {"-e"},
     .env = {"BASH_ENV=" + kHome + "/env.sh"},
     .status = 0,
     .check =
         [] {
           sessionAuditingIsOn();
           cacheRestartRan();
         }},
    // Root binds the host from the user's folder, where the user left an ldaprc
    // that would bind the directory client's socket to an address the host lacks.
    {.name = "LdaprcInRootsWorkingFolder",
     .directory = true,
     .prepareAsUser = writes("~/work/ldaprc", "SOCKET_BIND_ADDRESSES 192.0.2.1\n"),
     .attacked = {"-i", "Staging"},
     .cwd = kHome + "/work",
     .status = 0,
     .check = [] { EXPECT_EQ(readFile("/var/quorvanevx/kset.vx.installation.id"), kStagingId); }},
    // The side names a wrap places its shell copy and its link through are
    // fixed: the user plants a link to a root file at one and a FIFO at the
    // other. The link is swept; the FIFO, not the tool's kind of file, is
    // left, so the wrap is refused and the command stays as it was.
    {.name = "SideNamesPlantedBeforeAWrap",
     .prepare = "printf 'precious\\n' > /etc/victim",
     .prepareAsUser = "mkdir ~/bin && cp /usr/bin/true ~/bin/tool && ln -s /etc/victim ~/bin/qvxsh.vxnew && "
                      "mkfifo ~/bin/tool.vxnew",
     .attacked = {"-e", "-c", kHome + "/bin/tool"},
     .status = 2,
     .victimCheck = "test \"$(cat /etc/victim)\" = precious && test ! -L /etc/victim",
     .check =
         [] {
           EXPECT_EQ(readLink(kHome + "/bin/tool"), "");
           EXPECT_EQ(readFile(kHome + "/bin/tool"), readFile("/usr/bin/true"));
           EXPECT_FALSE(exists(kHome + "/bin/tool.vxaudit"));
         }},
    // The drift scan is reading ~/bin (its old programs, second name, side
    // file, moved-aside program alone and a program put over a tracked
    // command); the user swaps the folder for a link to /etc before the
    // repair steps reopen it to mend each.
    {.name = "RepairFolderSwappedAfterTheScan",
     .prepare = kVictimsInEtc,
     .prepareAsUser = "mkdir ~/bin && cp /usr/bin/true ~/bin/tool && cp /usr/bin/true ~/bin/debian_version",
     .before = {{"-e", "-c", kHome + "/bin/tool"}, {"-e", "-c", kHome + "/bin/debian_version"}},
     .between = "cd ~/bin && : > tool.vxnew && cp /usr/bin/true oldtool && cp /usr/bin/true oldtool.vxaudit && "
                "cp /usr/bin/true twice && ln twice twice.vxaudit && cp /usr/bin/true gone.vxaudit && "
                "rm debian_version && cp /usr/bin/true debian_version",
     .attacked = {"--repair"},
     .pause = after("getdents64", kSwapBinForEtc, {kHome + "/bin"}),
     .status = 2,
     .victimCheck = kVictimsUntouched,
     .check = nothingClaimedRepaired},
    // A wrapper whose moved-aside program the user removed: the folder is
    // swapped after the repair checked the wrapper and before the unwrap
    // reopens the folder to remove it. Root's link of that name in /etc stays.
    {.name = "RepairFolderSwappedBeforeAWrapperIsRemoved",
     .prepare = "ln -s qvxsh /etc/tool",
     .prepareAsUser = "mkdir ~/bin && cp /usr/bin/true ~/bin/tool",
     .before = {{"-e", "-c", kHome + "/bin/tool"}},
     .between = "rm ~/bin/tool.vxaudit",
     .attacked = {"--repair"},
     .pause = Pause{"readlinkat", 2, kSwapBinForEtc, {kHome + "/bin"}},  // the scan's look, then the repair's check
     .status = 2,
     .victimCheck = "test \"$(readlink /etc/tool)\" = qvxsh"},
    // A program put over a tracked command, named as a packaged file in
    // /etc: the folder is swapped once the wrap has placed the shell copy.
    // The file is not wrapped and no diversion is registered for it.
    {.name = "RepairWrapFolderSwappedBeforeTheMoveAside",
     .prepare = kVictimsInEtc,
     .prepareAsUser = "mkdir ~/bin && cp /usr/bin/true ~/bin/debian_version",
     .before = {{"-e", "-c", kHome + "/bin/debian_version"}},
     .between = "cd ~/bin && rm debian_version && cp /usr/bin/true debian_version",
     .attacked = {"--repair"},
     .pause = after("rename,renameat,renameat2", kSwapBinForEtc),
     .status = 2,
     .victimCheck = kVictimsUntouched},
    // FIFOs and link loops in a user's folder where the read-only runs look.
    overFifosAndLoops("VerifyOverFifosAndLinkLoops", {"--verify"}, 1),
    overFifosAndLoops("StateReportOverFifosAndLinkLoops", {"-q", "--json"}, 0),
};

}  // namespace

TEST_P(AttackTable, LeavesTheVictimAloneAndTheRunFinishes) { play(GetParam()); }

INSTANTIATE_TEST_SUITE_P(ByAUser, AttackTable, ::testing::ValuesIn(kAttacks), attackName);
