#include "host/command_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/host_test_support.h"
#include "qfw/unique_fd.h"
#include "testing/temp_dir.h"

namespace vx::host {

void PrintTo(const FolderEntry& entry, std::ostream* out) {
  *out << entry.name << "(" << int(entry.type) << (entry.wrapper ? ", wrapper)" : ")");
}

namespace {

using testing::readFile;
using testing::writeFile;

const FolderNames kNames{".vxaudit", "qvxsh", {".vxnew", ".vxlink"}};

class CommandFolderTest : public ::testing::Test {
 protected:
  std::string at(const std::string& name) const { return dir_.file("bin/" + name); }
  void file(const std::string& name) { writeFile(at(name), "x", 0755); }
  void link(const std::string& name, const std::string& text) {
    ASSERT_EQ(::symlink(text.c_str(), at(name).c_str()), 0);
  }
  KeptFiles kept(long long stillFor = 0) const {
    KeptFiles files{"", dir_.file("kept/command-folders")};
    files.stillForSeconds = stillFor;
    return files;
  }
  // One run's reading of the folder, keeping what it read when it may.
  FolderEntries read(const KeptFiles& files) {
    qfw::unique_fd dir(::open(dir_.file("bin").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    CommandFolders folders(files, kNames);
    FolderEntries entries;
    EXPECT_EQ(folders.entriesOf(dir.get(), entries), 0);
    folders.keep();
    return entries;
  }

  vx::testing::TempDir dir_;
  CommandFolderTest() { ::mkdir(dir_.file("bin").c_str(), 0755); }
};

TEST_F(CommandFolderTest, KeepsOnlyWhatTheScanLooksAt) {
  file("qvxsh");
  link("id", "qvxsh");  // a wrapper
  file("id.vxaudit");
  link("gone", "qvxsh");               // a wrapper without its program
  link("vi", "/etc/alternatives/vi");  // another link: not kept
  file("ls");                          // a plain command: not kept
  file("who");                         // a command with an old program beside it
  file("who.vxaudit");
  file("lost.vxaudit");  // only the moved-aside program
  file("id.vxnew");      // side files
  link("ls.vxlink", "qvxsh");
  ::mkdir(at("sub").c_str(), 0755);
  FolderEntries expected{{"gone", DT_LNK, true},          {"id", DT_LNK, true},
                         {"id.vxaudit", DT_REG, false},   {"id.vxnew", DT_REG, false},
                         {"lost.vxaudit", DT_REG, false}, {"ls.vxlink", DT_LNK, true},
                         {"qvxsh", DT_REG, false},        {"who", DT_REG, false},
                         {"who.vxaudit", DT_REG, false}};
  EXPECT_EQ(read(KeptFiles{}), expected);
}

TEST_F(CommandFolderTest, WithoutTheShellCopyNoLinkIsAWrapper) {
  link("id", "qvxsh");
  link("who", "qvxsh");
  file("who.vxaudit");
  EXPECT_EQ(read(KeptFiles{}), (FolderEntries{{"who", DT_LNK, true}, {"who.vxaudit", DT_REG, false}}));
}

// The kept entries are used while the folder is as it was, and only then.
TEST_F(CommandFolderTest, KeptEntriesAreUsedUntilTheFolderChanges) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root writes kept files";
  file("qvxsh");
  EXPECT_EQ(read(kept()), (FolderEntries{{"qvxsh", DT_REG, false}}));
  // An entry only the kept file holds shows that it is read, not the folder.
  std::string text = readFile(dir_.file("kept/command-folders"));
  ASSERT_NE(text.find("8 - qvxsh\n"), std::string::npos) << text;
  text.replace(text.find("8 - qvxsh\n"), 10, "8 - qvxsh\n8 - only.vxaudit\n");
  writeFile(dir_.file("kept/command-folders"), text);
  EXPECT_EQ(read(kept()), (FolderEntries{{"qvxsh", DT_REG, false}, {"only.vxaudit", DT_REG, false}}));
  // Any change of the folder makes it read again.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // past the clock tick of the last change
  file("id.vxaudit");
  EXPECT_EQ(read(kept()), (FolderEntries{{"id.vxaudit", DT_REG, false}, {"qvxsh", DT_REG, false}}));
}

TEST_F(CommandFolderTest, AFolderThatJustChangedIsNotKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root writes kept files";
  file("qvxsh");
  read(kept(60));
  EXPECT_FALSE(testing::exists(dir_.file("kept/command-folders")));  // there was nothing to keep
}

TEST_F(CommandFolderTest, ARunThatMayNotStoreLeavesTheKeptFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root writes kept files";
  file("qvxsh");
  KeptFiles readOnly = kept();
  readOnly.store = false;
  EXPECT_EQ(read(readOnly), (FolderEntries{{"qvxsh", DT_REG, false}}));
  EXPECT_FALSE(testing::exists(dir_.file("kept/command-folders")));
}

}  // namespace
}  // namespace vx::host
