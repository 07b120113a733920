// Resets a file's SELinux context to the policy default for its path, as
// restorecon would, after the tool creates, copies, renames or links a file.
#pragma once

#include <sys/types.h>

#include <string>

namespace vx::host {

// Never throws; every problem ends in a log record. The file at `path` is
// labelled itself: a link there is labelled as the link, never followed.
void RestoreFileSELinuxLabel(const std::string& path);
// The same for the entry `name` of the open folder `dir` (the file the tool
// just placed there), whose default context is that of `path`.
void RestoreFileSELinuxLabelAt(int dir, const std::string& name, const std::string& path);

// The libselinux calls the label module makes, reachable through one table so
// that unit tests can stand in for a host with SELinux enabled. The context
// calls are the ones that do not follow a link at the path's end.
struct SelinuxApi {
  int (*isEnabled)();
  int (*getFileContext)(const char* path, char** context);
  int (*matchPathContext)(const char* path, mode_t mode, char** context);
  void (*matchPathContextFini)();
  int (*setFileContext)(const char* path, const char* context);
  void (*freeContext)(char* context);
};

// The table in use; the libselinux functions unless a test replaced them.
SelinuxApi& selinuxApi();
// The table of the real libselinux functions.
const SelinuxApi& librarySelinuxApi();

}  // namespace vx::host
