/*
 * Loads the audit-trail proxy library in three stages: map the file, bind all five entry points,
 * accept its version. Progress is kept in three flags, and getInstance retries a stage only until
 * it succeeds. Loading and every event send hold one process-wide mutex, and each send wraps the
 * library's call in a context created and freed for that event.
 */
#include "host/at_proxy_loader.h"

#include <sys/stat.h>

#include <cerrno>

#include "log/logger.h"
#include "qfw/mutex.h"

namespace vx::host {
namespace {

// Minimum version 1.0.0, handed to the library's own checkVersion and echoed in the logs.
constexpr int kMinMajor = 1, kMinMinor = 0, kMinPatch = 0;

qfw::Mutex& loaderMutex() {
  static qfw::Mutex& mutex = *new qfw::Mutex;
  return mutex;
}

qfw::LoggerPtr loaderLogger() { return qfw::getLogger("atproxy.libloader"); }

}  // namespace

ATProxyLibLoader::ATProxyLibLoader(std::string libraryName, std::string baseDirectory)
    : libraryName_(std::move(libraryName)), baseDirectory_(std::move(baseDirectory)) {}

// Never destroyed, like its mutex: an event sent while the process exits
// still finds both.
ATProxyLibLoader& ATProxyLibLoader::getInstance() {
  static ATProxyLibLoader& instance = *new ATProxyLibLoader("libat_proxy", "/usr/share/quorvaneks/");
  // Loading runs under the same mutex as event sends, so concurrent first callers load once; an
  // instance that is still unavailable retries on every call.
  qfw::Lock lock(loaderMutex());
  if (!instance.isAvailable()) instance.load();
  return instance;
}

void ATProxyLibLoader::load() {
  // Each stage runs only after the previous one succeeded and only until it succeeds itself, so a
  // rejected version is checked again on the next getInstance.
  if (!loaded_) loaded_ = loadLibrary();
  if (loaded_ && !symbolsBound_) symbolsBound_ = bindSymbols();
  if (symbolsBound_ && !versionAccepted_) versionAccepted_ = atProxyCheckVersion();
}

// Plain concatenation, so baseDirectory_ needs its trailing slash: this gives
// /usr/share/quorvaneks/lib64/libat_proxy.so.
std::string ATProxyLibLoader::libraryPath() const { return baseDirectory_ + "lib64" + "/" + libraryName_ + "." + "so"; }

bool ATProxyLibLoader::loadLibrary() {
  auto log = loaderLogger();
  std::string path = libraryPath();
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    QLOG(log, Debug, "Failed to locate audit trail proxy library %s (errno=%d)", path.c_str(), errno);
    return false;
  }
  library_ = qfw::SharedLibrary(path, qfw::Residency::UnmapOnClose);
  if (!library_.isOpen()) {
    QLOG(log, Debug, "Failed to load audit trail proxy library %s, reason: %s", path.c_str(), library_.error().c_str());
    return false;
  }
  return true;
}

bool ATProxyLibLoader::bindSymbols() {
  // Binding into a local table and copying it only when every entry bound keeps table_ all bound
  // or all null.
  Table bound;
  bool all = true;
#define AT_PROXY_BIND(member, type, symbol, need) all &= library_.bind(bound.member, #symbol, qfw::SymbolNeed::need);
  AT_PROXY_FUNCTIONS(AT_PROXY_BIND)
#undef AT_PROXY_BIND
  if (!all) return false;
  table_ = bound;
  return true;
}

bool ATProxyLibLoader::atProxyCheckVersion() {
  auto log = loaderLogger();
  int major = 0, minor = 0, patch = 0;
  if (table_.getVersion(&major, &minor, &patch) != 0) return false;
  QLOG(log, Debug, "Checking AT proxy library version...");
  QLOG(log, Debug, "Current: %d.%d.%d Minimum: %d.%d.%d", major, minor, patch, kMinMajor, kMinMinor, kMinPatch);
  // Starts at 1, so a checkVersion that returns 0 without writing it still counts as incompatible.
  int incompatible = 1;
  if (table_.checkVersion(&incompatible, kMinMajor, kMinMinor, kMinPatch) == 0 && incompatible == 0) return true;
  QLOG(log, Info,
       "The minimum required library version is %d.%d.%d, but the audit trail proxy library is %d.%d.%d."
       "Please use a compatible audit trail proxy library",
       kMinMajor, kMinMinor, kMinPatch, major, minor, patch);
  return false;
}

int ATProxyLibLoader::atProxySetAuditTrailEvent(const char* product, const char* category, int eventId, int a, int b,
                                                const char* user, int c, int extra, int pid, va_list params) {
  qfw::Lock lock(loaderMutex());
  if (!table_.setEvent2) return 1;
  void* context = nullptr;
  int rc = table_.initContext ? table_.initContext(&context) : 1;
  if (rc != 0) return rc;
  auto log = loaderLogger();
  QLOG(log, Trace, "Setting audit trail event...");
  va_list copy;
  // setEvent2 consumes the copy, leaving the caller's list for the caller's own va_end.
  va_copy(copy, params);
  int sent = table_.setEvent2(context, product, category, eventId, a, b, user, c, extra, pid, copy);
  va_end(copy);
  int freed = table_.freeContext ? table_.freeContext(&context) : 1;
  // A send error wins over a free error: sent 0 and freed 3 returns 3, while sent 2 and freed 3
  // returns 2.
  return sent != 0 ? sent : freed;
}

}  // namespace vx::host
