#include "host/owners_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/host_test_support.h"
#include "host/package_test_support.h"
#include "testing/temp_dir.h"

namespace vx::host {
namespace {

using testing::PackageManagerStandIn;
using testing::readFile;
using testing::writeFile;
using Owners = std::map<std::string, std::vector<std::string>>;

class OwnersCacheTest : public ::testing::Test {
 protected:
  OwnersCacheTest() : dpkg_(dir_.path()) {
    kept_.packageOwners = dir_.file("kept/package-owners");
    // With stillForSeconds at 0, a recent change in the database does not stop the first call from
    // writing the kept file.
    kept_.stillForSeconds = 0;
  }
  Owners owners() {
    Owners found;
    // Both paths are asked each time; /opt/x/who starts unowned.
    EXPECT_EQ(FindListedOwnersKept(dpkg_.tools(), kept_, {"/opt/x/id", "/opt/x/who"}, found), 0);
    return found;
  }
  // A file list changed where it is, which the package manager never does:
  // the kept answers do not see it.
  void listedInPlace(const std::string& path) {
    // Only pkg.list gains the path. Its folder /opt/x is already listed from own("/opt/x/id"), so
    // a fresh read finds /opt/x/who under pkg alone.
    std::string list = dir_.file("admin/info/pkg.list");
    writeFile(list, readFile(list) + path + "\n");
  }
  // What every install, upgrade and removal does: a new status file.
  void packageDatabaseChanged() {
    // The sleep gives the new status file times that differ from the old one's, so the database
    // state key changes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // past the clock tick of the last change
    writeFile(dir_.file("admin/status-new"), "Package: pkg\nStatus: install ok installed\n");
    ASSERT_EQ(::rename(dir_.file("admin/status-new").c_str(), dir_.file("admin/status").c_str()), 0);
  }

  vx::testing::TempDir dir_;
  PackageManagerStandIn dpkg_;
  KeptFiles kept_;
};

TEST_F(OwnersCacheTest, KeptAnswersHoldUntilThePackageDatabaseChanges) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root writes kept files";
  dpkg_.own("/opt/x/id");
  const Owners first{{"/opt/x/id", {"pkg", "pkg2:amd64"}}};
  EXPECT_EQ(owners(), first);
  EXPECT_NE(readFile(kept_.packageOwners).find("- /opt/x/who\n"), std::string::npos);  // unowned is an answer too
  listedInPlace("/opt/x/who");
  // The in-place edit goes unseen: both answers come from the kept file.
  EXPECT_EQ(owners(), first);
  packageDatabaseChanged();
  EXPECT_EQ(owners(), (Owners{{"/opt/x/id", {"pkg", "pkg2:amd64"}}, {"/opt/x/who", {"pkg"}}}));
}

TEST_F(OwnersCacheTest, WithoutAKeptFileTheListsAreReadEachTime) {
  kept_.packageOwners.clear();
  dpkg_.own("/opt/x/id");
  EXPECT_EQ(owners(), (Owners{{"/opt/x/id", {"pkg", "pkg2:amd64"}}}));
  listedInPlace("/opt/x/who");
  EXPECT_EQ(owners(), (Owners{{"/opt/x/id", {"pkg", "pkg2:amd64"}}, {"/opt/x/who", {"pkg"}}}));
  EXPECT_FALSE(testing::exists(dir_.file("kept")));
}

TEST_F(OwnersCacheTest, ADatabaseThatJustChangedIsNotKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root writes kept files";
  kept_.stillForSeconds = 60;
  dpkg_.own("/opt/x/id");
  owners();
  // With a 60-second window the just-made database is too recent, so no file is written and the
  // next call reads the edited lists.
  EXPECT_FALSE(testing::exists(kept_.packageOwners));
  listedInPlace("/opt/x/who");
  EXPECT_EQ(owners().count("/opt/x/who"), 1u);
}

}  // namespace
}  // namespace vx::host
