#include "qfw/dir_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "qfw/io.h"
#include "testing/temp_dir.h"

namespace {

constexpr uid_t kUser = 4711;   // a user's folders and links
constexpr uid_t kOther = 4712;  // another user

// A tree of folders and links, each with an owner, in a root-owned
// temporary folder; the cases open paths in it.
class OpenParentDir : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "owners can only be set by root";
  }
  std::string at(const std::string& rel) const { return dir_ / rel; }
  void folder(const std::string& rel, uid_t owner) {
    ASSERT_EQ(::mkdir(at(rel).c_str(), 0755), 0) << rel;
    ASSERT_EQ(::lchown(at(rel).c_str(), owner, owner), 0);
  }
  void link(const std::string& rel, const std::string& text, uid_t owner) {
    ASSERT_EQ(::symlink(text.c_str(), at(rel).c_str()), 0) << rel;
    ASSERT_EQ(::lchown(at(rel).c_str(), owner, owner), 0);
  }
  // The folder opened for `rel`, as the inode of the folder it reached.
  int open(const std::string& rel, struct stat& reached, std::string& name) {
    qfw::unique_fd dir;
    int err = qfw::openParentDir(rel.empty() || rel[0] == '/' ? rel : at(rel), dir, name);
    if (err == 0) {
      EXPECT_EQ(::fstat(dir.get(), &reached), 0);
    }
    return err;
  }
  ino_t inode(const std::string& rel) const {
    struct stat st;
    return ::stat(at(rel).c_str(), &st) == 0 ? st.st_ino : 0;
  }

  vx::testing::TempDir dir_{"vx-dirfd"};
};

TEST_F(OpenParentDir, FollowsLinksOnlyWithinTheirOwnersFolders) {
  folder("etc", 0);
  folder("usr", 0);
  folder("usr/bin", 0);
  link("bin", "usr/bin", 0);                  // root's link in root's folder, as /bin on merged /usr
  folder("home", 0);
  folder("home/u", kUser);
  folder("home/u/real", kUser);
  folder("home/u/rootdir", 0);                // left there by root
  folder("home/v", kOther);
  link("home/u/bin", "real", kUser);          // the user's own link to the user's folder
  link("home/u/abs", at("home/u/real"), kUser);
  link("home/u/toetc", at("etc"), kUser);     // swapped in to reach root's folder
  link("home/u/torel", "../../etc", kUser);
  link("home/u/tov", at("home/v"), kUser);
  link("home/u/loop", "loop", kUser);
  link("home/v/planted", at("etc"), kUser);   // someone else's link in v's folder
  folder("tmp", 0);
  ASSERT_EQ(::chmod(at("tmp").c_str(), 01777), 0);
  link("tmp/mine", at("home/u/real"), kUser); // a user's link in a shared root folder
  link("tmp/toetc", at("etc"), kUser);
  dir_.write("home/u/real/tool", "#!/bin/sh\n");
  struct Case {
    std::string path;
    int err;           // 0: opens `folder`
    std::string folder;
  } cases[] = {
      {"bin/tool", 0, "usr/bin"},
      {"home/u/bin/tool", 0, "home/u/real"},
      {"home/u/abs/tool", 0, "home/u/real"},
      {"home/u/real/", 0, "home/u/real"},
      {"home/u/toetc/shadow", -ENOLINK, ""},
      {"home/u/torel/shadow", -ENOLINK, ""},
      {"home/u/tov/tool", -ENOLINK, ""},
      {"home/u/rootdir/tool", -ENOLINK, ""},
      {"home/u/../etc/x", -ENOLINK, ""},
      {"home/v/planted/x", -ENOLINK, ""},
      {"tmp/toetc/shadow", -ENOLINK, ""},
      {"tmp/mine/tool", -ENOLINK, ""},  // the kernel does not follow it either
      {"home/u/loop/x", -ELOOP, ""},
      {"home/u/none/x", -ENOENT, ""},
      {"home/u/real/tool/x", -ENOTDIR, ""},
      {"", -ENOENT, ""},
  };
  for (const Case& c : cases) {
    struct stat reached{};
    std::string name;
    EXPECT_EQ(open(c.path, reached, name), c.err) << c.path << ": " << strerror(-c.err);
    if (c.err == 0) {
      EXPECT_EQ(reached.st_ino, inode(c.folder)) << c.path;
      EXPECT_EQ(name, c.path.back() == '/' ? "." : "tool") << c.path;
    }
  }
}

// What is done relative to the opened folder stays there when the path is
// swapped for a link to another folder afterwards.
TEST_F(OpenParentDir, TheOpenedFolderStaysWhatWasOpened) {
  folder("home", 0);
  folder("home/u", kUser);
  folder("home/u/bin", kUser);
  folder("etc", 0);
  dir_.write("etc/victim", "precious\n");
  qfw::unique_fd dir;
  std::string name;
  ASSERT_EQ(qfw::openParentDir(at("home/u/bin/victim"), dir, name), 0);
  ASSERT_EQ(::rename(at("home/u/bin").c_str(), at("home/u/old").c_str()), 0);
  link("home/u/bin", at("etc"), kUser);
  ASSERT_EQ(::symlinkat("qvxsh", dir.get(), name.c_str()), 0);
  EXPECT_EQ(vx::testing::readFile(at("etc/victim")), "precious\n");
  EXPECT_EQ(qfw::readSymlink(at("home/u/old/victim"), name), 0);
  EXPECT_EQ(name, "qvxsh");
}

}  // namespace
