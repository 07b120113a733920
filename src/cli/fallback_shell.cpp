// The fallback shell: a plain copy of a system shell, refreshed by every root
// run and swapped in by rename so a good one is never lost; and the marker
// that lets audited sessions go on while the audit daemon is down.
#include "cli/fallback_shell.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/properties2.h"
#include "config/setting_keys.h"
#include "host/file_ops.h"
#include "host/selinux_label.h"
#include "host/shells.h"
#include "log/logger.h"
#include "qfw/atomic_file.h"
#include "qfw/path.h"
#include "qfw/placement.h"
#include "qfw/unique_fd.h"

namespace vx::cli {
namespace {

constexpr const char* kExtraCopyDirs[] = {"/usr/share/quorvaneks/bin/", "/etc/quorvanevx/"};

// What stands at a place the fallback shell (or a copy) is to take.
enum class Place { Absent, Replaceable, Refused };

// At an extra copy's place only a regular executable file or a symbolic link
// (the link itself is replaced) may be replaced; anything else is not ours.
Place placeOfCopy(const std::string& path, struct stat& st) {
  if (::lstat(path.c_str(), &st) != 0) return Place::Absent;
  if (S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0)) return Place::Replaceable;
  return Place::Refused;
}

// A file that holds the source's bytes, or those of a copy kept in the
// tool's own folders (the source may have been upgraded since).
bool copyOfFallbackShell(const std::string& path, const std::string& source) {
  if (!vx::host::FilesDiffer(path, source)) return true;
  for (const char* dir : kExtraCopyDirs)
    if (!vx::host::FilesDiffer(path, dir + qfw::baseName(path))) return true;
  return false;
}

// The fallback shell's own place. At the default path every regular file or
// link is the tool's, whatever became of its mode or content, so a damaged
// fallback shell is always repaired. A configured path may name a file of
// another program (a mistyped name, say /etc/passwd): there only a link or
// a copy of the shell is replaced.
Place placeOfFallbackShell(const std::string& path, const std::string& source, struct stat& st) {
  if (::lstat(path.c_str(), &st) != 0) return Place::Absent;
  if (S_ISLNK(st.st_mode)) return Place::Replaceable;
  if (!S_ISREG(st.st_mode)) return Place::Refused;
  return path == kFallbackShellName.fallback || copyOfFallbackShell(path, source) ? Place::Replaceable : Place::Refused;
}

// Copies never carry the source's set-user-ID, set-group-ID or sticky bit.
mode_t copyMode(const struct stat& source) { return source.st_mode & 0777; }

// A copy that already has the source's bytes, our mode and our owner stays.
bool alreadyACopy(const std::string& path, const struct stat& st, const struct stat& source,
                  const std::string& sourcePath) {
  return S_ISREG(st.st_mode) && st.st_size == source.st_size && (st.st_mode & 07777) == copyMode(source) &&
         st.st_uid == ::geteuid() && st.st_gid == ::getegid() && !vx::host::FilesDiffer(path, sourcePath);
}

enum class Placed { Done, Refused, Failed };

// Places one copy of the source at `path` unless an identical one is there.
// The fallback shell itself and its extra copies judge their places apart.
Placed placeOneCopy(const qfw::LoggerPtr& log, const std::string& source, const struct stat& sourceStat,
                    const std::string& path, bool fallbackShell) {
  qfw::sweepSideFiles({AT_FDCWD, path});  // also where no copy is needed
  struct stat st;
  switch (fallbackShell ? placeOfFallbackShell(path, source, st) : placeOfCopy(path, st)) {
    case Place::Refused:
      if (!fallbackShell)
        QLOG(log, Warn, "%s is not a regular executable file or a symbolic link; it is left alone.", path.c_str());
      return Placed::Refused;
    case Place::Replaceable:
      if (alreadyACopy(path, st, sourceStat, source)) return Placed::Done;
      break;
    case Place::Absent: break;
  }
  return copy_file_warn(log, source, path, copyMode(sourceStat)) == 0 ? Placed::Done : Placed::Failed;
}

// A configured path that holds a file of another program is never replaced:
// the tool stops, saying so.
void reportRefusedPath(FILE* err, const qfw::LoggerPtr& log, const std::string& path) {
  std::string text = "The fallback shell path " + path +
                     " is neither a symbolic link nor a copy of a fallback shell source; it is left alone.";
  fprintf(err, "%s\n", text.c_str());
  QLOG(log, Error, "%s", text.c_str());
}

}  // namespace

// The old file stays until a complete, synced copy is renamed over it.
int copy_file_warn(const qfw::LoggerPtr& log, const std::string& source, const std::string& destination, mode_t mode) {
  int rc = qfw::placeCopy({AT_FDCWD, destination}, source, mode);
  if (rc != 0)
    QLOG(log, Debug, "Error in copying %s to %s (errno=%d %s)", source.c_str(), destination.c_str(), -rc,
         strerror(-rc));
  return rc;
}

bool CreateFallbackShell(const host::RunContext& run, const qfw::LoggerPtr& log) {
  CProperties2& config = run.config();
  std::string path = config.getString(kFallbackShellName.key, kFallbackShellName.fallback);
  auto sources = config.getValueList(kFallbackShellSources.key, kFallbackShellSources.fallback);

  bool placed = false, refused = false;
  for (const std::string& source : sources ? *sources : CProperties2::StringList{}) {
    struct stat sourceStat;
    if (::stat(source.c_str(), &sourceStat) != 0 || vx::host::IsProductShell(source, true, run)) {
      QLOG(log, Debug, "Fallback shell source %s doesn't exist or not VX shell.", source.c_str());
      continue;
    }
    QLOG(log, Debug, "Try to create fallback shell from %s", source.c_str());
    Placed result = placeOneCopy(log, source, sourceStat, path, true);
    refused = refused || result == Placed::Refused;
    if (result != Placed::Done) continue;
    placed = true;
    vx::host::RestoreFileSELinuxLabel(path);
    for (const char* dir : kExtraCopyDirs) {
      std::string copy = dir + qfw::baseName(path);
      if (placeOneCopy(log, source, sourceStat, copy, false) == Placed::Done) vx::host::RestoreFileSELinuxLabel(copy);
    }
    QLOG(log, Debug, "%s is good to use", source.c_str());
    break;
  }

  if (refused && !placed) {
    reportRefusedPath(run.err, log, path);
    return false;
  }
  if (qfw::pathExists(path)) return true;
  QLOG(log, Debug, "Fallback shell %s create failed.", path.c_str());
  return false;
}

int continueWithoutDaemon(FILE* out) {
  qfw::removeStaleSideFiles(kContWithoutVxdFile);  // also when the marker is already there
  if (::access(kContWithoutVxdFile, F_OK) == 0) {
    fputs("Session will continue working without vxd.\n", out);
    return 0;
  }
  // Made beside and linked into place: never replaces what appeared there
  // meanwhile, and is durable once announced.
  qfw::AtomicFile marker(kContWithoutVxdFile, qfw::sideFileName(kContWithoutVxdFile), 0644);
  marker.installBy(qfw::AtomicFile::Install::Create);
  if (marker.create() != 0 || marker.commit() != 0) return 2;  // the front end releases the lock and exits 2, silently
  fputs("Session will continue working without vxd now.\n", out);
  return 0;
}

bool DeleteContWithoutVxdFile(const qfw::LoggerPtr& log) {
  if (::access(kContWithoutVxdFile, F_OK) != 0) {
    QLOG(log, Info, "File %s does not exist.", kContWithoutVxdFile);
    return true;
  }
  if (::remove(kContWithoutVxdFile) != 0) {
    int err = errno;
    QLOG(log, Warn,
         "Failed to delete file %s ! Errno: %d (%s). In case VX Daemon (vxd) is down, VX will not attempt to pause "
         "the audited sessions, and audit data meanwhile is purged. Delete the file manually, or run vxcontrol "
         "--qvxshHangWithoutVxd will bring VX back to normal.",
         kContWithoutVxdFile, err, strerror(err));
    return false;
  }
  QLOG(log, Info, "Succeeded to delete file %s .", kContWithoutVxdFile);
  return true;
}

}  // namespace vx::cli
