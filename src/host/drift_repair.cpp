// The repair steps of their own: putting a moved-aside program back,
// removing a wrapper whose program is gone, an old program or a second name
// left aside or a side file. What a finding named is looked at again in the
// opened folder just before the change; anything else is left alone and said.
#include "host/drift_repair.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "config/name_settings.h"
#include "config/setting_keys.h"
#include "host/commands.h"
#include "host/diversion.h"
#include "host/drift.h"
#include "host/selinux_label.h"
#include "host/wrap_state.h"
#include "qfw/dir_fd.h"
#include "qfw/exceptions.h"
#include "qfw/io.h"
#include "qfw/path.h"
#include "qfw/unique_fd.h"

namespace vx::host {

namespace {

// A path's folder, opened once, and its name in it.
struct Opened {
  std::string path;
  qfw::unique_fd dir;
  std::string name;
  std::string named(const std::string& entry) const { return qfw::dirName(path) + "/" + entry; }
};

std::string errnoText(int err) { return " errno: " + std::to_string(-err) + " (" + strerror(-err) + ")"; }

// False, having said on to.err why `what` failed.
bool failed(const std::string& what, int err, const RunContext& to) {
  qfw::writeText(to.err, what + errnoText(err) + "\n");
  return false;
}

// False, having said on to.err that `path` is no longer what the finding said.
bool leftAlone(const std::string& path, const std::string& was, const RunContext& to) {
  qfw::writeText(to.err, "Left " + path + " alone: it is no longer " + was + ".\n");
  return false;
}

[[nodiscard]] int openFolderOf(const std::string& path, Opened& at) {
  at.path = path;
  return qfw::openParentDir(path, at.dir, at.name);
}

// The entry's mode, links not followed; 0 when there is none.
mode_t modeAt(const Opened& at, const std::string& entry) {
  struct stat st;
  return ::fstatat(at.dir.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_mode : 0;
}

bool regularOrLink(mode_t mode) { return S_ISREG(mode) || S_ISLNK(mode); }

// Both entries name the one regular file, links not followed.
bool sameRegularFile(const Opened& at, const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::fstatat(at.dir.get(), a.c_str(), &sa, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstatat(at.dir.get(), b.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(sa.st_mode) &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Unlinks the entry after the test hook has had its say, then syncs the folder; 0 or -errno.
[[nodiscard]] int unlinkEntry(const Opened& at, const std::string& entry, const RunContext& to) {
  if (int err = fileChangeError(to.fileChangeHook, "unlink", at.named(entry)); err != 0) return err;
  if (::unlinkat(at.dir.get(), entry.c_str(), 0) != 0) return -errno;
  (void)qfw::syncDir(at.dir.get());  // the entry is gone; a failed sync only loses durability
  return 0;
}

// Renames `from` to `to` in the folder, never over an entry that is there; 0 or -errno.
[[nodiscard]] int renameToFreeName(const Opened& at, const std::string& from, const std::string& to,
                                   const RunContext& run) {
  if (int err = fileChangeError(run.fileChangeHook, "rename", at.named(to)); err != 0) return err;
  if (::renameat2(at.dir.get(), from.c_str(), at.dir.get(), to.c_str(), RENAME_NOREPLACE) != 0) return -errno;
  (void)qfw::syncDir(at.dir.get());
  return 0;
}

std::string extension() { return wrapState.realCommandExtension; }

}  // namespace

bool IsTracked(const std::string& command, const RunContext& to) {
  std::vector<std::string> entries = ReadTrackingFile(to);
  return std::binary_search(entries.begin(), entries.end(), command);
}

bool PutMovedAsideBack(const std::string& command, const RunContext& to) {
  Opened at;
  std::string aside = command + extension();
  if (int err = openFolderOf(command, at); err != 0) return failed("Unable to open the folder of " + command, err, to);
  std::string real = at.name + extension();
  if (extension().empty() || !S_ISREG(modeAt(at, real))) return leftAlone(aside, "a moved-aside program", to);
  if (int err = renameToFreeName(at, real, at.name, to); err != 0)
    return failed("Unable to rename from " + aside + " to " + command, err, to);
  RestoreFileSELinuxLabelAt(at.dir.get(), at.name, command);
  return true;
}

bool RemoveWrapperWithoutProgram(const std::string& command, std::string& reason, const RunContext& to) {
  Opened at;
  if (int err = openFolderOf(command, at); err != 0) {
    reason = "Unable to open the folder of " + command;
    return failed(reason, err, to);
  }
  std::string text;
  bool wrapper = qfw::readSymlinkAt(at.dir.get(), at.name, text) == 0 &&
                 text == plainNameSetting(to.config(), kProductShellName) && !extension().empty() &&
                 modeAt(at, at.name + extension()) == 0;
  if (!wrapper) {
    reason = command + " is no longer a wrapper without its program";
    return leftAlone(command, "a wrapper without its program", to);
  }
  // The unwrap has nothing to put back: it removes the link, the diversion
  // and the tracking entry, and says what failed.
  if (!UnwrapCommand(command, false, to)) {
    reason = "Unable to remove the wrapper " + command;
    return false;
  }
  return true;
}

bool RemoveOldProgramAside(const std::string& command, const RunContext& to) {
  Opened at;
  std::string aside = command + extension();
  if (int err = openFolderOf(command, at); err != 0) return failed("Unable to open the folder of " + command, err, to);
  std::string real = at.name + extension();
  if (extension().empty() || !S_ISREG(modeAt(at, at.name)) || !regularOrLink(modeAt(at, real)))
    return leftAlone(aside, "an old program beside an unwrapped command", to);
  if (int err = unlinkEntry(at, real, to); err != 0) return failed("Unable to unlink " + aside, err, to);
  return true;
}

bool RemoveSecondNameAside(const std::string& command, const RunContext& to) {
  Opened at;
  std::string aside = command + extension();
  if (int err = openFolderOf(command, at); err != 0) return failed("Unable to open the folder of " + command, err, to);
  std::string real = at.name + extension();
  if (extension().empty() || !sameRegularFile(at, at.name, real))
    return leftAlone(aside, "a second name of an unwrapped command", to);
  if (int err = unlinkEntry(at, real, to); err != 0) return failed("Unable to unlink " + aside, err, to);
  return RemoveCommandDiversion(command, to);  // an interrupted wrap or unwrap may have left it
}

bool RemoveSideFile(const std::string& path, const RunContext& to) {
  Opened at;
  if (int err = openFolderOf(path, at); err != 0) return failed("Unable to open the folder of " + path, err, to);
  if (!IsSideFileName(at.name) || !regularOrLink(modeAt(at, at.name)))
    return leftAlone(path, "a side file of an interrupted run", to);
  if (int err = unlinkEntry(at, at.name, to); err != 0) return failed("Unable to unlink " + path, err, to);
  return true;
}

}  // namespace vx::host
