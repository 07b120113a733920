#include "host/at_proxy_loader.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vx::host
