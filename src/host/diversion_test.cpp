#include "host/diversion.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/host_test_support.h"
#include "host/package_test_support.h"
#include "host/wrap_state.h"
#include "qfw/path.h"
#include "testing/captured_output.h"

namespace vx::host {
namespace {

using testing::PackageManagerStandIn;

class DiversionTest : public ::testing::Test {
 protected:
  DiversionTest() : dpkg_(dir_.path()) { qfw::copyPathBuffer(wrapState.realCommandExtension, ".vxaudit"); }

  RunContext run() const {
    RunContext to = io_.streams();
    to.packageTools = dpkg_.tools();
    return to;
  }

  vx::testing::TempDir dir_;
  PackageManagerStandIn dpkg_;
  vx::testing::CapturedOutput io_;
};

// Each case seeds the database, asks for some paths and gives the exact path-to-listed-name map
// expected back.
struct OwnerCase {
  const char* name;
  std::function<void(PackageManagerStandIn&)> database;
  std::vector<std::string> asked;
  std::map<std::string, std::string> expected;
};
void PrintTo(const OwnerCase& c, std::ostream* out) { *out << c.name; }

// The last two cases check that nothing matches loosely. A relative path is skipped even when the
// database lists it, and owning "/opt/x/id2" gives no owner to "/opt/x/id".
const OwnerCase kOwnerCases[] = {
    {"Owned", [](PackageManagerStandIn& p) { p.own("/opt/x/id"); }, {"/opt/x/id"}, {{"/opt/x/id", "/opt/x/id"}}},
    {"NotOwned", [](PackageManagerStandIn&) {}, {"/opt/x/id"}, {}},
    {"SomeOwned",
     [](PackageManagerStandIn& p) { p.own("/opt/x/who"); },
     {"/opt/x/id", "/opt/x/who"},
     {{"/opt/x/who", "/opt/x/who"}}},
    // The lines about another package's diversion of the path name no owner.
    {"OnlyDivertedByAPackage", [](PackageManagerStandIn& p) { p.divertedByPackageOnly("/opt/x/id"); }, {"/opt/x/id"}, {}},
    {"RelativePathNeverAsked", [](PackageManagerStandIn& p) { p.own("opt/x/id"); }, {"opt/x/id"}, {}},
    {"OwnedUnderASimilarName", [](PackageManagerStandIn& p) { p.own("/opt/x/id2"); }, {"/opt/x/id"}, {}},
};

class OwnerTableTest : public DiversionTest, public ::testing::WithParamInterface<OwnerCase> {};

TEST_P(OwnerTableTest, NamesTheOwnedPathsExactly) {
  GetParam().database(dpkg_);
  std::map<std::string, std::string> names;
  EXPECT_EQ(PackagedNames(GetParam().asked, run(), names), PackageAnswer::Known);
  EXPECT_EQ(names, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Owners, OwnerTableTest, ::testing::ValuesIn(kOwnerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The file lists answer without starting dpkg-query; where they cannot be
// read the program answers the same.
TEST_F(DiversionTest, OwnersComeFromTheFileListsElseFromTheProgram) {
  dpkg_.own("/opt/x/id");
  dpkg_.own("/opt/y/who");
  for (bool listsReadable : {true, false}) {
    SCOPED_TRACE(listsReadable ? "lists" : "program");
    if (!listsReadable) {
      // Moving the info folder away makes the file lists unreadable. The second pass must then get
      // the same owners from dpkg-query.
      ASSERT_EQ(::rename(dir_.file("admin/info").c_str(), dir_.file("info.gone").c_str()), 0);
    }
    std::map<std::string, PackageOwner> owners;
    ASSERT_EQ(PackageOwners({"/opt/x/id", "/opt/x/other", "/opt/y/who", "/opt/z/id"}, run(), owners),
              PackageAnswer::Known);
    EXPECT_EQ(owners, (std::map<std::string, PackageOwner>{{"/opt/x/id", {"/opt/x/id", "pkg"}},
                                                           {"/opt/y/who", {"/opt/y/who", "pkg"}}}));
    // The query log stays empty only while the lists answered.
    EXPECT_EQ(dpkg_.queryCalls().empty(), listsReadable) << dpkg_.queryCalls();
  }
}

// A text is the raw diversions file, one record per three lines: the diverted file, where it is
// diverted to, and the package or ":" for a local diversion.
struct DiversionsFileCase {
  const char* name;
  const char* text;
  bool parses;                     // else dpkg-divert --list is asked
  std::set<std::string> ours;      // when it parses
};
void PrintTo(const DiversionsFileCase& c, std::ostream* out) { *out << c.name; }

// "Ours" traced: file "/opt/x/id", target "/opt/x/id.vxaudit" equal to file plus ".vxaudit",
// package ":" gives {"/opt/x/id"}. Each failing case breaks the record shape (no final line feed,
// a missing third line, a relative file, an empty package), so the listing program is asked
// instead.
const DiversionsFileCase kDiversionsFileCases[] = {
    {"Empty", "", true, {}},
    {"Ours", "/opt/x/id\n/opt/x/id.vxaudit\n:\n", true, {"/opt/x/id"}},
    {"LocalToAnotherName", "/opt/x/id\n/opt/x/id.distrib\n:\n", true, {}},
    {"ByAPackage", "/opt/x/ls\n/opt/x/ls.vxaudit\ncoreutils\n/opt/x/id\n/opt/x/id.vxaudit\n:\n", true, {"/opt/x/id"}},
    {"NoLastLineFeed", "/opt/x/id\n/opt/x/id.vxaudit\n:", false, {}},
    {"RecordCutShort", "/opt/x/id\n/opt/x/id.vxaudit\n", false, {}},
    {"RelativeFile", "opt/x/id\n/opt/x/id.vxaudit\n:\n", false, {}},
    {"NoPackage", "/opt/x/id\n/opt/x/id.vxaudit\n\n", false, {}},
};

class DiversionsFileTest : public DiversionTest, public ::testing::WithParamInterface<DiversionsFileCase> {};

TEST_P(DiversionsFileTest, IsReadDirectlyOnlyWhenItParses) {
  dpkg_.writeDiversionsFile(GetParam().text);
  std::set<std::string> diverted;
  ASSERT_EQ(OurDiversions(run(), diverted), PackageAnswer::Known);
  // No divert call shows that the file alone answered.
  EXPECT_EQ(dpkg_.divertCalls().empty(), GetParam().parses) << dpkg_.divertCalls();
  if (GetParam().parses) {
    EXPECT_EQ(diverted, GetParam().ours);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, DiversionsFileTest, ::testing::ValuesIn(kDiversionsFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DiversionTest, AMergedUsrFileIsKnownByTheNameItsPackageGives) {
  struct stat bin, usrBin;
  // Only inode numbers are compared, which is enough to tell whether /bin is linked to /usr/bin on
  // this host.
  if (::stat("/bin", &bin) != 0 || ::stat("/usr/bin", &usrBin) != 0 || bin.st_ino != usrBin.st_ino)
    GTEST_SKIP() << "/bin is not /usr/bin on this host";
  dpkg_.own("/bin/vx-test-command");
  std::map<std::string, std::string> names;
  ASSERT_EQ(PackagedNames({"/usr/bin/vx-test-command"}, run(), names), PackageAnswer::Known);
  EXPECT_EQ(names, (std::map<std::string, std::string>{{"/usr/bin/vx-test-command", "/bin/vx-test-command"}}));
}

TEST_F(DiversionTest, WithoutThePackageManagerNothingIsOwnedOrDiverted) {
  RunContext to = run();
  to.packageTools = dpkg_.absent();
  std::map<std::string, std::string> names;
  std::set<std::string> diverted;
  EXPECT_EQ(PackagedNames({"/opt/x/id"}, to, names), PackageAnswer::NoManager);
  EXPECT_EQ(OurDiversions(to, diverted), PackageAnswer::NoManager);
  // DivertPackagedCommand returns nothing; without a package manager it must neither fail nor
  // write anything to the captured streams.
  DivertPackagedCommand("/opt/x/id", to);
  // Nothing can be diverted, so there is nothing to remove, and removal counts as success.
  EXPECT_TRUE(RemoveCommandDiversion("/opt/x/id", to));
  EXPECT_TRUE(names.empty());
  EXPECT_TRUE(diverted.empty());
}

// Failing programs must give Failed, not NoManager; only a missing program means nothing is owned.
TEST_F(DiversionTest, FailuresOfTheQuestionsAreToldApart) {
  dpkg_.queryFails();
  dpkg_.divertFails();
  std::map<std::string, std::string> names;
  std::set<std::string> diverted;
  EXPECT_EQ(PackagedNames({"/opt/x/id"}, run(), names), PackageAnswer::Failed);
  EXPECT_EQ(OurDiversions(run(), diverted), PackageAnswer::Failed);
}

// Each line is output of the listing program, since no diversions file is written here.
TEST_F(DiversionTest, OnlyLocalDiversionsToTheMovedAsideNameAreOurs) {
  for (const char* line : {"local diversion of /opt/x/id to /opt/x/id.vxaudit",
                           "local diversion of /opt/x/who to /opt/x/who.distrib",     // another name
                           "diversion of /opt/x/ls to /opt/x/ls.vxaudit by coreutils",  // by a package
                           "local diversion of /opt/x/a to b to /opt/x/a to b.vxaudit",  // " to " in the name
                           "local diversion of /opt/x/c to /opt/x/c.vxaudit.vxaudit"})
    dpkg_.listDiversion(line);
  std::set<std::string> diverted;
  ASSERT_EQ(OurDiversions(run(), diverted), PackageAnswer::Known);
  // The file is taken up to the last " to ", so "/opt/x/a to b" survives the split. "/opt/x/c" is
  // left out because its target is not exactly "/opt/x/c.vxaudit".
  EXPECT_EQ(diverted, (std::set<std::string>{"/opt/x/a to b", "/opt/x/id"}));
}

TEST_F(DiversionTest, APackagedCommandIsDivertedWithoutMovingAndUndivertedAgain) {
  dpkg_.own("/opt/x/id");
  DivertPackagedCommand("/opt/x/id", run());
  EXPECT_EQ(dpkg_.diversions(), "local diversion of /opt/x/id to /opt/x/id.vxaudit\n");
  // Divert calls are logged as the arguments, a "|", then the DPKG_FRONTEND_LOCKED value that call
  // saw. The path is expected as the last argument after "--", alongside --no-rename.
  EXPECT_NE(dpkg_.divertCalls().find("--local --no-rename --divert /opt/x/id.vxaudit --add -- /opt/x/id|"),
            std::string::npos)
      << dpkg_.divertCalls();
  DivertPackagedCommand("/opt/x/id", run());  // a second wrap keeps the one diversion
  EXPECT_EQ(dpkg_.diversions(), "local diversion of /opt/x/id to /opt/x/id.vxaudit\n");
  EXPECT_TRUE(RemoveCommandDiversion("/opt/x/id", run()));
  EXPECT_EQ(dpkg_.diversions(), "");
  EXPECT_EQ(io_.err(), "");
}

TEST_F(DiversionTest, AFileNoPackageOwnsIsNeverDiverted) {
  DivertPackagedCommand("/opt/x/id", run());
  EXPECT_EQ(dpkg_.divertCalls(), "");
}

TEST_F(DiversionTest, AFailedRegistrationIsOnlyAWarning) {
  // Verbose logging for this logger lets the WARN line reach the log checked below.
  testing::VerboseLogger verbose("cli.vxcontrol");
  dpkg_.own("/opt/x/id");
  dpkg_.listDiversion("diversion of /opt/x/id to /opt/x/id.distrib by other");
  DivertPackagedCommand("/opt/x/id", run());
  // A clash with another package's diversion is only logged; run.err stays empty, as the next line
  // checks.
  EXPECT_TRUE(testing::logContains("Unable to divert /opt/x/id to /opt/x/id.vxaudit, an upgrade may replace its "
                                   "wrapper: dpkg-divert: error: 'local diversion of /opt/x/id to /opt/x/id.vxaudit' "
                                   "clashes with 'diversion of /opt/x/id to /opt/x/id.distrib by other'"));
  EXPECT_EQ(io_.err(), "");
}

TEST_F(DiversionTest, OthersDiversionsAreLeftAlone) {
  dpkg_.listDiversion("diversion of /opt/x/id to /opt/x/id.vxaudit by other");
  dpkg_.listDiversion("local diversion of /opt/x/who to /opt/x/who.distrib");
  std::string before = dpkg_.diversions();
  EXPECT_TRUE(RemoveCommandDiversion("/opt/x/id", run()));
  EXPECT_TRUE(RemoveCommandDiversion("/opt/x/who", run()));
  EXPECT_EQ(dpkg_.diversions(), before);
  // Neither a package's diversion nor a local one to another name may lead to any --remove call.
  EXPECT_EQ(dpkg_.divertCalls().find("--remove"), std::string::npos) << dpkg_.divertCalls();
}

TEST_F(DiversionTest, AFailedRemovalIsReported) {
  dpkg_.listDiversion("local diversion of /opt/x/id to /opt/x/id.vxaudit");
  dpkg_.divertFails();
  EXPECT_FALSE(RemoveCommandDiversion("/opt/x/id", run()));
  // Removal fails when the diversions cannot be listed, and the reason names the command.
  EXPECT_EQ(io_.err(), "Unable to read the diversions to tell whether /opt/x/id is diverted.\n");
}

TEST_F(DiversionTest, TheFrontEndLockOfTheCallerIsPassedOn) {
  dpkg_.own("/opt/x/id");
  ::setenv("DPKG_FRONTEND_LOCKED", "1", 1);
  DivertPackagedCommand("/opt/x/id", run());
  ::unsetenv("DPKG_FRONTEND_LOCKED");
  DivertPackagedCommand("/opt/x/id", run());
  // The first call saw the variable set to "1" and passed it on; the second ran after it was unset
  // and saw an empty value.
  EXPECT_EQ(dpkg_.divertCalls(),
            "--local --no-rename --divert /opt/x/id.vxaudit --add -- /opt/x/id|1\n"
            "--local --no-rename --divert /opt/x/id.vxaudit --add -- /opt/x/id|\n");
}

}  // namespace
}  // namespace vx::host
