#include "host/commands.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/diversion.h"
#include "host/host_test_support.h"
#include "host/package_test_support.h"
#include "host/suspend.h"
#include "host/wrap_state.h"
#include "qfw/atomic_file.h"
#include "qfw/exceptions.h"
#include "qfw/path.h"
#include "testing/captured_output.h"
#include "testing/temp_dir.h"

namespace vx::host {
namespace {

// Failure injection: the first rule whose call matches and whose path ends
// with the given tail makes that call fail once with the errno value.
struct InjectedFailure {
  std::string call;
  std::string pathTail;
  int err;
};
std::vector<InjectedFailure> injected;
int killAtStep = 0;  // in a forked child: SIGKILL before this file-changing call
int stepsSeen = 0;

int injectFailures(const char* call, const std::string& path) {
  ++stepsSeen;
  if (killAtStep != 0 && stepsSeen == killAtStep) ::kill(getpid(), SIGKILL);
  for (auto it = injected.begin(); it != injected.end(); ++it) {
    if (it->call == call && path.size() >= it->pathTail.size() &&
        path.compare(path.size() - it->pathTail.size(), it->pathTail.size(), it->pathTail) == 0) {
      int err = it->err;
      injected.erase(it);
      return err;
    }
  }
  return 0;
}

class CommandAuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(path("etc").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("bin").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("share").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("pkg").c_str(), 0755), 0);
    dpkg_.emplace(path("pkg"));
    packages_ = dpkg_->absent();  // a host without the package manager, unless a test gives it
    files_ = {path("etc/audited.lst"), path("etc/audited.spd"), path("share/qvxsh")};
    write(files_.shellCopySource, "#!/bin/sh\n# product shell stand-in\n", 0755);
    write(tool(), "#!/bin/sh\necho real tool\n", 0750);
    qfw::copyPathBuffer(wrapState.realCommandExtension, ".vxaudit");
    wrapState.inProgressPath[0] = '\0';
    injected.clear();
    killAtStep = 0;
    stepsSeen = 0;
  }

  std::string path(const std::string& rel) const { return dir_.file(rel); }
  // The capturing streams, with the verbose messages when verbose_ is set.
  RunContext io() const {
    RunContext to = io_.streams();
    to.verbose = verbose_;
    to.commandFiles = files_;
    to.packageTools = packages_;
    to.fileChangeHook = injectFailures;
    return to;
  }
  // The test's files and hook, with messages on standard output and error.
  RunContext onStdio() const {
    return RunContext{.commandFiles = files_, .packageTools = packages_, .fileChangeHook = injectFailures};
  }
  // The stand-in package manager answers; the tool is owned by a package.
  void toolPackaged() {
    packages_ = dpkg_->tools();
    dpkg_->own(tool());
  }
  std::string toolDiverted() const { return "local diversion of " + tool() + " to " + tool() + ".vxaudit\n"; }
  std::string tool() const { return path("bin/tool"); }
  std::string tracking() const { return files_.trackingFile; }

  static void write(const std::string& p, const std::string& text, mode_t mode = 0644) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    chmod(p.c_str(), mode);
  }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
  }
  static std::string linkText(const std::string& p) {
    char buf[4096];
    ssize_t n = readlink(p.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
  }
  static mode_t modeOf(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  // Names in the directory besides the expected ones (side files left over).
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path("bin"))) {
      std::string name = entry.path().filename();
      if (name.find(".vxnew") != std::string::npos || name.find(".vxlink") != std::string::npos)
        names.push_back(name);
    }
    return names;
  }

  void expectWrapped(const std::string& command) {
    EXPECT_EQ(linkText(command), "qvxsh");
    EXPECT_EQ(read(command + ".vxaudit"), "#!/bin/sh\necho real tool\n");
    EXPECT_EQ(modeOf(command + ".vxaudit"), 0750u);
    EXPECT_EQ(read(path("bin/qvxsh")), read(files_.shellCopySource));
    EXPECT_EQ(ReadTrackingFile(onStdio()), std::vector<std::string>{command});
    EXPECT_EQ(wrapState.inProgressPath[0], '\0');
  }
  void expectPlain(const std::string& command) {
    EXPECT_EQ(linkText(command), "");
    EXPECT_EQ(read(command), "#!/bin/sh\necho real tool\n");
    EXPECT_EQ(modeOf(command), 0750u);
    EXPECT_FALSE(exists(command + ".vxaudit"));
  }

  CommandAuditFiles files_;
  std::optional<testing::PackageManagerStandIn> dpkg_;
  PackageTools packages_;
  vx::testing::TempDir dir_;
  vx::testing::CapturedOutput io_;
  bool verbose_ = false;
};

TEST_F(CommandAuditTest, WrapLeavesLinkCopyMovedAsideProgramAndTrackingEntry) {
  verbose_ = true;
  std::string reason;
  EXPECT_TRUE(CheckAndWrapCommand(tool(), reason, io()));
  EXPECT_EQ(io_.out(), "Enabled auditing of " + tool() + "\n");
  EXPECT_EQ(reason, "");
  expectWrapped(tool());
  EXPECT_EQ(read(tracking()), tool() + "\n");
  EXPECT_EQ(modeOf(tracking()), 0644u);
  EXPECT_TRUE(leftovers().empty());

  // A second run finds it audited and changes nothing.
  EXPECT_TRUE(CheckAndWrapCommand(tool(), reason, io()));
  EXPECT_EQ(io_.out(), tool() + " has already been audited by Vexilor. Ignore.\n");
  EXPECT_EQ(read(tracking()), tool() + "\n");

  // A link to the wrapped command counts as audited but is not tracked itself.
  ASSERT_EQ(symlink("tool", path("bin/alias").c_str()), 0);
  EXPECT_TRUE(CheckAndWrapCommand(path("bin/alias"), reason, io()));
  EXPECT_EQ(read(tracking()), tool() + "\n");
}

TEST_F(CommandAuditTest, UnwrapRestoresTheProgramAndDropsTheEntry) {
  std::string reason;
  ASSERT_TRUE(CheckAndWrapCommand(tool(), reason, onStdio()));
  verbose_ = true;
  EXPECT_TRUE(UnwrapCommand(tool(), false, io()));
  EXPECT_EQ(io_.out(), "Vexilor stops auditing " + tool() + "\n");
  expectPlain(tool());
  EXPECT_EQ(read(tracking()), "");
  EXPECT_EQ(wrapState.inProgressPath[0], '\0');
  // Nothing moved aside: nothing to undo.
  EXPECT_TRUE(UnwrapCommand(tool(), false, onStdio()));
  expectPlain(tool());
}

TEST_F(CommandAuditTest, CheckAndWrapRefusals) {
  write(path("bin/qvxexec"), "component", 0755);
  write(path("bin/qvxsh"), read(files_.shellCopySource), 0755);
  write(path("bin/shellcopy"), read(files_.shellCopySource), 0755);
  ASSERT_EQ(symlink("tool", path("bin/alias").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", path("bin/dangling").c_str()), 0);
  struct Case {
    std::string command, out, reason;
  } cases[] = {
      {path("bin/alias"),
       path("bin/alias") + " is a link to " + path("bin/tool") + ".\nPlease enable auditing of " + path("bin/tool") +
           " instead.\n",
       path("bin/alias") + " is a link to " + path("bin/tool")},
      {path("bin/dangling"), path("bin/dangling") + " is not accessible.\n",
       path("bin/dangling") + " is not accessible"},
      {path("bin/qvxexec"),
       path("bin/qvxexec") + " is a component of Quorvane product that Vexilor should not audit. Ignore.\n",
       path("bin/qvxexec") + " is a component of Quorvane product that Vexilor should not audit"},
      {path("bin/shellcopy"),
       path("bin/shellcopy") + " is a component of Quorvane product that Vexilor should not audit. Ignore.\n",
       path("bin/shellcopy") + " is a component of Quorvane product that Vexilor should not audit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::string reason;
    EXPECT_FALSE(CheckAndWrapCommand(c.command, reason, io()));
    EXPECT_EQ(io_.out(), c.out);
    EXPECT_EQ(reason, c.reason);
    EXPECT_FALSE(exists(c.command + ".vxaudit"));
  }
  EXPECT_FALSE(exists(tracking()));
}

TEST_F(CommandAuditTest, RecursiveReferenceIsRefusedUntouched) {
  std::string aside = path("bin/old.vxaudit");
  write(aside, "x", 0755);
  std::string reason;
  EXPECT_FALSE(CheckAndWrapCommand(aside, reason, io()));
  EXPECT_EQ(io_.err(), "Cannot enable auditing on " + aside + " as it may cause a recursive reference\n");
  EXPECT_EQ(reason, "Cannot enable auditing on " + aside);
  EXPECT_EQ(read(aside), "x");
  EXPECT_FALSE(exists(path("bin/qvxsh")));
}

TEST_F(CommandAuditTest, EnableRefusesMissingFilesAndDirectories) {
  EXPECT_EQ(EnableCommandAuditing(path("bin/none"), io()), 2);
  EXPECT_EQ(EnableCommandAuditing(path("bin"), io()), 2);
  EXPECT_EQ(io_.err(), "Unable to enable auditing of " + path("bin/none") + ". File not found.\n" +
                           "Unable to enable auditing of " + path("bin") + ". It is a directory.\n");
}

// Runs killed before their renames leave side files under this version's
// name or an earlier one; a wrap sweeps both.
TEST_F(CommandAuditTest, WrapSweepsSideFilesOfInterruptedRuns) {
  write(path("bin/qvxsh.vxnew"), "partial");
  ASSERT_EQ(symlink("qvxsh", path("bin/tool.vxnew").c_str()), 0);
  ASSERT_EQ(symlink("qvxsh", path("bin/tool.vxlink").c_str()), 0);
  EXPECT_TRUE(WrapCommand(tool(), io()));
  expectWrapped(tool());
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Each failing step prints its text and leaves the command as it was. The
// command is listed before anything is placed: a step failing after that
// leaves a stale entry, which the next rewrite of the tracking file drops.
TEST_F(CommandAuditTest, EveryFailedWrapStepIsUndone) {
  std::string t = tool();
  struct Case {
    std::vector<InjectedFailure> failures;
    std::string err;
    bool listed;  // the stale entry is left
  } cases[] = {
      {{{"open", qfw::placementSideName("bin/qvxsh"), EACCES}},
       "Unable to place qvxsh at:" + path("bin/qvxsh") + ". Skipping " + t + "\n", true},
      {{{"link", "tool.vxaudit", EACCES}},
       "Unable to rename " + t + " to " + t + ".vxaudit errno: 13 Permission denied\n", true},
      {{{"symlink", qfw::placementSideName("bin/tool"), EACCES}},
       "Unable to symlink " + t + " errno: 13. Replacing original command file.\n", true},
      {{{"rename", "bin/tool", EIO}}, "Unable to symlink " + t + " errno: 5. Replacing original command file.\n",
       true},
      {{{"open", "audited.lst", EACCES}},
       "Unable to add " + t + " to the audit tracking file: Unable to open " + tracking() +
           " to track audited app " + t + ": Permission denied\n",
       false},
      // Where hard links are impossible the command is renamed aside; undo renames it back.
      {{{"link", "tool.vxaudit", EXDEV}, {"symlink", "bin/tool", EACCES}},
       "Unable to symlink " + t + " errno: 13. Replacing original command file.\n", true},
      {{{"link", "tool.vxaudit", EXDEV}, {"rename", "tool.vxaudit", EACCES}},
       "Unable to rename " + t + " to " + t + ".vxaudit errno: 13 Permission denied\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    injected = c.failures;
    EXPECT_FALSE(WrapCommand(t, io()));
    EXPECT_EQ(io_.err(), c.err);
    expectPlain(t);
    EXPECT_EQ(ReadTrackingFile(onStdio()), c.listed ? std::vector<std::string>{t} : std::vector<std::string>{});
    EXPECT_TRUE(IsStaleTrackingEntry(t, onStdio()));
    DropUnwrappedTrackingEntries(onStdio());
    EXPECT_TRUE(ReadTrackingFile(onStdio()).empty());
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(injected.empty());
  }
}

// A line left by an append that failed after writing it (a failed close) is
// not written again by the next wrap.
TEST_F(CommandAuditTest, AWrapListsItsCommandOnce) {
  AddToTrackingFile(tool(), onStdio());
  EXPECT_TRUE(WrapCommand(tool(), onStdio()));
  expectWrapped(tool());
  EXPECT_EQ(read(tracking()), tool() + "\n");
}

TEST_F(CommandAuditTest, WrapFallsBackToRenameWithoutHardLinks) {
  injected = {{"link", "tool.vxaudit", EPERM}};
  EXPECT_TRUE(WrapCommand(tool(), onStdio()));
  expectWrapped(tool());
}

TEST_F(CommandAuditTest, FailedUnwrapStepsReportAndKeepAWorkingCommand) {
  std::string t = tool();
  std::string reason;
  ASSERT_TRUE(CheckAndWrapCommand(t, reason, onStdio()));

  injected = {{"rename", "bin/tool", EACCES}};
  EXPECT_FALSE(UnwrapCommand(t, false, io()));
  EXPECT_EQ(io_.err(), "Unable to rename from " + t + ".vxaudit to " + t + " errno: 13 (Permission denied)\n");
  EXPECT_EQ(linkText(t), "qvxsh");
  EXPECT_STREQ(wrapState.inProgressPath, t.c_str());

  injected = {{"rename", "audited.lst", EACCES}};
  EXPECT_FALSE(UnwrapCommand(t, false, io()));
  EXPECT_EQ(io_.err(), "Unable to remove " + t + " from the audit tracking file: Unable to open " + tracking() +
                           " to remove audited app " + t + ": Permission denied\n" + t +
                           " may incorrectly report that it is being audited.\n");
  expectPlain(t);
}

// A command a package owns is diverted to its moved-aside name while it is
// wrapped, so that an upgrade writes there; a file no package owns never is.
TEST_F(CommandAuditTest, APackagedCommandIsDivertedWhileWrapped) {
  std::string t = tool(), other = path("bin/other");
  write(other, "#!/bin/sh\necho real tool\n", 0750);
  toolPackaged();
  ASSERT_TRUE(WrapCommand(other, onStdio()));
  EXPECT_EQ(dpkg_->divertCalls(), "");
  ASSERT_TRUE(UnwrapCommand(other, false, onStdio()));

  ASSERT_TRUE(WrapCommand(t, onStdio()));
  EXPECT_EQ(dpkg_->diversions(), toolDiverted());
  EXPECT_EQ(linkText(t), "qvxsh");
  ASSERT_TRUE(UnwrapCommand(t, false, io()));
  EXPECT_EQ(dpkg_->diversions(), "");
  expectPlain(t);
  EXPECT_EQ(io_.err(), "");
}

TEST_F(CommandAuditTest, ADiversionThatCannotBeRegisteredLeavesTheWrapWorking) {
  testing::VerboseLogger verbose("cli.vxcontrol");
  toolPackaged();
  dpkg_->divertFails();
  ASSERT_TRUE(WrapCommand(tool(), io()));
  expectWrapped(tool());
  EXPECT_TRUE(testing::logContains("Unable to divert " + tool() + " to " + tool() + ".vxaudit"));
  EXPECT_EQ(io_.err(), "");
}

// A diversion left behind would send the next upgrade to the moved-aside
// name: the unwrap fails, and the next disable of the command removes it.
TEST_F(CommandAuditTest, ADiversionThatCannotBeRemovedFailsTheUnwrapUntilRemoved) {
  toolPackaged();
  ASSERT_TRUE(WrapCommand(tool(), onStdio()));
  dpkg_->divertFails();
  EXPECT_FALSE(UnwrapCommand(tool(), false, io()));
  EXPECT_EQ(io_.err(), "Unable to read the diversions to tell whether " + tool() + " is diverted.\n");
  EXPECT_EQ(linkText(tool()), "");  // the program is back all the same
  EXPECT_EQ(dpkg_->diversions(), toolDiverted());

  dpkg_->divertWorksAgain();
  EXPECT_TRUE(DropSecondNameAside(tool(), io()));
  EXPECT_EQ(dpkg_->diversions(), "");
  EXPECT_EQ(io_.err(), "");
}

// A wrap that fails after registering the diversion takes it back with the
// rest of its steps; one that fails at the tracking file, before anything
// moves, registers none.
TEST_F(CommandAuditTest, AFailedWrapRemovesTheDiversionItRegistered) {
  toolPackaged();
  for (const InjectedFailure& failure :
       {InjectedFailure{"rename", "bin/tool", EROFS}, InjectedFailure{"open", "audited.lst", EACCES}}) {
    SCOPED_TRACE(failure.call + " " + failure.pathTail);
    ::unlink(tracking().c_str());  // a listed command is not appended again
    injected = {failure};
    EXPECT_FALSE(WrapCommand(tool(), onStdio()));
    EXPECT_EQ(dpkg_->diversions(), "");
    expectPlain(tool());
  }
}

// A package removal takes the moved-aside program: unwrapping the command
// removes the wrapper that is left, its diversion and its tracking entry.
TEST_F(CommandAuditTest, UnwrapRemovesAWrapperWhoseProgramWasRemoved) {
  toolPackaged();
  ASSERT_TRUE(WrapCommand(tool(), onStdio()));
  ASSERT_EQ(::unlink((tool() + ".vxaudit").c_str()), 0);
  EXPECT_TRUE(UnwrapCommand(tool(), false, io()));
  EXPECT_FALSE(exists(tool()));
  EXPECT_EQ(dpkg_->diversions(), "");
  EXPECT_EQ(read(tracking()), "");
  EXPECT_EQ(io_.err(), "");
}

// A command wrapped before its package was known (or by a wrap whose
// registration failed) gets its diversion when it is enabled again.
TEST_F(CommandAuditTest, EnablingAWrappedPackagedCommandDivertsIt) {
  ASSERT_TRUE(WrapCommand(tool(), onStdio()));
  toolPackaged();
  std::string reason;
  EXPECT_TRUE(CheckAndWrapCommand(tool(), reason, onStdio()));
  EXPECT_EQ(dpkg_->diversions(), toolDiverted());
  expectWrapped(tool());
}

// Runs `operation` in a child that kills itself before its step-th file
// change; true when the child was killed (false: it finished first).
bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

template <typename Operation>
bool killedAtStep(int step, Operation operation) {
  pid_t pid = fork();
  if (pid == 0) {
    killAtStep = step;
    stepsSeen = 0;
    _exit(operation() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST_F(CommandAuditTest, KillAtAnyWrapStepNeverLosesTheCommand) {
  std::string t = tool();
  int step = 1;
  for (; step < 50; ++step) {
    SCOPED_TRACE("killed before file change " + std::to_string(step));
    bool killed = killedAtStep(step, [&] { return WrapCommand(t, onStdio()); });
    // The command path is the real program or the finished link, never missing.
    ASSERT_TRUE(exists(t));
    if (linkText(t).empty()) {
      EXPECT_EQ(read(t), "#!/bin/sh\necho real tool\n");
    } else {
      EXPECT_EQ(read(t + ".vxaudit"), "#!/bin/sh\necho real tool\n");
    }
    // Whatever is moved aside or linked belongs to a tracked command.
    if (!linkText(t).empty() || exists(t + ".vxaudit")) {
      EXPECT_TRUE(contains(ReadTrackingFile(onStdio()), t));
    }
    if (!killed) break;
    // The next run completes the wrap and sweeps the killed run's side files.
    std::string reason;
    EXPECT_TRUE(CheckAndWrapCommand(t, reason, onStdio()));
    expectWrapped(t);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    // Back to plain for the next step.
    ASSERT_TRUE(UnwrapCommand(t, false, onStdio()));
    expectPlain(t);
    std::remove(tracking().c_str());
  }
  EXPECT_GT(step, 3);
  expectWrapped(t);
}

// A wrap killed anywhere leaves what the undoing flows find: each of them
// ends with the program back in place, nothing at the moved-aside name and
// no entry left, and a suspend lists the command for its resume.
TEST_F(CommandAuditTest, KillAtAnyWrapStepLeavesWhatTheUndoingFlowsFind) {
  std::string t = tool();
  struct Undo {
    const char* name;
    int (*run)(const RunContext&);
  } undoes[] = {{"disable all", DisableAllCommandAuditing}, {"suspend", SuspendCommandAuditing}};
  for (const auto& undo : undoes) {
    int step = 1;
    for (; step < 50; ++step) {
      SCOPED_TRACE(std::string(undo.name) + " after a wrap killed before file change " + std::to_string(step));
      bool killed = killedAtStep(step, [&] { return WrapCommand(t, onStdio()); });
      bool begun = !linkText(t).empty() || exists(t + ".vxaudit");
      int status = undo.run(onStdio());
      EXPECT_EQ(status, begun || undo.run == DisableAllCommandAuditing ? 0 : 2);
      expectPlain(t);
      EXPECT_TRUE(ReadTrackingFile(onStdio()).empty());
      // What the killed wrap was placing is the tool's too: the undoing flow removes it.
      for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(t).parent_path()))
        EXPECT_EQ(entry.path().string().find(".vxnew"), std::string::npos) << entry.path();
      if (undo.run == SuspendCommandAuditing) {
        EXPECT_EQ(exists(files_.suspendFile) ? read(files_.suspendFile) : "", begun ? t + "\n" : "");
        std::remove(files_.suspendFile.c_str());
      }
      if (!killed) break;
    }
    EXPECT_GT(step, 3);
  }
}

TEST_F(CommandAuditTest, KillAtAnyUnwrapStepNeverLosesTheCommand) {
  std::string t = tool();
  std::string reason;
  int step = 1;
  for (; step < 50; ++step) {
    SCOPED_TRACE("killed before file change " + std::to_string(step));
    ASSERT_TRUE(CheckAndWrapCommand(t, reason, onStdio()));
    bool killed = killedAtStep(step, [&] { return UnwrapCommand(t, false, onStdio()); });
    EXPECT_TRUE(exists(t));
    if (!killed) break;
    // The next run completes or finds nothing left to do.
    if (commandDisableState(t, false, io()) == CommandDisableState::Audited) {
      EXPECT_TRUE(UnwrapCommand(t, false, onStdio()));
    }
    expectPlain(t);
  }
  EXPECT_GT(step, 1);
  expectPlain(t);
  EXPECT_TRUE(ReadTrackingFile(onStdio()).empty());
}

TEST_F(CommandAuditTest, ReadTrackingFileSortsDeduplicatesAndDropsAnUnendedLastLine) {
  write(tracking(), "/usr/bin/b\n/usr/bin/a\n\n/usr/bin/b\n" + std::string(3000, 'x') + "\n/usr/bin/tail");
  EXPECT_EQ(ReadTrackingFile(onStdio()),
            (std::vector<std::string>{"/usr/bin/a", "/usr/bin/b", std::string(3000, 'x')}));
  std::remove(tracking().c_str());
  EXPECT_TRUE(ReadTrackingFile(onStdio()).empty());
}

TEST_F(CommandAuditTest, RemoveFromTrackingFileRewritesSortedWithoutStaleEntries) {
  std::vector<std::string> names = {"zeta", "alpha", "mid"};
  std::string reason;
  for (const auto& name : names) {
    write(path("bin/" + name), "#!/bin/sh\necho real tool\n", 0750);
    ASSERT_TRUE(CheckAndWrapCommand(path("bin/" + name), reason, onStdio()));
  }
  // A stale entry (plain program), a duplicate, and an entry for a missing file.
  AddToTrackingFile(tool(), onStdio());
  AddToTrackingFile(path("bin/alpha"), onStdio());
  AddToTrackingFile(path("bin/gone"), onStdio());
  RemoveFromTrackingFile(path("bin/mid"), io());
  EXPECT_EQ(read(tracking()), path("bin/alpha") + "\n" + path("bin/zeta") + "\n");
  EXPECT_EQ(modeOf(tracking()), 0644u);
}

// A file at the moved-aside name is replaced only when it is the tool's own.
TEST_F(CommandAuditTest, WrapKeepsAForeignFileAtTheMovedAsideName) {
  std::string t = tool(), aside = tool() + ".vxaudit";

  // Someone else's file: refused, everything left as it was.
  write(aside, "someone else's\n", 0600);
  EXPECT_EQ(EnableCommandAuditing(t, io()), 2);
  EXPECT_EQ(io_.err(), "Cannot enable auditing on " + t + " as " + aside + " already exists and is not Vexilor's\n");
  EXPECT_EQ(read(aside), "someone else's\n");
  EXPECT_EQ(read(t), "#!/bin/sh\necho real tool\n");
  EXPECT_FALSE(exists(path("bin/qvxsh")));
  EXPECT_FALSE(exists(tracking()));

  // A second name of the command itself, as an interrupted wrap leaves it.
  ASSERT_EQ(std::remove(aside.c_str()), 0);
  ASSERT_EQ(link(t.c_str(), aside.c_str()), 0);
  EXPECT_EQ(EnableCommandAuditing(t, onStdio()), 0);
  expectWrapped(t);

  // A tracked command whose program an upgrade replaced: the new program is moved aside.
  ASSERT_EQ(std::remove(t.c_str()), 0);
  write(t, "#!/bin/sh\necho upgraded tool\n", 0755);
  EXPECT_EQ(EnableCommandAuditing(t, onStdio()), 0);
  EXPECT_EQ(linkText(t), "qvxsh");
  EXPECT_EQ(read(aside), "#!/bin/sh\necho upgraded tool\n");
  EXPECT_EQ(ReadTrackingFile(onStdio()), std::vector<std::string>{t});
}

// A tracked command whose wrapper a new program replaced (as a package
// upgrade does: a new file renamed over it) stays the tool's: no rewrite of
// the tracking file drops it, the undoing flows remove the old program, and
// a wrap or a resume moves the new program aside over the old one.
TEST_F(CommandAuditTest, AReplacedWrapperStaysTracked) {
  std::string t = tool(), other = path("bin/other");
  const std::string fresh = "#!/bin/sh\necho upgraded tool\n";
  struct Case {
    const char* name;
    std::function<void()> flow;
    bool wrapped;                      // the new program is wrapped afterwards, else plain
    std::vector<std::string> tracked;  // afterwards
  } cases[] = {
      {"unwrap of another command", [&] { EXPECT_TRUE(UnwrapCommand(other, false, onStdio())); }, false, {t}},
      {"disable all", [&] { EXPECT_EQ(DisableAllCommandAuditing(onStdio()), 0); }, false, {}},
      {"enable", [&] { EXPECT_EQ(EnableCommandAuditing(t, onStdio()), 0); }, true, {other, t}},
      {"suspend",
       [&] {
         EXPECT_EQ(SuspendCommandAuditing(onStdio()), 0);
         EXPECT_EQ(read(files_.suspendFile), t + "\n" + other + "\n");  // the replaced one included
       },
       false,
       {}},
      {"suspend, resume",
       [&] {
         EXPECT_EQ(SuspendCommandAuditing(onStdio()), 0);
         EXPECT_EQ(ResumeCommandAuditing(onStdio()), 0);
       },
       true,
       {other, t}},
      {"resume of another command",
       [&] {
         ASSERT_EQ(UnwrapCommand(other, false, onStdio()), true);
         write(files_.suspendFile, other + "\n");
         EXPECT_EQ(ResumeCommandAuditing(onStdio()), 0);
       },
       true,
       {other, t}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(files_.suspendFile.c_str());
    for (const auto& command : {t, other}) {
      write(command, "#!/bin/sh\necho real tool\n", 0750);
      ASSERT_EQ(EnableCommandAuditing(command, onStdio()), 0);
    }
    write(t + ".new", fresh, 0755);
    ASSERT_EQ(std::rename((t + ".new").c_str(), t.c_str()), 0);
    ASSERT_TRUE(IsReplacedCommand(t, onStdio()));
    c.flow();
    if (c.wrapped) {
      EXPECT_EQ(linkText(t), "qvxsh");
      EXPECT_EQ(read(t + ".vxaudit"), fresh);
    } else {
      EXPECT_EQ(read(t), fresh);
      EXPECT_EQ(exists(t + ".vxaudit"), c.tracked == std::vector<std::string>{t});  // the old program
    }
    EXPECT_EQ(ReadTrackingFile(onStdio()), c.tracked);
    EXPECT_TRUE(leftovers().empty());
    for (const auto& name : {t, other, t + ".vxaudit", other + ".vxaudit", tracking()}) std::remove(name.c_str());
  }
}

// The disable-all walk rewrites the tracking file once: killed anywhere, the
// file still lists every command that is still wrapped, and the next run
// finishes the job.
TEST_F(CommandAuditTest, KillAtAnyDisableAllStepKeepsEveryWrappedCommandTracked) {
  std::vector<std::string> commands = {path("bin/a"), path("bin/b"), tool()};
  int step = 1;
  for (; step < 100; ++step) {
    SCOPED_TRACE("killed before file change " + std::to_string(step));
    std::string reason;
    for (const auto& c : commands) {
      if (c != tool()) write(c, "#!/bin/sh\necho real tool\n", 0750);
      ASSERT_TRUE(CheckAndWrapCommand(c, reason, onStdio()));
    }
    bool killed = killedAtStep(step, [this] { return DisableAllCommandAuditing(onStdio()) == 0; });
    std::vector<std::string> tracked = ReadTrackingFile(onStdio());
    for (const auto& c : commands) {
      ASSERT_TRUE(exists(c));
      if (!linkText(c).empty()) {
        EXPECT_TRUE(contains(tracked, c)) << c;
      }
    }
    if (!killed) break;
    EXPECT_EQ(DisableAllCommandAuditing(onStdio()), 0);
    for (const auto& c : commands) expectPlain(c);
    EXPECT_TRUE(ReadTrackingFile(onStdio()).empty());
  }
  EXPECT_GT(step, 3);
  for (const auto& c : commands) expectPlain(c);
  EXPECT_EQ(read(tracking()), "");
}

TEST_F(CommandAuditTest, DisableAllPrunesEntriesOfCommandsNoLongerWrapped) {
  std::string reason;
  ASSERT_TRUE(CheckAndWrapCommand(tool(), reason, onStdio()));
  ASSERT_TRUE(UnwrapCommand(tool(), false, onStdio()));
  write(tracking(), tool() + "\n");  // left by a run killed before its rewrite
  EXPECT_EQ(DisableAllCommandAuditing(onStdio()), 0);
  EXPECT_EQ(read(tracking()), "");
}

// A tracking file that cannot be read is an error for every flow: nothing is
// rewritten, no command is reported as disabled, no suspend file appears.
TEST_F(CommandAuditTest, UnreadableTrackingFileFailsEveryFlow) {
  std::string reason;
  ASSERT_TRUE(CheckAndWrapCommand(tool(), reason, onStdio()));
  ASSERT_EQ(std::remove(tracking().c_str()), 0);
  ASSERT_EQ(mkdir(tracking().c_str(), 0755), 0);  // open succeeds, every read fails
  std::string readError = "Unable to read " + tracking() + ": Is a directory";

  EXPECT_THROW(ReadTrackingFile(onStdio()), qfw::IOException);

  EXPECT_EQ(DisableAllCommandAuditing(io()), 2);
  EXPECT_EQ(SuspendCommandAuditing(io()), 2);
  EXPECT_FALSE(UnwrapCommand(tool(), false, io()));
  EXPECT_EQ(io_.out(), "Error to create suspend file.\n");
  EXPECT_EQ(io_.err(), "Error while disabling: " + readError + "\n" + readError + "\n" + "Unable to remove " + tool() +
                           " from the audit tracking file: " + readError + "\n" + tool() +
                           " may incorrectly report that it is being audited.\n");
  EXPECT_FALSE(exists(files_.suspendFile));
  EXPECT_EQ(linkText(tool() + ".vxaudit"), "");  // the unwrap itself went through
}

// An entry whose command is no longer wrapped (left by an interrupted unwrap)
// is dropped by the next disable-all or suspend, so resume never wraps it.
TEST_F(CommandAuditTest, StaleTrackingEntriesAreDroppedByTheNextFlow) {
  std::string reason;
  std::string plain = path("bin/plain");
  write(plain, "#!/bin/sh\n", 0755);
  AddToTrackingFile(plain, onStdio());
  EXPECT_EQ(DisableAllCommandAuditing(io()), 0);
  EXPECT_TRUE(ReadTrackingFile(onStdio()).empty());

  ASSERT_TRUE(CheckAndWrapCommand(tool(), reason, onStdio()));
  AddToTrackingFile(plain, onStdio());
  EXPECT_EQ(SuspendCommandAuditing(io()), 0);
  EXPECT_EQ(read(files_.suspendFile), tool() + "\n");
}

// Rewrites keep an administrator's mode and owner; links at the tracking file
// are never written through.
TEST_F(CommandAuditTest, TrackingRewritesKeepModeAndOwnerAndRefuseLinks) {
  std::string reason;
  std::string other = path("bin/other");
  write(other, "#!/bin/sh\necho real tool\n", 0750);
  ASSERT_TRUE(CheckAndWrapCommand(tool(), reason, onStdio()));
  ASSERT_TRUE(CheckAndWrapCommand(other, reason, onStdio()));
  ASSERT_EQ(chmod(tracking().c_str(), 0600), 0);
  ASSERT_EQ(chown(tracking().c_str(), 1, 2), 0);
  ASSERT_TRUE(UnwrapCommand(other, false, onStdio()));
  struct stat st;
  ASSERT_EQ(stat(tracking().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 1u);
  EXPECT_EQ(st.st_gid, 2u);

  write(files_.suspendFile, tool() + "\n");
  EXPECT_EQ(ResumeCommandAuditing(io()), 0);
  ASSERT_EQ(stat(tracking().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 1u);

  std::string victim = path("etc/victim");
  write(victim, "precious\n");
  ASSERT_EQ(std::remove(tracking().c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), tracking().c_str()), 0);
  EXPECT_THROW(AddToTrackingFile(other, onStdio()), qfw::IOException);
  EXPECT_THROW(RemoveFromTrackingFile(other, io()), qfw::IOException);
  EXPECT_EQ(read(victim), "precious\n");
  EXPECT_EQ(linkText(tracking()), victim);
}

class SuspendTest : public CommandAuditTest {};

TEST_F(SuspendTest, Refusals) {
  EXPECT_EQ(SuspendCommandAuditing(io()), 2);
  write(tracking(), "");
  EXPECT_EQ(SuspendCommandAuditing(io()), 2);
  EXPECT_EQ(ResumeCommandAuditing(io()), 2);
  write(files_.suspendFile, tool() + "\n");
  EXPECT_EQ(SuspendCommandAuditing(io()), 2);
  EXPECT_EQ(io_.out(),
            "Vexilor is not configured for per command auditing.\n"
            "Vexilor is not configured for per command auditing.\n"
            "No audited command is being suspended.\n"
            "Some commands are already suspended. Please resume first.\n");
}

TEST_F(SuspendTest, ResumeWrapsTheListedCommandsInOrderAndReportsMissingOnes) {
  std::string a = path("bin/a"), b = path("bin/b");
  write(a, "#!/bin/sh\necho real tool\n", 0750);
  write(b, "#!/bin/sh\necho real tool\n", 0750);
  std::string reason;
  ASSERT_TRUE(CheckAndWrapCommand(a, reason, onStdio()));  // still wrapped: counts as resumed
  // Suspend-file order, a deleted command, a duplicate, and no final line feed.
  write(files_.suspendFile, tool() + "\n" + path("bin/deleted") + "\n" + a + "\n" + tool() + "\n" + b);
  EXPECT_EQ(ResumeCommandAuditing(io()), 2);  // the deleted command is not audited again
  EXPECT_EQ(io_.out(), "Failed to resume auditing command " + path("bin/deleted") + "\n");
  EXPECT_EQ(io_.err(), "Unable to enable auditing of " + path("bin/deleted") + ". File not found.\n");
  EXPECT_EQ(read(tracking()), tool() + "\n" + a + "\n" + b + "\n");
  EXPECT_EQ(linkText(tool()), "qvxsh");
  EXPECT_EQ(linkText(b), "qvxsh");
  EXPECT_EQ(read(files_.suspendFile), path("bin/deleted") + "\n");  // left for the next resume
  EXPECT_FALSE(exists(tracking() + ".vxnew" + std::to_string(getpid())));
  EXPECT_FALSE(exists(files_.suspendFile + ".vxnew" + std::to_string(getpid())));
}

// Commands wrapped while suspended stay tracked after the resume, so that a
// later disable-all unwraps them too.
TEST_F(SuspendTest, ResumeKeepsCommandsWrappedWhileSuspended) {
  std::string a = path("bin/a"), b = path("bin/b");
  write(a, "#!/bin/sh\necho real tool\n", 0750);
  write(b, "#!/bin/sh\necho real tool\n", 0750);
  std::string reason;
  ASSERT_TRUE(CheckAndWrapCommand(b, reason, onStdio()));
  ASSERT_TRUE(CheckAndWrapCommand(a, reason, onStdio()));
  EXPECT_EQ(SuspendCommandAuditing(onStdio()), 0);
  ASSERT_TRUE(CheckAndWrapCommand(tool(), reason, onStdio()));
  EXPECT_EQ(ResumeCommandAuditing(onStdio()), 0);
  // The resumed ones in suspend-file order, then the other.
  EXPECT_EQ(read(tracking()), b + "\n" + a + "\n" + tool() + "\n");
  EXPECT_EQ(DisableAllCommandAuditing(onStdio()), 0);
  for (const auto& c : {a, b, tool()}) expectPlain(c);
  EXPECT_EQ(read(tracking()), "");
}

// Killed anywhere in a suspend or a resume, every wrapped command is tracked,
// and the next suspend or resume completes it.
TEST_F(SuspendTest, KillAtAnySuspendOrResumeStepKeepsEveryWrappedCommandTracked) {
  std::vector<std::string> commands = {path("bin/a"), path("bin/b"), tool()};
  for (const auto& c : commands) write(c, "#!/bin/sh\necho real tool\n", 0750);
  struct Flow {
    const char* name;
    int (*run)(const RunContext&);
  } flows[] = {{"suspend", SuspendCommandAuditing}, {"resume", ResumeCommandAuditing}};
  for (const auto& flow : flows) {
    int step = 1;
    for (; step < 100; ++step) {
      SCOPED_TRACE(std::string(flow.name) + " killed before file change " + std::to_string(step));
      for (const auto& c : commands) ASSERT_EQ(EnableCommandAuditing(c, onStdio()), 0);
      if (flow.name == std::string("resume")) {
        ASSERT_EQ(SuspendCommandAuditing(onStdio()), 0);
      }
      bool killed = killedAtStep(step, [&] { return flow.run(onStdio()) == 0; });
      // Tracked, or listed for the resume still pending (a wrap killed before its tracking entry).
      std::vector<std::string> tracked = ReadTrackingFile(onStdio());
      std::istringstream pending(exists(files_.suspendFile) ? read(files_.suspendFile) : "");
      for (std::string line; std::getline(pending, line);) tracked.push_back(line);
      for (const auto& c : commands) {
        ASSERT_TRUE(exists(c));
        if (!linkText(c).empty()) {
          EXPECT_TRUE(contains(tracked, c)) << c;
        }
      }
      // A suspend is completed by the resume it leaves pending; a resume by running again.
      if (flow.name == std::string("suspend") && !killed) {
        for (const auto& c : commands) expectPlain(c);
      }
      if (exists(files_.suspendFile)) {
        EXPECT_EQ(ResumeCommandAuditing(onStdio()), 0);
      }
      for (const auto& c : commands) EXPECT_EQ(linkText(c), "qvxsh");
      EXPECT_EQ(ReadTrackingFile(onStdio()), (std::vector<std::string>{commands[0], commands[1], commands[2]}));
      EXPECT_FALSE(exists(files_.suspendFile));
      if (!killed) break;
    }
    EXPECT_GT(step, 3);
  }
}

// A suspended command is unwrapped and not diverted; resume diverts it again.
TEST_F(SuspendTest, SuspendResumeAndDisableAllRemoveAndRestoreTheDiversion) {
  toolPackaged();
  ASSERT_EQ(EnableCommandAuditing(tool(), onStdio()), 0);
  EXPECT_EQ(SuspendCommandAuditing(onStdio()), 0);
  EXPECT_EQ(dpkg_->diversions(), "");
  EXPECT_EQ(ResumeCommandAuditing(onStdio()), 0);
  EXPECT_EQ(dpkg_->diversions(), toolDiverted());
  EXPECT_EQ(DisableAllCommandAuditing(onStdio()), 0);
  EXPECT_EQ(dpkg_->diversions(), "");
  expectPlain(tool());
}

// A suspend file that cannot be removed fails the resume: otherwise the next
// suspend would be refused while nothing is suspended.
TEST_F(SuspendTest, ResumeFailsWhenTheSuspendFileStays) {
  write(files_.suspendFile, tool() + "\n");
  injected = {{"unlink", "audited.spd", EROFS}};
  EXPECT_EQ(ResumeCommandAuditing(io()), 2);
  EXPECT_EQ(io_.err(), "Unable to remove " + files_.suspendFile + ": Read-only file system\n");
  EXPECT_EQ(linkText(tool()), "qvxsh");
}

// A tracking file that cannot be read is left as it is, and the record names
// the failure of that read, not whatever the logging left behind.
TEST_F(SuspendTest, ResumeLeavesATrackingFileItCannotReadAndSaysWhy) {
  ASSERT_EQ(mkdir(tracking().c_str(), 0755), 0);
  write(files_.suspendFile, "");
  testing::capturedLogRecords().clear();
  EXPECT_EQ(ResumeCommandAuditing(io()), 0);
  EXPECT_TRUE(testing::logContains("Unable to rewrite " + tracking() + ": Is a directory"));
  EXPECT_TRUE(S_ISDIR(testing::statOf(tracking()).st_mode));
  EXPECT_FALSE(exists(files_.suspendFile));
}

}  // namespace
}  // namespace vx::host
