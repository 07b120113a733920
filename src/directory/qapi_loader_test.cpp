#include "directory/qapi_loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "qfw/exceptions.h"
#include "testing/temp_dir.h"

namespace {

std::string checkedMessage(zendral::QapiLoader& loader) {
  try {
    loader.check();
  } catch (const qfw::SystemException& e) {
    return e.what();
  }
  return "no exception";
}

TEST(QapiLoader, MissingLibraryIsReportedOnlyWhenNeeded) {
  zendral::QapiLoader loader("/nonexistent/lib64");
  EXPECT_FALSE(loader.isLoaded());
  EXPECT_FALSE(loader.isUsable());
  EXPECT_EQ(loader.path(), "/nonexistent/lib64/libqapi.so");
  EXPECT_EQ(checkedMessage(loader), "Load /nonexistent/lib64/libqapi.so failed: libqapi cannot be initialized");
  EXPECT_THROW(loader.qksGetQksCodeStr(1), qfw::SystemException);
}

TEST(QapiLoader, LibraryWithoutTheFunctionsIsNotUsable) {
  vx::testing::TempDir dir;
  std::string link = dir.file("libqapi.so");
  // A real library without any qks* function: the C library this test runs on.
  Dl_info info;
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&printf), &info), 0);
  ASSERT_EQ(symlink(info.dli_fname, link.c_str()), 0);
  {
    zendral::QapiLoader loader(dir.path());
    EXPECT_TRUE(loader.isLoaded());
    EXPECT_FALSE(loader.isUsable());
    EXPECT_FALSE(loader.supportsAuditLevel());
    EXPECT_EQ(checkedMessage(loader),
              "Load " + link + " failed: Some core functions libqapi cannot be initialized");
  }
}

// The process-wide loader is never destroyed: an exit handler registered
// before its first use runs after everything the loader could register, and
// still finds it (a destroyed loader is a use after free, which the
// sanitizer build and valgrind report).
zendral::QapiLoader* loaderBeforeExit = nullptr;

void useLoaderAtExit() {
  if (&zendral::QapiLoader::instance() != loaderBeforeExit || loaderBeforeExit->isLoaded()) _exit(3);
  if (loaderBeforeExit->path() != "/usr/share/quorvaneks/lib64/libqapi.so") _exit(4);
}

TEST(QapiLoaderDeathTest, InstanceOutlivesExitHandlers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        atexit(&useLoaderAtExit);
        loaderBeforeExit = &zendral::QapiLoader::instance();
        exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
