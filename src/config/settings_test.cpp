// Tests of the key-set settings store: strict reads, atomic writes, modes,
// deletion by empty value and cleanup after a failed write.
#include "config/settings.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "config/test_tempdir.h"
#include "log/logger.h"
#include "qfw/exceptions.h"
#include "qfw/stdio_holders.h"

namespace {

using vx::settings::readSettingFile;
using vx::settings::writeSettingFile;
using vx::testing::TempDir;

struct ReadCase {
  const char* name;
  std::string content;
  const char* value;    // expected value, or nullptr when refused
  const char* message;  // %s: the path
  bool badData;
};

class ReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadTest, ReadsOrRefuses) {
  const ReadCase& c = GetParam();
  TempDir dir;
  std::string path = dir.write("kset.test", c.content);
  if (c.value) {
    EXPECT_EQ(readSettingFile("test", dir.path()), c.value);
    return;
  }
  char expected[2048];
  snprintf(expected, sizeof expected, c.message, path.c_str());
  try {
    readSettingFile("test", dir.path() + "/");
    FAIL() << "no exception";
  } catch (const qfw::BadDataException& e) {
    EXPECT_TRUE(c.badData);
    EXPECT_STREQ(e.what(), expected);
    EXPECT_EQ(e.code(), -1);
  } catch (const qfw::IOException& e) {
    EXPECT_FALSE(c.badData);
    EXPECT_STREQ(e.what(), expected);
    EXPECT_EQ(e.code(), -1);
  }
}

const ReadCase kReadCases[] = {
    {"host_and_line_feed", "host1\n", "host1", nullptr, false},
    {"no_line_feed", "host1", "host1", nullptr, false},
    {"blanks_kept", " a b ", " a b ", nullptr, false},
    {"empty", "", "", nullptr, false},
    {"two_line_feeds", "host1\n\n", nullptr, "Control character is disallowed in %s file.", true},
    {"tab_inside", "ho\tst", nullptr, "Control character is disallowed in %s file.", true},
    {"carriage_return", "host\r\n", nullptr, "Control character is disallowed in %s file.", true},
    {"line_feed_inside", "a\nb", nullptr, "Control character is disallowed in %s file.", true},
    {"too_big", std::string(1025, 'x'), nullptr, "Size of kset file(%s) exceeds the maximum size(1024 bytes)", false},
};

INSTANTIATE_TEST_SUITE_P(Files, ReadTest, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Settings, Read1024Bytes) {
  TempDir dir;
  dir.write("kset.big", std::string(1024, 'x'));
  EXPECT_EQ(readSettingFile("big", dir.path()), std::string(1024, 'x'));
}

TEST(Settings, ReadMissingFileGivesSystemText) {
  TempDir dir;
  try {
    readSettingFile("none", dir.path());
    FAIL();
  } catch (const qfw::IOException& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open file " + dir.file("kset.none") + ": " + strerror(ENOENT));
    EXPECT_EQ(e.code(), ENOENT);
  }
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool hasTempFile(const std::string& dir) {
  qfw::unique_dir d(opendir(dir.c_str()));
  while (dirent* e = readdir(d.get()))
    if (strstr(e->d_name, ".KSET.TEMP")) return true;
  return false;
}

TEST(Settings, WriteModesAndContent) {
  TempDir dir;
  writeSettingFile("vx.installation.name", "Main install", true, dir.path());
  writeSettingFile("vx.installation.id", "1234", false, dir.path());
  EXPECT_EQ(vx::testing::readFile(dir.file("kset.vx.installation.name")), "Main install");
  EXPECT_EQ(modeOf(dir.file("kset.vx.installation.name")), 0644u);
  EXPECT_EQ(modeOf(dir.file("kset.vx.installation.id")), 0600u);
  EXPECT_EQ(readSettingFile("vx.installation.id", dir.path()), "1234");
  // Replacing keeps no side file behind.
  writeSettingFile("vx.installation.id", "5678", false, dir.path());
  EXPECT_EQ(readSettingFile("vx.installation.id", dir.path()), "5678");
  EXPECT_FALSE(hasTempFile(dir.path()));
}

TEST(Settings, WriteCreatesMissingDirectories) {
  TempDir dir;
  std::string target = dir.path() + "/a/b/";
  writeSettingFile("x", "1", true, target);
  EXPECT_EQ(modeOf(dir.path() + "/a"), 0755u);
  EXPECT_EQ(readSettingFile("x", target), "1");
}

TEST(Settings, EmptyValueDeletes) {
  TempDir dir;
  std::vector<std::string> records;
  qfw::setLogSink([&records](int, const std::string& text) { records.push_back(text); });
  writeSettingFile("x", "1", true, dir.path());
  writeSettingFile("x", "", true, dir.path());
  EXPECT_FALSE(std::filesystem::exists(dir.file("kset.x")));
  EXPECT_TRUE(records.empty());
  writeSettingFile("x", "", true, dir.path());  // nothing to remove: logged only
  qfw::setLogSink(nullptr);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], "INFO  util.settings Cannot remove file " + dir.file("kset.x") + " (errno=2)");
}

TEST(Settings, WriteTooLong) {
  TempDir dir;
  try {
    writeSettingFile("x", std::string(1025, 'v'), true, dir.path());
    FAIL();
  } catch (const qfw::IOException& e) {
    EXPECT_EQ(std::string(e.what()), "Size of kset file(" + dir.file("kset.x") + ") exceeded maximum size(1024 bytes)");
    EXPECT_EQ(e.code(), -1);
  }
  writeSettingFile("x", std::string(1024, 'v'), true, dir.path());
  EXPECT_EQ(readSettingFile("x", dir.path()).size(), 1024u);
}

TEST(Settings, FailedWriteLeavesNoTempFile) {
  TempDir dir;
  // The final path is a non-empty directory, so the rename fails.
  ASSERT_EQ(mkdir(dir.file("kset.x").c_str(), 0755), 0);
  dir.write("kset.x/inner", "i");
  try {
    writeSettingFile("x", "value", true, dir.path());
    FAIL();
  } catch (const qfw::IOException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Cannot rename file to " + dir.file("kset.x") + ": ", 0), 0u) << e.what();
    EXPECT_NE(e.code(), 0);
  }
  EXPECT_FALSE(hasTempFile(dir.path()));
}

// A temporary file an interrupted write left is swept by the next write of
// that setting; other names stay.
TEST(Settings, NextWriteSweepsLeftTempFiles) {
  TempDir dir;
  dir.write("kset.x.KSET.TEMP.a1B2c3", "half");
  dir.write("kset.x.KSET.TEMP.keep-me", "admin's");
  writeSettingFile("x", "value", true, dir.path());
  EXPECT_FALSE(std::filesystem::exists(dir.file("kset.x.KSET.TEMP.a1B2c3")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("kset.x.KSET.TEMP.keep-me")));
}

TEST(Settings, UnwritableDirectoryReportsTemplate) {
  TempDir dir;
  std::string target = dir.file("kset.x") + "/";  // a file where the directory should be
  dir.write("kset.x", "f");
  try {
    writeSettingFile("y", "value", true, target);
    FAIL();
  } catch (const qfw::IOException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Cannot open file " + target + "kset.y.KSET.TEMP.XXXXXX: ", 0), 0u)
        << e.what();
  }
}

}  // namespace
