/*
 * Runs each repair step on its own fresh bin folder. A layout lambda builds the entries and the
 * step runs against a RunContext whose output is captured. The test then checks three things: the
 * step's result, whether anything reached err, and the full listing of the folder afterwards.
 * Every case uses ".vxaudit" as the moved-aside extension.
 */
#include "host/drift_repair.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "host/host_test_support.h"
#include "host/wrap_state.h"
#include "qfw/io.h"
#include "qfw/path.h"
#include "testing/captured_output.h"

namespace vx::host {
namespace {

using testing::exists;
using testing::writeFile;

// The unlinks and renames fail with EIO.
int failChanges(const char* call, const std::string&) {
  // Each unlink and rename goes to the hook before it is made, so a nonzero result here makes the
  // step fail with the folder untouched; any other call passes.
  return std::string(call) == "unlink" || std::string(call) == "rename" ? EIO : 0;
}

// One row: how to lay out bin/, which step to run, whether it should succeed, and every entry bin/
// must hold afterwards; the hook defaults to none.
struct StepCase {
  const char* name;
  std::function<void(const std::string& bin)> layout;
  std::function<bool(const std::string& bin, const RunContext&)> step;
  bool done;
  std::map<std::string, std::string> after;  // each name in bin/ with its text ("->x": a link to x)
  FileChangeHook hook = nullptr;
};

// A link is read first, so a link shows as "->x" whatever it points at; lstat keeps links
// unfollowed, and a folder is shown as "(folder)" because it has no text to read.
std::string textOf(const std::string& path) {
  std::string text;
  if (qfw::readSymlink(path, text) == 0) return "->" + text;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return "(folder)";
  return testing::readFile(path);
}

auto putBack = [](const std::string& bin, const RunContext& to) { return PutMovedAsideBack(bin + "/id", to); };
// The reason must be set exactly when the removal fails, so a success with a stale reason, or a
// failure with none, is caught.
auto removeWrapper = [](const std::string& bin, const RunContext& to) {
  std::string reason;
  bool done = RemoveWrapperWithoutProgram(bin + "/id", reason, to);
  EXPECT_EQ(done, reason.empty()) << reason;
  return done;
};
auto removeOld = [](const std::string& bin, const RunContext& to) { return RemoveOldProgramAside(bin + "/id", to); };
auto removeSecond = [](const std::string& bin, const RunContext& to) { return RemoveSecondNameAside(bin + "/id", to); };
// Builds a step for the given side-file name, since each side-file case targets a different name.
auto removeSide = [](const std::string& name) {
  return [name](const std::string& bin, const RunContext& to) { return RemoveSideFile(bin + "/" + name, to); };
};
// Entries are written executable (0755) with "old" as the default text, so a case's expected map
// can tell an old program from a "new" command.
auto file = [](const std::string& name, const std::string& text = "old") {
  return [=](const std::string& bin) { writeFile(bin + "/" + name, text, 0755); };
};
// The layouts run in order, which hardLink needs: its source must already exist.
auto both = [](auto first, auto second) {
  return [=](const std::string& bin) {
    first(bin);
    second(bin);
  };
};
auto link = [](const std::string& text, const std::string& name) {
  return [=](const std::string& bin) { ::symlink(text.c_str(), (bin + "/" + name).c_str()); };
};
auto folder = [](const std::string& name) {
  return [=](const std::string& bin) { ::mkdir((bin + "/" + name).c_str(), 0755); };
};
auto hardLink = [](const std::string& from, const std::string& name) {
  return [=](const std::string& bin) { ::link((bin + "/" + from).c_str(), (bin + "/" + name).c_str()); };
};
// A side-file name carrying this process's id; its case expects the step to leave it alone.
const std::string kOurSide = "id.vxnew" + std::to_string(::getpid());

// Each step changes the one file the finding named, and only while it is
// still what the finding said; anything else is left as it is.
TEST(DriftRepairSteps, ChangeOnlyWhatTheFindingNamed) {
  // Example: in "put back never over a new command", id.vxaudit is a regular file, so the check
  // passes, but the no-replace rename meets id and fails; the step returns false, writes to err,
  // and both files keep their text.
  const StepCase cases[] = {
      {"program put back", file("id.vxaudit"), putBack, true, {{"id", "old"}}},
      {"put back never over a new command", both(file("id.vxaudit"), file("id", "new")), putBack, false,
       {{"id", "new"}, {"id.vxaudit", "old"}}},
      {"a link aside is no program", link("elsewhere", "id.vxaudit"), putBack, false,
       {{"id.vxaudit", "->elsewhere"}}},
      {"put back failing", file("id.vxaudit"), putBack, false, {{"id.vxaudit", "old"}}, failChanges},
      {"wrapper removed", link("qvxsh", "id"), removeWrapper, true, {}},
      {"wrapper whose program came back", both(link("qvxsh", "id"), file("id.vxaudit")), removeWrapper, false,
       {{"id", "->qvxsh"}, {"id.vxaudit", "old"}}},
      {"a link to another program", link("other", "id"), removeWrapper, false, {{"id", "->other"}}},
      {"wrapper removal failing", link("qvxsh", "id"), removeWrapper, false, {{"id", "->qvxsh"}}, failChanges},
      {"old program removed", both(file("id", "new"), file("id.vxaudit")), removeOld, true, {{"id", "new"}}},
      {"the command wrapped again meanwhile", both(link("qvxsh", "id"), file("id.vxaudit")), removeOld, false,
       {{"id", "->qvxsh"}, {"id.vxaudit", "old"}}},
      {"a folder aside", both(file("id", "new"), folder("id.vxaudit")), removeOld, false,
       {{"id", "new"}, {"id.vxaudit", "(folder)"}}},
      {"second name removed", both(file("id", "new"), hardLink("id", "id.vxaudit")), removeSecond, true,
       {{"id", "new"}}},
      {"an old program is no second name", both(file("id", "new"), file("id.vxaudit")), removeSecond, false,
       {{"id", "new"}, {"id.vxaudit", "old"}}},
      {"a second name of a wrapper", both(link("qvxsh", "id"), hardLink("id", "id.vxaudit")), removeSecond, false,
       {{"id", "->qvxsh"}, {"id.vxaudit", "->qvxsh"}}},
      {"a second name in a folder that cannot be opened", file("id"),
       [](const std::string& bin, const RunContext& to) { return RemoveSecondNameAside(bin + "/id/id", to); }, false,
       {{"id", "old"}}},
      {"second name removal failing", both(file("id", "new"), hardLink("id", "id.vxaudit")), removeSecond, false,
       {{"id", "new"}, {"id.vxaudit", "new"}}, failChanges},
      {"side file removed", file("id.vxnew"), removeSide("id.vxnew"), true, {}},
      {"side link of an earlier version removed", link("qvxsh", "id.vxlink"), removeSide("id.vxlink"), true, {}},
      {"a side file of this very run", file(kOurSide), removeSide(kOurSide), false, {{kOurSide, "old"}}},
      {"a name no run leaves", file("id.vxnew.bak"), removeSide("id.vxnew.bak"), false, {{"id.vxnew.bak", "old"}}},
      {"a folder named as a side file", folder("id.vxnew"), removeSide("id.vxnew"), false,
       {{"id.vxnew", "(folder)"}}},
  };
  // The steps read the extension from wrapState, so it has to be set before any case runs.
  qfw::copyPathBuffer(wrapState.realCommandExtension, ".vxaudit");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own temporary folder, so no entry left by one case can reach the next.
    testing::TempDir dir{"drift-repair"};
    std::string bin = dir.file("bin");
    ::mkdir(bin.c_str(), 0755);
    c.layout(bin);
    vx::testing::CapturedOutput io;
    RunContext to = io.streams();
    to.commandFiles.trackingFile = dir.file("audited.lst");
    // These tool paths do not exist, so no command counts as packaged and no diversion work is
    // expected.
    to.packageTools = {dir.file("no-dpkg-query"), dir.file("no-dpkg-divert")};  // nothing is packaged
    to.fileChangeHook = c.hook;
    EXPECT_EQ(c.step(bin, to), c.done);
    // err is empty exactly when the step succeeds: every refusal or failure is reported there.
    EXPECT_EQ(io.err().empty(), c.done) << io.err();
    std::map<std::string, std::string> after;
    // Listing the whole folder, rather than only the named file, catches any entry a step created
    // or removed beyond the one it should change.
    for (const auto& entry : std::filesystem::directory_iterator(bin))
      after[entry.path().filename()] = textOf(entry.path());
    EXPECT_EQ(after, c.after);
  }
}

}  // namespace
}  // namespace vx::host
