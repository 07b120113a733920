// Restores the policy-default SELinux context of a file, never failing the
// caller: problems become WARN records that name the file for restorecon.
#include "host/selinux_label.h"

#include <selinux/selinux.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "log/logger.h"
#include "qfw/exceptions.h"
#include "qfw/mutex.h"

namespace vx::host {
namespace {

// matchpathcon keeps process-wide lookup state; the lookup and its release
// run under one lock.
qfw::Mutex policyLookupMutex;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
const SelinuxApi kLibraryApi = {&is_selinux_enabled, &getfilecon, &matchpathcon,
                                &matchpathcon_fini,  &setfilecon, &freecon};
#pragma GCC diagnostic pop

SelinuxApi currentApi = kLibraryApi;

// Frees a context through the table in use.
struct ContextHolder {
  char* context = nullptr;
  ~ContextHolder() {
    if (context) selinuxApi().freeContext(context);
  }
};

void restoreLabel(const qfw::LoggerPtr& log, const std::string& path) {
  const SelinuxApi& api = selinuxApi();
  if (api.isEnabled() == 0) QFW_THROW(qfw::NotFoundException, 0, "SELinux is NOT enabled");

  const char* p = path.c_str();
  struct stat st;
  if (::stat(p, &st) != 0)
    QFW_THROW_ERRNO(qfw::SystemException, errno, "Failed to get stat for (%s). Skip SELinux check.", p);

  ContextHolder current;
  if (api.getFileContext(p, &current.context) < 0)
    QFW_THROW_ERRNO(qfw::SystemException, errno, "Failed to get the original security context for %s.", p);

  ContextHolder wanted;
  {
    qfw::Lock lock(policyLookupMutex);
    int rc = api.matchPathContext(p, st.st_mode, &wanted.context);
    int err = errno;
    api.matchPathContextFini();
    if (rc < 0) QFW_THROW_ERRNO(qfw::SystemException, err, "Failed to get the default security context for %s.", p);
  }

  if (std::strcmp(current.context, wanted.context) == 0) {
    QLOG(log, Trace, "The context is same as default. No need to change");
    return;
  }
  int rc = api.setFileContext(p, wanted.context);
  QLOG(log, Debug, "%s to change the security context for '%s' from %s to %s. ", rc == 0 ? "Success" : "Failed", p,
       current.context, wanted.context);
}

}  // namespace

SelinuxApi& selinuxApi() { return currentApi; }
const SelinuxApi& librarySelinuxApi() { return kLibraryApi; }

void RestoreFileSELinuxLabel(const std::string& path) {
  try {
    auto log = qfw::getLogger("qvx.selinux");
    try {
      restoreLabel(log, path);
    } catch (const qfw::SystemException& e) {
      QLOG(log, Warn, "%s. Please run 'restorecon' on '%s'", e.what(), path.c_str());
    }
  } catch (...) {
    // Labels never stop the calling flow.
  }
}

}  // namespace vx::host
