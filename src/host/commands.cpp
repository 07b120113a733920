// Per-command auditing: wrap and unwrap of single commands, the enable and
// disable-all flows, and the tracking file that lists the wrapped commands.
#include "host/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/name_settings.h"
#include "config/properties2.h"
#include "host/audit_trail.h"
#include "host/diversion.h"
#include "host/file_ops.h"
#include "host/selinux_label.h"
#include "host/shells.h"
#include "host/wrap_state.h"
#include "log/logger.h"
#include "qfw/atomic_file.h"
#include "qfw/dir_fd.h"
#include "qfw/exceptions.h"
#include "qfw/io.h"
#include "qfw/path.h"
#include "qfw/placement.h"
#include "qfw/stdio_holders.h"
#include "qfw/unique_fd.h"

namespace vx::host {

namespace {

const char* const kComponentNames[] = {"qvxexec", "quorvanevx", "qksexec"};
// The side name links had before they took the common one.
constexpr qfw::EarlierSideName kEarlierLinkSide{".vxlink"};
// Why a command whose folder the walk refused is left alone.
const char* const kCrossesOwners = "Its path leads from a user's folder to a folder of another owner.";

// Private helpers that can fail return 0 or -errno (never a bare errno);
// callers print or log the error they are handed.

// A system call's result as 0 or -errno.
int resultOf(int rc) { return rc == 0 ? 0 : -errno; }

// An open folder and the path it was opened by: calls are made relative to
// the descriptor, the path names the entries in messages and for the hook.
// Without a descriptor (AT_FDCWD) entries are full paths.
struct Folder {
  int fd = AT_FDCWD;
  std::string path;
  FileChangeHook hook = nullptr;  // the run's, for the changes made in the folder
  std::string named(const std::string& entry) const { return fd == AT_FDCWD ? entry : path + "/" + entry; }
  [[nodiscard]] int changeError(const char* call, const std::string& entry) const {
    return fileChangeError(hook, call, named(entry));
  }
};

// A command with its folder opened once (qfw::openParentDir): every check
// and change of a wrap or unwrap is made relative to that folder, so a folder
// swapped for a link meanwhile only ever affects the folder that was opened.
struct CommandFile {
  std::string path;  // as named: messages, the tracking file
  std::string name;  // its name in the folder
  qfw::unique_fd dir;
  FileChangeHook hook = nullptr;
  Folder folder() const { return {dir.get(), qfw::dirName(path), hook}; }
};

// How a folder that could not be opened is reported.
std::string whyUnopened(int err) { return err == -ENOLINK ? kCrossesOwners : std::string(strerror(-err)) + "."; }

// 0 or -errno; -ENOLINK when the walk refused a link or folder of another owner.
[[nodiscard]] int openCommand(const std::string& path, CommandFile& command, const RunContext& to) {
  command.path = path;
  command.hook = to.fileChangeHook;
  return qfw::openParentDir(path, command.dir, command.name);
}

// The file-changing calls, each after the test hook has had its say.
[[nodiscard]] int doLink(const Folder& in, const std::string& from, const std::string& to) {
  int err = in.changeError("link", to);
  return err != 0 ? err : resultOf(::linkat(in.fd, from.c_str(), in.fd, to.c_str(), 0));
}
[[nodiscard]] int doSymlink(const Folder& in, const std::string& text, const std::string& at) {
  int err = in.changeError("symlink", at);
  return err != 0 ? err : resultOf(::symlinkat(text.c_str(), in.fd, at.c_str()));
}
[[nodiscard]] int doRename(const Folder& in, const std::string& from, const std::string& to) {
  int err = in.changeError("rename", to);
  return err != 0 ? err : resultOf(::renameat(in.fd, from.c_str(), in.fd, to.c_str()));
}
[[nodiscard]] int doUnlink(const Folder& in, const std::string& name) {
  int err = in.changeError("unlink", name);
  return err != 0 ? err : resultOf(::unlinkat(in.fd, name.c_str(), 0));
}

std::string extension() { return wrapState.realCommandExtension; }
// Never a path: a refused name gives the default (see name_settings.h).
std::string shellCopyName(const RunContext& to) { return plainNameSetting(to.config(), kProductShellName); }
// The termination handler restores the command in the folder that was opened.
void markInProgress(const CommandFile& command) {
  qfw::copyPathBuffer(wrapState.inProgressPath, command.path.c_str());
  wrapState.inProgressFolder = command.dir.get();
}
void clearInProgress() { wrapState.inProgressPath[0] = '\0'; }
// The folder is closed when the wrap or unwrap ends; the path may stay.
struct InProgressFolderScope {
  ~InProgressFolderScope() { wrapState.inProgressFolder = -1; }
};

bool statAt(const Folder& in, const std::string& name, struct stat& st) {
  return ::fstatat(in.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}
bool existsAt(const Folder& in, const std::string& name) {  // as stat() tells, following a link
  struct stat st;
  return ::fstatat(in.fd, name.c_str(), &st, 0) == 0;
}
bool isSymlinkAt(const Folder& in, const std::string& name) {
  struct stat st;
  return statAt(in, name, st) && S_ISLNK(st.st_mode);
}
bool isSymlink(const std::string& path) { return isSymlinkAt({}, path); }
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }
bool sameFileAt(const Folder& in, const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return statAt(in, a, sa) && statAt(in, b, sb) && sameFile(sa, sb);
}
bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}
bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Removes a side file left by an interrupted run; a missing one is fine.
[[nodiscard]] int clearSideName(const Folder& in, const std::string& side) {
  struct stat st;
  if (!statAt(in, side, st)) return 0;
  return doUnlink(in, side);
}

// The test hook for an AtomicFile in `in`, given full paths.
qfw::ChangeHook changeHook(const Folder& in) {
  if (!in.hook) return {};
  return [in](const char* call, const std::string& name) { return in.hook(call, in.named(name)); };
}

// Places a fresh copy of the product shell as `target` in the folder by
// copying beside it and renaming over it, so commands already linked to it
// never see a partial file.
[[nodiscard]] int placeShellCopy(const std::string& source, const Folder& in, const std::string& target) {
  struct stat src, dst;
  if (::lstat(source.c_str(), &src) == 0 && statAt(in, target, dst) && sameFile(src, dst)) return 0;
  return qfw::placeCopy({in.fd, target, {}, changeHook(in)}, source);
}

// Makes a finished move in the folder durable. The move itself has happened
// and stays; a failed sync only loses durability, so it is not turned into a
// failure of the step.
void syncFolderAfterMove(const Folder& in) {
  if (in.fd == AT_FDCWD) return;
  (void)qfw::syncDir(in.fd);
}

// Replaces `name` by a symbolic link with `text`; the name exists throughout.
[[nodiscard]] int replaceWithSymlink(const Folder& in, const std::string& text, const std::string& name) {
  return qfw::placeLink({in.fd, name, kEarlierLinkSide, changeHook(in)}, qfw::LinkKind::Symbolic, text);
}

enum class MoveAside { Linked, Renamed };

// A hard link failing with these cannot be made here at all: rename instead.
bool linkImpossible(int err) { return err == -EXDEV || err == -EPERM || err == -EMLINK || err == -EOPNOTSUPP; }

// Gives the command its moved-aside name `real`, telling in `how` how. A hard
// link keeps the command in place; where hard links are impossible the
// command is renamed.
[[nodiscard]] int moveCommandAside(const CommandFile& command, const std::string& real, MoveAside& how) {
  Folder in = command.folder();
  how = MoveAside::Linked;
  int err = doLink(in, command.name, real);
  if (err == -EEXIST) {
    // Left by an interrupted run (same file), or the old program of a tracked
    // command that a new one replaced: the new one takes its name in one
    // rename, so the name never goes missing, and the folder is synced.
    if (sameFileAt(in, command.name, real)) return 0;
    err = qfw::placeLink({in.fd, real, {}, changeHook(in)}, qfw::LinkKind::Hard, command.name);
  }
  if (err == 0 || !linkImpossible(err)) return err;
  how = MoveAside::Renamed;
  return doRename(in, command.name, real);
}

// Undoes the move aside after a later step failed.
void restoreMovedAside(const CommandFile& command, const std::string& real, MoveAside how, const RunContext& to) {
  Folder in = command.folder();
  if (how == MoveAside::Linked) {
    if (int err = doUnlink(in, real); err != 0)
      qfw::writeText(to.err, "Unable to unlink " + in.named(real) + " errno: " + std::to_string(-err) + "\n");
    return;
  }
  if (int err = doRename(in, real, command.name); err == 0)
    RestoreFileSELinuxLabelAt(command.dir.get(), command.name, command.path);
  else
    qfw::writeText(to.err, "Unable to rename " + command.path + " errno: " + std::to_string(-err) + "\n");
}

[[nodiscard]] int linkWrapperInPlace(const CommandFile& command, const std::string& shellName, MoveAside how) {
  Folder in = command.folder();
  if (how == MoveAside::Linked) return replaceWithSymlink(in, shellName, command.name);
  if (int err = doSymlink(in, shellName, command.name); err != 0) return err;
  syncFolderAfterMove(in);
  return 0;
}

// Puts the moved-aside program back over the wrapper link (one rename, so the
// command path never disappears).
[[nodiscard]] int putRealProgramBack(const CommandFile& command, const std::string& real) {
  Folder in = command.folder();
  int err = sameFileAt(in, command.name, real) ? doUnlink(in, real)  // an interrupted wrap left a second name
                                               : doRename(in, real, command.name);
  if (err == 0) syncFolderAfterMove(in);
  return err;
}

std::string legacyLinkFor(const std::string& path, std::string& target) {
  std::string prefix = std::string(kLegacyLinkPrefix) + "_";
  if (path.compare(0, prefix.size(), prefix) != 0) {
    std::string link = path;
    std::replace(link.begin(), link.end(), '/', '_');
    target = path;
    return kLegacyLinkPrefix + link;
  }
  std::string rest = path.substr(path.find('_') + 1);
  std::replace(rest.begin(), rest.end(), '_', '/');
  target = "/" + rest;
  return path;
}

void reportFailedRemoval(const std::string& named, const char* why, const RunContext& to) {
  qfw::writeText(to.err, "Unable to remove " + named + " from the audit tracking file: " + why + "\n");
  qfw::writeText(to.err, named + " may incorrectly report that it is being audited.\n");
}

bool removeFromTrackingReporting(const std::string& entry, const std::string& named, const RunContext& to) {
  if (to.trackingBatch) {
    to.trackingBatch->remove(entry, named);
    return true;
  }
  try {
    RemoveFromTrackingFile(entry, to);
    return true;
  } catch (const QFWException& e) {
    reportFailedRemoval(named, e.what(), to);
    return false;
  }
}

bool unwrapLegacyLink(const std::string& path, const RunContext& to) {
  std::string target;
  CommandFile link;
  int opened = openCommand(legacyLinkFor(path, target), link, to);
  if (opened != 0 && opened != -ENOENT && opened != -ENOTDIR) {
    qfw::writeText(to.err, "Unable to disable auditing of " + link.path + ". " + whyUnopened(opened) + "\n");
    return false;
  }
  if (opened != 0 || !(isSymlinkAt(link.folder(), link.name) && IsProductShell(link.path, true, to))) {
    if (to.verbose) qfw::writeText(to.err, link.path + " does not exist, or is not a link to qvxsh.  Skipping.\n");
    return true;
  }
  if (replaceWithSymlink(link.folder(), target, link.name) != 0) {
    qfw::writeText(to.err, "Unable to link " + link.path + " to " + target + " users with " + link.path +
                               " as their shell may not be able to log in.\n");
    return false;
  }
  if (!removeFromTrackingReporting(link.path, target, to)) return false;
  clearInProgress();
  if (to.verbose) qfw::writeText(to.out, "Disabled per-user auditing of " + target + "\n");
  return true;
}

std::string linkTextAt(const Folder& in, const std::string& name) {
  std::string text;
  return qfw::readSymlinkAt(in.fd, name, text) == 0 ? text : std::string();
}

// A wrapper whose moved-aside program is gone (a package removal took it):
// the link goes, with the diversion and the tracking entry. Anything else
// without a moved-aside program was not wrapped by this tool: left alone.
bool removeWrapperWithoutProgram(const CommandFile& command, const RunContext& to) {
  Folder in = command.folder();
  if (linkTextAt(in, command.name) != shellCopyName(to)) return true;
  if (int rc = doUnlink(in, command.name); rc != 0) {
    qfw::writeText(to.err, "Unable to unlink " + command.path + " errno: " + std::to_string(-rc) + " (" +
                               strerror(-rc) + ")\n");
    return false;
  }
  syncFolderAfterMove(in);
  if (!RemoveCommandDiversion(command.path, to) || !removeFromTrackingReporting(command.path, command.path, to))
    return false;
  if (to.verbose) qfw::writeText(to.out, "Vexilor stops auditing " + command.path + "\n");
  return true;
}

bool unwrapCommandFile(const std::string& path, const RunContext& to) {
  CommandFile command;
  int opened = openCommand(path, command, to);
  qfw::copyPathBuffer(wrapState.inProgressPath, path.c_str());
  bool missing = opened == -ENOENT || opened == -ENOTDIR;  // so is what it had moved aside
  if (opened != 0 && !missing) {
    qfw::writeText(to.err, "Unable to disable auditing of " + path + ". " + whyUnopened(opened) + "\n");
    return false;
  }
  std::string real = command.name + extension();
  if (missing) return true;  // nothing moved aside
  if (!existsAt(command.folder(), real)) return removeWrapperWithoutProgram(command, to);
  InProgressFolderScope scope;
  markInProgress(command);
  if (int rc = putRealProgramBack(command, real); rc != 0) {
    int err = -rc;
    qfw::writeText(to.err, "Unable to rename from " + path + extension() + " to " + path +
                               " errno: " + std::to_string(err) + " (" + strerror(err) + ")\n");
    return false;
  }
  RestoreFileSELinuxLabelAt(command.dir.get(), command.name, path);
  if (!RemoveCommandDiversion(path, to)) return false;
  if (!removeFromTrackingReporting(path, path, to)) return false;
  clearInProgress();
  if (to.verbose) qfw::writeText(to.out, "Vexilor stops auditing " + path + "\n");
  return true;
}

bool isTracked(const std::string& command, const RunContext& to) {
  return to.trackingBatch ? to.trackingBatch->isTracked(command) : contains(ReadTrackingFile(to), command);
}

// A file at the moved-aside name that the tool did not put there: not the
// command itself (an interrupted wrap leaves a second name of it) while the
// command is a regular file that is not tracked (a tracked one is a wrapped
// command whose program was replaced, for example by a package upgrade).
bool foreignFileAside(const CommandFile& command, const std::string& real, const RunContext& to) {
  struct stat sc, sr;
  Folder in = command.folder();
  if (!statAt(in, command.name, sc) || !S_ISREG(sc.st_mode)) return false;
  if (!statAt(in, real, sr) || sameFile(sc, sr)) return false;
  return !isTracked(command.path, to);
}

// Removes what is at the moved-aside name `real` for good; false, reported,
// when it cannot be removed.
bool removeAside(const Folder& in, const std::string& real, const RunContext& to) {
  if (int rc = doUnlink(in, real); rc != 0) {
    qfw::writeText(to.err, "Unable to unlink " + in.named(real) + " errno: " + std::to_string(-rc) + " (" +
                               strerror(-rc) + ")\n");
    return false;
  }
  (void)qfw::syncDir(in.fd);
  return true;
}

// A regular file at `name` with something other than a folder at its
// moved-aside name (see IsReplacedCommand).
bool replacedAt(const Folder& in, const std::string& name) {
  struct stat sc, sr;
  if (extension().empty() || !statAt(in, name, sc) || !S_ISREG(sc.st_mode)) return false;
  return statAt(in, name + extension(), sr) && !S_ISDIR(sr.st_mode);
}

// Whether the tracking file lists the command; one that cannot be read
// lists nothing, so nothing is removed on its word.
bool listedForCheck(const std::string& command, const RunContext& to) {
  try {
    return isTracked(command, to);
  } catch (const QFWException&) {
    return false;
  }
}

// A command wrapped by this tool (its link names the shell copy and its
// program is moved aside) but missing from the tracking file, as an
// interrupted wrap leaves it, is listed again so that disable-all and
// suspend find it. Links to other wrapped commands are left alone.
void keepTracked(const CommandFile& command, const RunContext& to) {
  Folder in = command.folder();
  if (linkTextAt(in, command.name) != shellCopyName(to) || !existsAt(in, command.name + extension())) return;
  DivertPackagedCommand(command.path, to);  // a wrap interrupted, or made before packages were diverted
  try {
    if (isTracked(command.path, to)) return;
    AddToTrackingFile(command.path, to);
  } catch (const QFWException& e) {
    auto log = qfw::getLogger("cli.vxcontrol");
    QLOG(log, Warn, "%s", e.what());
  }
}

bool refuseLink(const std::string& command, std::string& reason, const RunContext& to) {
  std::string resolved;
  if (!GetSymLinkPath(command, resolved, 0)) {
    reason = command + " is not accessible";
    qfw::writeText(to.out, reason + ".\n");
    return false;
  }
  if (resolved == kProductCommandWrappers[0] || resolved == kProductCommandWrappers[1]) {
    std::string behind = kProductLibexecDir + qfw::baseName(command);
    reason = command + " is a wrapper script of " + behind;
    qfw::writeText(to.out, reason + ".\n");
    if (qfw::pathExists(behind)) {
      qfw::writeText(to.out, "Please enable auditing of " + behind + " instead.\n");
    } else {
      qfw::writeText(to.out, "However, " + behind + "could not be accessed.\n");
      qfw::writeText(to.out, "Please check the accessibility of the file.\n");
    }
    return false;
  }
  reason = command + " is a link to " + resolved;
  qfw::writeText(to.out, reason + ".\n");
  qfw::writeText(to.out, "Please enable auditing of " + resolved + " instead.\n");
  return false;
}

bool isComponentName(const std::string& base) {
  return std::any_of(std::begin(kComponentNames), std::end(kComponentNames),
                     [&](const char* name) { return base == name; });
}

// Refuses to write through a symbolic link at a path the tool owns.
void refuseLinkAt(const std::string& file, const char* purpose, const std::string& command) {
  struct stat st;
  if (::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    QFW_THROW(qfw::IOException, ELOOP, "Unable to open %s to %s %s: it is a symbolic link, not written through",
              file.c_str(), purpose, command.c_str());
}

// Writes the lines to a side file and renames it over `target`.
[[nodiscard]] int replaceListFile(const std::string& target, const std::vector<std::string>& lines,
                                  const RunContext& to) {
  qfw::removeStaleSideFiles(target);  // left by interrupted runs
  std::string side = qfw::sideFileName(target);
  Folder whole;  // no descriptor: full paths
  whole.hook = to.fileChangeHook;
  if (int err = clearSideName(whole, side); err != 0) return err;
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  qfw::AtomicFile file(target, side, 0644);
  file.keepTargetModeAndOwner().hook(changeHook(whole));
  return file.createWriteCommit(text);
}

// Opens `file` to append to it, never through a link; `created` tells
// whether it did not exist before.
[[nodiscard]] int openForAppend(const std::string& file, qfw::unique_fd& fd, bool& created, const RunContext& to) {
  if (int err = fileChangeError(to.fileChangeHook, "open", file); err != 0) return err;
  struct stat st;
  created = ::lstat(file.c_str(), &st) != 0;
  qfw::ScopedUmask mask(022);
  fd.reset(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666));
  return fd ? 0 : -errno;
}

// Appends `line` and a line feed durably, then closes the file. The wrap is
// refused after a failure: the line is taken back, as far as it got.
[[nodiscard]] int appendLineAndClose(qfw::unique_fd& fd, const std::string& line, bool created,
                                     const std::string& file) {
  struct stat before;
  bool sized = ::fstat(fd.get(), &before) == 0;
  int err = sized ? qfw::writeFully(fd.get(), line + "\n") : -errno;
  if (err == 0 && ::fsync(fd.get()) != 0) err = -errno;
  if (err == 0 && created) err = qfw::fsyncDirectoryOf(file);
  if (err != 0 && sized) (void)!::ftruncate(fd.get(), before.st_size);
  if (fd.reset() != 0 && err == 0) err = -errno;
  return err;
}

// 1: a shell, 0: not one, -1: the shell list could not be read (reported,
// and the reason set).
int shellTestOf(const std::string& path, std::string& reason, const RunContext& to) {
  try {
    return IsValidShell(path, to) ? 1 : 0;
  } catch (const QFWException& e) {
    qfw::writeText(to.err, "Unable to enable auditing of " + path + ". " + e.what() + "\n");
    reason = e.what();
    return -1;
  }
}

// Unwraps each audited entry once; false when some unwrap failed.
bool unwrapEach(const std::vector<std::string>& entries, bool legacy, const RunContext& to) {
  bool allDone = true;
  for (const auto& entry : entries) {
    switch (commandDisableState(entry, legacy, to)) {
      case CommandDisableState::Audited:
        if (!UnwrapCommand(entry, legacy, to)) allDone = false;
        break;
      case CommandDisableState::NotAudited:
        if (ReplacedCommand r = ForgetReplacedCommand(entry, to); r != ReplacedCommand::No) {
          if (r == ReplacedCommand::Failed) allDone = false;
        } else {
          if (to.verbose) qfw::writeText(to.out, "Command " + entry + " is not being audited.\n");
          if (!RemoveCommandDiversion(entry, to)) allDone = false;  // an interrupted unwrap left it
        }
        break;
      case CommandDisableState::Missing:
        if (!legacy) qfw::writeText(to.out, "Unable to disable auditing of " + entry + ": File not found.\n");
        break;
      case CommandDisableState::AuditedThroughResolution:
        break;
    }
  }
  return allDone;
}

// The refusals of a wrap before anything is changed; true when refused.
bool refusedBeforeWrap(const CommandFile& command, const std::string& real, const RunContext& to) {
  const std::string& path = command.path;
  std::string ext = extension();
  if (path.size() > ext.size() && endsWith(path, ext)) {
    qfw::writeText(to.err, "Cannot enable auditing on " + path + " as it may cause a recursive reference\n");
    return true;
  }
  try {
    if (foreignFileAside(command, real, to)) {
      qfw::writeText(
          to.err, "Cannot enable auditing on " + path + " as " + path + ext + " already exists and is not Vexilor's\n");
      return true;
    }
  } catch (const QFWException& e) {  // the tracking file cannot be read: nothing is replaced
    qfw::writeText(to.err, "Cannot enable auditing on " + path + ": " + e.what() + "\n");
    return true;
  }
  return false;
}

// Lists the command in the tracking file before anything of it is moved, so
// that whatever a kill or a failure leaves of the wrap is a tracked command
// (or a stale entry, which the next rewrite drops). An entry already there,
// also one a failed append got written, is not written again.
bool trackBeforeMove(const CommandFile& command, const RunContext& to) {
  try {
    if (!isTracked(command.path, to)) AddToTrackingFile(command.path, to);
    return true;
  } catch (const QFWException& e) {
    qfw::writeText(to.err, "Unable to add " + command.path + " to the audit tracking file: " + e.what() + "\n");
    return false;
  }
}

bool wrapCommandAt(const CommandFile& command, const RunContext& to) {
  auto log = qfw::getLogger("cli.vxcontrol");
  const std::string& path = command.path;
  Folder in = command.folder();
  InProgressFolderScope scope;
  markInProgress(command);
  std::string real = command.name + extension();
  if (refusedBeforeWrap(command, real, to)) return false;

  std::string name = shellCopyName(to);
  if (placeShellCopy(to.commandFiles.shellCopySource, in, name) != 0) {
    qfw::writeText(to.err, "Unable to place " + name + " at:" + in.named(name) + ". Skipping " + path + "\n");
    return false;
  }
  RestoreFileSELinuxLabelAt(in.fd, name, in.named(name));
  if (!trackBeforeMove(command, to)) return false;

  MoveAside how;
  if (int rc = moveCommandAside(command, real, how); rc != 0) {
    int err = -rc;
    qfw::writeText(to.err, "Unable to rename " + path + " to " + in.named(real) + " errno: " + std::to_string(err) +
                               " " + strerror(err) + "\n");
    return false;
  }
  QLOG(log, Debug, "Moved %s aside to %s (%s)", path.c_str(), real.c_str(),
       how == MoveAside::Linked ? "hard link" : "rename");
  RestoreFileSELinuxLabelAt(in.fd, real, in.named(real));
  DivertPackagedCommand(path, to);

  if (int err = linkWrapperInPlace(command, name, how); err != 0) {
    qfw::writeText(to.err, "Unable to symlink " + path + " errno: " + std::to_string(-err) +
                               ". Replacing original command file.\n");
    restoreMovedAside(command, real, how, to);
    (void)RemoveCommandDiversion(path, to);
    return false;
  }

  clearInProgress();
  if (to.verbose) qfw::writeText(to.out, "Enabled auditing of " + path + "\n");
  return true;
}

bool checkAndWrap(const CommandFile& command, std::string& reason, const RunContext& to) {
  const std::string& path = command.path;
  bool link = isSymlinkAt(command.folder(), command.name);
  bool product = IsProductShell(path, true, to);
  if (link) {
    if (product) {
      if (to.verbose) qfw::writeText(to.out, path + " has already been audited by Vexilor. Ignore.\n");
      keepTracked(command, to);
      return true;
    }
    return refuseLink(path, reason, to);
  }
  if (product || isComponentName(qfw::baseName(path))) {
    reason = path + " is a component of Quorvane product that Vexilor should not audit";
    qfw::writeText(to.out, reason + ". Ignore.\n");
    return false;
  }
  if (!wrapCommandAt(command, to)) {
    reason = "Cannot enable auditing on " + path;
    return false;
  }
  return true;
}

}  // namespace

CommandDisableState commandDisableState(const std::string& path, bool legacy, const RunContext& to) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return CommandDisableState::Missing;
  if (IsProductShell(path, false, to) || legacy) return CommandDisableState::Audited;
  if (IsProductShell(path, true, to)) return CommandDisableState::AuditedThroughResolution;
  return CommandDisableState::NotAudited;
}

int EnableCommandAuditing(const std::string& path, const RunContext& to) {
  auto log = qfw::getLogger("cli.vxcontrol");
  QLOG(log, Debug, "Enabling auditing of %s", path.c_str());
  std::string reason;
  int status = 0;
  CommandFile command;
  int opened = openCommand(path, command, to);
  struct stat st;
  if (opened == -ENOLINK) {
    qfw::writeText(to.err, "Unable to enable auditing of " + path + ". " + kCrossesOwners + "\n");
    reason = path + " leads from a user's folder to a folder of another owner";
  } else if (opened != 0 || ::fstatat(command.dir.get(), command.name.c_str(), &st, 0) != 0) {
    qfw::writeText(to.err, "Unable to enable auditing of " + path + ". File not found.\n");
    reason = path + " not found";
  } else if (S_ISDIR(st.st_mode)) {
    qfw::writeText(to.err, "Unable to enable auditing of " + path + ". It is a directory.\n");
    reason = path + " is a directory";
  } else if (int shell = shellTestOf(path, reason, to); shell != 0) {
    if (shell == 1) {
      qfw::writeText(to.err, "Unable to enable auditing of " + path + ". It is a shell.\n");
      reason = path + " is a shell";
    }
  } else {
    status = checkAndWrap(command, reason, to) ? 0 : 2;
  }
  if (!reason.empty()) {
    sendCommandsEvent(kEventEnableFailed, reason, path);
    return 2;
  }
  sendCommandsEvent(kEventEnableDone, "", path);
  return status;
}

bool CheckAndWrapCommand(const std::string& path, std::string& reason, const RunContext& to) {
  CommandFile command;
  if (int err = openCommand(path, command, to); err != 0) {
    reason = path + " is not accessible";
    qfw::writeText(to.out, reason + ". " + whyUnopened(err) + "\n");
    return false;
  }
  return checkAndWrap(command, reason, to);
}

bool WrapCommand(const std::string& path, const RunContext& to) {
  CommandFile command;
  if (int err = openCommand(path, command, to); err != 0) {
    qfw::writeText(to.err, "Cannot enable auditing on " + path + ". " + whyUnopened(err) + "\n");
    return false;
  }
  return wrapCommandAt(command, to);
}

bool UnwrapCommand(const std::string& path, bool legacy, const RunContext& to) {
  return legacy ? unwrapLegacyLink(path, to) : unwrapCommandFile(path, to);
}

bool DropSecondNameAside(const std::string& path, const RunContext& to) {
  CommandFile command;
  if (extension().empty() || openCommand(path, command, to) != 0) return true;
  Folder in = command.folder();
  std::string real = command.name + extension();
  if (sameFileAt(in, command.name, real) && !removeAside(in, real, to)) return false;
  return RemoveCommandDiversion(path, to);  // an interrupted wrap or unwrap may have left it
}

bool IsReplacedCommand(const std::string& path, const RunContext& to) {
  CommandFile command;
  return openCommand(path, command, to) == 0 && replacedAt(command.folder(), command.name);
}

ReplacedCommand ForgetReplacedCommand(const std::string& path, const RunContext& to) {
  CommandFile command;
  if (openCommand(path, command, to) != 0) return ReplacedCommand::No;
  Folder in = command.folder();
  if (!replacedAt(in, command.name) || !listedForCheck(path, to)) return ReplacedCommand::No;
  if (!removeAside(in, command.name + extension(), to) || !RemoveCommandDiversion(path, to) ||
      !removeFromTrackingReporting(path, path, to))
    return ReplacedCommand::Failed;
  if (to.verbose) qfw::writeText(to.out, "Vexilor stops auditing " + path + "\n");
  return ReplacedCommand::Forgotten;
}

bool IsStaleTrackingEntry(const std::string& entry, const RunContext& to) {
  if (IsProductShell(entry, true, to)) return false;
  struct stat st;
  return extension().empty() || ::lstat((entry + extension()).c_str(), &st) != 0;
}

bool DisableListedCommands(bool legacy, const RunContext& to) {
  std::vector<std::string> entries = GetValidShells(true, true, true, true, to);
  std::vector<std::string> tracked = ReadTrackingFile(to);
  entries.insert(entries.end(), tracked.begin(), tracked.end());
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());

  // One rewrite of the tracking file for the whole walk.
  TrackingFileBatch batch(to);
  RunContext batched = to;
  batched.trackingBatch = &batch;
  bool allDone = true;
  try {
    allDone = unwrapEach(entries, legacy, batched);
  } catch (...) {
    batch.commit();
    throw;
  }
  return batch.commit() && allDone;
}

int DisableAllCommandAuditing(const RunContext& to) {
  auto log = qfw::getLogger("cli.vxcontrol");
  std::string failure;
  std::vector<std::string> tracked;
  try {
    tracked = ReadTrackingFile(to);
  } catch (const QFWException& e) {
    // Without the list nothing can be said to be disabled: no events.
    qfw::writeText(to.err, std::string("Error while disabling: ") + e.what() + "\n");
    return 2;
  }
  bool allDone = true;
  try {
    allDone = DisableListedCommands(true, to) && allDone;
    allDone = DisableListedCommands(false, to) && allDone;
    if (allDone) DropUnwrappedTrackingEntries(to);
  } catch (const QFWException& e) {
    qfw::writeText(to.err, std::string("Error while disabling: ") + e.what() + "\n");
    failure = e.what();
  }
  int status = 0;
  for (const auto& path : tracked) {
    if (failure.empty()) {
      sendCommandsEvent(kEventDisableDone, "", path);
    } else {
      sendCommandsEvent(kEventDisableFailed, failure, path);
      status = 2;
    }
  }
  if (!allDone) {
    // An unwrap that failed has printed why; the run must not end as a success.
    QLOG(log, Error, "Auditing of some commands could not be disabled.");
    status = 2;
  }
  return status;
}

void AddToTrackingFile(const std::string& path, const RunContext& to) {
  const std::string& file = to.commandFiles.trackingFile;
  refuseLinkAt(file, "track audited app", path);
  qfw::unique_fd fd;
  bool created = false;
  if (int err = openForAppend(file, fd, created, to); err != 0)
    QFW_THROW_ERRNO(qfw::IOException, -err, "Unable to open %s to track audited app %s", file.c_str(),
                    path.c_str());
  if (int err = appendLineAndClose(fd, path, created, file); err != 0)
    QFW_THROW_ERRNO(qfw::IOException, -err, "Unable to write %s to track audited app %s", file.c_str(),
                    path.c_str());
  if (to.trackingBatch) to.trackingBatch->added(path);
}

TrackingFileBatch::TrackingFileBatch(const RunContext& to) : to_(to) {}

std::set<std::string>& TrackingFileBatch::tracked() {
  if (!trackedRead_) {
    std::vector<std::string> entries = ReadTrackingFile(to_);
    tracked_.insert(entries.begin(), entries.end());
    trackedRead_ = true;
  }
  return tracked_;
}

void TrackingFileBatch::remove(const std::string& entry, const std::string& named) {
  removed_.emplace_back(entry, named);
  if (trackedRead_) tracked_.erase(entry);
}

bool TrackingFileBatch::commit() {
  std::vector<std::pair<std::string, std::string>> removed;
  removed.swap(removed_);
  trackedRead_ = false;
  tracked_.clear();
  const std::string& file = to_.commandFiles.trackingFile;
  std::set<std::string> gone;
  for (const auto& removal : removed) gone.insert(removal.first);
  std::vector<std::string> entries, keep;
  try {
    entries = ReadTrackingFile(to_);
  } catch (const QFWException& e) {
    for (const auto& removal : removed) reportFailedRemoval(removal.second, e.what(), to_);
    return false;
  }
  for (const auto& entry : entries)
    if (!gone.count(entry) && !IsStaleTrackingEntry(entry, to_)) keep.push_back(entry);
  if (removed.empty() && keep.size() == entries.size()) return true;
  // A link at the file is never written through; the refusal below says why.
  int rc = isSymlink(file) ? -ELOOP : replaceListFile(file, keep, to_);
  if (rc == 0) return true;
  int err = -rc;
  // Each removal fails with the text the single removal gives.
  for (const auto& [entry, named] : removed) {
    std::string why = qfw::formatSystemMessage(err, "Unable to open %s to remove audited app %s", file.c_str(),
                                               entry.c_str());
    try {
      refuseLinkAt(file, "remove audited app", entry);
    } catch (const QFWException& e) {
      why = e.what();
    }
    reportFailedRemoval(named, why.c_str(), to_);
  }
  return false;
}

void RemoveFromTrackingFile(const std::string& path, const RunContext& to) {
  const std::string& file = to.commandFiles.trackingFile;
  refuseLinkAt(file, "remove audited app", path);
  std::vector<std::string> keep;
  for (const auto& entry : ReadTrackingFile(to))
    if (entry != path && !IsStaleTrackingEntry(entry, to)) keep.push_back(entry);
  if (int err = replaceListFile(file, keep, to); err != 0)
    QFW_THROW_ERRNO(qfw::IOException, -err, "Unable to open %s to remove audited app %s", file.c_str(),
                    path.c_str());
}

void DropUnwrappedTrackingEntries(const RunContext& to) {
  const std::string& file = to.commandFiles.trackingFile;
  std::vector<std::string> entries = ReadTrackingFile(to);
  std::vector<std::string> keep;
  for (const auto& entry : entries)
    if (!IsStaleTrackingEntry(entry, to)) keep.push_back(entry);
  if (keep.size() == entries.size()) return;
  refuseLinkAt(file, "remove audited app", "entries of unwrapped commands");
  if (int err = replaceListFile(file, keep, to); err != 0)
    QFW_THROW_ERRNO(qfw::IOException, -err, "Unable to open %s to remove entries of unwrapped commands",
                    file.c_str());
}

std::vector<std::string> ReadTrackingFile(const RunContext& to) {
  std::vector<std::string> entries = ReadTrackingFileInOrder(to);
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  return entries;
}

std::vector<std::string> ReadTrackingFileInOrder(const RunContext& to) {
  const std::string& file = to.commandFiles.trackingFile;
  std::vector<std::string> entries;
  qfw::unique_file in = qfw::Fdopen(qfw::openForReading(file, qfw::Follow::Yes), "re");
  if (!in && errno == ENOENT) return entries;  // nothing tracked yet
  if (!in) QFW_THROW_ERRNO(qfw::IOException, errno, "Unable to read %s", file.c_str());
  // Whole lines, however long; a last line without its line feed is dropped.
  qfw::LineReader lines(in.get(), qfw::LineReader::LastLine::Drop);
  std::string line;
  while (lines.next(line))
    if (!line.empty()) entries.push_back(line);
  if (lines.failed()) QFW_THROW_ERRNO(qfw::IOException, lines.error(), "Unable to read %s", file.c_str());
  return entries;
}

}  // namespace vx::host
