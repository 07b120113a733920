/*
 * Unit tests for the login-shell helpers. They cover filtering and defaulting of shell lists, the
 * product-shell test by name, link and copy, and reading the host list. They also cover twin
 * folders that are links, and adding or removing lines in the shell list. Most tests build their
 * files in a TempDir and point a RunContext's shellList at it, so the host's own list is never
 * read or written.
 */
#include "host/shells.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/properties2.h"
#include "host/file_ops.h"
#include "host/host_test_support.h"
#include "qfw/exceptions.h"

namespace vx::host {
namespace {

using testing::readFile;
using testing::statOf;
using testing::TempDir;
using testing::writeFile;
using List = std::vector<std::string>;

TEST(FilterShellList, FiltersDropWhatTheyName) {
  TempDir dir;
  for (const char* name : {"sh", "bash", "nologin", "false", "vxsh_bash", "vxsh_"}) writeFile(dir / name, "");
  std::filesystem::create_directories(dir / "qvxx");
  std::filesystem::create_directories(dir / "adir");
  writeFile(dir / "qvxx/bash", "");
  // The entries hold a duplicate "sh", a directory ("adir") and a path that does not exist
  // ("missing"), so the cases can show how each is treated.
  List entries = {dir / "sh",        dir / "bash",   dir / "nologin", dir / "false", dir / "vxsh_bash",
                  dir / "qvxx/bash", dir / "adir",   dir / "missing", dir / "sh",    dir / "vxsh_"};

  // Each case switches the three drops on or off. In every expected list the entries come back
  // sorted, "sh" appears once and "adir" is gone, whatever the flags. Auxiliary drops vxsh_bash
  // but keeps vxsh_. Non-shells drops nologin, false and missing. Twins drops qvxx/bash.
  struct Case {
    bool aux, nonShells, twins;
    List expected;
  } cases[] = {
      {false, false, false,
       {dir / "bash", dir / "false", dir / "missing", dir / "nologin", dir / "qvxx/bash", dir / "sh", dir / "vxsh_",
        dir / "vxsh_bash"}},
      {true, true, true, {dir / "bash", dir / "sh", dir / "vxsh_"}},
      {true, false, false,
       {dir / "bash", dir / "false", dir / "missing", dir / "nologin", dir / "qvxx/bash", dir / "sh", dir / "vxsh_"}},
      {false, true, false, {dir / "bash", dir / "qvxx/bash", dir / "sh", dir / "vxsh_", dir / "vxsh_bash"}},
      {false, false, true,
       {dir / "bash", dir / "false", dir / "missing", dir / "nologin", dir / "sh", dir / "vxsh_", dir / "vxsh_bash"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FilterShellList(entries, true, c.aux, c.nonShells, c.twins), c.expected)
        << c.aux << c.nonShells << c.twins;
}

// The built-in defaults appear only when useDefaults is set and no entries were given.
TEST(FilterShellList, DefaultsOnlyWhenAskedAndNothingWasRead) {
  EXPECT_TRUE(FilterShellList({}, false, true, true, true).empty());
  List all = FilterShellList({}, true, false, false, false);
  EXPECT_EQ(all, (List{"/bin/bash", "/bin/csh", "/bin/ksh", "/bin/sh", "/sbin/sh", "/usr/bin/ksh"}));
  // With the non-shell drop on, the defaults absent from this host fall out, so the expectation is
  // worked out from the host rather than fixed.
  List existing;
  for (const std::string& s : all)
    if (testing::exists(s)) existing.push_back(s);
  EXPECT_EQ(FilterShellList({}, true, false, true, false), existing);
  // A non-empty list gets no defaults, and with no drops even a path that does not exist is kept.
  EXPECT_EQ(FilterShellList({"/x/y"}, true, false, false, false), List{"/x/y"});
}

// With a default RunContext, the name qvxsh marks the product shell. Plain resolution accepts link
// (one hop to qvxsh) but not link2 (two hops), while full resolution accepts both. A byte-equal
// copy counts only beside qvxsh: "copy" does, but "other/copy" and the hard link "other/hard" do
// not. "other/vxshpre" counts whatever its contents.
TEST(IsProductShell, NamesLinksAndCopies) {
  TempDir dir;
  std::filesystem::create_directories(dir / "other");
  writeFile(dir / "qvxsh", "product shell bytes", 0755);
  writeFile(dir / "copy", "product shell bytes", 0755);
  writeFile(dir / "longer", "product shell bytes!", 0755);
  writeFile(dir / "differs", "product shell BYTES", 0755);
  writeFile(dir / "other/copy", "product shell bytes", 0755);
  writeFile(dir / "other/vxshpre", "anything", 0755);
  ASSERT_EQ(symlink("qvxsh", (dir / "link").c_str()), 0);
  ASSERT_EQ(symlink((dir / "link").c_str(), (dir / "link2").c_str()), 0);
  ASSERT_EQ(link((dir / "qvxsh").c_str(), (dir / "other/hard").c_str()), 0);
  ASSERT_EQ(symlink("../qvxsh", (dir / "other/up").c_str()), 0);

  struct Case {
    std::string path;
    bool plain, full;
  } cases[] = {
      {dir / "qvxsh", true, true},          {dir / "link", true, true},
      {dir / "link2", false, true},         {dir / "copy", true, true},
      {dir / "longer", false, false},       {dir / "differs", false, false},
      {dir / "other/copy", false, false},   {dir / "other/vxshpre", true, true},
      {dir / "other/hard", false, false},   {dir / "other/up", true, true},
      {dir / "missing", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsProductShell(c.path, false, RunContext{}), c.plain) << c.path;
    EXPECT_EQ(IsProductShell(c.path, true, RunContext{}), c.full) << c.path;
  }
}

// The product shell's name is the one the run's configuration gives; a
// refused name leaves the default.
TEST(IsProductShell, TakesTheNameFromTheRunsConfiguration) {
  TempDir dir;
  writeFile(dir / "auditsh", "configured shell", 0755);
  writeFile(dir / "qvxsh", "default shell", 0755);
  ASSERT_EQ(symlink("auditsh", (dir / "to-auditsh").c_str()), 0);
  struct Case {
    const char* configured;
    const char* path;
    bool product;
  } cases[] = {
      {"auditsh", "auditsh", true},
      {"auditsh", "to-auditsh", true},
      {"auditsh", "qvxsh", false},
      {"../auditsh", "qvxsh", true},
      {"../auditsh", "auditsh", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.configured) + " " + c.path);
    CProperties2 config;
    writeFile(dir / "run.conf", std::string("vxsh.shell.name = ") + c.configured + "\n", 0644);
    config.load(dir / "run.conf");
    RunContext run{.configuration = &config};
    EXPECT_EQ(IsProductShell(dir / c.path, true, run), c.product);
  }
}

// The host's list is read as the C library reads it (a line ends at a NUL),
// but a list that cannot be read is an error, never the library's built-in list.
TEST(GetValidShells, ReadsTheListAndFailsWhenItCannot) {
  using namespace std::string_view_literals;
  // Traced: "# c" and "#/bin/csh" are skipped. "zsh" has no '/'. The tmux line yields the word
  // from its '/' up to the tab. The lone "/" yields nothing. "/bin/ksh" ends at its NUL, so "/x"
  // is lost. A line that starts with a NUL yields nothing. The last line counts without a line
  // feed.
  EXPECT_EQ(ParseShellList("# c\n/bin/sh\n  /bin/bash  # login\nzsh\nx/usr/bin/tmux\t-l\n#/bin/csh\n/\n"
                           "/bin/ksh\0/x\n\0/bin/zsh\n/bin/dash"sv),
            (List{"/bin/sh", "/bin/bash", "/usr/bin/tmux", "/bin/ksh", "/bin/dash"}));
  TempDir dir;
  RunContext run;
  run.shellList = dir.path();  // a directory: it opens, every read fails
  EXPECT_THROW(GetValidShells(true, true, true, true, run), qfw::IOException);
  EXPECT_THROW(IsValidShell("/bin/sh", run), qfw::IOException);
  run.shellList = dir / "absent";  // no list: the defaults, where asked for
  // When the list is absent, the defaults come back sorted, as FilterShellList gives them.
  EXPECT_EQ(GetValidShells(true, false, false, false, run),
            (List{"/bin/bash", "/bin/csh", "/bin/ksh", "/bin/sh", "/sbin/sh", "/usr/bin/ksh"}));
}

TEST(MakeQvxOwnShell, RefusesATwinDirectoryThatIsALink) {
  TempDir dir;
  RunContext run;
  ASSERT_EQ(mkdir((dir / "bin").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "victim").c_str(), 0755), 0);
  writeFile(dir / "bin/sh", "#!/bin/true\n", 0755);
  // The twin folder bin/qvxx is a link to "victim". The twin must not be made through it, and
  // victim must stay empty after the throw.
  ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "bin/qvxx").c_str()), 0);
  writeFile(dir / "shells", dir / "bin/sh" + "\n");
  run.shellList = dir / "shells";
  EXPECT_THROW(makeQvxOwnShell(qfw::getLogger("qvx.vxd.auditor"), run), qfw::SystemException);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "victim"));
}

// Enabling lists the twins it made in the run's shell list, after the
// shells already there; disabling takes the product shell out again.
TEST(ShellListUpkeep, WritesTheRunsList) {
  TempDir dir;
  RunContext run;
  run.shellList = dir / "shells";
  writeFile(run.shellList, "/bin/sh\n/bin/bash\n");
  // The own list repeats /bin/sh. The expected text shows the valid shells sorted and then the own
  // entries not already present, in the order given.
  addValidShellToEtcShells({"/bin/qvxx/sh", "/bin/sh", kProductShell}, run);
  EXPECT_EQ(readFile(run.shellList), "/bin/bash\n/bin/sh\n/bin/qvxx/sh\n/bin/quorvanevx\n");
  // Only the product shell's line goes; the twin stays listed.
  RemoveProductShellFromEtcShells(run);
  EXPECT_EQ(readFile(run.shellList), "/bin/bash\n/bin/sh\n/bin/qvxx/sh\n");
}

// Disabling clears old twins from each twin folder, but never from what a
// link at the folder's name points to.
TEST(RemoveOldQvxxShell, ClearsOldTwinsButNeverThroughALink) {
  TempDir dir;
  RunContext run;
  for (const char* folder : {"bin", "bin/qvxx", "sbin", "victim"}) ASSERT_EQ(mkdir((dir / folder).c_str(), 0755), 0);
  writeFile(dir / "bin/sh", "#!/bin/true\n", 0755);
  writeFile(dir / "sbin/sh", "#!/bin/true\n", 0755);
  writeFile(dir / "bin/qvxx/sh.abc123.old", "left over");
  writeFile(dir / "victim/canary.old", "precious");
  // sbin/qvxx is a link, so its target's .old file must survive while the real folder bin/qvxx is
  // cleared.
  ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "sbin/qvxx").c_str()), 0);
  writeFile(dir / "shells", dir / "bin/sh" + "\n" + dir / "sbin/sh" + "\n");
  run.shellList = dir / "shells";
  removeOldQvxxShell(qfw::getLogger("qvx.vxd.auditor"), run);
  EXPECT_FALSE(std::filesystem::exists(dir / "bin/qvxx/sh.abc123.old"));
  EXPECT_EQ(readFile(dir / "victim/canary.old"), "precious");
}

TEST(TwinShellPath, SitsInQvxxBesideTheShell) {
  EXPECT_EQ(TwinShellPath("/bin/bash"), "/bin/qvxx/bash");
  EXPECT_EQ(TwinShellPath("/usr/local/bin/zsh"), "/usr/local/bin/qvxx/zsh");
}

// The list is reached through a link. The new text replaces the comment line and lands in the
// link's target, which keeps mode 0604, and the link itself stays a link.
TEST(WriteShellList, ReplacesListKeepingModeAndLink) {
  TempDir dir;
  writeFile(dir / "real", "# comment\n/bin/sh\n", 0604);
  ASSERT_EQ(symlink("real", (dir / "shells").c_str()), 0);
  writeShellList(dir / "shells", {"/bin/sh", "/bin/qvxx/sh", "/bin/quorvanevx"});
  EXPECT_EQ(readFile(dir / "real"), "/bin/sh\n/bin/qvxx/sh\n/bin/quorvanevx\n");
  EXPECT_EQ(statOf(dir / "real").st_mode & 07777, 0604u);
  EXPECT_TRUE(S_ISLNK(statOf(dir / "shells").st_mode));
  // Only "real" and "shells" remain, so the side file used for the rewrite was renamed or removed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2) << "no side file is left";
}

TEST(WriteShellList, UnwritableListWarnsAndFails) {
  TempDir dir;
  testing::VerboseLogger verbose("qvx.vxd.auditor");
  EXPECT_THROW(writeShellList(dir / "nodir/shells", {"/bin/sh"}), qfw::SystemException);
  EXPECT_TRUE(testing::logContains("Fail to open /etc/shells for adding our own shells to it."));
}

TEST(RemoveProductShellLine, DropsProductAndEmptyLinesKeepsBackup) {
  TempDir dir;
  // Only lines exactly equal to the product shell go, along with the empty line.
  // "/bin/quorvanevx2" and the indented " /bin/quorvanevx" stay.
  std::string all = "/bin/sh\n\n/bin/quorvanevx\n/bin/quorvanevx2\n /bin/quorvanevx\n/bin/bash";
  writeFile(dir / "shells", all, 0644);
  ModifyFile(dir / "shells", &RemoveProductShellLine);
  // The last line comes back with a line feed added. The backup "shells.pre_qvx" holds the
  // original text, also ending in one.
  EXPECT_EQ(readFile(dir / "shells"), "/bin/sh\n/bin/quorvanevx2\n /bin/quorvanevx\n/bin/bash\n");
  EXPECT_EQ(readFile(dir / "shells.pre_qvx"), all + "\n");
}

}  // namespace
}  // namespace vx::host
