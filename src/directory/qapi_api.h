// Calling forms of the directory agent's client library (QAPI) as the tool
// binds them; shared with the stand-in library so both sides agree.
#pragma once

#include <stdint.h>

extern "C" {

// Pointer to a type the tool never completes, so only the library creates or reads a session;
// QapiSession in qapi_handle.h owns one and closes it with qksSessionClose.
typedef struct qks_session* qks_session_t;  // a directory session
// Made by qksLdapSearchOpen, directly or through QapiLoader::searchAllDomains, and closed with
// qksLdapSearchClose by QapiSearch; qksLdapSearchNext draws objects from it.
typedef struct qks_search* qks_search_t;    // an open search
// Handed out by qksLdapSearchNext, the qksLookupObject* calls and qksLdapFetch, and released with
// qksFreeObject by QapiObject; the attribute getters read it together with its session.
typedef struct qks_object* qks_object_t;    // one directory object

// Filled by qksLdapSearchInfo.
typedef struct qks_search_info {
  // The library writes this struct through a pointer, so its two 32-bit fields and their order
  // must match the library's own layout.
  int32_t entryCount;  // objects the search matched
  // Not read by the tool, but it stays so that the library's write of the whole struct lands
  // inside it.
  int32_t reserved;
} qks_search_info;

// Statuses of the library; every function returns 0 on success.
enum {
  // Code across the tool tests a status against 0, for example openSession's status == 0 and
  // searchAllDomains, so QKS_OK must stay 0.
  QKS_OK = 0,
  // Each value is fixed by hand because statuses cross the library boundary as plain int32_t and
  // are passed back to qksGetQksCodeStr for their text.
  QKS_E_NO_MEMORY = 1,
  QKS_E_INVALID_ARGUMENT = 2,
  QKS_E_CONFIG = 3,
  QKS_E_SERVER_DOWN = 4,
  QKS_E_NO_SUCH_OBJECT = 5,
  QKS_E_BAD_FILTER = 6,
  QKS_E_NO_MORE = 7,  // the search has no further object
  QKS_E_NO_SUCH_ATTRIBUTE = 8,
  QKS_E_NOT_SUPPORTED = 9,
  QKS_E_AUTH = 10,
  QKS_E_TIMEOUT = 11,
  QKS_E_DIRECTORY = 12,
  QKS_E_CREDENTIALS = 13,
  QKS_E_BAD_DN = 14,
  // searchAllDomains does not test for this value: any failed "$" search is retried with the empty
  // selector.
  QKS_E_NO_FOREST = 15,  // no forest-wide search is possible
};

// X-macro of the bound functions, in table order: name, return type, parameters,
// and whether the library is usable without it (Required or Optional).
#define QAPI_FUNCTIONS(X)                                                                                              \
  X(qksLdapSearchInfo, int32_t, (qks_search_t search, qks_search_info * info), Required)                               \
  X(qksGetAttributeBool, int32_t,                                                                                      \
    (qks_session_t session, qks_object_t object, const char* name, int32_t* value), Required)                          \
  X(qksIsObjectCategory, int32_t,                                                                                      \
    (qks_session_t session, qks_object_t object, const char* category, int32_t* yes), Required)                        \
  X(qksGetAttributeStr, int32_t,                                                                                       \
    (qks_session_t session, qks_object_t object, const char* name, char** value), Required)                            \
  X(qksGetAttributeInt, int32_t,                                                                                       \
    (qks_session_t session, qks_object_t object, const char* name, int32_t* value), Required)                          \
  X(qksFreeString, int32_t, (char* text), Required)                                                                    \
  X(qksLdapSearchHandle, int32_t, (qks_search_t search, void** handle), Optional)                                      \
  X(qksLdapSearchClose, int32_t, (qks_search_t search), Required)                                                      \
  X(qksFreeObject, int32_t, (qks_object_t object), Required)                                                           \
  X(qksSetOption, int32_t, (qks_session_t session, int32_t option, const void* value), Required)                       \
  X(qksLdapSearchOpen, int32_t,                                                                                        \
    (qks_session_t session, const char* domain, const char* filter, const char* baseDn, const char** attributes,       \
     int32_t scope, int32_t arg6, int32_t arg7, qks_search_t* search), Required)                                       \
  X(qksValidateUserGroup, int32_t,                                                                                     \
    (qks_session_t session, const char* user, const char* group, int32_t* member), Required)                           \
  X(qksLdapSearchNext, int32_t, (qks_search_t search, qks_object_t * object), Required)                                \
  X(qksSessionOpen, int32_t, (int32_t version, int32_t timeout, qks_session_t * session), Required)                    \
  X(qksFreeStringList, int32_t, (char** list), Required)                                                               \
  X(qksLookupObjectBySid, int32_t,                                                                                     \
    (qks_session_t session, const char* sid, const char** attributes, qks_object_t* object), Required)                 \
  X(qksGetAttributeList, int32_t,                                                                                      \
    (qks_session_t session, qks_object_t object, const char* name, char*** list, int32_t* count), Required)            \
  X(qksGetQksCodeStr, const char*, (int32_t status), Required)                                                         \
  X(qksSessionClose, int32_t, (qks_session_t session), Required)                                                       \
  X(qksLookupObjectByName, int32_t,                                                                                    \
    (qks_session_t session, const char* name, const char** attributes, qks_object_t* object), Required)                \
  X(qksLookupObjectByUnixId, int32_t,                                                                                  \
    (qks_session_t session, int32_t id, int32_t isGroup, const char** attributes, qks_object_t* object), Required)     \
  X(qksLdapFetch, int32_t,                                                                                             \
    (qks_session_t session, const char* domain, const char* dn, const char** attributes, qks_object_t* object),        \
    Required)                                                                                                          \
  X(qksDomainFromDN, int32_t, (const char* dn, char** domain), Required)                                               \
  X(qksGetAuditLevel, int32_t, (qks_session_t session, const char* user, int32_t* level), Optional)

// Expands one table row into a prototype, e.g. X(qksFreeString, int32_t, (char* text), Required)
// becomes int32_t qksFreeString (char* text); the need column is ignored here.
#define QAPI_DECLARE(name, ret, params, need) ret name params;
// Inside extern "C" the names stay unmangled, matching the #name strings that
// QapiLoader::bindTable looks up, and each prototype gives decltype(&::name) in QapiLoader::Table
// its exact pointer type.
QAPI_FUNCTIONS(QAPI_DECLARE)
#undef QAPI_DECLARE

}  // extern "C"
