/*
 * Locates libqapi.so, maps it and binds each table entry by symbol name. A missing file or failed
 * bind leaves the loader inert instead of throwing, and check() turns that state into a
 * SystemException for callers that need the library. throwQapiError builds a QapiException from a
 * status and the library's own text for it.
 */
#include "directory/qapi_loader.h"

#include <sys/stat.h>

#include "qfw/exceptions.h"

namespace zendral {
namespace {

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Never destroyed: a handle closed by an exit handler still finds its library.
QapiLoader& QapiLoader::instance() {
  // kLibraryBase ends in a slash, so this yields /usr/share/quorvaneks/lib64/libqapi.so.
  static QapiLoader& loader = *new QapiLoader(std::string(kLibraryBase) + "lib64");
  return loader;
}

QapiLoader& QapiLoader::checked() { return instance().check(); }

QapiLoader::QapiLoader(std::string libraryDir) : libraryDir_(std::move(libraryDir)) {
  candidatePath_ = libraryDir_ + "/libqapi.so";
  // candidatePath_ is kept even when stat fails, so check's messages name the path looked for;
  // libraryPath_, which isLoaded reads, is set only when the file exists.
  if (fileExists(candidatePath_)) libraryPath_ = candidatePath_;
  if (libraryPath_.empty()) return;
  // Kept mapped after dlclose: the library (and libldap under it) keeps
  // process-wide state that must stay reachable until the process ends.
  library_ = qfw::SharedLibrary(libraryPath_, qfw::Residency::StayMapped);
  if (!library_.isOpen()) return;
  bindTable();
}

QapiLoader::~QapiLoader() = default;

void QapiLoader::bindTable() {
  bool all = true;
// all turns false on the first failed bind, but every entry is still bound, so supportsAuditLevel
// holds even when usable_ is false.
#define QAPI_BIND(name, ret, params, need) all &= library_.bind(table_.name, #name, qfw::SymbolNeed::need);
  QAPI_FUNCTIONS(QAPI_BIND)
#undef QAPI_BIND
  usable_ = all;
  auditLevelSupported_ = table_.qksGetAuditLevel != nullptr;
}

QapiLoader& QapiLoader::check() {
  if (libraryPath_.empty())
    QFW_THROW(qfw::SystemException, 0, "Load %s failed: %s", candidatePath_.c_str(), "libqapi cannot be initialized");
  if (!usable_)
    QFW_THROW(qfw::SystemException, 0, "Load %s failed: %s", candidatePath_.c_str(),
              "Some core functions libqapi cannot be initialized");
  return *this;
}

void QapiLoader::throwUnbound(const char* name) {
  QFW_THROW(qfw::SystemException, 0, "Function %s of libqapi is not available", name);
}

int32_t QapiLoader::searchAllDomains(qks_session_t session, const char* filter, const char* baseDn,
                                     const char** attributes, int32_t scope, int32_t arg6, int32_t arg7,
                                     qks_search_t* search) const {
  int32_t status = qksLdapSearchOpen(session, "$", filter, baseDn, attributes, scope, arg6, arg7, search);
  if (status == 0) return status;
  return qksLdapSearchOpen(session, "", filter, baseDn, attributes, scope, arg6, arg7, search);
}

void throwQapiError(const char* source, int line, int32_t status, const std::string& text) {
  const char* libraryText = nullptr;
  // A qfw::Base_Exception from this lookup, such as the unbound-entry exception, is dropped so
  // that the QapiException below is still thrown, then with nothing after the colon.
  try {
    libraryText = QapiLoader::instance().qksGetQksCodeStr(status);
  } catch (const qfw::Base_Exception&) {
  }
  throw qfw::QapiException(source, line, qfw::formatMessage("%s: %s", text.c_str(), libraryText ? libraryText : ""),
                           "qfw::QapiException", status);
}

}  // namespace zendral
