// The status report (-q) against a real directory server: which binding is
// reported, the listing when there is none, and the audited link list.
#include <gtest/gtest.h>
#include <unistd.h>

#include "directory_fixture.h"
#include "e2e.h"

using namespace vx::e2e;

namespace {

const std::string kListing = "Valid installations:\n   Production\n   Staging\n";
const std::string kNoLinks = "Vexilor is not configured for per command auditing.\n";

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

TEST(StatusReport, NoBindingListsTheInstallations) {
  Directory directory(sampleInstallations());
  RunResult r = vxcontrol({"-q"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(withoutNssLine(r.out), "The installation has not been configured for this machine.\n" + kListing + kNoLinks);
}

TEST(StatusReport, RunWithoutOptionsIsTheQuery) {
  Directory directory(sampleInstallations());
  bindLocally(kStagingId);
  RunResult r = vxcontrol({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(withoutNssLine(r.out), "This machine has been configured locally to use installation 'Staging'\n" + kNoLinks);
}

TEST(StatusReport, LocalBindingMadeWithTheTool) {
  Directory directory(sampleInstallations());
  ASSERT_EQ(vxcontrol({"-i", "Production"}).status, 0);
  RunResult r = vxcontrol({"-q"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(withoutNssLine(r.out),
            "This machine has been configured locally to use installation 'Production'\n" + kNoLinks);
}

TEST(StatusReport, PolicyTakesPrecedence) {
  Directory directory(sampleInstallations());
  bindLocally("no-such-installation");  // would fail if it were read
  writePolicy(std::string("InstallationGuid;;;") + kProductionGuid + "@corp.example\n");
  RunResult r = vxcontrol({"-q"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(withoutNssLine(r.out),
            "This machine has been configured through group policy to use installation 'Production'\n" + kNoLinks);
}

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
}

TEST(StatusReport, FailuresAreReportedAndTheReportGoesOn) {
  struct Case {
    const char* name;
    bool directoryUp;
    std::string binding;
    std::string policy;
    std::string expected;
  } cases[] = {
      {"directory down", false, kStagingId, "",
       "Error while loading installation information: Unable to connect to ksagent: Cannot contact the directory "
       "server\n"
       "Error while getting available installations: Unable to connect to ksagent: Cannot contact the directory "
       "server\n"},
      {"unknown binding", true, "gone", "",
       "Error while loading installation information: No installations found with ID 'gone'\n" + kListing},
      {"malformed policy", true, "", "Foo;1;2\n",
       "Error while loading installation information: Badly formatted policy: Foo;1;2\n" + kListing},
      {"bad binding file", true, "two\nlines\n", "",
       "Error while loading installation information: Control character is disallowed in "
       "/var/quorvanevx/kset.vx.installation.id file.\n" +
           kListing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    removeAll("/var/quorvanevx");
    Directory directory(sampleInstallations());
    if (!c.directoryUp) directory.stop();
    if (!c.binding.empty()) bindLocally(c.binding);
    if (!c.policy.empty()) writePolicy(c.policy);
    RunResult r = vxcontrol({"-q"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(withoutNssLine(r.out), c.expected + kNoLinks);
  }
}

TEST(StatusReport, DaemonDownGivesTheFailureOnStandardError) {
  Directory directory(sampleInstallations());
  RunResult r = vxcontrol({"-q"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("Vexilor NSS module: "), std::string::npos) << r.out;
  EXPECT_EQ(r.err.rfind("Fail to query daemon: ", 0), 0u) << r.err;
}

}  // namespace
