/*
 * Checks the path pieces on table cases, including a trailing slash and a doubled one, and checks
 * that copyPathBuffer keeps up to 4095 characters.
 */
#include "qfw/path.h"

#include <cstring>
#include <string>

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

// A path that does not fit is cut at 4095 characters; what fits is whole.
TEST(PathBuffer, CopiesAtMostTheLastCharacterBeforeTheEnd) {
  struct Case {
    size_t length;
    size_t kept;
  };
  // Texts of 4096 and 9000 characters are both cut to 4095; a text of 4095 fits exactly, with its
  // NUL at index 4095.
  const Case cases[] = {{0, 0}, {4094, 4094}, {4095, 4095}, {4096, 4095}, {9000, 4095}};
  for (const Case& c : cases) {
    char buffer[qfw::kPathBufferSize];
    // The 'x' fill makes any byte the copy left unwritten show up in the comparison.
    memset(buffer, 'x', sizeof buffer);
    std::string text(c.length, 'a');
    qfw::copyPathBuffer(buffer, text.c_str());
    EXPECT_EQ(std::string(buffer), std::string(c.kept, 'a')) << c.length;
  }
}

}  // namespace
