/*
 * Runs only as root. It writes a kept file, reads it back for matching and other states, and
 * checks that each way of spoiling a file or its folder makes ReadKeptFile return nullopt.
 */
#include "host/kept_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "host/host_test_support.h"
#include "testing/temp_dir.h"

namespace vx::host {
namespace {

using testing::exists;
using testing::readFile;
using testing::statOf;
using testing::writeFile;

constexpr const char* kKind = "test kind 1";

class KeptFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // WriteKeptFile writes nothing unless the effective user is root, so these tests would prove
    // nothing otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "only root writes kept files";
  }
  // The folder kept does not exist yet, so the first write must make it.
  std::string file() const { return dir_.file("kept/answers"); }
  vx::testing::TempDir dir_;
};

TEST_F(KeptFileTest, WhatIsWrittenIsReadBackForItsStateOnly) {
  WriteKeptFile(file(), kKind, "s1", "a line\nanother\n");
  EXPECT_EQ(statOf(dir_.file("kept")).st_mode & 07777, 0755u);  // the folder is made
  EXPECT_EQ(readFile(file()), "test kind 1\nstate s1\na line\nanother\nend\n");
  EXPECT_EQ(ReadKeptFile(file(), kKind, "s1"), "a line\nanother\n");
  // The same kind with another state, then the same state under another kind: both are refused.
  EXPECT_EQ(ReadKeptFile(file(), kKind, "s2"), std::nullopt);
  EXPECT_EQ(ReadKeptFile(file(), "test kind 2", "s1"), std::nullopt);

  WriteKeptFile(file(), kKind, "s2", "");
  // An empty body reads back as an empty string, distinct from nullopt.
  EXPECT_EQ(ReadKeptFile(file(), kKind, "s2"), "");
  EXPECT_FALSE(exists(file() + ".vxnew"));
}

// What makes a kept file unusable: the host is then read instead.
struct UnusableCase {
  const char* name;
  std::function<void(const std::string& folder, const std::string& file)> spoil;
};
void PrintTo(const UnusableCase& c, std::ostream* out) { *out << c.name; }

// Cutting 2 bytes leaves the file ending in "en", and cutting 4 removes the whole end line. The
// mode, owner and link cases each break one ownership or no-follow rule.
const UnusableCase kUnusableCases[] = {
    {"Torn", [](const std::string&, const std::string& f) { ::truncate(f.c_str(), statOf(f).st_size - 2); }},
    {"WithoutItsLastLine",
     [](const std::string&, const std::string& f) { ::truncate(f.c_str(), statOf(f).st_size - 4); }},
    {"OthersMayWriteIt", [](const std::string&, const std::string& f) { ::chmod(f.c_str(), 0666); }},
    {"TheGroupMayWriteIt", [](const std::string&, const std::string& f) { ::chmod(f.c_str(), 0664); }},
    {"NotRootsFile", [](const std::string&, const std::string& f) { (void)::chown(f.c_str(), 65534, 65534); }},
    {"OthersMayWriteItsFolder", [](const std::string& d, const std::string&) { ::chmod(d.c_str(), 0777); }},
    {"NotRootsFolder", [](const std::string& d, const std::string&) { (void)::chown(d.c_str(), 65534, 65534); }},
    {"ALinkToAWholeFile",
     [](const std::string& d, const std::string& f) {
       ::rename(f.c_str(), (d + "/elsewhere").c_str());
       (void)::symlink("elsewhere", f.c_str());
     }},
};

// Inheriting the fixture keeps the root-only skip for every case.
class UnusableKeptFileTest : public KeptFileTest, public ::testing::WithParamInterface<UnusableCase> {};

TEST_P(UnusableKeptFileTest, IsNotUsed) {
  WriteKeptFile(file(), kKind, "s", "a line\n");
  GetParam().spoil(dir_.file("kept"), file());
  EXPECT_EQ(ReadKeptFile(file(), kKind, "s"), std::nullopt);
}

// Each case is shown under its name field in test output.
INSTANTIATE_TEST_SUITE_P(Files, UnusableKeptFileTest, ::testing::ValuesIn(kUnusableCases),
                         [](const auto& info) { return std::string(info.param.name); });

// chmod follows mkdir because the umask may clear the write bits mkdir asked for.
TEST_F(KeptFileTest, AFolderOthersMayWriteIsNotWrittenIn) {
  ::mkdir(dir_.file("kept").c_str(), 0777);
  ::chmod(dir_.file("kept").c_str(), 0777);
  WriteKeptFile(file(), kKind, "s", "a line\n");
  // openFolder rejects the folder, so no file is created.
  EXPECT_FALSE(exists(file()));
}

TEST_F(KeptFileTest, ALinkPlantedAtTheSideNameIsRemovedNotFollowed) {
  ::mkdir(dir_.file("kept").c_str(), 0755);
  writeFile(dir_.file("victim"), "precious\n");
  // A link at the side-file name points to a file outside the folder.
  ASSERT_EQ(::symlink(dir_.file("victim").c_str(), (file() + ".vxnew").c_str()), 0);
  WriteKeptFile(file(), kKind, "s", "a line\n");
  // The victim is unchanged and the kept file was still written.
  EXPECT_EQ(readFile(dir_.file("victim")), "precious\n");
  EXPECT_EQ(ReadKeptFile(file(), kKind, "s"), "a line\n");
}

}  // namespace
}  // namespace vx::host
