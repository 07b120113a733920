#include "host/selinux_label.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "host/host_test_support.h"

namespace vx::host {
namespace {

using testing::logContains;
using testing::TempDir;

// A host with SELinux enabled, as far as the label module can tell.
struct FakeSelinux {
  static inline int enabled = 1;
  static inline std::string current = "system_u:object_r:bin_t:s0";
  static inline std::string wanted = "system_u:object_r:shell_exec_t:s0";
  static inline int getError = 0;    // errno getfilecon fails with, 0 = succeeds
  static inline int matchError = 0;  // errno matchpathcon fails with
  static inline int setResult = 0;
  static inline bool throwOnGet = false;
  static inline int allocated = 0, freed = 0, finis = 0, sets = 0;
  static inline std::string setTo;

  static void reset() {
    enabled = 1;
    current = "system_u:object_r:bin_t:s0";
    wanted = "system_u:object_r:shell_exec_t:s0";
    getError = matchError = setResult = 0;
    throwOnGet = false;
    allocated = freed = finis = sets = 0;
    setTo.clear();
  }
  static char* give(const std::string& text) {
    ++allocated;
    return strdup(text.c_str());
  }
  static SelinuxApi api() {
    return {
        [] { return enabled; },
        [](const char*, char** con) {
          if (throwOnGet) throw std::runtime_error("unexpected");
          if (getError) return errno = getError, -1;
          *con = give(current);
          return 0;
        },
        [](const char*, mode_t, char** con) {
          if (matchError) return errno = matchError, -1;
          *con = give(wanted);
          return 0;
        },
        [] { ++finis; },
        [](const char*, const char* con) {
          ++sets;
          setTo = con;
          return setResult;
        },
        [](char* con) {
          ++freed;
          free(con);
        },
    };
  }
};

class SelinuxLabel : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeSelinux::reset();
    selinuxApi() = FakeSelinux::api();
    testing::writeFile(file, "x");
  }
  void TearDown() override {
    selinuxApi() = librarySelinuxApi();
    EXPECT_EQ(FakeSelinux::allocated, FakeSelinux::freed) << "every context is released";
  }
  TempDir dir;
  std::string file = dir / "twin";
  testing::VerboseLogger verbose{"qvx.selinux"};
};

TEST_F(SelinuxLabel, DisabledHostIsLeftAloneWithoutRecords) {
  FakeSelinux::enabled = 0;
  RestoreFileSELinuxLabel(file);
  EXPECT_EQ(FakeSelinux::allocated, 0);
  EXPECT_FALSE(logContains("qvx.selinux"));
}

TEST_F(SelinuxLabel, EqualContextOnlyTraces) {
  FakeSelinux::wanted = FakeSelinux::current;
  RestoreFileSELinuxLabel(file);
  EXPECT_EQ(FakeSelinux::sets, 0);
  EXPECT_EQ(FakeSelinux::finis, 1);
  EXPECT_TRUE(logContains("The context is same as default. No need to change"));
}

TEST_F(SelinuxLabel, DifferentContextIsSetAndReported) {
  RestoreFileSELinuxLabel(file);
  EXPECT_EQ(FakeSelinux::setTo, FakeSelinux::wanted);
  EXPECT_TRUE(logContains("Success to change the security context for '" + file +
                          "' from system_u:object_r:bin_t:s0 to system_u:object_r:shell_exec_t:s0. "));

  FakeSelinux::setResult = -1;
  RestoreFileSELinuxLabel(file);
  EXPECT_TRUE(logContains("Failed to change the security context for '" + file + "'"));
}

TEST_F(SelinuxLabel, LookupFailuresWarnWithRestoreconHint) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string path;
    std::string warning;
  } cases[] = {
      {"missing file", [] {}, dir / "missing",
       "Failed to get stat for (" + (dir / "missing") + "). Skip SELinux check.: No such file or directory"},
      {"current context", [] { FakeSelinux::getError = ENODATA; }, file,
       "Failed to get the original security context for " + file + ".: " + strerror(ENODATA)},
      {"default context", [] { FakeSelinux::matchError = ENOENT; }, file,
       "Failed to get the default security context for " + file + ".: No such file or directory"},
  };
  for (const Case& c : cases) {
    FakeSelinux::reset();
    testing::capturedLogRecords().clear();
    c.arrange();
    RestoreFileSELinuxLabel(c.path);
    EXPECT_TRUE(logContains(c.warning + ". Please run 'restorecon' on '" + c.path + "'")) << c.what;
    EXPECT_EQ(FakeSelinux::sets, 0) << c.what;
    EXPECT_EQ(FakeSelinux::allocated, FakeSelinux::freed) << c.what;
  }
  EXPECT_EQ(FakeSelinux::finis, 1) << "the lookup state is released after a failed lookup too";
}

TEST_F(SelinuxLabel, OtherExceptionsNeverEscape) {
  FakeSelinux::throwOnGet = true;
  EXPECT_NO_THROW(RestoreFileSELinuxLabel(file));
}

}  // namespace
}  // namespace vx::host
