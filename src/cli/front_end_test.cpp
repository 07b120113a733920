#include "cli/front_end.h"

#include <gtest/gtest.h>

#include "testing/captured_output.h"

namespace vx::cli {
namespace {

// -e -a asks for the link mode no longer offered: the run ends with 1 after
// the advice, on the run's output stream only.
TEST(FrontEndTexts, ObsoleteLinkModeAdvisesTheNssModule) {
  vx::testing::CapturedOutput io;
  EXPECT_EQ(printObsoleteSymlinkMode(io.streams()), 1);
  EXPECT_EQ(io.out(),
            "Vexilor no longer supports auditing shells using symbolic links.\n"
            "Please use NSS module (vxcontrol -e) instead.\n");
  EXPECT_EQ(io.err(), "");
}

}  // namespace
}  // namespace vx::cli
