// Login shells: reading and filtering the host's shell list, the twin shells
// under qvxx directories, /etc/shells upkeep and the product-shell test.
#include "host/shells.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <regex.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "config/name_settings.h"
#include "config/properties2.h"
#include "host/file_ops.h"
#include "host/selinux_label.h"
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

constexpr const char* kAuditorLogger = "qvx.vxd.auditor";
constexpr const char* kAuxiliaryPrefix = "vxsh_";
constexpr const char* kAlwaysProductName = "vxshpre";
// The side name twin links had before they took the common one.
constexpr qfw::EarlierSideName kEarlierLinkSide{".lnk", qfw::SideTail::ProcessId};

const char* const kDefaultShells[] = {"/sbin/sh", "/bin/sh", "/bin/csh", "/usr/bin/ksh", "/bin/ksh", "/bin/bash"};
const char* const kNeverShells[] = {"nologin", "passwd", "true", "false", "quorvanevx"};

// The entries of the host's shell list, read the way the C library reads
// it, but a list that cannot be read is an error instead of a built-in one.
// A missing list has no entries.
std::vector<std::string> readSystemShellList(const RunContext& run) {
  std::string text;
  if (int err = qfw::readFileContent(run.shellList, text); err != 0 && err != -ENOENT)
    QFW_THROW_ERRNO(qfw::IOException, -err, "Fail to read %s", run.shellList.c_str());
  return ParseShellList(text);
}

bool isNeverShell(const std::string& base) {
  return std::any_of(std::begin(kNeverShells), std::end(kNeverShells), [&](const char* n) { return base == n; });
}

bool isAuxiliaryName(const std::string& base) {
  return base.size() > 5 && base.compare(0, 5, kAuxiliaryPrefix) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string twinDirectoryOf(const std::string& shell) { return qfw::dirName(shell) + kTwinDirectory; }

// A name that is not a plain file name would compare against a file outside
// the command's folder: the default stands in for it.
std::string configuredShellName(const RunContext& run) { return plainNameSetting(run.config(), kProductShellName); }

// The file a path names for the product-shell test: fully resolved, or with
// one level of symbolic link followed. 0 or -errno.
[[nodiscard]] int productShellTarget(const std::string& path, bool fullResolution, std::string& target) {
  if (fullResolution) {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return -errno;
    target = resolved;
    return 0;
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    target = path;
    return 0;
  }
  std::string text;
  if (int err = qfw::readSymlink(path, text)) return err;
  target = !text.empty() && text[0] == '/' ? text : qfw::dirName(path) + "/" + text;
  return 0;
}

// Same inode, or two regular files of the same size and the same bytes
// (compared without following a link and without waiting on a FIFO).
bool sameFileOrContent(const std::string& target, const struct stat& targetStat, const std::string& candidate) {
  struct stat st;
  if (::lstat(candidate.c_str(), &st) != 0) return false;
  if (st.st_dev == targetStat.st_dev && st.st_ino == targetStat.st_ino) return true;
  return S_ISREG(st.st_mode) && S_ISREG(targetStat.st_mode) && st.st_size == targetStat.st_size &&
         !FilesDiffer(target, candidate, qfw::Follow::No);
}

// A twin folder (qvxx beside a shell), opened once: the twins are copied,
// linked and labelled relative to it, so a folder swapped for a link by
// whoever may write beside it changes nothing else.
struct TwinFolder {
  std::string path;  // for messages and labels
  qfw::unique_fd fd;
  int error = 0;  // why it is not open
};

[[noreturn]] void refuseTwinFolder(const std::string& path, int err) {
  QFW_THROW(qfw::SystemException, err,
            err == ELOOP ? "%s is a symbolic link; the twin shells are not written through it"
                         : "%s leads from a user's folder to a folder of another owner; no twin shells are made there",
            path.c_str());
}

// Makes `twin` another name of `master`, both in the open folder; the old
// twin stays until the new name is in place.
[[nodiscard]] int linkTwin(const TwinFolder& folder, const std::string& master, const std::string& twin) {
  return qfw::placeLink({folder.fd.get(), twin, kEarlierLinkSide}, qfw::LinkKind::Hard, master);
}

bool isLinkAt(int dir, const char* name) {
  struct stat st;
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens the twin folder of `shell`, creating it (mode 0755, set through the
// new folder's descriptor) when missing. A link there is refused; a folder
// that cannot be made or opened is logged and left closed, with its error.
void openTwinFolder(const qfw::LoggerPtr& log, const std::string& shell, TwinFolder& folder) {
  folder.path = qfw::dirName(shell) + "/qvxx";
  folder.fd.reset();
  folder.error = 0;
  qfw::unique_fd parent;
  std::string name;
  int err = qfw::openParentDir(shell, parent, name);
  if (err == -ENOLINK) refuseTwinFolder(shell, ENOLINK);
  bool made = err == 0 && ::mkdirat(parent.get(), "qvxx", 0755) == 0;
  if (err == 0 && !made && errno != EEXIST) err = -errno;
  if (err != 0) {
    folder.error = -err;
    QLOG(log, Debug, "Fail to create directory : %s, Error : %s (%d)", (folder.path + "/").c_str(), strerror(-err),
         -err);
    return;
  }
  int fd = qfw::openSubdir(parent.get(), "qvxx");
  if (fd < 0 && isLinkAt(parent.get(), "qvxx")) refuseTwinFolder(folder.path, ELOOP);
  if (fd < 0) {
    folder.error = -fd;
    return;
  }
  folder.fd.reset(fd);
  if (made && ::fchmod(fd, 0755) != 0)
    QLOG(log, Debug, "Change permission of %s is failed, Error : %s (%d)", (folder.path + "/").c_str(),
         strerror(errno), errno);
}

// Installs the first twin of a folder: a copy of the product shell.
void placeMasterTwin(const qfw::LoggerPtr& log, const TwinFolder& folder, const std::string& name) {
  std::string twin = folder.path + "/" + name;
  if (!qfw::pathExists(kProductShell)) {
    QLOG(log, Debug, "%s is not found.", kProductShell);
    return;
  }
  if (!folder.fd)
    QFW_THROW(qfw::SystemException, folder.error, "Fail to replace file %s: error %d", twin.c_str(), folder.error);
  ReplaceWithFileCopyAt(kProductShell, folder.fd.get(), name, twin);
  RestoreFileSELinuxLabelAt(folder.fd.get(), name, twin);
}

}  // namespace

std::vector<std::string> FilterShellList(std::vector<std::string> entries, bool useDefaults, bool dropAuxiliary,
                                         bool dropNonShells, bool dropTwins) {
  if (entries.empty() && useDefaults) entries.assign(std::begin(kDefaultShells), std::end(kDefaultShells));
  std::erase_if(entries, [&](const std::string& path) {
    std::string base = qfw::baseName(path);
    if (dropNonShells && isNeverShell(base)) return true;
    if (dropAuxiliary && isAuxiliaryName(base)) return true;
    if (dropTwins && path.find(kTwinDirectory) != std::string::npos) return true;
    if (dropNonShells && !qfw::pathExists(path)) return true;
    return isDirectory(path);
  });
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  return entries;
}

std::vector<std::string> ParseShellList(std::string_view text) {
  std::vector<std::string> entries;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // The C library hands out entries as C strings: a line ends at a NUL. A
    // path that kept the bytes after it would name another file to the system.
    line = line.substr(0, line.find('\0'));
    size_t start = line.find_first_of("#/");
    if (start == std::string_view::npos || line[start] == '#' || start + 1 == line.size()) continue;
    size_t stop = line.find_first_of("# \t\r\v\f", start);
    entries.emplace_back(line.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start));
  }
  return entries;
}

std::vector<std::string> GetValidShells(bool useDefaults, bool dropAuxiliary, bool dropNonShells, bool dropTwins,
                                        const RunContext& run) {
  return FilterShellList(readSystemShellList(run), useDefaults, dropAuxiliary, dropNonShells, dropTwins);
}

bool IsValidShell(const std::string& path, const RunContext& run) {
  auto shells = GetValidShells(false, true, true, true, run);
  return std::binary_search(shells.begin(), shells.end(), path);
}

bool IsProductShell(const std::string& path, bool fullResolution, const RunContext& run) {
  std::string target;
  if (productShellTarget(path, fullResolution, target) != 0) return false;
  std::string name = configuredShellName(run);

  struct stat st;
  bool exists = ::lstat(target.c_str(), &st) == 0;
  if (exists && S_ISLNK(st.st_mode)) return false;
  std::string base = qfw::baseName(target);
  if (base == name || base == kAlwaysProductName) return true;
  if (!exists) return false;
  return sameFileOrContent(target, st, kInstalledProductShell) ||
         sameFileOrContent(target, st, qfw::dirName(path) + "/" + name);
}

std::string TwinShellPath(const std::string& shell) { return twinDirectoryOf(shell) + qfw::baseName(shell); }

void ReplaceWithShellCopy(const std::string& target) { ReplaceWithFileCopy(kProductShell, target); }

std::vector<std::string> makeQvxOwnShell(const qfw::LoggerPtr& log, const RunContext& run) {
  auto shells = GetValidShells(true, true, true, true, run);
  QLOG(log, Trace, "Creating QVXX shells");
  std::string lastDir;
  std::string master;
  TwinFolder folder;
  for (const std::string& shell : shells) {
    std::string dir = twinDirectoryOf(shell);
    std::string name = qfw::baseName(shell);
    std::string twin = dir + name;
    if (dir == lastDir) {
      QLOG(log, Debug, "Linking %s to %s", (dir + master).c_str(), twin.c_str());
      if (int err = folder.fd ? linkTwin(folder, master, name) : -folder.error; err == 0)
        RestoreFileSELinuxLabelAt(folder.fd.get(), name, twin);
      else
        QLOG(log, Debug, "Failed to hard link to %s, error: %s", (dir + master).c_str(), strerror(-err));
      continue;
    }
    lastDir = dir;
    QLOG(log, Debug, "Creating %s for %s", twin.c_str(), shell.c_str());
    openTwinFolder(log, shell, folder);
    placeMasterTwin(log, folder, name);
    master = name;
  }
  std::vector<std::string> own;
  for (const std::string& shell : shells) {
    std::string twin = TwinShellPath(shell);
    struct stat st;
    if (::lstat(twin.c_str(), &st) == 0) own.push_back(twin);  // a twin that failed is not listed
  }
  own.emplace_back(kProductShell);
  return own;
}

void writeShellList(const std::string& listFile, const std::vector<std::string>& entries) {
  auto log = qfw::getLogger(kAuditorLogger);
  auto warn = [&] { QLOG(log, Warn, "Fail to open /etc/shells for adding our own shells to it."); };

  std::string real;
  try {
    real = ResolveRealPath(listFile);
  } catch (const qfw::AlreadyException&) {
    warn();
    throw;
  }
  // The list is written to a side file and renamed over, so readers never
  // see a partial list and a failure leaves the old one in place.
  std::string text;
  for (const std::string& entry : entries) {
    QLOG(log, Debug, "Add %s to /etc/shells.", entry.c_str());
    text += entry + "\n";
  }
  qfw::removeStaleSideFiles(real);  // left by interrupted runs
  qfw::AtomicFile list(real, qfw::sideFileName(real), 0644);
  list.keepTargetModeAndOwner();
  if (int err = list.createWriteCommit(text)) {
    QLOG(log, Debug, "Writing %s failed: %s (errno=%d)", real.c_str(), strerror(-err), -err);
    warn();
    // The twins are not listed: the caller must not report success.
    QFW_THROW_ERRNO(qfw::SystemException, -err, "Unable to write %s", real.c_str());
  }
}

void addValidShellToEtcShells(const std::vector<std::string>& ownShells, const RunContext& run) {
  auto entries = GetValidShells(true, false, false, false, run);
  for (const std::string& own : ownShells)
    if (std::find(entries.begin(), entries.end(), own) == entries.end()) entries.push_back(own);
  writeShellList(run.shellList, entries);
}

int RemoveProductShellLine(const std::string& path, const std::string& newFile, const std::string& backupFile) {
  qfw::unique_file in, out, backup;
  OpenFilesForModify(in, path, out, newFile, backup, backupFile);
  std::string line;
  bool ok = true;
  while (ok && ReadLine(in.get(), line)) {
    ok = fprintf(backup.get(), "%s\n", line.c_str()) >= 0;
    if (ok && !line.empty() && line != kProductShell) ok = fprintf(out.get(), "%s\n", line.c_str()) >= 0;
  }
  if (ferror(in.get())) ok = false;
  if (fclose(in.release()) != 0) ok = false;
  if (fclose(out.release()) != 0) ok = false;
  if (fclose(backup.release()) != 0) ok = false;
  if (ok) return 1;
  ::unlink(newFile.c_str());
  ::unlink(backupFile.c_str());
  return 0;
}

void RemoveProductShellFromEtcShells(const RunContext& run) { ModifyFile(run.shellList, &RemoveProductShellLine); }

namespace {
// A compiled pattern, freed however the walk ends (reading the shell list may throw).
struct CompiledPattern {
  regex_t regex{};
  int rc;
  CompiledPattern(const char* text, int flags) : rc(regcomp(&regex, text, flags)) {}
  ~CompiledPattern() {
    if (rc == 0) regfree(&regex);
  }
};
}  // namespace

void removeOldQvxxShell(const qfw::LoggerPtr& log, const RunContext& run) {
  CompiledPattern compiled(".*\\.old$", REG_EXTENDED | REG_NOSUB);
  if (compiled.rc != 0) {
    char text[256];
    regerror(compiled.rc, &compiled.regex, text, sizeof text);
    QLOG(log, Debug, "removeOldQvxxShell: Error compiling pattern: %s", text);
    return;
  }
  const regex_t& pattern = compiled.regex;
  std::string previous;
  for (const std::string& shell : GetValidShells(true, true, true, true, run)) {
    std::string dir = twinDirectoryOf(shell);
    if (dir == previous) continue;
    previous = dir;
    // The folder is opened once, never through a link, and emptied relative to it.
    qfw::unique_fd parent;
    std::string name;
    if (qfw::openParentDir(shell, parent, name) != 0) continue;
    int fd = qfw::openSubdir(parent.get(), "qvxx");
    if (fd < 0 && isLinkAt(parent.get(), "qvxx"))
      QLOG(log, Warn, "%s is a symbolic link; the twin shells are not written through it", dir.c_str());
    qfw::unique_fd owned(fd >= 0 ? fd : -1);
    qfw::unique_dir entries(owned ? ::fdopendir(owned.get()) : nullptr);
    if (!entries) continue;
    owned.release();  // the stream closes it
    while (struct dirent* entry = ::readdir(entries.get())) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      if (regexec(&pattern, entry->d_name, 0, nullptr, 0) == 0) ::unlinkat(dirfd(entries.get()), entry->d_name, 0);
    }
  }
}

}  // namespace vx::host
