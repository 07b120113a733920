/*
 * Tests the label module against a fake libselinux placed in its call table, so a host with
 * SELinux enabled is simulated. The fake's static fields set what each call answers and record
 * what it was given: the inode a path reaches, the mode looked up, the context set, and how many
 * contexts were handed out and freed.
 */
#include "host/selinux_label.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "host/host_test_support.h"
#include "qfw/unique_fd.h"

namespace vx::host {
namespace {

using testing::logContains;
using testing::TempDir;

// A host with SELinux enabled, as far as the label module can tell.
struct FakeSelinux {
  static inline int enabled = 1;
  // The two contexts differ, so a plain call changes the label; a test copies one over the other
  // to get the no-change path.
  static inline std::string current = "system_u:object_r:bin_t:s0";
  static inline std::string wanted = "system_u:object_r:shell_exec_t:s0";
  static inline int getError = 0;    // errno getfilecon fails with, 0 = succeeds
  static inline int matchError = 0;  // errno matchpathcon fails with
  static inline int setResult = 0;
  static inline bool throwOnGet = false;
  // allocated and freed must match after every test; finis counts lookup releases and sets counts
  // context writes.
  static inline int allocated = 0, freed = 0, finis = 0, sets = 0;
  static inline std::string setTo;
  static inline ino_t getInode = 0, setInode = 0;  // what the context calls reach, not following a link
  static inline mode_t matchMode = 0;

  // lstat gives a link its own inode, and 0 when nothing is there. Through /proc/self/fd the
  // folder entry is followed, but the last name is not.
  static ino_t inodeAt(const char* path) {
    struct stat st;
    return ::lstat(path, &st) == 0 ? st.st_ino : 0;
  }

  static void reset() {
    enabled = 1;
    current = "system_u:object_r:bin_t:s0";
    wanted = "system_u:object_r:shell_exec_t:s0";
    getError = matchError = setResult = 0;
    throwOnGet = false;
    allocated = freed = finis = sets = 0;
    setTo.clear();
    getInode = setInode = 0;
    matchMode = 0;
  }
  static char* give(const std::string& text) {
    ++allocated;
    return strdup(text.c_str());
  }
  static SelinuxApi api() {
    return {
        [] { return enabled; },
        [](const char* path, char** con) {
          getInode = inodeAt(path);
          // This throws before any context is handed out, so the allocation balance still holds
          // when the module swallows it.
          if (throwOnGet) throw std::runtime_error("unexpected");
          // The comma expression sets errno and returns -1, as the real call does when it fails.
          if (getError) return errno = getError, -1;
          *con = give(current);
          return 0;
        },
        [](const char*, mode_t mode, char** con) {
          matchMode = mode;
          if (matchError) return errno = matchError, -1;
          *con = give(wanted);
          return 0;
        },
        [] { ++finis; },
        [](const char* path, const char* con) {
          setInode = inodeAt(path);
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
    // Assigning through the reference that selinuxApi() returns swaps the table every label call
    // uses; TearDown puts the library table back.
    selinuxApi() = FakeSelinux::api();
    testing::writeFile(file, "x");
  }
  void TearDown() override {
    selinuxApi() = librarySelinuxApi();
    EXPECT_EQ(FakeSelinux::allocated, FakeSelinux::freed) << "every context is released";
  }
  TempDir dir;
  // dir is declared before file, so the folder exists before this path is built from it.
  std::string file = dir / "twin";
  testing::VerboseLogger verbose{"qvx.selinux"};
};

TEST_F(SelinuxLabel, DisabledHostIsLeftAloneWithoutRecords) {
  // isEnabled returning 0 ends restoreLabel before the stat, so no context is ever read.
  FakeSelinux::enabled = 0;
  RestoreFileSELinuxLabel(file);
  EXPECT_EQ(FakeSelinux::allocated, 0);
  EXPECT_FALSE(logContains("qvx.selinux"));
}

TEST_F(SelinuxLabel, EqualContextOnlyTraces) {
  FakeSelinux::wanted = FakeSelinux::current;
  RestoreFileSELinuxLabel(file);
  EXPECT_EQ(FakeSelinux::sets, 0);
  // finis is 1 even though nothing changes, because the lookup state is released right after the
  // default is found.
  EXPECT_EQ(FakeSelinux::finis, 1);
  EXPECT_TRUE(logContains("The context is same as default. No need to change"));
}

TEST_F(SelinuxLabel, DifferentContextIsSetAndReported) {
  RestoreFileSELinuxLabel(file);
  EXPECT_EQ(FakeSelinux::setTo, FakeSelinux::wanted);
  EXPECT_TRUE(logContains("Success to change the security context for '" + file +
                          "' from system_u:object_r:bin_t:s0 to system_u:object_r:shell_exec_t:s0. "));

  // The same Debug record reports the outcome; a failing lsetfilecon changes its first word to
  // Failed.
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
    // Each case starts from a fresh fake and an empty record list, so a warning cannot come from
    // an earlier case.
    FakeSelinux::reset();
    testing::capturedLogRecords().clear();
    c.arrange();
    RestoreFileSELinuxLabel(c.path);
    EXPECT_TRUE(logContains(c.warning + ". Please run 'restorecon' on '" + c.path + "'")) << c.what;
    EXPECT_EQ(FakeSelinux::sets, 0) << c.what;
    // In the default-context case the current context was already handed out, and it is freed
    // while the exception unwinds.
    EXPECT_EQ(FakeSelinux::allocated, FakeSelinux::freed) << c.what;
  }
  // finis is reset with each case, so it counts only the last one, whose matchpathcon fails.
  EXPECT_EQ(FakeSelinux::finis, 1) << "the lookup state is released after a failed lookup too";
}

// The file the tool placed is labelled: a link at its name is labelled as a
// link, never followed to its target, and a file placed in an open folder is
// reached through that folder even after its path was swapped for a link.
TEST_F(SelinuxLabel, LabelsThePlacedFileNeverALinkTarget) {
  testing::writeFile(dir / "victim", "precious");
  ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "link").c_str()), 0);
  // The stat does not follow the link, so the fake sees the link's own mode and inode, never those
  // of victim.
  RestoreFileSELinuxLabel(dir / "link");
  EXPECT_TRUE(S_ISLNK(FakeSelinux::matchMode));
  EXPECT_EQ(FakeSelinux::getInode, FakeSelinux::inodeAt((dir / "link").c_str()));
  EXPECT_EQ(FakeSelinux::setInode, FakeSelinux::inodeAt((dir / "link").c_str()));

  ASSERT_EQ(mkdir((dir / "bin").c_str(), 0755), 0);
  testing::writeFile(dir / "bin/qvxsh", "copy");
  ino_t placed = FakeSelinux::inodeAt((dir / "bin/qvxsh").c_str());
  qfw::unique_fd bin(::open((dir / "bin").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The opened folder moves away and a link to victim takes the placed file's path; only the
  // descriptor still reaches the copy.
  ASSERT_EQ(rename((dir / "bin").c_str(), (dir / "bin.old").c_str()), 0);
  ASSERT_EQ(mkdir((dir / "bin").c_str(), 0755), 0);
  ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "bin/qvxsh").c_str()), 0);
  // This clears what the first call recorded, so the checks below see only the call through the
  // open folder.
  FakeSelinux::reset();
  RestoreFileSELinuxLabelAt(bin.get(), "qvxsh", dir / "bin/qvxsh");
  EXPECT_TRUE(S_ISREG(FakeSelinux::matchMode));
  EXPECT_EQ(FakeSelinux::getInode, placed);
  EXPECT_EQ(FakeSelinux::setInode, placed);
}

TEST_F(SelinuxLabel, OtherExceptionsNeverEscape) {
  // A std::runtime_error is no SystemException, so only the module's catch-all stops it.
  FakeSelinux::throwOnGet = true;
  EXPECT_NO_THROW(RestoreFileSELinuxLabel(file));
}

}  // namespace
}  // namespace vx::host
