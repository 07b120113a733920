// Entry of every end-to-end test binary: lists tests anywhere, but runs them
// only inside a sandbox, since scenarios change /etc, /bin and /usr as root.
#include <gtest/gtest.h>

#include <cstdio>

#include "e2e.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!GTEST_FLAG_GET(list_tests) && !vx::e2e::insideSandbox()) {
    fprintf(stderr,
            "%s: refusing to run end-to-end tests outside a sandbox; run them through ctest or\n"
            "  tests/sandbox/vx-sandbox --build BUILD_DIR -- %s\n",
            argv[0], argv[0]);
    return 2;
  }
  return RUN_ALL_TESTS();
}
