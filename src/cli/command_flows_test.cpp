#include "cli/command_flows.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "host/commands.h"
#include "testing/captured_output.h"
#include "testing/temp_dir.h"

namespace vx::cli {
namespace {

// The per-command query and disable flows write to the streams they are
// given; the audit files point into a temporary directory.
class CommandFlowsTest : public ::testing::Test {
 protected:
  host::RunContext io(bool verbose) const {
    host::RunContext to = io_.streams();
    to.verbose = verbose;
    to.commandFiles = {dir_.file("audited.lst"), dir_.file("audited.spd"), dir_.file("qvxsh")};
    return to;
  }

  vx::testing::TempDir dir_{"command-flows"};
  vx::testing::CapturedOutput io_;
};

TEST_F(CommandFlowsTest, QueryAnswersOnTheGivenStream) {
  std::string plain = dir_.write("tool", "#!/bin/sh\n", 0755);
  std::string product = dir_.write("vxshpre", "#!/bin/sh\n", 0755);  // always a product shell by name
  EXPECT_EQ(queryCommandAuditing(plain, io(false)), 2);
  EXPECT_EQ(io_.out(), "Vexilor has not enabled auditing of " + plain + "\n");
  EXPECT_EQ(queryCommandAuditing(product, io(false)), 0);
  EXPECT_EQ(io_.out(), "Vexilor has enabled auditing of " + product + "\n");
  EXPECT_EQ(io_.err(), "");
}

TEST_F(CommandFlowsTest, DisableReportsMissingAndUnauditedCommands) {
  std::string missing = dir_.file("gone");
  EXPECT_EQ(disableCommandAuditing(missing, io(false)), 2);
  EXPECT_EQ(io_.out(), "Unable to disable auditing of " + missing + ": File not found.\n");

  // An unaudited command is a failure only when -V asks to hear about it.
  std::string plain = dir_.write("tool", "#!/bin/sh\n", 0755);
  EXPECT_EQ(disableCommandAuditing(plain, io(false)), 0);
  EXPECT_EQ(io_.out(), "");
  EXPECT_EQ(disableCommandAuditing(plain, io(true)), 2);
  EXPECT_EQ(io_.out(), "Command " + plain + " is not being audited.\n");
  EXPECT_EQ(io_.err(), "");
}

// A wrap killed after its hard link leaves the moved-aside name as a second
// name of the command; disabling removes that name, never a file of its own.
TEST_F(CommandFlowsTest, DisableDropsASecondNameLeftByAKilledWrap) {
  std::string tool = dir_.write("tool", "#!/bin/sh\necho real\n", 04755);
  std::string aside = tool + ".vxaudit";
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "-V" : "no -V");
    ASSERT_EQ(link(tool.c_str(), aside.c_str()), 0);
    EXPECT_EQ(disableCommandAuditing(tool, io(verbose)), verbose ? 2 : 0);
    struct stat st;
    EXPECT_NE(lstat(aside.c_str(), &st), 0) << "the second name stays";
    ASSERT_EQ(stat(tool.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(io_.err(), "");
    io_.out();
  }
  // A file of its own at that name is not the tool's to remove.
  dir_.write("tool.vxaudit", "#!/bin/sh\necho other\n", 0755);
  EXPECT_EQ(disableCommandAuditing(tool, io(false)), 0);
  EXPECT_EQ(vx::testing::readFile(dir_.file("tool.vxaudit")), "#!/bin/sh\necho other\n");
}

// A tracked command whose wrapper a new program replaced is unaudited
// already: disabling removes the old program the tool moved aside and the
// entry, and counts as done also with -V.
TEST_F(CommandFlowsTest, DisableOfAReplacedWrapperRemovesTheOldProgram) {
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "-V" : "no -V");
    std::string tool = dir_.write("tool", "#!/bin/sh\necho new\n", 0755);
    std::string kept = dir_.write("kept", "#!/bin/sh\necho kept\n", 0755);
    dir_.write("tool.vxaudit", "#!/bin/sh\necho old\n", 04755);
    dir_.write("kept.vxaudit", "#!/bin/sh\necho old kept\n", 0755);
    dir_.write("audited.lst", kept + "\n" + tool + "\n");
    EXPECT_EQ(disableCommandAuditing(tool, io(verbose)), 0);
    EXPECT_EQ(io_.out(), verbose ? "Vexilor stops auditing " + tool + "\n" : "");
    EXPECT_EQ(io_.err(), "");
    struct stat st;
    EXPECT_NE(lstat((tool + ".vxaudit").c_str(), &st), 0) << "the old program stays";
    EXPECT_EQ(vx::testing::readFile(tool), "#!/bin/sh\necho new\n");
    EXPECT_EQ(vx::testing::readFile(dir_.file("audited.lst")), kept + "\n");
  }
}

}  // namespace
}  // namespace vx::cli
