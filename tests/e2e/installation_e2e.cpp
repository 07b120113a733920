// Binding the host to an installation with -i against a real directory
// server: exact names, the key-set files, and group policy in force.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "directory_fixture.h"
#include "e2e.h"

using namespace vx::e2e;

namespace {

// The bound installation's id is stored with mode 0600 and its name with mode 0644.
const std::string kIdFile = "/var/quorvanevx/kset.vx.installation.id";
const std::string kNameFile = "/var/quorvanevx/kset.vx.installation.name";

// The result is 0 for a missing path, so mode checks fail instead of dereferencing an empty
// result.
mode_t modeOf(const std::string& path) {
  auto st = lstatPath(path);
  return st ? st->st_mode & 07777 : 0;
}

TEST(Installation, BindsByExactName) {
  Directory directory(sampleInstallations());
  // Starting without the folder shows the tool creates it with mode 0755.
  removeAll("/var/quorvanevx");  // the store creates its directory
  // A successful bind prints nothing on either stream.
  RunResult r = vxcontrol({"-i", "Staging"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile(kIdFile), kStagingId);
  EXPECT_EQ(modeOf(kIdFile), 0600u);
  EXPECT_EQ(readFile(kNameFile), "Staging");
  EXPECT_EQ(modeOf(kNameFile), 0644u);
  EXPECT_TRUE(S_ISDIR(statPath("/var/quorvanevx")->st_mode));
  EXPECT_EQ(modeOf("/var/quorvanevx"), 0755u);

  // Binding again replaces both values.
  EXPECT_EQ(vxcontrol({"-i", "Production"}).status, 0);
  // The second bind overwrites both files with Production's values.
  EXPECT_EQ(readFile(kIdFile), kProductionId);
  EXPECT_EQ(readFile(kNameFile), "Production");
}

// An entry whose GUID does not parse is reported and skipped; the others are still offered.
TEST(Installation, EntryWithAMalformedGuidIsSkipped) {
  std::vector<ScpObject> objects = sampleInstallations();
  ScpObject broken = installationObject("Broken", "inst-broken-1", "0badc0de-0000-4000-8000-000000000001");
  // The GUID is set to the three bytes "abc", which the message reports as hex 616263. The broken
  // entry is placed second, so the entries after it must still be read.
  broken.guidWire = "abc";
  objects.insert(objects.begin() + 1, broken);
  Directory directory(objects);
  RunResult r = vxcontrol({"-i", "Staging"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Unable to retrieve information from installation SCP cn=" + broken.cn + ",ou=Vexilor," +
                       kDirectorySuffix + ": Unable to retrieve the installation's GUID: Bad GUID format 616263\n");
  EXPECT_EQ(readFile(kNameFile), "Staging");
}

// Two installations of one name: the first the directory lists is bound.
TEST(Installation, FirstOfTwoSameNameInstallationsIsBound) {
  std::vector<ScpObject> objects = sampleInstallations();
  // The duplicate is appended after the original Staging, so the original's id is the one
  // expected.
  objects.push_back(installationObject("Staging", "inst-staging-2", "0badc0de-0000-4000-8000-000000000002"));
  Directory directory(objects);
  RunResult r = vxcontrol({"-i", "Staging"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(readFile(kIdFile), kStagingId);
}

// Names are matched with case. A refused name writes neither file and lists the valid names.
TEST(Installation, NameDifferingInCaseIsRefusedWithTheListing) {
  Directory directory(sampleInstallations());
  RunResult r = vxcontrol({"-i", "staging"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out,
            "The installation name 'staging' is not valid.\n"
            "Valid installations:\n"
            "   Production\n"
            "   Staging\n");
  EXPECT_FALSE(exists(kIdFile));
  EXPECT_FALSE(exists(kNameFile));
}

TEST(Installation, PolicyInstallationForbidsLocalChoice) {
  std::vector<ScpObject> objects = sampleInstallations();
  // Reading the list would report this broken object; the policy refusal must not.
  ScpObject broken = installationObject("Broken", "b", "11111111-2222-3333-4444-555555555555");
  broken.keywords[0] = "Version:quorvane.zendral.installation.1";
  objects.push_back(broken);
  Directory directory(objects);
  // Policy lines have four ';'-separated fields. The "Other" line is ignored. The InstallationGuid
  // line's last field is GUID@domain naming Production, so asking for Staging is refused.
  writePolicy(std::string("Other;1;2;3\nInstallationGuid;0;x;") + kProductionGuid + "@corp.example\n");
  RunResult r = vxcontrol({"-i", "Staging"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out,
            "This machine has been configured through group policy to use installation 'Production'.\n"
            "You may not override this configuration locally.\n");
  EXPECT_FALSE(exists(kIdFile));
}

TEST(Installation, PolicyGuidWithoutDomainIsFoundInTheForest) {
  Directory directory(sampleInstallations());
  // The GUID is in braces with no domain; it is still found and resolved to Staging.
  writePolicy(std::string("InstallationGuid;;;{") + kStagingGuid + "}\n");
  RunResult r = vxcontrol({"-i", "Staging"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out,
            "This machine has been configured through group policy to use installation 'Staging'.\n"
            "You may not override this configuration locally.\n");
}

TEST(Installation, PolicyGuidNotInTheDirectory) {
  Directory directory(sampleInstallations());
  // A policy GUID with no matching directory entry is refused with status 2, and the GUID is named
  // in the message.
  writePolicy("InstallationGuid;;;00010203-0405-0607-0809-0a0b0c0d0e0f@corp.example\n");
  RunResult r = vxcontrol({"-i", "Staging"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out,
            "This machine has been configured through group policy to use an installation with GUID "
            "00010203-0405-0607-0809-0a0b0c0d0e0f; however, no matching installation could be found in Active "
            "Directory.  Please fix the group policy setting for the installation.\n");
  EXPECT_FALSE(exists(kIdFile));
}

TEST(Installation, MalformedPolicyFile) {
  Directory directory(sampleInstallations());
  // "Foo;1;2" has three fields, so the whole file is refused even though a valid InstallationGuid
  // line follows; the message quotes the bad line.
  writePolicy("Other;1;2;3\nFoo;1;2\nInstallationGuid;;;" + std::string(kStagingGuid) + "\n");
  RunResult r = vxcontrol({"-i", "Staging"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "Failed to set installation: Badly formatted policy: Foo;1;2\n");
  EXPECT_FALSE(exists(kIdFile));
}

}  // namespace
