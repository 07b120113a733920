/*
 * Checks that an out-of-range nscd request and a missing script are only logged, reading the
 * captured syslog records.
 */
#include "host/nscd.h"

#include <gtest/gtest.h>

#include "host/host_test_support.h"
#include "host/nss_hook.h"

namespace vx::host {
namespace {

TEST(ProcessNscdRequest, InvalidRequestAndMissingScriptOnlyLog) {
  testing::TempDir dir;
  RunContext run;
  run.nss.ksagent = dir / "ksagent";  // agent absent: the .cc script is chosen
  testing::VerboseLogger verbose("cli.vxcontrol");
  auto log = qfw::getLogger("cli.vxcontrol");
  ProcessNscdRequest(log, 7, run);
  EXPECT_TRUE(testing::logContains("Invalid nscd request '7'"));
  // The missing-script case runs only where that script is absent, since otherwise it would really
  // be started.
  if (!testing::exists(kNscdScriptWithoutAgent)) {
    ProcessNscdRequest(log, kNscdRestartAndFlush, run);
    EXPECT_TRUE(testing::logContains("Can't find nscd script '/opt/quorvane/bin/nscdrestart.cc.sh'"));
  }
}

}  // namespace
}  // namespace vx::host
