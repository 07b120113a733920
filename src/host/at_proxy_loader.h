// Loader of the audit-trail proxy library: binds its five entry points,
// checks its version, and sends one event through it under a mutex.
#pragma once

#include <cstdarg>
#include <memory>
#include <string>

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
  ~ATProxyLibLoader();
  ATProxyLibLoader(const ATProxyLibLoader&) = delete;
  ATProxyLibLoader& operator=(const ATProxyLibLoader&) = delete;

  // Creates the process-wide loader on first use and retries an incomplete load.
  static std::shared_ptr<ATProxyLibLoader> getInstance();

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
  void* handle_ = nullptr;
  GetVersionFn getVersion_ = nullptr;
  CheckVersionFn checkVersion_ = nullptr;
  InitContextFn initContext_ = nullptr;
  FreeContextFn freeContext_ = nullptr;
  SetEvent2Fn setEvent2_ = nullptr;
  bool loaded_ = false;
  bool symbolsBound_ = false;
  bool versionAccepted_ = false;
};

}  // namespace vx::host
