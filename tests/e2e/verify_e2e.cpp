// --verify as an administrator uses it: the host laid out by real runs and
// by the changes that happen to it outside the tool, then compared.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e.h"

using namespace vx::e2e;

namespace {

struct VerifyCase {
  const char* name;
  const char* layout;  // shell script run as root before the verify
  int status;
  std::string out;  // the whole standard output
  const char* errStart = "";
};

// What the verify must not change: the folders the tool writes in.
std::string snapshot() {
  return shell("ls -la --time-style=full-iso /usr/bin /etc/quorvanevx /bin/ 2>&1; cat /etc/shells").out;
}

const std::string kMatches = "The host matches what vxcontrol recorded.\n";
// Back to a host where nothing was recorded, no command is diverted and
// /usr/bin/id is the original.
const char* const kFreshHost =
    "dpkg-divert --list | awk '/^local diversion of .* to .*\\.vxaudit$/ {print $4}' | "
    "xargs -r -n1 dpkg-divert --local --no-rename --remove && "
    "rm -rf /etc/quorvanevx /usr/bin/id.vxaudit /usr/bin/qvxsh && mkdir -p /etc/quorvanevx && "
    "printf '/bin/sh\\n/bin/bash\\n' >/etc/shells && cp -p /tmp/id.orig /usr/bin/id.new && "
    "mv /usr/bin/id.new /usr/bin/id";

TEST(Verify, ReportsEachDifferenceAndChangesNothing) {
  const VerifyCase cases[] = {
      {"nothing recorded", "true", 0, kMatches},
      {"a wrapped command", "/usr/sbin/vxcontrol -e -c /usr/bin/id", 0, kMatches},
      {"an upgrade over the wrapper", "/usr/sbin/vxcontrol -e -c /usr/bin/id && cp /usr/bin/id.vxaudit /tmp/new && "
       "mv /tmp/new /usr/bin/id",
       1, "tracked-not-wrapped /usr/bin/id: wrap the command's program again\n"},
      {"the fallback shell removed", "/usr/sbin/vxcontrol -e -c /usr/bin/id && rm /bin/vx.emergency.shell", 1,
       "fallback-shell-missing /bin/vx.emergency.shell: make the fallback shell again\n"},
      {"an unreadable tracking file", "mkdir -p /etc/quorvanevx/audited.lst", 2, "",
       "Unable to check /etc/quorvanevx/audited.lst: "},
  };
  ASSERT_EQ(shell("cp -p /usr/bin/id /tmp/id.orig").status, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(shell(kFreshHost).status, 0);
    RunResult laid = shell(std::string("set -e; ") + c.layout);
    ASSERT_EQ(laid.status, 0) << laid.err;
    std::string before = snapshot();
    RunResult r = run({"/usr/sbin/vxcontrol", "--verify"});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err.rfind(c.errStart, 0), 0u) << r.err;
    EXPECT_EQ(snapshot(), before);
  }
}

}  // namespace
