// The qks* functions of the directory client library, answered from a real
// LDAP server through libldap (stand-in for the directory agent's library).
#include <ldap.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "directory/qapi_api.h"
#include "qapi_object.h"

namespace {

// qksSessionOpen accepts only this interface version.
constexpr int32_t kInterfaceVersion = 1;

// The strdup copy belongs to the caller, who frees it with qksFreeString or qksFreeStringList.
char* copyText(const std::string& text) { return strdup(text.c_str()); }

// Search bases for a domain selector: "$" the forest, "" the host's domain, else the named DNS domain.
int32_t basesFor(const qks_session* session, const char* domain, std::vector<std::string>& bases) {
  std::string selector = domain ? domain : "";
  if (selector == "$") {
    // "$" with no forest lines in the configuration fails here, not at search time.
    if (session->config.forestBases.empty()) return QKS_E_NO_FOREST;
    bases = session->config.forestBases;
  } else if (selector.empty()) {
    bases = {session->config.domainBase};
  } else {
    bases = {qapi::baseFromDomain(selector)};
  }
  return QKS_OK;
}

int32_t bindSession(qks_session* session, int32_t timeoutSeconds) {
  int version = LDAP_VERSION3;
  ldap_set_option(session->ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  // A non-positive timeout falls back to 21 seconds, and the value is used both for connecting and
  // for each operation.
  struct timeval timeout = {timeoutSeconds > 0 ? timeoutSeconds : 21, 0};
  ldap_set_option(session->ld, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
  ldap_set_option(session->ld, LDAP_OPT_TIMEOUT, &timeout);
  // Referrals are not followed, so answers come only from the configured server.
  ldap_set_option(session->ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  berval credentials = {session->config.password.size(), session->config.password.data()};
  // Without a credentials file both the DN and the password are empty, which makes this an
  // anonymous simple bind.
  const char* dn = session->config.bindDn.empty() ? nullptr : session->config.bindDn.c_str();
  int rc = ldap_sasl_bind_s(session->ld, dn, LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr);
  return qapi::statusFromLdap(rc);
}

// Releases the front object without popping it. The deque then holds a null pointer, so destroying
// the search leaves the handed-out object alone and frees any further matches.
int32_t firstObject(qks_search& search, qks_object_t* object) {
  if (search.pending.empty()) return QKS_E_NO_SUCH_OBJECT;
  *object = search.pending.front().release();
  return QKS_OK;
}

}  // namespace

extern "C" {

int32_t qksSessionOpen(int32_t version, int32_t timeout, qks_session_t* session) {
  if (!session || version != kInterfaceVersion) return QKS_E_INVALID_ARGUMENT;
  // While held by unique_ptr, each early return below destroys the half-built session, and its
  // destructor unbinds ld if ldap_initialize set it.
  auto opened = std::unique_ptr<qks_session>(new (std::nothrow) qks_session);
  if (!opened) return QKS_E_NO_MEMORY;
  if (int32_t status = qapi::loadConfig(opened->config)) return status;
  if (ldap_initialize(&opened->ld, opened->config.uri.c_str()) != LDAP_SUCCESS) return QKS_E_CONFIG;
  if (int32_t status = bindSession(opened.get(), timeout)) return status;
  *session = opened.release();
  return QKS_OK;
}

int32_t qksSessionClose(qks_session_t session) {
  delete session;
  return QKS_OK;
}

// No option is accepted.
int32_t qksSetOption(qks_session_t, int32_t, const void*) { return QKS_E_NOT_SUPPORTED; }

int32_t qksLdapSearchOpen(qks_session_t session, const char* domain, const char* filter, const char* baseDn,
                          const char** attributes, int32_t scope, int32_t, int32_t, qks_search_t* search) {
  // The scope must lie from LDAP_SCOPE_BASE to LDAP_SCOPE_SUBTREE, and the two unnamed size or
  // time arguments are ignored.
  if (!session || !filter || !search || scope < LDAP_SCOPE_BASE || scope > LDAP_SCOPE_SUBTREE)
    return QKS_E_INVALID_ARGUMENT;
  std::vector<std::string> bases;
  // A non-empty baseDn takes precedence over the domain selector, and an empty one counts as
  // absent.
  if (baseDn && *baseDn)
    bases = {baseDn};
  else if (int32_t status = basesFor(session, domain, bases))
    return status;
  auto opened = std::make_unique<qks_search>();
  // Results from every base are appended in base order. The first base that fails, even with
  // QKS_E_NO_SUCH_OBJECT, aborts the whole search, and opened frees what was collected.
  for (const std::string& base : bases)
    if (int32_t status = qapi::searchInto(session, base, scope, filter, attributes, opened->pending)) return status;
  // The total is fixed at open, so qksLdapSearchInfo reports it however many objects Next has
  // already taken.
  opened->total = static_cast<int32_t>(opened->pending.size());
  *search = opened.release();
  return QKS_OK;
}

int32_t qksLdapSearchInfo(qks_search_t search, qks_search_info* info) {
  if (!search || !info) return QKS_E_INVALID_ARGUMENT;
  info->entryCount = search->total;
  info->reserved = 0;
  return QKS_OK;
}

int32_t qksLdapSearchNext(qks_search_t search, qks_object_t* object) {
  if (!search || !object) return QKS_E_INVALID_ARGUMENT;
  // Once drained, every further call returns QKS_E_NO_MORE. Each object returned belongs to the
  // caller, who frees it with qksFreeObject.
  if (search->pending.empty()) return QKS_E_NO_MORE;
  *object = search->pending.front().release();
  search->pending.pop_front();
  return QKS_OK;
}

int32_t qksLdapSearchHandle(qks_search_t, void** handle) {
  // The output is nulled so a caller that ignores the status never reads an unset pointer.
  if (handle) *handle = nullptr;
  return QKS_E_NOT_SUPPORTED;
}

int32_t qksLdapSearchClose(qks_search_t search) {
  // Deleting the search frees the objects Next has not yet taken.
  delete search;
  return QKS_OK;
}

int32_t qksLdapFetch(qks_session_t session, const char* domain, const char* dn, const char** attributes,
                     qks_object_t* object) {
  if (!session || !dn || !object) return QKS_E_INVALID_ARGUMENT;
  // This search only collects matches and is never handed out.
  qks_search found;
  std::string text = dn;
  // The "<GUID=" form looks the entry up by objectGUID instead of naming it.
  if (text.rfind("<GUID=", 0) == 0) {
    std::string wire;
    if (!qapi::guidFromExtendedDn(text, wire)) return QKS_E_BAD_DN;
    std::vector<std::string> bases;
    // A named domain is the only base searched; otherwise every forest base is tried, then the
    // host's domain base.
    if (domain && *domain) {
      bases = {qapi::baseFromDomain(domain)};
    } else {
      bases = session->config.forestBases;
      bases.push_back(session->config.domainBase);
    }
    std::string filter = "(objectGUID=" + qapi::escapeFilterBytes(wire) + ")";
    for (const std::string& base : bases) {
      int32_t status = qapi::searchInto(session, base, LDAP_SCOPE_SUBTREE, filter, attributes, found.pending);
      // The loop stops at the first base with a hit, and a base answering QKS_E_NO_SUCH_OBJECT is
      // skipped. If no base hits, firstObject returns QKS_E_NO_SUCH_OBJECT.
      if (status == QKS_OK && !found.pending.empty()) break;
      if (status != QKS_OK && status != QKS_E_NO_SUCH_OBJECT) return status;
    }
  } else if (int32_t status =
                 qapi::searchInto(session, text, LDAP_SCOPE_BASE, "(objectClass=*)", attributes, found.pending)) {
    // Any other DN is read directly by a base-scope search with a match-all filter.
    return status;
  }
  return firstObject(found, object);
}

int32_t qksLookupObjectByName(qks_session_t session, const char* name, const char** attributes,
                              qks_object_t* object) {
  if (!session || !name || !object) return QKS_E_INVALID_ARGUMENT;
  std::string value;
  for (const char* c = name; *c; ++c) {
    // A backslash is put before each of '*', '(', ')' and '\' so they are not taken as filter
    // syntax.
    if (strchr("*()\\", *c)) value += '\\';
    value += *c;
  }
  qks_search found;
  std::vector<std::string> bases;
  // The "" selector always succeeds and yields the host's domain base alone, so the status is not
  // checked.
  basesFor(session, "", bases);
  for (const std::string& base : bases)
    if (int32_t status = qapi::searchInto(session, base, LDAP_SCOPE_SUBTREE, "(|(cn=" + value + ")(uid=" + value + "))",
                                          attributes, found.pending))
      return status;
  // The first entry matching either cn or uid is returned, and the rest are freed with found.
  return firstObject(found, object);
}

// SID and Unix-ID lookups, group validation and audit levels always report QKS_E_NOT_SUPPORTED.
int32_t qksLookupObjectBySid(qks_session_t, const char*, const char**, qks_object_t*) { return QKS_E_NOT_SUPPORTED; }
int32_t qksLookupObjectByUnixId(qks_session_t, int32_t, int32_t, const char**, qks_object_t*) {
  return QKS_E_NOT_SUPPORTED;
}
int32_t qksValidateUserGroup(qks_session_t, const char*, const char*, int32_t*) { return QKS_E_NOT_SUPPORTED; }
int32_t qksGetAuditLevel(qks_session_t, const char*, int32_t*) { return QKS_E_NOT_SUPPORTED; }

int32_t qksFreeObject(qks_object_t object) {
  delete object;
  return QKS_OK;
}

int32_t qksGetAttributeStr(qks_session_t, qks_object_t object, const char* name, char** value) {
  if (!object || !name || !value) return QKS_E_INVALID_ARGUMENT;
  std::string text;
  // "_dn" and "_GUID" are pseudo-names, and any other name is looked up case-insensitively through
  // find.
  if (strcmp(name, "_dn") == 0) {
    text = object->dn;
  } else if (strcmp(name, "_GUID") == 0) {
    const auto* guid = object->find("objectGUID");
    // "_GUID" formats the first objectGUID value, which searchInto requests on every search.
    if (!guid || guid->empty() || (text = qapi::guidText(guid->front())).empty()) return QKS_E_NO_SUCH_ATTRIBUTE;
  } else {
    const auto* values = object->find(name);
    if (!values || values->empty()) return QKS_E_NO_SUCH_ATTRIBUTE;
    // Only the first value of a multi-valued attribute is returned.
    text = values->front();
  }
  if (!(*value = copyText(text))) return QKS_E_NO_MEMORY;
  return QKS_OK;
}

int32_t qksGetAttributeList(qks_session_t, qks_object_t object, const char* name, char*** list, int32_t* count) {
  if (!object || !name || !list) return QKS_E_INVALID_ARGUMENT;
  // A missing attribute is not an error here; it yields an empty list and a count of 0.
  static const std::vector<std::string> none;
  const auto* found = object->find(name);
  const std::vector<std::string>& values = found ? *found : none;
  // The extra zeroed slot is the terminator qksFreeStringList walks to. Because calloc zeroes
  // every slot, freeing a partly filled list after a failed copy stops at the first unfilled one.
  char** items = static_cast<char**>(calloc(values.size() + 1, sizeof(char*)));
  if (!items) return QKS_E_NO_MEMORY;
  for (size_t i = 0; i < values.size(); ++i) {
    if (!(items[i] = copyText(values[i]))) {
      qksFreeStringList(items);
      return QKS_E_NO_MEMORY;
    }
  }
  *list = items;
  // The count is optional, since the list is null-terminated anyway.
  if (count) *count = static_cast<int32_t>(values.size());
  return QKS_OK;
}

int32_t qksGetAttributeInt(qks_session_t, qks_object_t object, const char* name, int32_t* value) {
  if (!object || !name || !value) return QKS_E_INVALID_ARGUMENT;
  const auto* values = object->find(name);
  if (!values || values->empty()) return QKS_E_NO_SUCH_ATTRIBUTE;
  char* end = nullptr;
  long number = strtol(values->front().c_str(), &end, 10);
  // The whole value must parse as a decimal number: "42" and " 42" pass, while "42x" or an empty
  // value give QKS_E_INVALID_ARGUMENT.
  if (end == values->front().c_str() || *end) return QKS_E_INVALID_ARGUMENT;
  *value = static_cast<int32_t>(number);
  return QKS_OK;
}

int32_t qksGetAttributeBool(qks_session_t, qks_object_t object, const char* name, int32_t* value) {
  if (!object || !name || !value) return QKS_E_INVALID_ARGUMENT;
  const auto* values = object->find(name);
  if (!values || values->empty()) return QKS_E_NO_SUCH_ATTRIBUTE;
  // Only "TRUE" and "FALSE" are accepted, in any case; "1" or "yes" give QKS_E_INVALID_ARGUMENT.
  if (strcasecmp(values->front().c_str(), "TRUE") == 0) *value = 1;
  else if (strcasecmp(values->front().c_str(), "FALSE") == 0) *value = 0;
  else return QKS_E_INVALID_ARGUMENT;
  return QKS_OK;
}

int32_t qksIsObjectCategory(qks_session_t, qks_object_t object, const char* category, int32_t* yes) {
  if (!object || !category || !yes) return QKS_E_INVALID_ARGUMENT;
  *yes = 0;
  // The category is compared case-insensitively with every objectClass value, and *yes stays 0
  // when there is no objectClass.
  if (const auto* classes = object->find("objectClass"))
    for (const std::string& c : *classes)
      if (strcasecmp(c.c_str(), category) == 0) *yes = 1;
  return QKS_OK;
}

int32_t qksFreeString(char* text) {
  free(text);
  return QKS_OK;
}

int32_t qksFreeStringList(char** list) {
  // Expects a null-terminated list such as qksGetAttributeList builds, and a null list is
  // accepted.
  for (char** item = list; item && *item; ++item) free(*item);
  free(list);
  return QKS_OK;
}

int32_t qksDomainFromDN(const char* dn, char** domain) {
  if (!dn || !domain) return QKS_E_INVALID_ARGUMENT;
  std::string text = qapi::domainFromDn(dn);
  // A DN with no DC= parts, such as "CN=a,OU=b", gives QKS_E_BAD_DN.
  if (text.empty()) return QKS_E_BAD_DN;
  return (*domain = copyText(text)) ? QKS_OK : QKS_E_NO_MEMORY;
}

// The returned strings are static literals and must not be freed.
const char* qksGetQksCodeStr(int32_t status) {
  switch (status) {
    case QKS_OK: return "Success";
    case QKS_E_NO_MEMORY: return "Out of memory";
    case QKS_E_INVALID_ARGUMENT: return "Invalid argument";
    case QKS_E_CONFIG: return "The directory client configuration cannot be read";
    case QKS_E_SERVER_DOWN: return "Cannot contact the directory server";
    case QKS_E_NO_SUCH_OBJECT: return "No such object in the directory";
    case QKS_E_BAD_FILTER: return "Bad search filter";
    case QKS_E_NO_MORE: return "No more objects in the search result";
    case QKS_E_NO_SUCH_ATTRIBUTE: return "No such attribute";
    case QKS_E_NOT_SUPPORTED: return "Operation not supported";
    case QKS_E_AUTH: return "The directory server refused the credentials";
    case QKS_E_TIMEOUT: return "The directory server did not answer in time";
    case QKS_E_DIRECTORY: return "The directory server reported an error";
    case QKS_E_CREDENTIALS: return "The credentials file is unreadable or not owned by root with mode 0600";
    case QKS_E_BAD_DN: return "Bad distinguished name";
    case QKS_E_NO_FOREST: return "No forest-wide search base is configured";
    default: return "Unknown directory client status";
  }
}

}  // extern "C"
