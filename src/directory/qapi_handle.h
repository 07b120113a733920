// Owners of the directory library's handles (session, search, object): each
// closed through the loader exactly once; the fixed session arguments and
// the opening of a session.
#pragma once

#include <cstdint>
#include <utility>

#include "directory/qapi_api.h"
#include "directory/qapi_loader.h"

namespace zendral {

// Arguments of every qksSessionOpen: interface version and time-out (seconds).
inline constexpr int32_t kQapiSessionVersion = 1;
inline constexpr int32_t kQapiSessionTimeout = 21;
// Search scope: the base object and everything below it.
inline constexpr int32_t kQapiScopeSubtree = 2;

template <typename Handle, int32_t (*Close)(Handle)>
class QapiHandle {
 public:
  QapiHandle() = default;
  QapiHandle(const QapiHandle&) = delete;
  QapiHandle& operator=(const QapiHandle&) = delete;
  ~QapiHandle() { reset(); }

  Handle get() const { return handle_; }
  // Where an open call stores the new handle (any held one is closed first).
  Handle* out() {
    reset();
    return &handle_;
  }
  // After a failed open call: whatever it left in the slot is not a handle.
  void forget() { handle_ = nullptr; }
  void reset() {
    if (handle_) Close(std::exchange(handle_, nullptr));
  }

 private:
  Handle handle_ = nullptr;
};

namespace detail {
inline int32_t closeSession(qks_session_t s) { return QapiLoader::instance().qksSessionClose(s); }
inline int32_t closeSearch(qks_search_t s) { return QapiLoader::instance().qksLdapSearchClose(s); }
inline int32_t freeObject(qks_object_t o) { return QapiLoader::instance().qksFreeObject(o); }
}  // namespace detail

using QapiSession = QapiHandle<qks_session_t, detail::closeSession>;
using QapiSearch = QapiHandle<qks_search_t, detail::closeSearch>;
using QapiObject = QapiHandle<qks_object_t, detail::freeObject>;

// Opens a session with the fixed arguments. A failure throws the
// QapiException "Unable to connect to ksagent: <library text>", reported
// as thrown at `source`:`line`.
inline void openSession(QapiLoader& qapi, QapiSession& session, const char* source, int line) {
  int32_t status = qapi.qksSessionOpen(kQapiSessionVersion, kQapiSessionTimeout, session.out());
  if (status == 0) return;
  session.forget();
  throwQapiError(source, line, status, "Unable to connect to ksagent");
}

}  // namespace zendral
