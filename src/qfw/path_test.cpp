#include "qfw/path.h"

#include <gtest/gtest.h>

namespace {

TEST(PathPieces, TextAroundTheLastSlash) {
  struct Case {
    const char* path;
    const char* base;
    const char* dir;
  };
  const Case cases[] = {
      {"/usr/bin/passwd", "passwd", "/usr/bin"},
      {"/bin/qvxx/bash", "bash", "/bin/qvxx"},
      {"/sh", "sh", ""},
      {"vxcontrol", "", ""},  // no slash: both pieces are empty
      {"", "", ""},
      {"/usr/bin/", "", "/usr/bin"},
      {"a//b", "b", "a/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qfw::baseName(c.path), c.base) << c.path;
    EXPECT_EQ(qfw::dirName(c.path), c.dir) << c.path;
  }
}

}  // namespace
