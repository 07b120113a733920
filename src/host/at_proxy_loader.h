// Loader of the audit-trail proxy library: binds its five entry points,
// checks its version, and sends one event through it under a mutex.
#pragma once

#include <cstdarg>
#include <string>

#include "qfw/shared_library.h"

namespace vx::host {

class ATProxyLibLoader {
 public:
  using GetVersionFn = int (*)(int* major, int* minor, int* patch);
  using CheckVersionFn = int (*)(int* result, int major, int minor, int patch);
  using InitContextFn = int (*)(void** context);
  using FreeContextFn = int (*)(void** context);
  using SetEvent2Fn = int (*)(void* context, const char* product, const char* category, int eventId, int, int,
                              const char* user, int, int extra, int pid, va_list params);

  ATProxyLibLoader(std::string libraryName, std::string baseDirectory);
  ATProxyLibLoader(const ATProxyLibLoader&) = delete;
  ATProxyLibLoader& operator=(const ATProxyLibLoader&) = delete;

  // The process-wide loader, built on first use and never destroyed; retries an incomplete load.
  static ATProxyLibLoader& getInstance();

  bool isAvailable() const { return loaded_ && symbolsBound_ && versionAccepted_; }
  std::string libraryPath() const;
  bool loadLibrary();
  bool bindSymbols();
  bool atProxyCheckVersion();
  int atProxySetAuditTrailEvent(const char* product, const char* category, int eventId, int a, int b,
                                const char* user, int c, int extra, int pid, va_list params);

 private:
  void load();

  std::string libraryName_;
  std::string baseDirectory_;
  qfw::SharedLibrary library_;
  // The entry points: member and type, exported symbol, need.
#define AT_PROXY_FUNCTIONS(X)                                    \
  X(getVersion, GetVersionFn, ATProxyGetVersion, Required)       \
  X(checkVersion, CheckVersionFn, ATProxyCheckVersion, Required) \
  X(initContext, InitContextFn, ATProxyInitATContext, Required)  \
  X(freeContext, FreeContextFn, ATProxyFreeATContext, Required)  \
  X(setEvent2, SetEvent2Fn, ATProxySetAuditTrailEvent2, Required)
  struct Table {
#define AT_PROXY_POINTER(member, type, symbol, need) type member = nullptr;
    AT_PROXY_FUNCTIONS(AT_PROXY_POINTER)
#undef AT_PROXY_POINTER
  };
  Table table_;  // all bound or none
  bool loaded_ = false;
  bool symbolsBound_ = false;
  bool versionAccepted_ = false;
};

}  // namespace vx::host
