// The installation listing against a real directory server through the
// directory stand-in: duplicates, bad objects, an unreachable directory.
#include <gtest/gtest.h>

#include "directory_fixture.h"
#include "e2e.h"

using namespace vx::e2e;

namespace {

// Checks the installation list vxcontrol prints for an unknown name, using directory objects built
// from the sample installations, and the errors it prints when the directory cannot be used. Each
// test first edits the object list. It then constructs Directory from it, runs vxcontrol -i and
// compares the exit status and output exactly or by substring. The failure tests stop the server,
// give it no objects, or delete the client library before the run.
const std::string kListPrefix = "The installation name 'Nope' is not valid.\n";

TEST(DirectoryListing, DuplicateWithEqualContentAtAnotherLocation) {
  std::vector<ScpObject> objects = sampleInstallations();
  // The copy keeps all content of the first sample object but gets a new guid and container. The
  // expected output marks it as a duplication at a different location, not an error.
  ScpObject copy = objects[0];
  copy.guid = "aaaaaaaa-0000-4000-8000-000000000001";
  copy.container = "Mirror";
  objects.push_back(copy);
  Directory directory(objects);
  RunResult r = vxcontrol({"-i", "Nope"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, kListPrefix +
                       "Valid installations:\n"
                       "   Production\n"
                       "   Production (duplication of the previous at different location)\n"
                       "   Staging\n");
}

TEST(DirectoryListing, DuplicateNameWithDifferentContent) {
  std::vector<ScpObject> objects = sampleInstallations();
  // A second Staging with a different id, guid and container is listed, followed by the error
  // block. The trailing spaces in the expected lines are part of the tool's text.
  objects.push_back(installationObject("Staging", "inst-staging-2", "aaaaaaaa-0000-4000-8000-000000000002", "Lab"));
  Directory directory(objects);
  RunResult r = vxcontrol({"-i", "Nope"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, kListPrefix +
                       "Valid installations:\n"
                       "   Production\n"
                       "   Staging\n"
                       "   Staging\n"
                       "      Error: This entry has the same name as the previous installation \n"
                       "      but the content is different. \n"
                       "      Run 'vxinfo -d' as root to get more information.\n");
}

TEST(DirectoryListing, ObjectOfAnotherVersionIsReportedAndSkipped) {
  std::vector<ScpObject> objects = sampleInstallations();
  ScpObject other = installationObject("Old", "inst-old", "aaaaaaaa-0000-4000-8000-000000000003");
  // The expected message names the version in different letter case than the keyword, so the
  // tool's refusal text is compared literally.
  other.keywords[0] = "Version:quorvane.zendral.installation.1";  // found by the search, refused by the tool
  objects.push_back(other);
  ScpObject nameless = installationObject("", "inst-x", "aaaaaaaa-0000-4000-8000-000000000004");
  nameless.cn = "Nameless";
  // Dropping the last keyword leaves no InstallationName keyword, which the expected message
  // reports for this object.
  nameless.keywords.pop_back();
  objects.push_back(nameless);
  Directory directory(objects);
  RunResult r = vxcontrol({"-i", "Nope"});
  EXPECT_EQ(r.status, 2);
  const std::string oldDn = "cn=Old-aaaaaaaa,ou=Vexilor,dc=corp,dc=example";
  const std::string namelessDn = "cn=Nameless,ou=Vexilor,dc=corp,dc=example";
  // Matched with find rather than equality because the error lines come before the listing; the
  // final check shows both bad objects are skipped from the list.
  EXPECT_NE(r.out.find("Unable to retrieve information from installation SCP " + oldDn + ": Object " + oldDn +
                       " doesn't have the expected version Quorvane.Zendral.Installation.1\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Unable to retrieve information from installation SCP " + namelessDn + ": Object " +
                       namelessDn + " is missing InstallationName keyword\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(kListPrefix + "Valid installations:\n   Production\n   Staging\n"), std::string::npos) << r.out;
}

TEST(DirectoryListing, DirectoryDown) {
  Directory directory(sampleInstallations());
  // Stopped after construction, so the tool finds no reachable server.
  directory.stop();
  RunResult r = vxcontrol({"-i", "Staging"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out,
            "Error while getting available installations: Unable to connect to ksagent: Cannot contact the "
            "directory server\n");
}

TEST(DirectoryListing, EmptyDirectory) {
  // With no objects the search result is empty, and the tool still exits 2.
  Directory directory({});
  RunResult r = vxcontrol({"-i", "Staging"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out,
            "Error while getting available installations: Unable to find any service information in Active "
            "Directory: No more objects in the search result\n");
}

TEST(DirectoryListing, WithoutForestSearchTheDomainIsSearched) {
  DirectoryOptions options;
  // With forest search off, selecting Production must still succeed and write its id to the
  // installation id file.
  options.forest = false;
  Directory directory(sampleInstallations(), options);
  RunResult r = vxcontrol({"-i", "Production"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(readFile("/var/quorvanevx/kset.vx.installation.id"), kProductionId);
}

TEST(DirectoryListing, LibraryMissing) {
  // No Directory is built here: the library load error is the whole expected output.
  removeAll("/usr/share/quorvaneks/lib64/libqapi.so");
  RunResult r = vxcontrol({"-i", "Staging"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out,
            "Error while getting available installations: Load /usr/share/quorvaneks/lib64/libqapi.so failed: "
            "libqapi cannot be initialized\n");
}

}  // namespace
