/*
 * Checks restoreRealFile in a temporary folder, with wrapState's extension set to .vxaudit before
 * each test, since one test empties that shared global.
 */
#include "cli/termination.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "host/wrap_state.h"
#include "qfw/path.h"
#include "testing/temp_dir.h"

namespace vx::cli {
namespace {

class RestoreRealFileTest : public ::testing::Test {
 protected:
  void SetUp() override { qfw::copyPathBuffer(host::wrapState.realCommandExtension, ".vxaudit"); }
  std::string path(const char* name) const { return dir_.file(name); }
  static void touch(const std::string& p, const char* text) { std::ofstream(p) << text; }
  // lstat, so a link at the path counts as present without following it.
  static bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
  }
  static int restore(const std::string& p) { return restoreRealFile(p.c_str(), p.size()); }

  vx::testing::TempDir dir_;
};

TEST_F(RestoreRealFileTest, MovesTheAsideFileBackWhenThePathIsMissing) {
  touch(path("passwd.vxaudit"), "real");
  EXPECT_EQ(restore(path("passwd")), 0);
  EXPECT_TRUE(exists(path("passwd")));
  EXPECT_FALSE(exists(path("passwd.vxaudit")));
}

TEST_F(RestoreRealFileTest, LeavesAnExistingPathAlone) {
  touch(path("passwd"), "link");
  touch(path("passwd.vxaudit"), "real");
  EXPECT_EQ(restore(path("passwd")), 0);
  // Still 0: an existing path is no failure, and the aside file is left where it was.
  EXPECT_TRUE(exists(path("passwd.vxaudit")));
}

TEST_F(RestoreRealFileTest, RefusesWhatItCannotName) {
  EXPECT_EQ(restoreRealFile("", 0), -3);
  // kPathBufferSize-4 bytes plus the 8 of .vxaudit passes kPathBufferSize-1, so the length check
  // refuses it before any file is touched.
  std::string tooLong(qfw::kPathBufferSize - 4, 'a');
  EXPECT_EQ(restore(tooLong), -2);
  host::wrapState.realCommandExtension[0] = '\0';
  EXPECT_EQ(restore(path("passwd")), -1);
}

TEST_F(RestoreRealFileTest, NothingToDoWhenNeitherExists) { EXPECT_EQ(restore(path("absent")), 0); }

}  // namespace
}  // namespace vx::cli
