/*
 * Checks the host file helpers against real files in a throwaway directory. It covers ModifyFile
 * rewriting a file through a modifier callback, OpenFilesForModify opening the input, new and
 * backup files, ResolveRealPath and GetSymLinkPath following links, FilesDiffer, and
 * ReplaceWithFileCopy. appendingModifier builds the callback that most ModifyFile tests pass. It
 * copies each line to both the backup and the new file, then adds one line, with an optional hook
 * that runs while the files are still open. The tests pin exact exception texts and codes,
 * permission bits, link kinds and which directory entries remain afterwards.
 */
#include "host/file_ops.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "host/host_test_support.h"
#include "qfw/exceptions.h"

namespace vx::host {
namespace {

using testing::exists;
using testing::readFile;
using testing::statOf;
using testing::TempDir;
using testing::writeFile;

// A modifier that copies the file to the backup and writes it with one more
// line; `during` runs while the files are open (the concurrent writer).
FileModifier appendingModifier(const std::string& extra, std::function<void(const std::string&)> during = {}) {
  // The callback captures extra and during by value, so it stays valid after appendingModifier
  // returns. ModifyFile hands it the target path and the two side-file names it chose.
  return [=](const std::string& path, const std::string& newFile, const std::string& backupFile) {
    qfw::unique_file in, out, backup;
    OpenFilesForModify(in, path, out, newFile, backup, backupFile);
    std::string line;
    // ReadLine yields each line without its line feed, and writing "%s\n" restores it. So
    // "/bin/sh\n" in becomes "/bin/sh\n" in both copies, and the extra line follows in the new
    // file only.
    while (ReadLine(in.get(), line)) {
      fprintf(backup.get(), "%s\n", line.c_str());
      fprintf(out.get(), "%s\n", line.c_str());
    }
    fprintf(out.get(), "%s\n", extra.c_str());
    // The hook runs after all writes but before the files are closed and renamed. This is the
    // window the concurrent-append test uses to change the original.
    if (during) during(path);
    // A result of 1 counts as success. The failure test shows that returning 0 makes ModifyFile
    // throw with 0 as the code.
    return 1;
  };
}

std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  // Sorted because directory_iterator gives no order, so the comparison against a fixed list is
  // stable.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ModifyFile, ReplacesContentKeepsModeAndLeavesFreshBackup) {
  TempDir dir;
  std::string file = dir / "shells";
  writeFile(file, "/bin/sh\n", 0640);

  ModifyFile(file, appendingModifier("/bin/bash"));
  EXPECT_EQ(readFile(file), "/bin/sh\n/bin/bash\n");
  EXPECT_EQ(statOf(file).st_mode & 07777, 0640u);
  EXPECT_EQ(readFile(file + ".pre_qvx"), "/bin/sh\n");

  ModifyFile(file, appendingModifier("/bin/zsh"));
  EXPECT_EQ(readFile(file), "/bin/sh\n/bin/bash\n/bin/zsh\n");
  // The second call overwrites the backup with the first call's result, so the backup reflects the
  // state just before the latest change, not the first content.
  EXPECT_EQ(readFile(file + ".pre_qvx"), "/bin/sh\n/bin/bash\n");
  // Exactly two entries: no new-file side name is left beside them.
  EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"shells", "shells.pre_qvx"}));
}

TEST(ModifyFile, ThroughSymbolicLinkRewritesTargetAndKeepsLink) {
  TempDir dir;
  std::filesystem::create_directory(dir / "etc");
  writeFile(dir / "real-shells", "/bin/sh\n");
  // The link's target is relative to the link's own folder etc, so it points at dir/real-shells
  // whatever the current directory is.
  ASSERT_EQ(symlink("../real-shells", (dir / "etc/shells").c_str()), 0);

  ModifyFile(dir / "etc/shells", appendingModifier("/bin/bash"));
  // statOf uses lstat, so this shows the link itself was not replaced by a regular file.
  EXPECT_TRUE(S_ISLNK(statOf(dir / "etc/shells").st_mode));
  EXPECT_EQ(readFile(dir / "real-shells"), "/bin/sh\n/bin/bash\n");
  // The backup is made beside the resolved target, not beside the link.
  EXPECT_EQ(readFile(dir / "real-shells.pre_qvx"), "/bin/sh\n");
}

TEST(ModifyFile, ModifierFailureThrowsWithItsResultAndRenamesNothing) {
  TempDir dir;
  std::string file = dir / "shells";
  writeFile(file, "/bin/sh\n");
  try {
    ModifyFile(file, [](const std::string&, const std::string&, const std::string&) { return 0; });
    FAIL() << "no exception";
  } catch (const qfw::SystemException& e) {
    EXPECT_EQ(std::string(e.what()), "Warning: Fail to modify file: " + file);
    // The exception's code carries the modifier's own result.
    EXPECT_EQ(e.code(), 0);
  }
  EXPECT_EQ(readFile(file), "/bin/sh\n");
  EXPECT_FALSE(exists(file + ".pre_qvx"));
}

TEST(ModifyFile, ConcurrentAppendIsDetectedAndKept) {
  TempDir dir;
  std::string file = dir / "shells";
  writeFile(file, "/bin/sh\n");
  auto otherWriter = [](const std::string& path) {
    FILE* f = fopen(path.c_str(), "a");
    fputs("/bin/other\n", f);
    fclose(f);
  };
  try {
    ModifyFile(file, appendingModifier("/bin/bash", otherWriter));
    FAIL() << "no exception";
  } catch (const qfw::SystemException& e) {
    EXPECT_EQ(std::string(e.what()), file + " is modified by other process during operations.");
  }
  // The other process's line survives and the modifier's extra line is not installed.
  EXPECT_EQ(readFile(file), "/bin/sh\n/bin/other\n");
}

TEST(ModifyFile, MissingFileAndBrokenLink) {
  TempDir dir;
  try {
    ModifyFile(dir / "none", appendingModifier("x"));
    FAIL() << "no exception";
  } catch (const qfw::SystemException& e) {
    // A missing file fails with the errno text appended after the path and a period.
    EXPECT_EQ(std::string(e.what()), "Fail to get stat of " + (dir / "none") + ".: No such file or directory");
  }
  ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
  // A link whose target is missing is refused with a different exception type than a missing plain
  // file.
  EXPECT_THROW(ModifyFile(dir / "dangling", appendingModifier("x")), qfw::AlreadyException);
}

TEST(OpenFilesForModify, PlantedLinkAtSideFileNameIsReplacedNotFollowed) {
  TempDir dir;
  std::string file = dir / "shells";
  writeFile(file, "/bin/sh\n", 0604);
  writeFile(dir / "victim", "precious\n");
  // A link already sits at the name meant for the new file, pointing at a file that must not be
  // written.
  ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "shells.new").c_str()), 0);

  qfw::unique_file in, out, backup;
  OpenFilesForModify(in, file, out, dir / "shells.new", backup, dir / "shells.bak");
  fputs("new\n", out.get());
  // Resetting closes out and backup so their data reaches the files before the checks; in stays
  // open.
  out.reset();
  backup.reset();
  EXPECT_EQ(readFile(dir / "victim"), "precious\n");
  struct stat st = statOf(dir / "shells.new");
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Both side files get the target's 0604 permission bits, not the helper's default 0644.
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(statOf(dir / "shells.bak").st_mode & 07777, 0604u);
  EXPECT_EQ(readFile(dir / "shells.new"), "new\n");
}

TEST(OpenFilesForModify, MissingTargetAndUnopenableOutput) {
  TempDir dir;
  qfw::unique_file in, out, backup;
  try {
    OpenFilesForModify(in, dir / "none", out, dir / "a", backup, dir / "b");
    FAIL() << "no exception";
  } catch (const qfw::SystemException& e) {
    // OpenFilesForModify words a missing target as "Fail to stat", unlike ModifyFile's "Fail to
    // get stat of".
    EXPECT_EQ(std::string(e.what()), "Fail to stat " + (dir / "none") + ": No such file or directory");
  }
  writeFile(dir / "shells", "x\n");
  try {
    // The target exists but the new file's folder does not, so opening the output fails.
    OpenFilesForModify(in, dir / "shells", out, dir / "nodir/new", backup, dir / "backup");
    FAIL() << "no exception";
  } catch (const qfw::SystemException& e) {
    EXPECT_EQ(std::string(e.what()), "Open file error: " + (dir / "nodir/new"));
  }
  EXPECT_FALSE(exists(dir / "backup")) << "a side file made before the failure is removed again";
}

TEST(ResolveRealPath, FollowsRelativeChainsAndRefusesLoops) {
  TempDir dir;
  writeFile(dir / "file", "x");
  std::filesystem::create_directory(dir / "sub");
  ASSERT_EQ(symlink("../file", (dir / "sub/one").c_str()), 0);
  ASSERT_EQ(symlink("sub/one", (dir / "two").c_str()), 0);
  // two points to sub/one, which points to ../file. Each relative target is joined to its own
  // link's folder, and the result is not normalised, hence sub/../file.
  EXPECT_EQ(ResolveRealPath(dir / "two"), dir / "sub/../file");
  EXPECT_EQ(ResolveRealPath(dir / "file"), dir / "file");
  // A path that does not exist comes back unchanged instead of throwing.
  EXPECT_EQ(ResolveRealPath(dir / "missing"), dir / "missing");

  ASSERT_EQ(symlink("loop-b", (dir / "loop-a").c_str()), 0);
  ASSERT_EQ(symlink("loop-a", (dir / "loop-b").c_str()), 0);
  try {
    ResolveRealPath(dir / "loop-a");
    FAIL() << "no exception";
  } catch (const qfw::AlreadyException& e) {
    EXPECT_STREQ(e.what(), "Can't obtain real path from symlink.");
  }
  // Lowers util.file's level for the rest of the test and clears the captured records, so the
  // check below sees only records from this call.
  testing::VerboseLogger verbose("util.file");
  std::string result;
  EXPECT_FALSE(GetSymLinkPath(dir / "loop-a", result));
  // The record names the link at which the loop was noticed.
  EXPECT_TRUE(testing::logContains("Detected a potential circular sym link in " + (dir / "loop-b") + "!"));
}

TEST(FilesDiffer, ComparesWholeContent) {
  TempDir dir;
  // 8192 bytes, so some cases differ only after a whole first block or only in length.
  std::string block(8192, 'a');
  struct Case {
    std::string first, second;
    bool differ;
  } cases[] = {
      {"", "", false},
      {block, block, false},
      {block, block + "b", true},
      {block + "b", block, true},
      {block + "b", block + "c", true},
      {"abc", "abd", true},
  };
  for (const Case& c : cases) {
    writeFile(dir / "a", c.first);
    writeFile(dir / "b", c.second);
    EXPECT_EQ(FilesDiffer(dir / "a", dir / "b"), c.differ) << c.first.size() << " vs " << c.second.size();
  }
  // A missing file counts as different, even when both names are missing.
  EXPECT_TRUE(FilesDiffer(dir / "a", dir / "missing"));
  EXPECT_TRUE(FilesDiffer(dir / "missing", dir / "missing"));
}

TEST(ReplaceWithFileCopy, InstallsRefreshesAndLeavesNoSideFiles) {
  TempDir dir;
  writeFile(dir / "shell", "product v1", 0755);

  ReplaceWithFileCopy(dir / "shell", dir / "twin");
  EXPECT_EQ(readFile(dir / "twin"), "product v1");
  EXPECT_EQ(statOf(dir / "twin").st_mode & 07777, 0755u);

  ino_t same = statOf(dir / "twin").st_ino;
  ReplaceWithFileCopy(dir / "shell", dir / "twin");
  // An unchanged inode means the identical target was not replaced by a new file.
  EXPECT_EQ(statOf(dir / "twin").st_ino, same) << "an identical copy is left alone";

  // What killed runs left: this version's side file and an earlier one's.
  writeFile(dir / "twin.vxnew", "partial");
  writeFile(dir / "twin.new", "partial");
  writeFile(dir / "shell", "product v2", 0755);
  ReplaceWithFileCopy(dir / "shell", dir / "twin");
  EXPECT_EQ(readFile(dir / "twin"), "product v2");
  // Both leftover side files are removed and no new one remains.
  EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"shell", "twin"}));
}

TEST(ReplaceWithFileCopy, Failures) {
  TempDir dir;
  try {
    ReplaceWithFileCopy(dir / "none", dir / "twin");
    FAIL() << "no exception";
  } catch (const qfw::SystemException& e) {
    // Here the error appears as its number after "error", unlike OpenFilesForModify's strerror
    // text.
    EXPECT_EQ(std::string(e.what()), "Fail to stat " + (dir / "none") + ": error 2");
  }
  writeFile(dir / "shell", "product");
  try {
    ReplaceWithFileCopy(dir / "shell", dir / "nodir/twin");
    FAIL() << "no exception";
  } catch (const qfw::SystemException& e) {
    // A missing destination folder fails at the replace step, and the message names the
    // destination.
    EXPECT_EQ(std::string(e.what()), "Fail to replace file " + (dir / "nodir/twin") + ": error 2");
  }
}

}  // namespace
}  // namespace vx::host
