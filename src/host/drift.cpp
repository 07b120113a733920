// Drift of per-command auditing: every folder that holds a recorded command
// or may hold a wrapped one is opened once without following links, and
// what is in it is compared with the tracking and suspend files. A wrap is
// known by what it is: a link whose text is the shell copy's name, with the
// program at the command's name and the extension beside it.
#include "host/drift.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

#include "config/name_settings.h"
#include "config/properties2.h"
#include "config/setting_keys.h"
#include "host/command_folder.h"
#include "host/commands.h"
#include "host/diversion.h"
#include "host/nss_hook.h"
#include "host/shells.h"
#include "host/wrap_state.h"
#include "qfw/atomic_file.h"
#include "qfw/dir_fd.h"
#include "qfw/exceptions.h"
#include "qfw/io.h"
#include "qfw/path.h"
#include "qfw/stdio_holders.h"
#include "qfw/unique_fd.h"

namespace vx::host {

namespace {

// What each finding's repair would do.
const char* const kWrapAgain = "wrap the command's program again";
const char* const kDropEntry = "drop the command from the tracking file";
const char* const kPutBackAndWrap = "put the moved-aside program back and wrap it again";
const char* const kPutBack = "put the moved-aside program back";
const char* const kTrack = "add the command to the tracking file";
const char* const kRemoveWrapper = "remove the wrapper and drop the command from the tracking file";
const char* const kRemoveSecondName = "remove the second name";
const char* const kRemoveOldProgram = "remove the old program";
const char* const kUnwrapSuspended = "unwrap the command; it stays suspended";
const char* const kRemoveSideFile = "remove the side file";
const char* const kListShell = "list the shell in the shell list";
const char* const kReinstallProduct = "none: it comes with the product, which must be installed again";
const char* const kMakeTwin = "make the twin shell again and list it";
const char* const kHookNss = "add the module to the passwd line";
const char* const kUnhookNss = "remove the module from the passwd line";
const char* const kMakeFallbackShell = "make the fallback shell again";
const char* const kRegisterDiversion = "register the diversion";
const char* const kRemoveDiversion = "remove the diversion";

// The side-file tags: of a rewrite (with a process id) or a placement
// (without one), and those placed links had before, beside a command and
// beside a twin shell (with a process id).
constexpr std::string_view kPlacementTag = ".vxnew";
constexpr std::string_view kEarlierLinkTag = ".vxlink";
constexpr std::string_view kEarlierTwinTag = ".lnk";
constexpr std::string_view kShellListBackupTag = ".pre_qvx";

// Every form of side-file name: a tag after the target's name, then a tail.
struct SideForm {
  std::string_view tag;
  qfw::SideTail tail;
};
constexpr SideForm kSideForms[] = {{kPlacementTag, qfw::SideTail::ProcessIdOrNone},
                                   {kEarlierLinkTag, qfw::SideTail::None},
                                   {kEarlierTwinTag, qfw::SideTail::ProcessId},
                                   {kShellListBackupTag, qfw::SideTail::ProcessId}};

std::string why(const std::string& path, int err) { return path + ": " + strerror(-err); }
std::string inFolder(const std::string& folder, const std::string& name) {
  return (folder == "/" ? folder : folder + "/") + name;
}

void addFinding(DriftReport& report, const char* code, const std::string& path, const std::string& repair) {
  report.findings.push_back({code, path, repair});
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A folder's entries, each with its type as the listing tells it
// (DT_UNKNOWN where it does not).
using Listing = std::vector<std::pair<std::string, unsigned char>>;

// The names in the open folder `dir`, "." and ".." left out; 0 or -errno.
[[nodiscard]] int listNames(int dir, Listing& names) {
  return qfw::forEachEntry(dir, [&](std::string_view name, unsigned char type) { names.emplace_back(name, type); });
}

// Side files that interrupted runs left beside the files the tool writes:
// regular files or links named as the sweep before a rewrite or placement
// there removes them. Each folder is listed once (the twins share one).
class SideFiles {
 public:
  explicit SideFiles(DriftReport& report) : report_(report) {}
  void checkBeside(const std::string& file, std::string_view tag, qfw::SideTail tail);

 private:
  struct Listed {
    qfw::unique_fd dir;  // invalid: no folder, no side files
    Listing names;
  };
  const Listed& listed(const std::string& file);

  DriftReport& report_;
  std::map<std::string, Listed> folders_;
};

const SideFiles::Listed& SideFiles::listed(const std::string& file) {
  std::string folder = qfw::dirName(file);
  auto [it, added] = folders_.try_emplace(folder);
  Listed& listed = it->second;
  std::string base;
  if (added && qfw::openParentDir(file, listed.dir, base) == 0)
    if (int err = listNames(listed.dir.get(), listed.names); err != 0) report_.unchecked.push_back(why(folder, err));
  return listed;
}

void SideFiles::checkBeside(const std::string& file, std::string_view tag, qfw::SideTail tail) {
  const Listed& in = listed(file);
  std::string base = qfw::baseName(file);
  for (const auto& [name, type] : in.names) {
    struct stat st;
    if (!qfw::isStaleSideName(name, base, tag, tail) ||
        ::fstatat(in.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))
      addFinding(report_, drift::kSideFile, inFolder(qfw::dirName(file), name), kRemoveSideFile);
  }
}

// How an entry of a folder stands, links not followed.
struct Entry {
  bool exists = false;
  bool wrapper = false;  // a link whose text is the shell copy's name
  struct stat st {};
};

// A folder holding recorded commands or searched for wrapped ones, opened once.
struct Folder {
  qfw::unique_fd fd;
  std::string path;  // as first named
  // The names of the tracked and suspended commands in it, each with the
  // path its file lists it by (the one the findings give).
  std::map<std::string, std::string> tracked;
  std::map<std::string, std::string> suspended;
  // What the scan looks at of the folder's listing (read once).
  FolderEntries listed;
  std::string named(const std::string& name) const { return inFolder(path, name); }
  bool inListing(std::string_view name) const { return FindEntry(listed, name) != nullptr; }
};

class DriftScan {
 public:
  explicit DriftScan(const RunContext& run)
      : run_(run),
        ext_(wrapState.realCommandExtension),
        shellCopy_(plainNameSetting(run.config(), kProductShellName)),
        folderReader_(run.kept, {ext_, shellCopy_, {kPlacementTag, kEarlierLinkTag}}) {}

  DriftReport scan();
  /// Some command is tracked or suspended (known after scan()).
  bool anyRecorded() const { return recorded_; }

 private:
  void readRecords();
  void addRecorded(const std::string& command, bool suspended);
  void addSearched(const std::string& folder);
  Folder* folderFor(qfw::unique_fd dir, const std::string& path, const std::string& named);

  Entry look(const Folder& in, const std::string& name) const;
  Entry asideOf(const Folder& in, const std::string& name) const;
  bool recordedOrWrapped(const Folder& in, const std::string& name) const;
  void checkTracked(const Folder& in, const std::string& name, const std::string& path);
  void checkTrackedUnwrapped(const Entry& command, bool aside, const std::string& path);
  void checkSuspended(const Folder& in, const std::string& name, const std::string& path);
  void checkListed(const Folder& in, const FolderEntry& entry);
  void checkLooked(const Folder& in, const FolderEntry& listed, bool aside);
  void checkUnwrapped(const Folder& in, const std::string& name, const Entry& command);
  bool checkSideFile(const Folder& in, const std::string& name);
  void listFolder(Folder& in);
  void checkDiversions();
  bool wrapperOrTracked(const std::string& file) const;

  void found(const char* code, const std::string& path, const char* repair) { addFinding(report_, code, path, repair); }

  const RunContext& run_;
  std::string ext_;
  std::string shellCopy_;
  CommandFolders folderReader_;
  std::map<std::pair<dev_t, ino_t>, Folder> folders_;
  std::map<std::string, Folder*> opened_;  // the folders of recorded commands, by the path they were named by
  DriftReport report_;
  bool recorded_ = false;
  std::vector<std::string> wrapped_;  // the wrapped commands that are not suspended
  std::string asideName_;             // scratch: the moved-aside name of the entry being checked
};

// Reads the tracking and suspend files and opens the folders of their
// commands; what cannot be read is reported as unchecked.
void DriftScan::readRecords() {
  try {
    for (const auto& command : ReadTrackingFile(run_)) addRecorded(command, false);
  } catch (const QFWException& e) {
    report_.unchecked.push_back(run_.commandFiles.trackingFile + ": " + e.what());
  }
  const std::string& file = run_.commandFiles.suspendFile;
  qfw::unique_file in = qfw::Fdopen(qfw::openForReading(file, qfw::Follow::Yes), "re");
  if (!in) {
    if (errno != ENOENT) report_.unchecked.push_back(why(file, -errno));
    return;
  }
  qfw::LineReader lines(in.get(), qfw::LineReader::LastLine::Keep);  // as a resume reads it
  std::string line;
  while (lines.next(line))
    if (!line.empty()) addRecorded(line, true);
  if (lines.failed()) report_.unchecked.push_back(why(file, -lines.error()));
}

void DriftScan::addRecorded(const std::string& command, bool suspended) {
  recorded_ = true;
  // A per-user shell link of the legacy mode is tracked by its own path and
  // is no wrap; the disable flows handle it apart.
  if (command.rfind(std::string(kLegacyLinkPrefix) + "_", 0) == 0) return;
  std::string folder = qfw::dirName(command);
  Folder*& in = opened_[folder];  // commands mostly share a few folders: each is walked to once
  if (!in) {
    qfw::unique_fd dir;
    std::string name;
    int err = qfw::openParentDir(command, dir, name);
    if (err == -ENOENT || err == -ENOTDIR) {  // its folder is gone, and the command with it
      if (!suspended) found(drift::kTrackedMissing, command, kDropEntry);
      return;
    }
    if (err != 0) return report_.unchecked.push_back(why(command, err));
    if (!(in = folderFor(std::move(dir), command, folder))) return;
  }
  (suspended ? in->suspended : in->tracked).emplace(qfw::baseName(command), command);
}

void DriftScan::addSearched(const std::string& folder) {
  qfw::unique_fd dir;
  std::string name;
  int err = qfw::openParentDir(folder + "/", dir, name);
  if (err == -ENOENT || err == -ENOTDIR) return;  // not every host has every folder
  if (err != 0) return report_.unchecked.push_back(why(folder, err));
  folderFor(std::move(dir), folder, folder);
}

// The folder open at `dir`, added when it is new; the same folder reached
// by another path (a linked /bin) is the one already there.
Folder* DriftScan::folderFor(qfw::unique_fd dir, const std::string& path, const std::string& named) {
  struct stat st;
  if (::fstat(dir.get(), &st) != 0) {
    report_.unchecked.push_back(why(path, -errno));
    return nullptr;
  }
  auto [it, added] = folders_.try_emplace({st.st_dev, st.st_ino});
  if (added) {
    it->second.fd = std::move(dir);
    it->second.path = named.empty() ? "." : named;
  }
  return &it->second;
}

Entry DriftScan::look(const Folder& in, const std::string& name) const {
  Entry entry;
  entry.exists = ::fstatat(in.fd.get(), name.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) == 0;
  std::string text;
  entry.wrapper = entry.exists && S_ISLNK(entry.st.st_mode) && qfw::readSymlinkAt(in.fd.get(), name, text) == 0 &&
                  text == shellCopy_;
  return entry;
}

// The moved-aside name of a command; never the command itself.
Entry DriftScan::asideOf(const Folder& in, const std::string& name) const {
  return ext_.empty() ? Entry{} : look(in, name + ext_);
}

bool DriftScan::recordedOrWrapped(const Folder& in, const std::string& name) const {
  return name == shellCopy_ || in.tracked.count(name) != 0 || in.suspended.count(name) != 0 || look(in, name).wrapper ||
         asideOf(in, name).exists;
}

void DriftScan::checkTracked(const Folder& in, const std::string& name, const std::string& path) {
  Entry command = look(in, name);
  bool aside = asideOf(in, name).exists;
  if (!command.exists)
    found(aside ? drift::kProgramAsideOnly : drift::kTrackedMissing, path, aside ? kPutBackAndWrap : kDropEntry);
  else if (command.wrapper && !aside) found(drift::kWrapperWithoutProgram, path, kRemoveWrapper);
  // Tracked and wrapped while suspended: enabled again during the suspend,
  // or a suspend interrupted before its unwraps; the resume keeps it wrapped.
  else if (command.wrapper) wrapped_.push_back(path);
  // A suspended command is unwrapped on purpose, unless a program was
  // placed over it after it was enabled again during the suspend.
  else if (!in.suspended.count(name) || aside) checkTrackedUnwrapped(command, aside, path);
}

// A tracked command that is not wrapped: a stale entry when nothing is moved
// aside (the rewrites of the tracking file drop it), else a replaced wrapper
// or a wrap killed after its hard link.
void DriftScan::checkTrackedUnwrapped(const Entry& command, bool aside, const std::string& path) {
  if (S_ISREG(command.st.st_mode) && !aside) found(drift::kTrackedStale, path, kDropEntry);
  else found(drift::kTrackedNotWrapped, path, kWrapAgain);
}

void DriftScan::checkSuspended(const Folder& in, const std::string& name, const std::string& path) {
  if (in.tracked.count(name) || !look(in, name).wrapper || !asideOf(in, name).exists) return;
  found(drift::kSuspendedWrapped, path, kUnwrapSuspended);
}

// The moved-aside name beside a command that is not wrapped: the command
// itself (a wrap killed after its hard link) or an old program.
void DriftScan::checkUnwrapped(const Folder& in, const std::string& name, const Entry& command) {
  if (!S_ISREG(command.st.st_mode)) return;
  Entry aside = asideOf(in, name);
  if (!aside.exists) return;
  bool same = aside.st.st_dev == command.st.st_dev && aside.st.st_ino == command.st.st_ino;
  found(same ? drift::kSecondNameAside : drift::kOldProgramAside, in.named(name + ext_),
        same ? kRemoveSecondName : kRemoveOldProgram);
}

// A placement's side file beside a command the tool deals with or beside
// the shell copy; true when `name` is one (regular file or link).
bool DriftScan::checkSideFile(const Folder& in, const std::string& name) {
  for (std::string_view tag : {kPlacementTag, kEarlierLinkTag}) {
    size_t at = name.rfind(tag);
    if (at == std::string::npos || at == 0) continue;
    std::string target = name.substr(0, at);
    if (!qfw::isStaleSideName(name, target, tag, qfw::SideTail::None) || !recordedOrWrapped(in, target)) continue;
    Entry side = look(in, name);
    if (!S_ISREG(side.st.st_mode) && !S_ISLNK(side.st.st_mode)) return false;
    found(drift::kSideFile, in.named(name), kRemoveSideFile);
    return true;
  }
  return false;
}

// An entry no record names: a wrap the tracking file lost, a wrapper or a
// moved-aside program left alone, a leftover of an interrupted run. Only
// the entries the folder reader keeps can be one (command_folder.h).
void DriftScan::checkListed(const Folder& in, const FolderEntry& entry) {
  const std::string& name = entry.name;
  if (in.tracked.count(name) || checkSideFile(in, name)) return;
  asideName_.assign(name).append(ext_);
  bool aside = !ext_.empty() && in.inListing(asideName_);
  if (aside || entry.wrapper) checkLooked(in, entry, aside);
  bool movedAside = name.size() > ext_.size() && !ext_.empty() && name.ends_with(ext_);
  std::string command = movedAside ? name.substr(0, name.size() - ext_.size()) : std::string();
  if (movedAside && !in.tracked.count(command) && !in.inListing(command))
    found(drift::kProgramAsideOnly, in.named(command), kPutBack);
}

// A listed name that is a wrapper or has a moved-aside name beside it.
void DriftScan::checkLooked(const Folder& in, const FolderEntry& listed, bool aside) {
  const std::string& name = listed.name;
  Entry entry;
  if (listed.type == DT_LNK) {  // the listing read its text
    entry.exists = true;
    entry.wrapper = listed.wrapper;
    entry.st.st_mode = S_IFLNK;
  } else {
    entry = look(in, name);
  }
  if (entry.wrapper) {
    if (!aside) return found(drift::kWrapperWithoutProgram, in.named(name), kRemoveWrapper);
    if (in.suspended.count(name)) return;
    found(drift::kWrappedNotTracked, in.named(name), kTrack);
    wrapped_.push_back(in.named(name));
    return;
  }
  checkUnwrapped(in, name, entry);
}

void DriftScan::listFolder(Folder& in) {
  if (int err = folderReader_.entriesOf(in.fd.get(), in.listed); err != 0)
    report_.unchecked.push_back(why(in.path, err));
  for (const FolderEntry& entry : in.listed) checkListed(in, entry);
}

// Whether `file`, as the package manager names it, is a wrapper or tracked.
bool DriftScan::wrapperOrTracked(const std::string& file) const {
  Folder probe;
  std::string name;
  struct stat st;
  if (qfw::openParentDir(file, probe.fd, name) != 0 || ::fstat(probe.fd.get(), &st) != 0) return false;
  auto known = folders_.find({st.st_dev, st.st_ino});  // the same folder by another name (/bin, /usr/bin)
  return (known != folders_.end() && known->second.tracked.count(name)) || look(probe, name).wrapper;
}

// A wrapped command a package owns is diverted to its moved-aside name, so
// that upgrades keep the wrap; no command the tool no longer handles is.
void DriftScan::checkDiversions() {
  std::set<std::string> diverted;
  PackageAnswer listed = OurDiversions(run_, diverted);
  if (listed == PackageAnswer::NoManager) return;
  if (listed == PackageAnswer::Failed)
    return report_.unchecked.push_back(run_.packageTools.divert + ": the diversions could not be listed");
  std::map<std::string, std::string> packaged;
  if (PackagedNames(wrapped_, run_, packaged) == PackageAnswer::Failed)
    report_.unchecked.push_back(run_.packageTools.query + ": the owners of the wrapped commands could not be told");
  std::set<std::string> needed;
  for (const auto& [command, name] : packaged) {
    needed.insert(name);
    if (!diverted.count(name)) found(drift::kDiversionMissing, command, kRegisterDiversion);
  }
  for (const auto& file : diverted)
    if (!needed.count(file) && !wrapperOrTracked(file)) found(drift::kDiversionLeft, file, kRemoveDiversion);
}

DriftReport DriftScan::scan() {
  readRecords();
  for (const auto& folder : run_.commandFiles.commandFolders) addSearched(folder);
  for (auto& [key, folder] : folders_) {
    for (const auto& [name, path] : folder.tracked) checkTracked(folder, name, path);
    for (const auto& [name, path] : folder.suspended) checkSuspended(folder, name, path);
    listFolder(folder);
  }
  folderReader_.keep();
  checkDiversions();
  return std::move(report_);
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Side files beside the tool's record files and the shell list's backup.
void checkRecordSideFiles(const RunContext& run, SideFiles& sides) {
  for (const std::string* file :
       {&run.commandFiles.trackingFile, &run.commandFiles.suspendFile, &run.shellList, &run.nss.marker})
    sides.checkBeside(*file, kPlacementTag, qfw::SideTail::ProcessIdOrNone);
  sides.checkBeside(run.shellList, kShellListBackupTag, qfw::SideTail::ProcessId);
}

// Side files of the twins' placements, whether sessions are audited or not.
void checkTwinSideFiles(const std::vector<std::string>& listed, SideFiles& sides) {
  for (const auto& shell : FilterShellList(listed, true, true, true, true)) {
    std::string twin = TwinShellPath(shell);
    sides.checkBeside(twin, kPlacementTag, qfw::SideTail::None);
    sides.checkBeside(twin, kEarlierTwinTag, qfw::SideTail::ProcessId);
  }
}

// Each valid shell has its twin, and the twin is listed.
void checkTwins(const std::vector<std::string>& listed, DriftReport& report) {
  for (const auto& shell : FilterShellList(listed, true, true, true, true)) {
    std::string twin = TwinShellPath(shell);
    struct stat st;
    if (::lstat(twin.c_str(), &st) != 0) addFinding(report, drift::kTwinShellMissing, twin, kMakeTwin);
    else if (!contains(listed, twin)) addFinding(report, drift::kTwinShellUnlisted, twin, kListShell);
  }
}

// Whether sessions are audited, as the records tell.
bool checkSessions(const RunContext& run, SideFiles& sides, DriftReport& report) {
  std::string text;
  if (int err = qfw::readFileContent(run.shellList, text); err != 0 && err != -ENOENT) {
    report.unchecked.push_back(why(run.shellList, err));
    return false;
  }
  std::vector<std::string> listed = ParseShellList(text);
  checkTwinSideFiles(listed, sides);
  struct stat st;
  bool disabled = ::lstat(run.nss.marker.c_str(), &st) == 0;
  bool hooked = IsLibInNsswitchPasswd(true, run);
  bool productListed = contains(listed, run.productShell);
  if (disabled) {
    if (hooked) addFinding(report, drift::kNssModuleWhileDisabled, run.nss.nsswitch, kUnhookNss);
    return false;
  }
  if (!productListed && !hooked) return false;
  if (!productListed) addFinding(report, drift::kProductShellUnlisted, run.productShell, kListShell);
  if (!isExecutableFile(run.productShell))
    addFinding(report, drift::kProductShellMissing, run.productShell, kReinstallProduct);
  if (!hooked && IsKsagentInstalled(run)) addFinding(report, drift::kNssModuleMissing, run.nss.nsswitch, kHookNss);
  checkTwins(listed, report);
  return true;
}

// A configuration file that exists but whose settings all take their
// defaults; nothing a repair may change.
void checkConfiguration(const RunContext& run, DriftReport& report) {
  std::string why = run.config().ignoredBecause();
  if (!why.empty())
    addFinding(report, drift::kConfigurationIgnored, run.config().loadedPath(),
               "none: " + why + "; correct it by hand");
}

// The fallback shell every root run places, at the configured path.
void checkFallbackShell(const RunContext& run, DriftReport& report) {
  std::string path = run.config().getString(kFallbackShellName.key, kFallbackShellName.fallback);
  if (!isExecutableFile(path)) addFinding(report, drift::kFallbackShellMissing, path, kMakeFallbackShell);
}

}  // namespace

DriftReport FindDrift(const RunContext& run) {
  DriftScan commands(run);
  DriftReport report = commands.scan();
  SideFiles sides(report);
  checkRecordSideFiles(run, sides);
  // Where the tool has recorded nothing, no run of it may have placed the fallback shell yet.
  if (checkSessions(run, sides, report) || commands.anyRecorded()) checkFallbackShell(run, report);
  checkConfiguration(run, report);
  auto& found = report.findings;
  auto byPathThenCode = [](const DriftFinding& a, const DriftFinding& b) {
    return std::tie(a.path, a.code) < std::tie(b.path, b.code);
  };
  std::sort(found.begin(), found.end(), byPathThenCode);
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return report;
}

bool HasRecords(const RunContext& run) {
  try {
    if (!ReadTrackingFile(run).empty()) return true;
  } catch (const QFWException&) {
    return true;  // what it lists cannot be told
  }
  struct stat st;
  if (::lstat(run.commandFiles.suspendFile.c_str(), &st) == 0 || ::lstat(run.nss.marker.c_str(), &st) == 0) return true;
  std::string text;
  if (int err = qfw::readFileContent(run.shellList, text); err != 0 && err != -ENOENT) return true;
  return contains(ParseShellList(text), run.productShell) || IsLibInNsswitchPasswd(true, run);
}

bool IsSideFileName(const std::string& name) {
  return std::any_of(std::begin(kSideForms), std::end(kSideForms), [&](const SideForm& form) {
    size_t at = name.rfind(form.tag);
    return at != std::string::npos && at != 0 &&
           qfw::isStaleSideName(name, std::string_view(name).substr(0, at), form.tag, form.tail);
  });
}

}  // namespace vx::host
