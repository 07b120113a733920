// Tests of the key-set settings store: strict reads, atomic writes, modes,
// deletion by empty value and cleanup after a failed write.
#include "config/settings.h"

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "log/logger.h"
#include "qfw/exceptions.h"
#include "qfw/stdio_holders.h"

// One system call of the store made to fail or come up short: armed by a
// case just before it calls the store, and used up by the first match.
namespace fault {
// Name of the armed call; take clears it, so only the first matching call after arming fails.
const char* call = nullptr;  // "fstat", "read", "write", "fchmod"
int err = 0;                 // 0: a short transfer (one byte fewer) instead of an error

bool take(const char* name) {
  if (!call || std::strcmp(call, name) != 0) return false;
  call = nullptr;
  return true;
}
template <typename F>
F next(const char* name) {
  // Looks up, on each call, the next definition of the name after this program in symbol order,
  // which is the one these wrappers hide.
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace fault

extern "C" {
// Defined with C linkage in the test program, these four replace the library functions for the
// store's calls and pass each call through unless it is armed.
int fstat(int fd, struct stat* st) {
  // The comma expression sets errno and then returns -1.
  if (fault::take("fstat")) return errno = fault::err, -1;
  return fault::next<int (*)(int, struct stat*)>("fstat")(fd, st);
}
ssize_t read(int fd, void* buf, size_t n) {
  bool hit = fault::take("read");
  if (hit && fault::err) return errno = fault::err, -1;
  // With err 0 the call asks for one byte fewer, so the caller gets a short count without an
  // error.
  return fault::next<ssize_t (*)(int, void*, size_t)>("read")(fd, buf, hit && n > 0 ? n - 1 : n);
}
ssize_t write(int fd, const void* buf, size_t n) {
  bool hit = fault::take("write");
  if (hit && fault::err) return errno = fault::err, -1;
  return fault::next<ssize_t (*)(int, const void*, size_t)>("write")(fd, buf, hit && n > 0 ? n - 1 : n);
}
int fchmod(int fd, mode_t mode) {
  if (fault::take("fchmod")) return errno = fault::err, -1;
  return fault::next<int (*)(int, mode_t)>("fchmod")(fd, mode);
}
}

namespace {

using vx::settings::readSettingFile;
using vx::settings::writeSettingFile;
using vx::testing::TempDir;

// One file content and the outcome expected from reading it; badData picks BadDataException over
// IOException.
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
  // Each message template holds one %s for the path that write returned.
  snprintf(expected, sizeof expected, c.message, path.c_str());
  try {
    // A trailing '/' here must give the same path, since withSlash adds no second one.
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

// "host1\n" loses its one line feed, "host\r\n" is refused for the '\r', and 1025 bytes exceed the
// limit before any byte is checked.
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

// Each case's name becomes its test name suffix.
INSTANTIATE_TEST_SUITE_P(Files, ReadTest, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The limit itself is accepted.
TEST(Settings, Read1024Bytes) {
  TempDir dir;
  dir.write("kset.big", std::string(1024, 'x'));
  EXPECT_EQ(readSettingFile("big", dir.path()), std::string(1024, 'x'));
}

// A failing system call adds ": " and the system text and carries errno as its code, unlike the
// store's own checks, which carry -1.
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

// Permission bits including setuid, setgid and sticky, or 0 when the path cannot be stat'ed.
mode_t modeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Any entry whose name contains ".KSET.TEMP" counts as a side file left behind.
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
  // worldReadable true gives 0644, false gives 0600.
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
  // The missing level between the TempDir and the target is created with 0755.
  EXPECT_EQ(modeOf(dir.path() + "/a"), 0755u);
  EXPECT_EQ(readSettingFile("x", target), "1");
}

TEST(Settings, EmptyValueDeletes) {
  TempDir dir;
  std::vector<std::string> records;
  // Collects log records as text.
  qfw::setLogSink([&records](int, const std::string& text) { records.push_back(text); });
  writeSettingFile("x", "1", true, dir.path());
  writeSettingFile("x", "", true, dir.path());
  EXPECT_FALSE(std::filesystem::exists(dir.file("kset.x")));
  // Removing an existing file logs nothing.
  EXPECT_TRUE(records.empty());
  writeSettingFile("x", "", true, dir.path());  // nothing to remove: logged only
  // Reset before the ASSERT, which returns early on failure and would leave a sink holding a
  // reference to the destroyed vector.
  qfw::setLogSink(nullptr);
  ASSERT_EQ(records.size(), 1u);
  // errno 2 is ENOENT, from the file removed just before.
  EXPECT_EQ(records[0], "INFO  util.settings Cannot remove file " + dir.file("kset.x") + " (errno=2)");
}

TEST(Settings, WriteTooLong) {
  TempDir dir;
  try {
    writeSettingFile("x", std::string(1025, 'v'), true, dir.path());
    FAIL();
  } catch (const qfw::IOException& e) {
    // The write check says "exceeded", the read check "exceeds".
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
    // rfind at 0 is a starts-with test; the system text after ": " is left unchecked.
    EXPECT_EQ(std::string(e.what()).rfind("Cannot rename file to " + dir.file("kset.x") + ": ", 0), 0u) << e.what();
    EXPECT_NE(e.code(), 0);
  }
  // The failed rename must not leave the temporary file behind.
  EXPECT_FALSE(hasTempFile(dir.path()));
}

// A temporary file an interrupted write left is swept by the next write of
// that setting; other names stay.
TEST(Settings, NextWriteSweepsLeftTempFiles) {
  TempDir dir;
  // A tail of six characters, like the one the template produces, is swept; the test expects
  // "keep-me" to stay.
  dir.write("kset.x.KSET.TEMP.a1B2c3", "half");
  dir.write("kset.x.KSET.TEMP.keep-me", "admin's");
  writeSettingFile("x", "value", true, dir.path());
  EXPECT_FALSE(std::filesystem::exists(dir.file("kset.x.KSET.TEMP.a1B2c3")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("kset.x.KSET.TEMP.keep-me")));
}

TEST(Settings, UnwritableDirectoryReportsTemplate) {
  TempDir dir;
  // A regular file stands where the directory should be, so creating the directory and the
  // temporary file both fail.
  std::string target = dir.file("kset.x") + "/";  // a file where the directory should be
  dir.write("kset.x", "f");
  try {
    writeSettingFile("y", "value", true, target);
    FAIL();
  } catch (const qfw::IOException& e) {
    // The message names the template with its XXXXXX unreplaced, as no temporary file was made.
    EXPECT_EQ(std::string(e.what()).rfind("Cannot open file " + target + "kset.y.KSET.TEMP.XXXXXX: ", 0), 0u)
        << e.what();
  }
}

// Every failing system call of a read or a write has its own text; a short
// write is completed.
TEST(Settings, FailedCallsReportTheirTexts) {
  struct Case {
    const char* call;
    int err;
    bool write;
    std::string expected;  // %s: the setting file's path; %t: the temporary file's path; empty: no failure
  } cases[] = {
      {"fstat", EIO, false, "Cannot stat file to %s: " + std::string(strerror(EIO))},
      {"read", EIO, false, "Cannot read file %s: " + std::string(strerror(EIO))},
      {"read", 0, false, "Cannot read all data in file %s"},
      {"write", ENOSPC, true, "Cannot write file %t: " + std::string(strerror(ENOSPC))},
      {"write", 0, true, ""},
      {"fchmod", EPERM, true, "Cannot chmod file %s: " + std::string(strerror(EPERM))},
  };
  // Each case starts from a fresh directory holding "kset.x" with "value".
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.err));
    TempDir dir;
    dir.write("kset.x", "value");
    std::string what;
    try {
      // Armed just before the call, so no earlier call of the test uses it up.
      fault::call = c.call;
      fault::err = c.err;
      if (c.write)
        writeSettingFile("x", "new value", true, dir.path());
      else
        readSettingFile("x", dir.path());
    } catch (const qfw::IOException& e) {
      what = e.what();
    }
    // Disarmed again in case the armed call never came, so it cannot hit the next case or the
    // read-back below.
    fault::call = nullptr;
    if (c.expected.empty()) {
      EXPECT_EQ(what, "");
      // The shortened write raised nothing and the whole value landed, so the store completes a
      // short write.
      EXPECT_EQ(readSettingFile("x", dir.path()), "new value");
      continue;
    }
    std::string expected = c.expected;
    if (auto at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, dir.file("kset.x"));
    if (auto at = expected.find("%t"); at != std::string::npos) {
      // The temporary name ends in six random characters.
      std::string prefix = expected.substr(0, at) + dir.file("kset.x") + ".KSET.TEMP.";
      ASSERT_EQ(what.rfind(prefix, 0), 0u) << what;
      EXPECT_EQ(what.substr(prefix.size() + 6), expected.substr(at + 2)) << what;
    } else {
      EXPECT_EQ(what, expected);
    }
    // No case, read or write, may leave a side file.
    EXPECT_FALSE(hasTempFile(dir.path()));
  }
}

}  // namespace
