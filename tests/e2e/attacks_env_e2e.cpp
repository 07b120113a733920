// Attacks of a local user on a root run through what the run takes from
// around it: a configuration file or list file the user's group may write,
// the environment root exported, the folder root runs the tool from. Each
// row plants its attack as the user, runs the tool as root, and checks that
// the run finishes and the user gained nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "directory_fixture.h"
#include "host_scenarios.h"

using namespace vx::e2e;
using namespace vx::e2e::host;

namespace {

constexpr const char* kUser = "mallory";
constexpr const char* kGroup = "vxadmins";
constexpr const char* kHome = "/home/mallory";
// What the user's code leaves behind when a root run executes it.
constexpr const char* kUserCodeRan = "/tmp/user-code-ran";
constexpr const char* kListFile = "/etc/quorvanevx/fallback.lst";
constexpr const char* kCacheRestarts = "/tmp/cache-restarts";

// Runs a shell script as the user, with `input` on its standard input.
void asUser(const std::string& script, const std::string& input = "") {
  RunOptions options;
  options.input = input;
  RunResult r = runAs(kUser, {"sh", "-c", script}, options);
  ASSERT_EQ(r.status, 0) << script << "\n" << r.err;
}

// The user writes `content` to `path` (in a folder the user may write).
void userWrites(const std::string& path, const std::string& content) {
  asUser("mkdir -p \"$(dirname " + path + ")\" && cat > " + path, content);
}

// Code that leaves its name in kUserCodeRan when it runs.
std::string perlModuleLeaving(const std::string& name) {
  return "open(my $f, '>>', '" + std::string(kUserCodeRan) + "') and print $f \"" + name + " as $<\\n\";\n1;\n";
}

// The user, in the group `vxadmins`, keeps a set-user-ID copy of bash.
void userWithSetuidShell() {
  ASSERT_EQ(run({"groupadd", kGroup}).status, 0);
  ASSERT_EQ(run({"usermod", "-a", "-G", kGroup, kUser}).status, 0);
  asUser("cp /bin/bash ~/rootsh && chmod 4755 ~/rootsh");
}

// root:vxadmins 0664, as an administrator shares a file with a team.
void sharedWithTheGroup(const std::string& path) {
  ASSERT_EQ(run({"chown", std::string("root:") + kGroup, path}).status, 0);
  ASSERT_EQ(::chmod(path.c_str(), 0664), 0);
}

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

// The cache restart runs in the background; its note says it has ended.
void cacheRestartRan() {
  for (int i = 0; i < 50 && !exists(kCacheRestarts); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(exists(kCacheRestarts));
}

void sessionAuditingIsOn() { EXPECT_EQ(passwdLine(), "passwd: files quorvanevx"); }

struct Attack {
  std::string name;
  std::function<void()> plant;       // run as root; the user's part through asUser
  std::vector<std::string> args;     // the root run
  std::vector<std::string> env;      // what root has exported for it
  bool fromUsersFolder = false;      // root starts the tool in a folder the user owns
  bool directory = false;            // a directory server with the sample installations
  std::function<void()> check;       // what must hold once the root run is done
};

void PrintTo(const Attack& a, std::ostream* os) { *os << a.name; }

class UserAttack : public ::testing::TestWithParam<Attack> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(insideSandbox());
    createUser(kUser);
    writeConfig();
    writeFile("/etc/nsswitch.conf", "passwd: files\ngroup: files\n");
    writeFile("/etc/shells", "/bin/sh\n/bin/bash\n");
    installAgent();
  }
};

TEST_P(UserAttack, RootRunFinishesAndTheUserGainsNothing) {
  const Attack& attack = GetParam();
  std::optional<Directory> directory;
  if (attack.directory) directory.emplace(sampleInstallations());
  ASSERT_NO_FATAL_FAILURE(attack.plant());
  RunOptions options;
  options.env = attack.env;
  if (attack.fromUsersFolder) options.cwd = std::string(kHome) + "/work";
  std::vector<std::string> argv{kTool};
  argv.insert(argv.end(), attack.args.begin(), attack.args.end());
  RunResult r = run(argv, options);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  attack.check();
  EXPECT_FALSE(exists(kUserCodeRan)) << readFile(kUserCodeRan);
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, UserAttack,
    ::testing::Values(
        // A group member names their set-user-ID shell as the fallback shell source.
        Attack{"GroupWritableConfiguration",
               [] {
                 userWithSetuidShell();
                 sharedWithTheGroup(kConfig);
                 asUser(std::string("echo \"fallback.shell.source = $HOME/rootsh\" >> ") + kConfig);
               },
               {"-q"}, {}, false, false,
               [] {
                 fallbackShellIsThePlainShell();
                 EXPECT_TRUE(waitForSyslog("Error in parsing /etc/quorvanevx/quorvanevx.conf because of security reason."));
               }},
        // The same through the list file the configuration names.
        Attack{"GroupWritableListFile",
               [] {
                 userWithSetuidShell();
                 writeConfig(std::string("fallback.shell.source = file:") + kListFile + "\n");
                 writeFile(kListFile, "/bin/sh\n");
                 sharedWithTheGroup(kListFile);
                 asUser(std::string("echo \"$HOME/rootsh\" > ") + kListFile);
               },
               {"-q"}, {}, false, false,
               [] {
                 fallbackShellIsThePlainShell();
                 EXPECT_TRUE(waitForSyslog("Error in parsing fallback.shell.source because of security reason."));
               }},
        // Root's environment names the user's Perl library: the NSS edit script would load its strict.pm.
        Attack{"Perl5libOfTheUser", [] { userWrites(std::string(kHome) + "/lib/strict.pm", perlModuleLeaving("PERL5LIB")); },
               {"-e"}, {std::string("PERL5LIB=") + kHome + "/lib"}, false, false, sessionAuditingIsOn},
        Attack{"Perl5optOfTheUser", [] { userWrites(std::string(kHome) + "/lib/Hello.pm", perlModuleLeaving("PERL5OPT")); },
               {"-e"}, {std::string("PERL5OPT=-I") + kHome + "/lib -MHello"}, false, false, sessionAuditingIsOn},
        // Root's BASH_ENV names the user's file: a cache restart script in bash would source it.
        Attack{"BashEnvOfTheUser",
               [] {
                 writeFile(kNscdScript, std::string("#!/bin/bash\necho restarted >> ") + kCacheRestarts + "\n", 0755);
                 userWrites(std::string(kHome) + "/env.sh", std::string("echo BASH_ENV as $(id -u) >> ") + kUserCodeRan + "\n");
               },
               {"-e"}, {std::string("BASH_ENV=") + kHome + "/env.sh"}, false, false,
               [] {
                 sessionAuditingIsOn();
                 cacheRestartRan();
               }},
        // Root binds the host from the user's folder, where the user left an ldaprc
        // that would bind the directory client's socket to an address the host lacks.
        Attack{"LdaprcInRootsWorkingFolder",
               [] { userWrites(std::string(kHome) + "/work/ldaprc", "SOCKET_BIND_ADDRESSES 192.0.2.1\n"); },
               {"-i", "Staging"}, {}, true, true,
               [] { EXPECT_EQ(readFile("/var/quorvanevx/kset.vx.installation.id"), kStagingId); }}),
    [](const ::testing::TestParamInfo<Attack>& info) { return info.param.name; });

}  // namespace
