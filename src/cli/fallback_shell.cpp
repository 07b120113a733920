// The fallback shell: a plain copy of a system shell, refreshed by every root
// run and swapped in by rename so a good one is never lost; and the marker
// that lets audited sessions go on while the audit daemon is down.
#include "cli/fallback_shell.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/process_state.h"
#include "config/properties2.h"
#include "host/file_ops.h"
#include "host/selinux_label.h"
#include "host/shells.h"
#include "qfw/path.h"
#include "qfw/unique_fd.h"

namespace vx::cli {
namespace {

constexpr const char* kExtraCopyDirs[] = {"/usr/share/quorvaneks/bin/", "/etc/quorvanevx/"};

// Copies the source to a side file beside the fallback shell and renames it
// over, so the old fallback shell stays until a complete copy replaces it.
bool installFallbackShell(const qfw::LoggerPtr& log, const std::string& source, const std::string& path) {
  std::string side = path + ".XXXXXX";
  qfw::unique_fd reserved(::mkostemp(side.data(), O_CLOEXEC));
  if (!reserved) {
    int err = errno;
    QLOG(log, Debug, "Error in copying %s to %s (errno=%d %s)", source.c_str(), side.c_str(), err, strerror(err));
    return false;
  }
  reserved.reset();
  if (copy_file_warn(log, source, side) != 0) {
    ::unlink(side.c_str());
    return false;
  }
  if (::rename(side.c_str(), path.c_str()) != 0) {
    int err = errno;
    QLOG(log, Debug, "Error in copying %s to %s (errno=%d %s)", source.c_str(), path.c_str(), err, strerror(err));
    ::unlink(side.c_str());
    return false;
  }
  return true;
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

  for (const std::string& source : sources ? *sources : CProperties2::StringList{}) {
    if (!qfw::pathExists(source) || vx::host::IsProductShell(source, true)) {
      QLOG(log, Debug, "Fallback shell source %s doesn't exist or not VX shell.", source.c_str());
      continue;
    }
    QLOG(log, Debug, "Try to create fallback shell from %s", source.c_str());
    if (!installFallbackShell(log, source, path)) continue;
    vx::host::RestoreFileSELinuxLabel(path);
    for (const char* dir : kExtraCopyDirs) {
      std::string copy = dir + qfw::baseName(path);
      copy_file_warn(log, source, copy);
      vx::host::RestoreFileSELinuxLabel(copy);
    }
    QLOG(log, Debug, "%s is good to use", source.c_str());
    break;
  }

  if (qfw::pathExists(path)) return true;
  QLOG(log, Debug, "Fallback shell %s create failed.", path.c_str());
  return false;
}

int continueWithoutDaemon() {
  if (::access(kContWithoutVxdFile, F_OK) == 0) {
    puts("Session will continue working without vxd.");
    return 0;
  }
  qfw::unique_fd marker(::open(kContWithoutVxdFile, O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!marker) return 2;  // the front end releases the lock and exits 2, silently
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
