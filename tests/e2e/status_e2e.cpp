// The status report (-q) against a real directory server: which binding is
// reported, the listing when there is none, and the audited link list.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <thread>

#include "directory_fixture.h"
#include "e2e.h"
#include "lrpc/lrpc_server.h"
#include "lrpc/message_table.h"

using namespace vx::e2e;

namespace {

// Installations are listed by name, Production before Staging. Tests that add DefaultInstallation
// expect it first.
const std::string kListing = "Valid installations:\n   Production\n   Staging\n";
// Last line of a report when no login shell is an audited link.
const std::string kNoLinks = "Vexilor is not configured for per command auditing.\n";

// Writes the identifier as given, mode 0600. An empty id writes an empty file, which
// EmptyBindingFallsBackToTheDefaultInstallation relies on.
void bindLocally(const std::string& id) {
  makeDirs("/var/quorvanevx");
  writeFile("/var/quorvanevx/kset.vx.installation.id", id, 0600);
}

// Standard output without the NSS line, which belongs to the daemon query.
std::string withoutNssLine(const std::string& out) {
  std::string kept;
  for (const std::string& line : lines(out))
    if (line.rfind("Vexilor NSS module: ", 0) != 0) kept += line + "\n";
  return kept;
}

// Login shells that are links to the product shell, in several forms:
// bsh names it by its base name elsewhere, ksh2 by the plain name beside it,
// zsh2 points at a copy under another name. Plus shells that are not audited.
void makeAuditedLinks() {
  makeDirs("/usr/local/bin");
  makeDirs("/opt/tools");
  makeDirs("/opt/other");
  std::string shellBytes = readFile("/bin/sh");
  writeFile("/usr/local/bin/qvxsh", shellBytes, 0755);
  writeFile("/opt/tools/auditsh", shellBytes, 0755);
  writeFile("/opt/other/qvxsh", "#!/bin/sh\n", 0755);
  ASSERT_EQ(symlink("/opt/other/qvxsh", "/usr/local/bin/bsh"), 0);
  ASSERT_EQ(symlink("qvxsh", "/usr/local/bin/ksh2"), 0);
  ASSERT_EQ(symlink("/opt/tools/auditsh", "/usr/local/bin/zsh2"), 0);
  ASSERT_EQ(symlink("/bin/bash", "/usr/local/bin/plainsh"), 0);
  writeFile("/etc/shells",
            "/bin/sh\n/usr/local/bin/zsh2\n/usr/local/bin/plainsh\n/usr/local/bin/ksh2\n/usr/local/bin/bsh\n");
}

// zsh2 shows its target because that file is named auditsh, not qvxsh. bsh and ksh2 reach files
// named qvxsh. The space after "command(s): " and the closing blank line belong to the expected
// text.
const std::string kAuditedLinks =
    "Vexilor is configured to audit the following command(s): \n"
    "   /usr/local/bin/bsh\n"
    "   /usr/local/bin/ksh2\n"
    "   /usr/local/bin/zsh2 (linked to /opt/tools/auditsh)\n"
    "\n";

TEST(StatusReport, NoBindingListsTheInstallations) {
  Directory directory(sampleInstallations());
  // With no binding the report says so, then lists the installations.
  RunResult r = vxcontrol({"-q"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(withoutNssLine(r.out), "The installation has not been configured for this machine.\n" + kListing + kNoLinks);
}

TEST(StatusReport, RunWithoutOptionsIsTheQuery) {
  Directory directory(sampleInstallations());
  bindLocally(kStagingId);
  // An empty argument list gives the same report as -q.
  RunResult r = vxcontrol({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(withoutNssLine(r.out), "This machine has been configured locally to use installation 'Staging'\n" + kNoLinks);
}

TEST(StatusReport, LocalBindingMadeWithTheTool) {
  Directory directory(sampleInstallations());
  // -i binds by installation name. The next query reports that binding as a local one.
  ASSERT_EQ(vxcontrol({"-i", "Production"}).status, 0);
  RunResult r = vxcontrol({"-q"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(withoutNssLine(r.out),
            "This machine has been configured locally to use installation 'Production'\n" + kNoLinks);
}

TEST(StatusReport, PolicyTakesPrecedence) {
  Directory directory(sampleInstallations());
  // The local file names an installation that does not exist, so the Production answer shows the
  // policy was used instead.
  bindLocally("no-such-installation");  // would fail if it were read
  writePolicy(std::string("InstallationGuid;;;") + kProductionGuid + "@corp.example\n");
  RunResult r = vxcontrol({"-q"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(withoutNssLine(r.out),
            "This machine has been configured through group policy to use installation 'Production'\n" + kNoLinks);
}

// An empty binding file falls back to the installation named DefaultInstallation. The report then
// records its id (mode 0600) and name (mode 0644).
TEST(StatusReport, EmptyBindingFallsBackToTheDefaultInstallation) {
  std::vector<ScpObject> objects = sampleInstallations();
  objects.push_back(installationObject("DefaultInstallation", "inst-default", "aaaaaaaa-0000-4000-8000-00000000000d"));
  Directory directory(objects);
  bindLocally("");
  RunResult r = vxcontrol({"-q"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(withoutNssLine(r.out),
            "This machine has been configured locally to use installation 'DefaultInstallation'\n" + kNoLinks);
  EXPECT_EQ(readFile("/var/quorvanevx/kset.vx.installation.id"), "inst-default");
  EXPECT_EQ(lstatPath("/var/quorvanevx/kset.vx.installation.id")->st_mode & 0777, 0600u);
  EXPECT_EQ(readFile("/var/quorvanevx/kset.vx.installation.name"), "DefaultInstallation");
  EXPECT_EQ(lstatPath("/var/quorvanevx/kset.vx.installation.name")->st_mode & 0777, 0644u);

  // The recorded identifier is read from now on.
  r = vxcontrol({"-q"});
  EXPECT_EQ(withoutNssLine(r.out),
            "This machine has been configured locally to use installation 'DefaultInstallation'\n" + kNoLinks);
}

TEST(StatusReport, OnlyTheIdentifierSearchFallsBackToTheDomain) {
  std::vector<ScpObject> objects = sampleInstallations();
  objects.push_back(installationObject("DefaultInstallation", "inst-default", "aaaaaaaa-0000-4000-8000-00000000000d"));
  DirectoryOptions options;
  // Identifier lookups still succeed by falling back to the domain. The search by name for the
  // default installation has no such fallback, so it fails. The report still lists all three
  // installations, and the exit status stays 0.
  options.forest = false;  // forest-wide searches fail
  Directory directory(objects, options);

  bindLocally(kStagingId);
  RunResult r = vxcontrol({"-q"});
  EXPECT_EQ(withoutNssLine(r.out), "This machine has been configured locally to use installation 'Staging'\n" + kNoLinks);

  bindLocally("");  // the default installation is searched by name, forest-wide only
  r = vxcontrol({"-q"});
  EXPECT_EQ(withoutNssLine(r.out),
            "Error while loading installation information: Unable to search for installation information in Active "
            "Directory: No forest-wide search base is configured\n"
            "Valid installations:\n   DefaultInstallation\n   Production\n   Staging\n" + kNoLinks);
  EXPECT_EQ(r.status, 0);
}

TEST(StatusReport, FailuresAreReportedAndTheReportGoesOn) {
  // One failure scene per row. shellListUnreadable puts a directory in place of /etc/shells. links
  // is the expected tail of the report, kNoLinks by default.
  struct Case {
    const char* name;
    bool directoryUp;
    std::string binding;
    std::string policy;
    std::string expected;
    bool shellListUnreadable = false;
    std::string links = kNoLinks;
  } cases[] = {
      {"directory down", false, kStagingId, "",
       "Error while loading installation information: Unable to connect to ksagent: Cannot contact the directory "
       "server\n"
       "Error while getting available installations: Unable to connect to ksagent: Cannot contact the directory "
       "server\n"},
      {"unknown binding", true, "gone", "",
       "Error while loading installation information: No installations found with ID 'gone'\n" + kListing},
      // Filter characters in a binding match only themselves, never every installation.
      {"wildcard binding", true, "inst-*", "",
       "Error while loading installation information: No installations found with ID 'inst-*'\n" + kListing},
      {"malformed policy", true, "", "Foo;1;2\n",
       "Error while loading installation information: Badly formatted policy: Foo;1;2\n" + kListing},
      {"policy installation missing", true, "", "InstallationGuid;;;00010203-0405-0607-0809-0a0b0c0d0e0f@corp.example\n",
       "Error while loading installation information: Unable to find installation SCP with GUID "
       "00010203-0405-0607-0809-0a0b0c0d0e0f: No such object in the directory\n" +
           kListing},
      {"bad binding file", true, "two\nlines\n", "",
       "Error while loading installation information: Control character is disallowed in "
       "/var/quorvanevx/kset.vx.installation.id file.\n" +
           kListing},
      {"unreadable shell list", true, kProductionId, "",
       "This machine has been configured locally to use installation 'Production'\n", true,
       "Error while listing the audited commands: Fail to read /etc/shells: Is a directory\n"},
  };
  // The original shell list is saved once so each row can restore it after a row that replaced it
  // with a directory.
  const std::string shells = readFile("/etc/shells");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // removeAll runs first because the previous row may have left a directory, which writeFile
    // could not overwrite.
    removeAll("/etc/shells");
    if (c.shellListUnreadable)
      makeDirs("/etc/shells");
    else
      writeFile("/etc/shells", shells);
    // Clears any binding the previous row wrote.
    removeAll("/var/quorvanevx");
    // A fresh server for each row. stop() leaves it down for the "directory down" row.
    Directory directory(sampleInstallations());
    if (!c.directoryUp) directory.stop();
    // Here an empty binding writes no file at all, which differs from bindLocally("").
    if (!c.binding.empty()) bindLocally(c.binding);
    if (!c.policy.empty()) writePolicy(c.policy);
    RunResult r = vxcontrol({"-q"});
    // Every failure is printed in the report, and the exit status stays 0.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(withoutNssLine(r.out), c.expected + c.links);
  }
}

TEST(StatusReport, AuditedLinksInByteOrder) {
  Directory directory(sampleInstallations());
  bindLocally(kProductionId);
  makeAuditedLinks();
  RunResult r = vxcontrol({"-q"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(withoutNssLine(r.out),
            "This machine has been configured locally to use installation 'Production'\n" + kAuditedLinks);
}

// With another product-shell name configured, the links to a file of that
// name are the audited ones, shown without their target.
TEST(StatusReport, AuditedLinksWithAnotherShellName) {
  // With the shell name set to auditsh, only zsh2 (its target is /opt/tools/auditsh) is audited,
  // and it is shown without "(linked to …)".
  Directory directory(sampleInstallations());
  bindLocally(kProductionId);
  makeAuditedLinks();
  makeDirs("/etc/quorvanevx");
  writeFile("/etc/quorvanevx/quorvanevx.conf", "vxsh.shell.name = auditsh\n");
  RunResult r = vxcontrol({"-q"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(withoutNssLine(r.out),
            "This machine has been configured locally to use installation 'Production'\n"
            "Vexilor is configured to audit the following command(s): \n"
            "   /usr/local/bin/zsh2\n"
            "\n");
}

TEST(StatusReport, WholeReportWithTheDaemonRunning) {
  Directory directory(sampleInstallations());
  bindLocally(kStagingId);
  makeAuditedLinks();
  // A stub agent and a passwd line naming quorvanevx, so the NSS line reads Active.
  writeFile("/usr/sbin/ksagent", "#!/bin/sh\nexit 0\n", 0755);
  writeFile("/etc/nsswitch.conf", "passwd:         files quorvanevx\ngroup:          files\n");
  // The shell starts vxd in the background and echoes its PID, which stoi parses for the kill
  // below.
  RunResult daemon = shell("/usr/sbin/vxd >/tmp/vxd.log 2>&1 & echo $!");
  int pid = std::stoi(daemon.out);
  // Polls for the socket for up to 100 × 50 ms = 5 s. If it never appears, the test goes on and
  // the output comparison fails.
  for (int i = 0; i < 100 && !exists("/var/quorvanevx/audit"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  RunResult r = vxcontrol({"-q"});
  // vxd is stopped only after the query, so it ran for the whole report.
  kill(pid, SIGTERM);
  EXPECT_EQ(r.status, 0);
  // Here the whole standard output is compared without filtering, the NSS line included.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "This machine has been configured locally to use installation 'Staging'\n"
                   "Vexilor NSS module: Active\n" + kAuditedLinks);
}

TEST(StatusReport, DaemonDownGivesTheFailureOnStandardError) {
  Directory directory(sampleInstallations());
  RunResult r = vxcontrol({"-q"});
  EXPECT_EQ(r.status, 0);
  // With no daemon the NSS line is left out of standard output, and the failure goes to standard
  // error.
  EXPECT_EQ(r.out.find("Vexilor NSS module: "), std::string::npos) << r.out;
  EXPECT_EQ(r.err.rfind("Fail to query daemon: ", 0), 0u) << r.err;
}

// A daemon whose answer to VXQueryIsHooked holds no bool: the report names
// an unknown exception on standard error and goes on.
TEST(StatusReport, ReplyWithoutTheBoolIsAnUnknownException) {
  Directory directory(sampleInstallations());
  const char* path = "/var/quorvanevx/audit";
  makeDirs("/var/quorvanevx");
  // bind fails when the path already exists, so any old socket file is removed first.
  removeAll(path);
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // addr is zeroed and at most size−1 bytes are copied, so sun_path stays NUL-terminated.
  strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  std::thread daemon([listener] {
    struct pollfd p = {listener, POLLIN, 0};
    // If vxcontrol has not connected within 30000 ms, the thread ends without serving.
    if (poll(&p, 1, 30000) != 1) return;
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    lrpc::ServerConnection c;
    c.fd = fd;
    c.table = vxMessageTable();
    c.timeout = 5;
    lrpc::FrameHeader header;
    bool headerRead = false;
    LrpcMessage* request = nullptr;
    if (lrpc::serverHandshake(c) == 0 && lrpc::serverReadRequest(c, header, headerRead, &request) == 0) {
      int code = 0;
      // A VXQueryIsHooked reply is built and finished with no bool added, which is the malformed
      // answer under test.
      LrpcMessage* reply = lrpc_msg_create(kMsgVXQueryIsHooked, vxMessageTable(), LRPC_V5_HEADER, &code);
      lrpc_msg_finish(reply);
      lrpc::serverSendReply(c, header, reply, 0);
      lrpc_msg_free(reply);
    }
    lrpc_msg_free(request);
    char byte;
    // Reads until the client closes, so the connection stays open until vxcontrol has read the
    // reply and hung up.
    while (read(fd, &byte, 1) > 0) {
    }
    close(fd);
  });
  RunResult r = vxcontrol({"-q"});
  // Joined only after vxcontrol returns. The poll timeout bounds the wait if no connection was
  // made.
  daemon.join();
  close(listener);
  EXPECT_EQ(r.status, 0);
  // Exactly this line on standard error, and nothing else.
  EXPECT_EQ(r.err, "Fail to query daemon: Unknown exception\n");
  EXPECT_EQ(r.out.find("Vexilor NSS module: "), std::string::npos) << r.out;
}

}  // namespace
