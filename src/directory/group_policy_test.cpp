/*
 * Tests of readInstallationPolicy on a file in a temporary directory: a missing file or no
 * matching line gives an unset identity, the first "InstallationGuid" line gives the GUID and any
 * domain, and malformed lines throw with their text and field count.
 */
#include "directory/group_policy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "qfw/exceptions.h"
#include "testing/temp_dir.h"

namespace {

constexpr const char* kGuid = "00010203-0405-0607-0809-0a0b0c0d0e0f";

class PolicyFile : public ::testing::Test {
 protected:
  // The file is not created here; each test writes it or leaves it missing.
  void SetUp() override {
    path_ = dir_.file("Registry.pol");
  }
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

  vx::testing::TempDir dir_;
  std::string path_;
};

TEST_F(PolicyFile, MissingFileMeansNoPolicy) {
  EXPECT_FALSE(zendral::readInstallationPolicy(path_).isSet());
}

TEST_F(PolicyFile, ReadsTheInstallationGuidLine) {
  struct Case {
    std::string text;
    std::string domain;
  } cases[] = {
      {std::string("InstallationGuid;x;y;") + kGuid + "@corp.example\n", "corp.example"},
      {std::string("InstallationGuid;;;") + kGuid, ""},
      {std::string("\nOther;1;2;3\n\nInstallationGuid;1;2;{") + kGuid + "}\nFoo;1;2\n", ""},
  };
  // The part after '@' becomes the domain, and braces and blank lines are accepted; in the third
  // case the three-field line after the match is never read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(c.text);
    zendral::DirectoryIdentity id = zendral::readInstallationPolicy(path_);
    EXPECT_EQ(id.guid.toString(), kGuid);
    EXPECT_EQ(id.domain, c.domain);
  }
}

TEST_F(PolicyFile, NoInstallationLineMeansNoPolicy) {
  // The name is compared case-sensitively, so this line does not match.
  write("Other;1;2;3\ninstallationguid;1;2;" + std::string(kGuid) + "\n");
  EXPECT_FALSE(zendral::readInstallationPolicy(path_).isSet());
}

TEST_F(PolicyFile, RefusesBadLines) {
  struct Case {
    std::string text;
    std::string message;
    int code;
  } cases[] = {
      {"Foo;1;2\n", "Badly formatted policy: Foo;1;2", 3},
      {"Other;1;2;3\nA;b;c;d;e\nInstallationGuid;;;" + std::string(kGuid) + "\n", "Badly formatted policy: A;b;c;d;e", 5},
      {"nosemicolon", "Badly formatted policy: nosemicolon", 1},
      {"InstallationGuid;1;2;zz@corp", "Expecting guid@domain, not zz@corp", 0},
  };
  // A bad line throws even when a valid match follows it; a GUID parse failure carries code 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(c.text);
    try {
      zendral::readInstallationPolicy(path_);
      ADD_FAILURE() << "no exception";
    } catch (const qfw::BadDataException& e) {
      EXPECT_EQ(e.what(), c.message);
      EXPECT_EQ(e.code(), c.code);
    }
  }
}

}  // namespace
