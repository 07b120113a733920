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

#include "config/process_state.h"
#include "config/properties2.h"
#include "host/file_ops.h"
#include "host/selinux_label.h"
#include "qfw/atomic_file.h"
#include "qfw/exceptions.h"
#include "qfw/io.h"
#include "qfw/path.h"
#include "qfw/stdio_holders.h"
#include "qfw/unique_fd.h"

namespace vx::host {
namespace {

constexpr const char* kAuditorLogger = "qvx.vxd.auditor";
constexpr const char* kAuxiliaryPrefix = "vxsh_";
constexpr const char* kAlwaysProductName = "vxshpre";
constexpr const char* kShellNameKey = "vxsh.shell.name";
constexpr const char* kDefaultShellName = "qvxsh";

const char* const kDefaultShells[] = {"/sbin/sh", "/bin/sh", "/bin/csh", "/usr/bin/ksh", "/bin/ksh", "/bin/bash"};
const char* const kNeverShells[] = {"nologin", "passwd", "true", "false", "quorvanevx"};

std::vector<std::string>& ownShellList() {
  static std::vector<std::string> shells;
  return shells;
}

std::string& shellListPath() {
  static std::string path = kEtcShells;
  return path;
}

// The entries of the host's shell list, read the way the C library reads
// it, but a list that cannot be read is an error instead of a built-in one.
// A missing list has no entries.
std::vector<std::string> readSystemShellList() {
  std::string text;
  if (!qfw::readWholeFile(shellListPath(), text) && errno != ENOENT)
    QFW_THROW_ERRNO(qfw::IOException, errno, "Fail to read %s", shellListPath().c_str());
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

std::string configuredShellName() { return vx::configuration().getString(kShellNameKey, kDefaultShellName); }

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
  if (!qfw::readLink(path, text)) return -errno;
  target = !text.empty() && text[0] == '/' ? text : qfw::dirName(path) + "/" + text;
  return 0;
}

// Same inode, or same size and the same bytes.
bool sameFileOrContent(const std::string& target, const struct stat& targetStat, const std::string& candidate) {
  struct stat st;
  if (::lstat(candidate.c_str(), &st) != 0) return false;
  if (st.st_dev == targetStat.st_dev && st.st_ino == targetStat.st_ino) return true;
  return st.st_size == targetStat.st_size && !FilesDiffer(target, candidate);
}

// Makes `twin` another name of `master`; the old twin stays until the new
// name is in place.
[[nodiscard]] int linkTwin(const std::string& master, const std::string& twin) {
  qfw::removeStaleSideFiles(twin, ".lnk");  // left by interrupted runs
  std::string side = twin + ".lnk" + std::to_string(::getpid());
  ::unlink(side.c_str());
  if (::link(master.c_str(), side.c_str()) != 0) return -errno;
  if (::rename(side.c_str(), twin.c_str()) != 0) {
    int err = -errno;
    ::unlink(side.c_str());
    return err;
  }
  ::unlink(side.c_str());  // rename between two names of one file leaves both
  return qfw::syncDirectoryOf(twin) ? 0 : -errno;
}

void ensureTwinDirectory(const qfw::LoggerPtr& log, const std::string& dir) {
  struct stat st;
  std::string entry = dir.substr(0, dir.size() - 1);  // without its final '/'
  if (::lstat(entry.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    QFW_THROW(qfw::SystemException, ELOOP, "%s is a symbolic link; the twin shells are not written through it",
              entry.c_str());
  if (::stat(dir.c_str(), &st) == 0) return;
  if (::mkdir(dir.c_str(), 0755) == 0) {
    if (::chmod(dir.c_str(), 0755) != 0)
      QLOG(log, Debug, "Change permission of %s is failed, Error : %s (%d)", dir.c_str(), strerror(errno), errno);
  } else {
    QLOG(log, Debug, "Fail to create directory : %s, Error : %s (%d)", dir.c_str(), strerror(errno), errno);
  }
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

std::vector<std::string> GetValidShells(bool useDefaults, bool dropAuxiliary, bool dropNonShells, bool dropTwins) {
  return FilterShellList(readSystemShellList(), useDefaults, dropAuxiliary, dropNonShells, dropTwins);
}

bool IsValidShell(const std::string& path) {
  auto shells = GetValidShells(false, true, true, true);
  return std::binary_search(shells.begin(), shells.end(), path);
}

bool IsProductShell(const std::string& path, bool fullResolution) {
  std::string target;
  if (productShellTarget(path, fullResolution, target) != 0) return false;
  std::string name = configuredShellName();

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

void makeQvxOwnShell(const qfw::LoggerPtr& log) {
  auto shells = GetValidShells(true, true, true, true);
  QLOG(log, Trace, "Creating QVXX shells");
  std::string lastDir;
  std::string master;
  for (const std::string& shell : shells) {
    std::string dir = twinDirectoryOf(shell);
    std::string twin = dir + qfw::baseName(shell);
    if (dir == lastDir) {
      QLOG(log, Debug, "Linking %s to %s", master.c_str(), twin.c_str());
      if (int err = linkTwin(master, twin); err == 0)
        RestoreFileSELinuxLabel(twin);
      else
        QLOG(log, Debug, "Failed to hard link to %s, error: %s", master.c_str(), strerror(-err));
      continue;
    }
    lastDir = dir;
    QLOG(log, Debug, "Creating %s for %s", twin.c_str(), shell.c_str());
    ensureTwinDirectory(log, dir);
    if (qfw::pathExists(kProductShell)) {
      ReplaceWithShellCopy(twin);
      RestoreFileSELinuxLabel(twin);
    } else {
      QLOG(log, Debug, "%s is not found.", kProductShell);
    }
    master = twin;
  }
  auto& own = ownShellList();
  for (const std::string& shell : shells) {
    std::string twin = TwinShellPath(shell);
    struct stat st;
    if (::lstat(twin.c_str(), &st) == 0) own.push_back(twin);  // a twin that failed is not listed
  }
  own.emplace_back(kProductShell);
}

const std::vector<std::string>& ownShells() { return ownShellList(); }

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
  if (!list.create() || !list.write(text) || !list.commit()) {
    int err = errno;
    QLOG_ERRNO(log, Debug, "Writing %s failed", real.c_str());
    warn();
    // The twins are not listed: the caller must not report success.
    QFW_THROW_ERRNO(qfw::SystemException, err, "Unable to write %s", real.c_str());
  }
}

void addValidShellToEtcShells() {
  auto entries = GetValidShells(true, false, false, false);
  for (const std::string& own : ownShellList())
    if (std::find(entries.begin(), entries.end(), own) == entries.end()) entries.push_back(own);
  writeShellList(kEtcShells, entries);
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

void RemoveProductShellFromEtcShells() { ModifyFile(kEtcShells, &RemoveProductShellLine); }

void removeOldQvxxShell(const qfw::LoggerPtr& log) {
  regex_t pattern;
  int rc = regcomp(&pattern, ".*\\.old$", REG_EXTENDED | REG_NOSUB);
  if (rc != 0) {
    char text[256];
    regerror(rc, &pattern, text, sizeof text);
    QLOG(log, Debug, "removeOldQvxxShell: Error compiling pattern: %s", text);
    return;
  }
  std::string previous;
  for (const std::string& shell : GetValidShells(true, true, true, true)) {
    std::string dir = twinDirectoryOf(shell);
    if (dir == previous) continue;
    previous = dir;
    qfw::unique_dir entries(::opendir(dir.c_str()));
    if (!entries) continue;
    while (struct dirent* entry = ::readdir(entries.get())) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      if (regexec(&pattern, entry->d_name, 0, nullptr, 0) == 0) ::unlinkat(dirfd(entries.get()), entry->d_name, 0);
    }
  }
  regfree(&pattern);
}

namespace testing {
void setShellListPath(const std::string& path) { shellListPath() = path; }
}  // namespace testing

}  // namespace vx::host
