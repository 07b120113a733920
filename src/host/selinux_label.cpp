// Restores the policy-default SELinux context of a file, never failing the
// caller: problems become WARN records that name the file for restorecon.
#include "host/selinux_label.h"

#include <fcntl.h>
#include <selinux/selinux.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#include "log/logger.h"
#include "qfw/exceptions.h"
#include "qfw/mutex.h"
#include "qfw/shared_library.h"
#include "qfw/stdio_holders.h"

namespace vx::host {
namespace {

// matchpathcon keeps process-wide lookup state; the lookup and its release
// run under one lock.
qfw::Mutex& policyLookupMutex() {
  static qfw::Mutex& mutex = *new qfw::Mutex;
  return mutex;
}

// The libselinux functions of the table: member, symbol, need.
#define SELINUX_FUNCTIONS(X)                           \
  X(isEnabled, is_selinux_enabled, Required)           \
  X(getFileContext, lgetfilecon, Required)             \
  X(matchPathContext, matchpathcon, Required)          \
  X(matchPathContextFini, matchpathcon_fini, Required) \
  X(setFileContext, lsetfilecon, Required)             \
  X(freeContext, freecon, Required)

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#define SELINUX_SAME_TYPE(member, symbol, need) \
  static_assert(std::is_same_v<decltype(SelinuxApi::member), decltype(&::symbol)>);
SELINUX_FUNCTIONS(SELINUX_SAME_TYPE)
#undef SELINUX_SAME_TYPE
#pragma GCC diagnostic pop

// selinuxfs is registered only when the kernel booted with SELinux enabled;
// without it libselinux reports SELinux disabled, so the library need not be
// mapped at all. When the list cannot be read, the library decides.
bool kernelMayHaveSelinux() {
  qfw::unique_file list(fopen("/proc/filesystems", "re"));
  if (!list) return true;
  char line[256];
  while (fgets(line, sizeof line, list.get()))
    if (strcmp(line, "nodev\tselinuxfs\n") == 0) return true;
  return false;
}

struct LoadedSelinux {
  SelinuxApi api{};
  bool usable = false;
  std::string error;
};

// libselinux, opened on the first label check of a host that may run SELinux;
// never closed (it keeps process-wide policy state).
const LoadedSelinux& loadedSelinux() {
  static const LoadedSelinux& loaded = *[] {
    auto* l = new LoadedSelinux;
    static qfw::SharedLibrary& library = *new qfw::SharedLibrary(VX_LIBSELINUX_SONAME, qfw::Residency::StayMapped);
    bool all = library.isOpen();
#define SELINUX_BIND(member, symbol, need) all &= library.bind(l->api.member, #symbol, qfw::SymbolNeed::need);
    SELINUX_FUNCTIONS(SELINUX_BIND)
#undef SELINUX_BIND
    l->usable = all;
    l->error = library.isOpen() ? "a function is missing" : library.error();
    return l;
  }();
  return loaded;
}

const SelinuxApi& usableSelinux() {
  const LoadedSelinux& loaded = loadedSelinux();
  if (!loaded.usable)
    QFW_THROW(qfw::SystemException, 0, "Failed to load %s: %s", VX_LIBSELINUX_SONAME, loaded.error.c_str());
  return loaded.api;
}

int libraryIsEnabled() {
  static const bool possible = kernelMayHaveSelinux();
  return possible ? usableSelinux().isEnabled() : 0;
}
int libraryGetFileContext(const char* path, char** context) { return usableSelinux().getFileContext(path, context); }
int libraryMatchPathContext(const char* path, mode_t mode, char** context) {
  return usableSelinux().matchPathContext(path, mode, context);
}
void libraryMatchPathContextFini() { usableSelinux().matchPathContextFini(); }
int librarySetFileContext(const char* path, const char* context) {
  return usableSelinux().setFileContext(path, context);
}
void libraryFreeContext(char* context) { loadedSelinux().api.freeContext(context); }

// Calls reach libselinux only through these, which open it on first need.
const SelinuxApi kLibraryApi = {&libraryIsEnabled,       &libraryGetFileContext, &libraryMatchPathContext,
                                &libraryMatchPathContextFini, &librarySetFileContext, &libraryFreeContext};

// Frees a context through the table in use.
struct ContextHolder {
  char* context = nullptr;
  ~ContextHolder() {
    if (context) selinuxApi().freeContext(context);
  }
};

// The file to label: `name` in the open folder `dir` (AT_FDCWD: `name` is
// the path). Its context is read and set without following a link at its
// name, through the open folder (/proc/self/fd) when there is one.
struct LabelTarget {
  int dir;
  const std::string& name;
  const std::string& path;  // the policy looks its default up by this path
  std::string access() const { return dir == AT_FDCWD ? name : "/proc/self/fd/" + std::to_string(dir) + "/" + name; }
};

void restoreLabel(const qfw::LoggerPtr& log, const LabelTarget& target) {
  const SelinuxApi& api = selinuxApi();
  if (api.isEnabled() == 0) QFW_THROW(qfw::NotFoundException, 0, "SELinux is NOT enabled");

  const char* p = target.path.c_str();
  struct stat st;
  if (::fstatat(target.dir, target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    QFW_THROW_ERRNO(qfw::SystemException, errno, "Failed to get stat for (%s). Skip SELinux check.", p);

  std::string file = target.access();
  ContextHolder current;
  if (api.getFileContext(file.c_str(), &current.context) < 0)
    QFW_THROW_ERRNO(qfw::SystemException, errno, "Failed to get the original security context for %s.", p);

  ContextHolder wanted;
  {
    qfw::Lock lock(policyLookupMutex());
    int rc = api.matchPathContext(p, st.st_mode, &wanted.context);
    int err = errno;
    api.matchPathContextFini();
    if (rc < 0) QFW_THROW_ERRNO(qfw::SystemException, err, "Failed to get the default security context for %s.", p);
  }

  if (std::strcmp(current.context, wanted.context) == 0) {
    QLOG(log, Trace, "The context is same as default. No need to change");
    return;
  }
  int rc = api.setFileContext(file.c_str(), wanted.context);
  QLOG(log, Debug, "%s to change the security context for '%s' from %s to %s. ", rc == 0 ? "Success" : "Failed", p,
       current.context, wanted.context);
}

void restoreLabelLogged(const LabelTarget& target) {
  try {
    auto log = qfw::getLogger("qvx.selinux");
    try {
      restoreLabel(log, target);
    } catch (const qfw::SystemException& e) {
      QLOG(log, Warn, "%s. Please run 'restorecon' on '%s'", e.what(), target.path.c_str());
    }
  } catch (...) {
    // Labels never stop the calling flow.
  }
}

}  // namespace

SelinuxApi& selinuxApi() {
  static SelinuxApi& current = *new SelinuxApi(kLibraryApi);
  return current;
}
const SelinuxApi& librarySelinuxApi() { return kLibraryApi; }

void RestoreFileSELinuxLabel(const std::string& path) { restoreLabelLogged({AT_FDCWD, path, path}); }

void RestoreFileSELinuxLabelAt(int dir, const std::string& name, const std::string& path) {
  restoreLabelLogged({dir, name, path});
}

}  // namespace vx::host
