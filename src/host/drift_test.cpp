#include "host/drift.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "config/properties2.h"
#include "host/host_test_support.h"
#include "host/package_test_support.h"
#include "host/wrap_state.h"
#include "qfw/path.h"

namespace vx::host {

// Findings read as their code and path in a failure.
void PrintTo(const DriftFinding& finding, std::ostream* out) { *out << finding.code << " " << finding.path; }

namespace {

using testing::exists;
using testing::writeFile;

// A host in a temporary folder: commands in bin/, the tool's files in etc/.
class Host {
 public:
  Host() : dpkg_(packageDir_.path()) {
    for (const char* folder : {"etc", "bin", "bin/qvxx", "prod"}) ::mkdir(at(folder).c_str(), 0755);
    // The aside extension set here in the shared wrapState is the one every layout spells out as
    // rel + ".vxaudit", so the two must agree.
    qfw::copyPathBuffer(wrapState.realCommandExtension, ".vxaudit");
    writeFile(at("etc/vxcontrol.conf"), "fallback.shell.name = " + at("etc/fallback") + "\n");
    config_.load(at("etc/vxcontrol.conf"));
    program("etc/fallback");  // every root run places it
  }

  // Every path written, linked, tracked or expected goes through this function. Findings and
  // expected values therefore compare as the same absolute strings.
  std::string at(const std::string& rel) const { return dir_.file(rel); }
  // The files named here need not exist; NothingRecorded, for one, never writes the tracking list.
  // Only bin is listed as a searched folder, and the configuration pointer is why config_ is
  // mutable in this const method.
  RunContext run() const {
    RunContext to;
    to.commandFiles = {at("etc/audited.lst"), at("etc/audited.spd"), at("share/qvxsh"), {at("bin")}};
    to.shellList = at("etc/shells");
    to.productShell = at("prod/quorvanevx");
    to.configuration = &config_;
    to.packageTools = dpkg_.tools();
    // Each case that toggles the agent file or the disable marker only writes or removes these
    // paths; the scan reads them through this list.
    to.nss = {at("etc/nsswitch.conf"), at("etc/edit.pl"), at("etc/ksagent"), at("etc/NSSPurposelyInactivated")};
    return to;
  }

  // What enabling session auditing leaves on a host with the directory
  // agent: the shell, its twin and the product shell listed, the module in
  // the passwd line.
  void sessionsAudited() {
    program("bin/sh");
    program("bin/qvxx/sh");
    program("prod/quorvanevx");
    program("etc/ksagent");
    // Each case that unlists the twin or the product shell does so by calling listShells again
    // without it.
    listShells({"bin/sh", "bin/qvxx/sh", "prod/quorvanevx"});
    passwdLine("files quorvanevx");
  }
  // The whole list is rewritten on each call, so a later call replaces an earlier list instead of
  // extending it.
  void listShells(const std::vector<std::string>& rels) {
    std::string text = "# login shells\n";
    for (const auto& rel : rels) text += at(rel) + "\n";
    writeFile(at("etc/shells"), text);
  }
  // This overwrites nsswitch.conf with one passwd line: "files quorvanevx" has the module hooked,
  // "files" alone does not.
  void passwdLine(const std::string& sources) { writeFile(at("etc/nsswitch.conf"), "passwd: " + sources + "\n"); }
  // A configuration file refused for its mode: every setting takes its default.
  void configurationOthersMayWrite() {
    ::chmod(at("etc/vxcontrol.conf").c_str(), 0666);
    // The file is reloaded after the chmod so that the loader sees the mode others may write, and
    // run() hands that refused load to the scan.
    config_.load(at("etc/vxcontrol.conf"));
  }
  // Only the marker's presence counts, so an empty file is enough.
  void markDisabled() { writeFile(at("etc/NSSPurposelyInactivated"), ""); }

  // Each program gets mode 0755 so it is executable. The "old" default differs from the "new" that
  // upgrade writes, so an upgraded command and its aside differ in content.
  void program(const std::string& rel, const std::string& text = "old") { writeFile(at(rel), text, 0755); }
  // What a wrap leaves: the program moved aside, a link to the shell copy in its place.
  void wrapped(const std::string& rel) {
    // All wrapped commands share the one shell copy bin/qvxsh. The link text is relative, so it
    // resolves only for a command directly in bin.
    writeFile(at("bin/qvxsh"), "shell copy", 0755);
    program(rel + ".vxaudit");
    link("qvxsh", rel);
  }
  // A package upgrade: a new file renamed over the command.
  void upgrade(const std::string& rel) {
    // The rename swaps the wrapper link for a regular file while leaving the aside program in
    // place. For a tracked command, that is what yields kTrackedNotWrapped.
    program(rel + ".dpkg-new", "new");
    ::rename(at(rel + ".dpkg-new").c_str(), at(rel).c_str());
  }
  // The package database: a package owns the file; a local diversion of it to its moved-aside name.
  void packaged(const std::string& rel) { dpkg_.own(at(rel)); }
  // The diversion line is our own: local, and to the aside name. DiversionsNotOurs shows that one
  // made by a package, or one to another name, is not counted.
  void diverted(const std::string& rel) {
    dpkg_.listDiversion("local diversion of " + at(rel) + " to " + at(rel) + ".vxaudit");
  }
  testing::PackageManagerStandIn& packageManager() { return dpkg_; }
  // The text is stored as given, so a relative target resolves from the link's own folder;
  // link("bin", "linked") makes a top-level linked pointing at bin.
  void link(const std::string& text, const std::string& rel) { ::symlink(text.c_str(), at(rel).c_str()); }
  // A hard link gives the same inode a second name, unlike the copy with different content that
  // program() writes.
  void hardLink(const std::string& from, const std::string& to) { ::link(at(from).c_str(), at(to).c_str()); }
  void remove(const std::string& rel) { ::unlink(at(rel).c_str()); }
  void track(const std::string& rel) { append("etc/audited.lst", rel); }
  void suspend(const std::string& rel) { append("etc/audited.spd", rel); }
  void appendLine(const std::string& file, const std::string& line) {
    writeFile(at(file), testing::readFile(at(file)) + line + "\n");
  }

  // Every name under the folder with what identifies its state.
  std::map<std::string, std::tuple<ino_t, mode_t, off_t>> snapshot() const {
    std::map<std::string, std::tuple<ino_t, mode_t, off_t>> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
      struct stat st = testing::statOf(entry.path());
      names[entry.path()] = {st.st_ino, st.st_mode, st.st_size};
    }
    return names;
  }

 private:
  // Tracking and suspend lines are absolute paths, one per line, built through at().
  void append(const std::string& file, const std::string& rel) { appendLine(file, at(rel)); }
  testing::TempDir dir_;
  testing::TempDir packageDir_;  // apart: the stand-in records its calls, and a scan changes nothing
  testing::PackageManagerStandIn dpkg_;
  // The field is mutable so that the const run() can hand out a non-const pointer to it.
  mutable CProperties2 config_;
};

// The path is relative; expectTheCaseFindings turns it absolute with at() before comparing.
struct Expected {
  const char* code;
  const char* path;  // in the host's folder
};

struct DriftCase {
  const char* name;
  std::function<void(Host&)> layout;
  std::vector<Expected> findings;  // sorted by path, then code
};
void PrintTo(const DriftCase& layout, std::ostream* out) { *out << layout.name; }

// Each name becomes a test-name suffix when the suite is instantiated, so names must be unique and
// made only of identifier characters.
const DriftCase kDriftCases[] = {
    {"NothingRecorded", [](Host& h) { h.program("bin/id"); }, {}},
    {"WrappedAndTracked",
     [](Host& h) {
       // A wrap that is also tracked is the consistent state, so the scan reports nothing.
       h.wrapped("bin/id");
       h.track("bin/id");
     },
     {}},
    {"LinkToAWrappedCommandIsNoWrap",
     [](Host& h) {
       h.wrapped("bin/id");
       h.track("bin/id");
       // bin/alias links to bin/id, not to the shell copy, and the case expects it not to be
       // reported as a wrap.
       h.link("id", "bin/alias");
     },
     {}},
    {"TrackedCommandUpgraded",
     [](Host& h) {
       h.wrapped("bin/id");
       h.track("bin/id");
       h.upgrade("bin/id");
     },
     {{drift::kTrackedNotWrapped, "bin/id"}}},
    {"TrackedCommandPutBackByHand",  // or a wrap that failed after listing it
     [](Host& h) {
       // With no aside program, a tracked plain file is stale. The next case adds the aside as a
       // hard link, and its tracked command becomes kTrackedNotWrapped instead.
       h.program("bin/id");
       h.track("bin/id");
     },
     {{drift::kTrackedStale, "bin/id"}}},
    {"TrackedWrapKilledAfterItsHardLink",
     [](Host& h) {
       h.program("bin/id");
       h.hardLink("bin/id", "bin/id.vxaudit");
       h.track("bin/id");
     },
     {{drift::kTrackedNotWrapped, "bin/id"}}},
    {"TrackedCommandRemovedWithItsProgram",
     [](Host& h) {
       h.wrapped("bin/id");
       h.track("bin/id");
       // Removing both names leaves only the tracking line, which gives kTrackedMissing.
       h.remove("bin/id");
       h.remove("bin/id.vxaudit");
     },
     {{drift::kTrackedMissing, "bin/id"}}},
    {"LegacyShellLinkTracked",  // never looked at: no wrap, and the disable flows own it
     [](Host& h) { h.appendLine("etc/audited.lst", "/usr/bin/vxsh_bin_bash"); },
     {}},
    {"TrackedCommandInAFolderThatIsGone", [](Host& h) { h.track("gone/id"); }, {{drift::kTrackedMissing, "gone/id"}}},
    {"TrackedCommandRenamedAsideOnly",
     [](Host& h) {
       // Only the aside exists. Tracked or not, the case after this one shows the finding is
       // reported at the command's own path.
       h.program("bin/id.vxaudit");
       h.track("bin/id");
     },
     {{drift::kProgramAsideOnly, "bin/id"}}},
    {"UntrackedCommandRenamedAsideOnly",
     [](Host& h) { h.program("bin/id.vxaudit"); },
     {{drift::kProgramAsideOnly, "bin/id"}}},
    {"WrappedButNotTracked", [](Host& h) { h.wrapped("bin/id"); }, {{drift::kWrappedNotTracked, "bin/id"}}},
    {"WrappedButNotTrackedBesideATrackedOne",
     [](Host& h) {
       // bin/id is wrapped with the same shell copy that bin/who uses; tracking bin/who does not
       // cover it.
       h.wrapped("bin/id");
       h.wrapped("bin/who");
       h.track("bin/who");
     },
     {{drift::kWrappedNotTracked, "bin/id"}}},
    {"TrackedWrapperLostItsProgram",
     [](Host& h) {
       // Losing the aside program is reported the same way whether or not the command is tracked,
       // as the next case shows.
       h.wrapped("bin/id");
       h.track("bin/id");
       h.remove("bin/id.vxaudit");
     },
     {{drift::kWrapperWithoutProgram, "bin/id"}}},
    {"UntrackedWrapperLostItsProgram",
     [](Host& h) {
       h.wrapped("bin/id");
       h.remove("bin/id.vxaudit");
     },
     {{drift::kWrapperWithoutProgram, "bin/id"}}},
    {"SecondNameOfTheCommandAside",
     [](Host& h) {
       // This is the layout of TrackedWrapKilledAfterItsHardLink without the tracking line.
       // Untracked, it is reported at the aside name as kSecondNameAside instead of at the
       // command.
       h.program("bin/id");
       h.hardLink("bin/id", "bin/id.vxaudit");
     },
     {{drift::kSecondNameAside, "bin/id.vxaudit"}}},
    {"OldProgramBesideAnUnwrappedCommand",
     [](Host& h) {
       // The two contents differ, so the aside is an old program rather than a second name. As the
       // next case shows, suspending the command does not excuse it.
       h.program("bin/id", "new");
       h.program("bin/id.vxaudit", "old");
     },
     {{drift::kOldProgramAside, "bin/id.vxaudit"}}},
    {"OldProgramBesideASuspendedCommand",
     [](Host& h) {
       h.program("bin/id", "new");
       h.program("bin/id.vxaudit", "old");
       h.suspend("bin/id");
     },
     {{drift::kOldProgramAside, "bin/id.vxaudit"}}},
    {"SuspendedAndUnwrapped",
     [](Host& h) {
       h.program("bin/id");
       h.suspend("bin/id");
     },
     {}},
    {"SuspendedAndUnwrappedStillTracked",  // a suspend interrupted before its rewrite of the tracking file
     [](Host& h) {
       // The tracking line left beside the suspend line changes nothing for an unwrapped command.
       h.program("bin/id");
       h.track("bin/id");
       h.suspend("bin/id");
     },
     {}},
    {"SuspendedButWrapped",
     [](Host& h) {
       // A suspended command should not be wrapped. The case after the next shows that the same
       // wrap is fine once it is also tracked.
       h.wrapped("bin/id");
       h.suspend("bin/id");
     },
     {{drift::kSuspendedWrapped, "bin/id"}}},
    // Enabled again during the suspend, or a suspend interrupted before its
    // unwraps: audited and tracked, and the resume keeps it so.
    // Enabled again during the suspend, then replaced by an upgrade.
    {"SuspendedTrackedAndReplaced",
     [](Host& h) {
       // The upgrade comes before tracking and suspending, so what is tracked is a plain file with
       // an aside, not a wrap.
       h.wrapped("bin/id");
       h.upgrade("bin/id");
       h.track("bin/id");
       h.suspend("bin/id");
     },
     {{drift::kTrackedNotWrapped, "bin/id"}}},
    {"SuspendedButWrappedAndTracked",
     [](Host& h) {
       h.wrapped("bin/id");
       h.track("bin/id");
       h.suspend("bin/id");
     },
     {}},
    {"SideFilesOfPlacementsBesideTheToolsEntries",
     [](Host& h) {
       h.wrapped("bin/id");
       h.track("bin/id");
       // The expected list is sorted by path: bin/id.vxlink, then bin/id.vxnew, then
       // bin/qvxsh.vxnew.
       h.link("qvxsh", "bin/id.vxnew");
       h.link("qvxsh", "bin/id.vxlink");
       h.program("bin/qvxsh.vxnew");
     },
     {{drift::kSideFile, "bin/id.vxlink"}, {drift::kSideFile, "bin/id.vxnew"}, {drift::kSideFile, "bin/qvxsh.vxnew"}}},
    {"SideFilesOfTwinPlacements",
     [](Host& h) {
       h.sessionsAudited();
       // Hard links to the twin are regular files with the twin's content, yet their side names
       // alone make .vxnew and .lnk4242 findings, while .vxnew4242 is not one.
       h.hardLink("bin/qvxx/sh", "bin/qvxx/sh.vxnew");
       h.hardLink("bin/qvxx/sh", "bin/qvxx/sh.lnk4242");
       h.program("bin/qvxx/sh.vxnew4242");  // placements take no process id
     },
     {{drift::kSideFile, "bin/qvxx/sh.lnk4242"}, {drift::kSideFile, "bin/qvxx/sh.vxnew"}}},
    {"WrapKilledAtItsSecondRename",
     [](Host& h) {
       // Two findings at different paths sort as bin/id.vxaudit before bin/id.vxnew.
       h.program("bin/id");
       h.hardLink("bin/id", "bin/id.vxaudit");
       h.link("qvxsh", "bin/id.vxnew");
     },
     {{drift::kSecondNameAside, "bin/id.vxaudit"}, {drift::kSideFile, "bin/id.vxnew"}}},
    {"SideFilesBesideTheToolsFiles",
     [](Host& h) {
       // Beside the tool's own files, side names with or without a process id are findings. In
       // byte order, "etc/NSS…" sorts before "etc/audited…" because upper case comes first.
       h.program("etc/audited.lst.vxnew4242");
       h.program("etc/audited.spd.vxnew");
       h.program("etc/shells.vxnew4242");
       h.program("etc/shells.pre_qvx4242");
       h.program("etc/NSSPurposelyInactivated.vxnew");
     },
     {{drift::kSideFile, "etc/NSSPurposelyInactivated.vxnew"},
      {drift::kSideFile, "etc/audited.lst.vxnew4242"},
      {drift::kSideFile, "etc/audited.spd.vxnew"},
      {drift::kSideFile, "etc/shells.pre_qvx4242"},
      {drift::kSideFile, "etc/shells.vxnew4242"}}},
    {"PackagedWrappedAndDiverted",
     [](Host& h) {
       // Packaged, wrapped, tracked and diverted to its aside: the consistent state, with nothing
       // to report.
       h.wrapped("bin/id");
       h.track("bin/id");
       h.packaged("bin/id");
       h.diverted("bin/id");
     },
     {}},
    {"PackagedWrappedWithoutItsDiversion",
     [](Host& h) {
       h.wrapped("bin/id");
       h.track("bin/id");
       h.packaged("bin/id");
     },
     {{drift::kDiversionMissing, "bin/id"}}},
    {"PackagedWrappedUntrackedWithoutItsDiversion",
     [](Host& h) {
       // Both findings sit at one path, so they are ordered by code in the expected list.
       h.wrapped("bin/id");
       h.packaged("bin/id");
     },
     {{drift::kDiversionMissing, "bin/id"}, {drift::kWrappedNotTracked, "bin/id"}}},
    {"PackagedAndSuspended",  // the suspend removed the diversion
     [](Host& h) {
       // A suspended packaged command needs no diversion.
       h.program("bin/id");
       h.suspend("bin/id");
       h.packaged("bin/id");
     },
     {}},
    {"DiversionLeftByAnInterruptedUnwrap",
     [](Host& h) {
       // Our diversion on a plain, unwrapped program is left over, whether or not it is suspended,
       // as the next case shows.
       h.program("bin/id");
       h.packaged("bin/id");
       h.diverted("bin/id");
     },
     {{drift::kDiversionLeft, "bin/id"}}},
    {"DiversionOfASuspendedCommand",
     [](Host& h) {
       h.program("bin/id");
       h.suspend("bin/id");
       h.packaged("bin/id");
       h.diverted("bin/id");
     },
     {{drift::kDiversionLeft, "bin/id"}}},
    {"DiversionOfATrackedCommandReplacedByHand",  // wrapping it again keeps the diversion
     [](Host& h) {
       // Only the missing wrap is reported here; the diversion still fits a command that is
       // tracked.
       h.wrapped("bin/id");
       h.track("bin/id");
       h.packaged("bin/id");
       h.diverted("bin/id");
       h.upgrade("bin/id");
     },
     {{drift::kTrackedNotWrapped, "bin/id"}}},
    {"DiversionOfAWrapperWhosePackageWasRemoved",  // unwrapping the wrapper removes it
     [](Host& h) {
       // The wrapper has lost its program and no package owns it, so only kWrapperWithoutProgram
       // is expected.
       h.wrapped("bin/id");
       h.diverted("bin/id");
       h.remove("bin/id.vxaudit");
     },
     {{drift::kWrapperWithoutProgram, "bin/id"}}},
    {"DiversionsNotOurs",
     [](Host& h) {
       h.program("bin/id");
       h.program("bin/who");
       // One diversion belongs to a package and the other is local but to another name; neither
       // counts as ours.
       h.packageManager().listDiversion("diversion of " + h.at("bin/id") + " to " + h.at("bin/id.vxaudit") + " by pkg");
       h.packageManager().listDiversion("local diversion of " + h.at("bin/who") + " to " + h.at("bin/who.distrib"));
     },
     {}},
    {"SessionsAudited", [](Host& h) { h.sessionsAudited(); }, {}},
    {"SessionsNeverAudited",  // a twin missing matters only while sessions are audited
     [](Host& h) {
       // There is no twin and no module, so nothing is expected.
       h.program("bin/sh");
       h.program("etc/ksagent");
       h.listShells({"bin/sh"});
       h.passwdLine("files");
     },
     {}},
    {"SessionsDisabled",  // the disable flow leaves the twins listed
     [](Host& h) {
       // Disabled: the twins stay listed, the product shell is unlisted and the module is gone,
       // all without a finding.
       h.sessionsAudited();
       h.listShells({"bin/sh", "bin/qvxx/sh"});
       h.passwdLine("files");
       h.markDisabled();
     },
     {}},
    {"ModuleLeftWhileDisabled",
     [](Host& h) {
       // The module is still in the passwd line, but the marker says the feature is disabled.
       h.sessionsAudited();
       h.markDisabled();
     },
     {{drift::kNssModuleWhileDisabled, "etc/nsswitch.conf"}}},
    {"ModuleRemovedByHand",
     [](Host& h) {
       // The agent exists, nothing is marked disabled and the module is gone, so the module is
       // missing. The next case shows that without the agent file it is not expected.
       h.sessionsAudited();
       h.passwdLine("files");
     },
     {{drift::kNssModuleMissing, "etc/nsswitch.conf"}}},
    {"ModuleNeverHookedWithoutTheAgent",
     [](Host& h) {
       h.sessionsAudited();
       h.remove("etc/ksagent");
       h.passwdLine("files");
     },
     {}},
    {"TwinUnlistedByHand",
     [](Host& h) {
       h.sessionsAudited();
       h.listShells({"bin/sh", "prod/quorvanevx"});
     },
     {{drift::kTwinShellUnlisted, "bin/qvxx/sh"}}},
    {"TwinRemovedByHand",
     [](Host& h) {
       h.sessionsAudited();
       h.remove("bin/qvxx/sh");
     },
     {{drift::kTwinShellMissing, "bin/qvxx/sh"}}},
    {"ProductShellUnlistedWhileHooked",
     [](Host& h) {
       // The product shell stays unlisted while the passwd line still names the module.
       h.sessionsAudited();
       h.listShells({"bin/sh", "bin/qvxx/sh"});
     },
     {{drift::kProductShellUnlisted, "prod/quorvanevx"}}},
    {"ProductShellNotExecutable",
     [](Host& h) {
       // A product shell that is not executable is reported as missing.
       h.sessionsAudited();
       ::chmod(h.at("prod/quorvanevx").c_str(), 0644);
     },
     {{drift::kProductShellMissing, "prod/quorvanevx"}}},
    {"FallbackShellRemovedWhileACommandIsTracked",
     [](Host& h) {
       // The fallback shell matters once a command is tracked, or, as the next case shows, while
       // sessions are audited.
       h.wrapped("bin/id");
       h.track("bin/id");
       h.remove("etc/fallback");
     },
     {{drift::kFallbackShellMissing, "etc/fallback"}}},
    {"FallbackShellNotExecutableWhileSessionsAreAudited",
     [](Host& h) {
       h.sessionsAudited();
       ::chmod(h.at("etc/fallback").c_str(), 0644);
     },
     {{drift::kFallbackShellMissing, "etc/fallback"}}},
    {"FallbackShellNotYetPlacedWhereNothingIsRecorded", [](Host& h) { h.remove("etc/fallback"); }, {}},
    {"ConfigurationIgnored",
     [](Host& h) { h.configurationOthersMayWrite(); },
     {{drift::kConfigurationIgnored, "etc/vxcontrol.conf"}}},
    {"NamesLikeSideFilesThatAreNot",
     [](Host& h) {
       // Names that end like side files but belong to a command the tool does not handle, or carry
       // a longer suffix, or are a folder, or are the backup itself, are not side files.
       h.program("bin/other");  // the tool has nothing to do with it
       h.program("bin/other.vxnew");
       h.wrapped("bin/id");
       h.track("bin/id");
       ::mkdir(h.at("bin/id.vxnew").c_str(), 0755);  // a folder is never a side file
       h.program("bin/id.vxnewer");
       h.program("bin/id.vxnew4242");    // placements take no process id
       h.program("etc/shells.pre_qvx");  // the backup itself
     },
     {}},
};

class DriftTableTest : public ::testing::TestWithParam<DriftCase> {
 protected:
  // Each finding must carry a repair text, which is then cleared so the comparison turns on code
  // and path against expected entries built with an empty repair.
  void expectTheCaseFindings(const Host& host, DriftReport report) {
    std::vector<DriftFinding> expected;
    for (const auto& e : GetParam().findings) expected.push_back({e.code, host.at(e.path), ""});
    for (auto& finding : report.findings) {
      EXPECT_FALSE(finding.repair.empty()) << finding.code;
      finding.repair.clear();
    }
    EXPECT_EQ(report.findings, expected);
    EXPECT_TRUE(report.unchecked.empty()) << report.unchecked.front();
    // matches() must be true exactly when the case expects no finding.
    EXPECT_EQ(report.matches(), expected.empty());
  }
};

// Snapshots before and after the scan must be equal, so the scan creates, removes and alters
// nothing in the host folder.
TEST_P(DriftTableTest, FindsExactlyTheDriftAndChangesNothing) {
  Host host;
  GetParam().layout(host);
  auto before = host.snapshot();
  expectTheCaseFindings(host, FindDrift(host.run()));
  EXPECT_EQ(host.snapshot(), before);
}

// A scan that keeps what it read, then one that reads it back, find the same.
TEST_P(DriftTableTest, FindsTheSameFromWhatAScanKept) {
  // The kept files go in their own folder, so they stay out of the host folder's snapshot.
  Host host;
  GetParam().layout(host);
  testing::TempDir keptDir;
  RunContext run = host.run();
  run.kept = {keptDir.file("package-owners"), keptDir.file("command-folders")};
  run.kept.stillForSeconds = 0;
  expectTheCaseFindings(host, FindDrift(run));
  // The command-folders file is expected to exist only when the test runs as root.
  if (::geteuid() == 0) {
    EXPECT_TRUE(testing::exists(run.kept.commandFolders));
  }
  // The same run is scanned a second time, now reading what the first scan kept, and must give the
  // same findings.
  expectTheCaseFindings(host, FindDrift(run));
}

INSTANTIATE_TEST_SUITE_P(Layouts, DriftTableTest, ::testing::ValuesIn(kDriftCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DriftTest, AFolderReachedByTwoPathsIsOneFolder) {
  // The command is tracked through a linked folder and searched for in the folder itself.
  Host host;
  // The tracking line spells bin/id as linked/id. Both spellings reach one folder, so the command
  // counts as tracked and nothing is reported.
  host.wrapped("bin/id");
  host.link("bin", "linked");
  host.track("linked/id");
  DriftReport report = FindDrift(host.run());
  EXPECT_TRUE(report.matches()) << (report.findings.empty() ? "" : report.findings.front().code);
}

TEST(DriftTest, AFindingNamesATrackedCommandAsTheFileListsIt) {
  Host host;
  host.wrapped("bin/id");
  host.track("bin/id");
  host.upgrade("bin/id");
  host.link("bin", "another");
  host.track("another/who");  // sorted first: the folder is first reached as another/
  host.wrapped("bin/who");
  DriftReport report = FindDrift(host.run());
  ASSERT_EQ(report.findings.size(), 1u);
  // bin/who, tracked through another/ and wrapped, is consistent; the one finding is the upgraded
  // bin/id, spelled with bin/ as its tracking line has it.
  EXPECT_EQ(report.findings[0].path, host.at("bin/id"));
}

TEST(DriftTest, AnUnreadableTrackingFileIsReportedAsUnchecked) {
  Host host;
  ::mkdir(host.at("etc/audited.lst").c_str(), 0755);
  host.wrapped("bin/id");
  DriftReport report = FindDrift(host.run());
  ASSERT_EQ(report.unchecked.size(), 1u);
  // rfind(…, 0) == 0 is a prefix test: the unchecked entry begins with the file's path and ": ".
  EXPECT_EQ(report.unchecked[0].rfind(host.at("etc/audited.lst") + ": ", 0), 0u) << report.unchecked[0];
  EXPECT_FALSE(report.matches());
}

TEST(DriftTest, DiversionsThatCannotBeListedAreReportedAsUnchecked) {
  Host host;
  host.wrapped("bin/id");
  host.track("bin/id");
  host.packageManager().divertFails();
  DriftReport report = FindDrift(host.run());
  EXPECT_TRUE(report.findings.empty());
  ASSERT_EQ(report.unchecked.size(), 1u);
  EXPECT_EQ(report.unchecked[0], host.packageManager().tools().divert + ": the diversions could not be listed");
}

TEST(DriftTest, AMissingSearchedFolderIsNoFinding) {
  Host host;
  RunContext run = host.run();
  // A searched folder that does not exist is no finding and leaves the report matching.
  run.commandFiles.commandFolders.push_back(host.at("nowhere"));
  EXPECT_TRUE(FindDrift(run).matches());
}

}  // namespace
}  // namespace vx::host
