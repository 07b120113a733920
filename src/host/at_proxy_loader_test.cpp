#include "host/at_proxy_loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace vx::host {
namespace {

struct LoaderCase {
  const char* library;
  bool bound, available;
};

class AtProxyLoaderTest : public testing::TestWithParam<LoaderCase> {};

bool load(ATProxyLibLoader& loader, bool& bound) {
  bound = false;
  if (!loader.loadLibrary()) return false;
  bound = loader.bindSymbols();
  return bound && loader.atProxyCheckVersion();
}

TEST_P(AtProxyLoaderTest, LoadsOnlyACompleteCompatibleLibrary) {
  const LoaderCase& c = GetParam();
  ATProxyLibLoader loader(c.library, VX_AT_PROXY_BUILD_DIR);
  bool bound = false;
  bool accepted = load(loader, bound);
  EXPECT_EQ(bound, c.bound);
  EXPECT_EQ(accepted, c.available);
}

INSTANTIATE_TEST_SUITE_P(Variants, AtProxyLoaderTest,
                         testing::Values(LoaderCase{"libat_proxy", true, true},
                                         LoaderCase{"libat_proxy_too_old", true, false},
                                         LoaderCase{"libat_proxy_missing_symbol", false, false},
                                         LoaderCase{"libat_proxy_absent", false, false}));

TEST(AtProxyLoader, PathIsBaseDirectoryLib64AndName) {
  ATProxyLibLoader loader("libat_proxy", "/usr/share/quorvaneks/");
  EXPECT_EQ(loader.libraryPath(), "/usr/share/quorvaneks/lib64/libat_proxy.so");
}

// The process-wide loader and its mutex are never destroyed: an event sent
// from an exit handler registered before their first use (so run after
// anything they could register) still finds both. A destroyed loader is a
// use after free, which the sanitizer build and valgrind report.
ATProxyLibLoader* loaderBeforeExit = nullptr;

void useLoaderAtExit() {
  ATProxyLibLoader& loader = ATProxyLibLoader::getInstance();
  if (&loader != loaderBeforeExit || loader.libraryPath() != "/usr/share/quorvaneks/lib64/libat_proxy.so") _exit(3);
}

TEST(AtProxyLoaderDeathTest, InstanceOutlivesExitHandlers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        atexit(&useLoaderAtExit);
        loaderBeforeExit = &ATProxyLibLoader::getInstance();
        exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vx::host
