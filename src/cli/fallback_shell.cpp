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

#include "config/process_state.h"
#include "config/properties2.h"
#include "host/file_ops.h"
#include "host/selinux_label.h"
#include "host/shells.h"
#include "log/logger.h"
#include "qfw/atomic_file.h"
#include "qfw/path.h"
#include "qfw/unique_fd.h"

namespace vx::cli {
namespace {

constexpr const char* kExtraCopyDirs[] = {"/usr/share/quorvaneks/bin/", "/etc/quorvanevx/"};

// What stands at a place the fallback shell (or a copy) is to take.
enum class Place { Absent, Replaceable, Refused };

// Only a regular executable file or a symbolic link (the link itself is
// replaced) may be replaced; anything else is not ours to overwrite.
Place placeOf(const std::string& path, struct stat& st) {
  if (::lstat(path.c_str(), &st) != 0) return Place::Absent;
  if (S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0)) return Place::Replaceable;
  return Place::Refused;
}

// A copy that already has the source's bytes, mode and our owner stays.
bool alreadyACopy(const std::string& path, const struct stat& st, const struct stat& source,
                  const std::string& sourcePath) {
  return S_ISREG(st.st_mode) && st.st_size == source.st_size && (st.st_mode & 07777) == (source.st_mode & 07777) &&
         st.st_uid == ::geteuid() && st.st_gid == ::getegid() && !vx::host::FilesDiffer(path, sourcePath);
}

// Copies the source to a side file beside `path` and renames it over, so the
// old file stays until a complete, synced copy replaces it. 0 or an errno value.
int replaceWithCopy(const qfw::LoggerPtr& log, const std::string& source, const std::string& path) {
  std::string side = path + ".vxnew";
  qfw::AtomicFile copy(path, side, qfw::AtomicFile::kSourceMode);
  if (copy.copyFromFile(source) && copy.commit()) return 0;
  int err = errno;
  const std::string& named = copy.failedStep() == qfw::AtomicFile::Step::Install ? path : side;
  QLOG(log, Debug, "Error in copying %s to %s (errno=%d %s)", source.c_str(), named.c_str(), err, strerror(err));
  return err;
}

// Places one copy of the source at `path` unless an identical one is there;
// 0 or an errno value (EEXIST when something else stands there).
int placeCopy(const qfw::LoggerPtr& log, const std::string& source, const struct stat& sourceStat,
              const std::string& path) {
  // One fixed side name (runs hold the lock): what an interrupted run left
  // there is removed without listing the directory.
  ::unlink((path + ".vxnew").c_str());
  struct stat st;
  switch (placeOf(path, st)) {
    case Place::Refused:
      QLOG(log, Warn, "%s is not a regular executable file or a symbolic link; it is left alone.", path.c_str());
      return EEXIST;
    case Place::Replaceable:
      if (alreadyACopy(path, st, sourceStat, source)) return 0;
      break;
    case Place::Absent:
      break;
  }
  return replaceWithCopy(log, source, path);
}

}  // namespace

int copy_file_warn(const qfw::LoggerPtr& log, const std::string& source, const std::string& destination) {
  int rc = vx::host::CopyFile(source, destination);
  if (rc != 0)
    QLOG(log, Debug, "Error in copying %s to %s (errno=%d %s)", source.c_str(), destination.c_str(), rc, strerror(rc));
  return rc;
}

bool CreateFallbackShell(const qfw::LoggerPtr& log) {
  CProperties2& config = vx::configuration();
  std::string path = config.getString("fallback.shell.name", "/bin/vx.emergency.shell");
  auto sources = config.getValueList("fallback.shell.source", "/bin/sh,/sbin/sh");

  struct stat existing;
  if (placeOf(path, existing) == Place::Refused) {
    // Not a shell we made (a mistyped name, say /etc/passwd): never overwritten.
    fprintf(stderr, "The fallback shell path %s is not a regular executable file or a symbolic link.\n",
            path.c_str());
    QLOG(log, Error, "%s is not a regular executable file or a symbolic link; it is left alone.", path.c_str());
    return false;
  }
  for (const std::string& source : sources ? *sources : CProperties2::StringList{}) {
    struct stat sourceStat;
    if (::stat(source.c_str(), &sourceStat) != 0 || vx::host::IsProductShell(source, true)) {
      QLOG(log, Debug, "Fallback shell source %s doesn't exist or not VX shell.", source.c_str());
      continue;
    }
    QLOG(log, Debug, "Try to create fallback shell from %s", source.c_str());
    if (placeCopy(log, source, sourceStat, path) != 0) continue;
    vx::host::RestoreFileSELinuxLabel(path);
    for (const char* dir : kExtraCopyDirs) {
      std::string copy = dir + qfw::baseName(path);
      if (placeCopy(log, source, sourceStat, copy) == 0) vx::host::RestoreFileSELinuxLabel(copy);
    }
    QLOG(log, Debug, "%s is good to use", source.c_str());
    break;
  }

  if (qfw::pathExists(path)) return true;
  QLOG(log, Debug, "Fallback shell %s create failed.", path.c_str());
  return false;
}

int continueWithoutDaemon() {
  qfw::removeStaleSideFiles(kContWithoutVxdFile);  // also when the marker is already there
  if (::access(kContWithoutVxdFile, F_OK) == 0) {
    puts("Session will continue working without vxd.");
    return 0;
  }
  // Made beside and linked into place: never replaces what appeared there
  // meanwhile, and is durable once announced.
  qfw::AtomicFile marker(kContWithoutVxdFile, qfw::sideFileName(kContWithoutVxdFile), 0644);
  marker.installBy(qfw::AtomicFile::Install::Create);
  if (!marker.create() || !marker.commit()) return 2;  // the front end releases the lock and exits 2, silently
  puts("Session will continue working without vxd now.");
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
