// Process-wide binding of the directory client library (QAPI): loads it at
// run time, binds its function table by name and forwards calls to it.
#pragma once

#include <string>

#include "directory/qapi_api.h"
#include "qfw/shared_library.h"

namespace zendral {

class QapiLoader {
 public:
  static constexpr const char* kLibraryBase = "/usr/share/quorvaneks/";

  // The process-wide loader, built on first use and never destroyed.
  static QapiLoader& instance();
  // The loader for callers that need the library; throws qfw::SystemException
  // "Load %s failed: %s" when it is missing or lacks a required function.
  static QapiLoader& checked();

  // A loader over "<libraryDir>/libqapi.so"; instance() uses kLibraryBase + "lib64".
  explicit QapiLoader(std::string libraryDir);
  ~QapiLoader();
  QapiLoader(const QapiLoader&) = delete;
  QapiLoader& operator=(const QapiLoader&) = delete;

  QapiLoader& check();
  bool isLoaded() const { return !libraryPath_.empty(); }
  bool isUsable() const { return usable_; }
  bool supportsAuditLevel() const { return auditLevelSupported_; }
  const std::string& path() const { return candidatePath_; }

  // One forwarding member per table entry; an unbound entry throws qfw::SystemException.
#define QAPI_FORWARD(name, ret, params, need)                                               \
  template <typename... Args>                                                           \
  ret name(Args&&... args) const {                                                      \
    return bound(table_.name, #name)(std::forward<Args>(args)...);                      \
  }
  QAPI_FUNCTIONS(QAPI_FORWARD)
#undef QAPI_FORWARD

  // qksLdapSearchOpen with the forest selector "$", then with the empty
  // selector when that failed; the first success or the last status.
  int32_t searchAllDomains(qks_session_t session, const char* filter, const char* baseDn, const char** attributes,
                           int32_t scope, int32_t arg6, int32_t arg7, qks_search_t* search) const;

 private:
  struct Table {
#define QAPI_POINTER(name, ret, params, need) decltype(&::name) name = nullptr;
    QAPI_FUNCTIONS(QAPI_POINTER)
#undef QAPI_POINTER
  };

  template <typename Fn>
  static Fn bound(Fn fn, const char* name) {
    if (!fn) throwUnbound(name);
    return fn;
  }
  [[noreturn]] static void throwUnbound(const char* name);
  void bindTable();

  bool auditLevelSupported_ = false;
  bool usable_ = false;
  std::string libraryDir_;
  std::string libraryPath_;
  std::string candidatePath_;
  Table table_;
  qfw::SharedLibrary library_;
};

// Throws qfw::QapiException "<text>: <library text for status>" with status as code.
[[noreturn]] void throwQapiError(const char* source, int line, int32_t status, const std::string& text);

}  // namespace zendral

#define ZENDRAL_THROW_QAPI(status, ...) \
  ::zendral::throwQapiError(__FILE__, __LINE__, (status), ::qfw::formatMessage(__VA_ARGS__))
