#include "cli/session_flows.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "testing/captured_output.h"
#include "testing/temp_dir.h"

namespace vx::cli {
namespace {

// The disable flow over a host in a temporary folder, without the directory
// agent: every step runs, the first failure is the outcome, and all of it is
// written on the run's streams.
TEST(DisableSessionAuditing, RunsEveryStepOnTheRunsFilesAndStreams) {
  struct Case {
    const char* name;
    const char* marker;  // relative to the folder
    int status;
    const char* out;
    const char* errPrefix;  // followed by the marker's path
  } cases[] = {
      {"marker written", "marker", 0, "Vexilor is disabled successfully.\n", nullptr},
      {"marker folder missing", "missing/marker", 2, "", "Unable to write NSS marker "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vx::testing::TempDir dir{"session-flows"};
    ASSERT_EQ(mkdir(dir.file("bin").c_str(), 0755), 0);
    std::string shell = dir.write("bin/sh", "#!/bin/sh\n", 0755);
    vx::testing::CapturedOutput io;
    host::RunContext run = io.streams();
    run.shellList = dir.write("shells", shell + "\n/bin/quorvanevx\n");
    run.nss = {dir / "nsswitch.conf", dir / "autoedit.pl", dir / "ksagent", dir / c.marker};

    EXPECT_EQ(disableSessionAuditing(run), c.status);
    EXPECT_EQ(io.out(), c.out);
    std::string err = io.err();
    if (c.errPrefix) {
      EXPECT_EQ(err.rfind(c.errPrefix + run.nss.marker, 0), 0u) << err;
    } else {
      EXPECT_EQ(err, "");
      EXPECT_EQ(vx::testing::readFile(run.nss.marker), "This file marks vxcontrol purposely disabled NSS\n");
    }
    EXPECT_EQ(vx::testing::readFile(run.shellList), shell + "\n") << "the product shell leaves the list";
  }
}

}  // namespace
}  // namespace vx::cli
