// One installation published in the directory: loaded by identifier, by name
// or by object GUID, its keywords checked and its service instances built.
#include "directory/installation_info.h"

#include <tuple>

#include "directory/crammed.h"
#include "directory/qapi_handle.h"
#include "qfw/exceptions.h"

namespace zendral {
namespace {

constexpr const char* kLoggerName = "zendral.installation_info";
// Reads one string attribute. On a nonzero status it returns empty text and leaves the status for
// the caller to throw on; otherwise the library string is copied and then freed, and a null value
// reads as empty.
std::string readString(qks_session_t session, qks_object_t object, const char* name, int32_t& status) {
  QapiLoader& qapi = QapiLoader::instance();
  char* value = nullptr;
  status = qapi.qksGetAttributeStr(session, object, name, &value);
  if (status != 0) return {};
  std::string text = value ? value : "";
  if (value) qapi.qksFreeString(value);
  return text;
}

// Reads a multi-valued attribute by walking the returned array to its null terminator, so a null
// or empty array gives no values. The array is freed once copied, and a nonzero status returns
// nothing for the caller to throw on.
std::vector<std::string> readList(qks_session_t session, qks_object_t object, const char* name, int32_t& status) {
  QapiLoader& qapi = QapiLoader::instance();
  char** list = nullptr;
  int32_t count = 0;
  status = qapi.qksGetAttributeList(session, object, name, &list, &count);
  std::vector<std::string> values;
  if (status != 0) return values;
  for (char** item = list; item && *item; ++item) values.emplace_back(*item);
  if (list) qapi.qksFreeStringList(list);
  return values;
}

// A value inside a search filter: the filter's special characters are written
// as escapes so that a value can only ever match itself.
std::string filterValue(const std::string& value) {
  // Each escaped byte becomes a backslash and two lowercase hex digits: "a(b" becomes a\28b and
  // "*" becomes \2a. Every other byte is copied unchanged.
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : value) {
    if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0') {
      out += '\\';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

// One static null-terminated array, returned as the same pointer on each call, naming the two
// attributes read besides the DN.
const char** installationAttributes() {
  static const char* attributes[] = {"keywords", "ServiceBindingInformation", nullptr};
  return attributes;
}

// Each constructor sets one lookup key and leaves the others empty or default-constructed. Load
// chooses the path from which key is non-empty, so ById or ByName with an empty string falls
// through to the GUID path with a default GUID and an empty domain.
InstallationInfo::InstallationInfo(ById, std::string installationId)
    : installationId_(std::move(installationId)), log_(qfw::getLogger(kLoggerName)) {}
InstallationInfo::InstallationInfo(ByName, std::string installationName)
    : installationName_(std::move(installationName)), log_(qfw::getLogger(kLoggerName)) {}
InstallationInfo::InstallationInfo(const qfw::Guid& guid, std::string domain)
    : guid_(guid), domain_(std::move(domain)), log_(qfw::getLogger(kLoggerName)) {}

// The identifier is tried first. A record holding both an identifier and a name, as after a
// successful load, is therefore searched by identifier when loaded again.
void InstallationInfo::Load() {
  QapiSession session;
  openSession(QapiLoader::checked(), session, __FILE__, __LINE__);
  if (!installationId_.empty())
    LoadFromInstallationId(session.get());
  else if (!installationName_.empty())
    LoadFromInstallationName(session.get());
  else
    LoadFromGuid(session.get());
}

void InstallationInfo::LoadFromInstallationId(qks_session_t session) {
  // Guards direct calls; through Load this path is taken only with a non-empty identifier.
  if (installationId_.empty()) QFW_THROW(qfw::SystemException, 0, "InstallationId is missing");
  QLOG(log_, Debug, "Finding installation based on installation id '%s'", installationId_.c_str());
  // The identifier search goes through searchAllDomains (fallback true); the name search below
  // uses one qksLdapSearchOpen on base "$".
  searchAndFill(session, "InstallationId", installationId_, true, "ID");
  QLOG(log_, Debug, "Found installation based on matching InstallationId of '%s'", installationId_.c_str());
}

void InstallationInfo::LoadFromInstallationName(qks_session_t session) {
  if (installationName_.empty()) QFW_THROW(qfw::SystemException, 0, "InstallationName is missing");
  QLOG(log_, Debug, "Finding installation based on installation name '%s'", installationName_.c_str());
  // The copy keeps the requested name for the log line below, because fillFromObject replaces
  // installationName_ with the object's own keyword value.
  std::string wanted = installationName_;
  searchAndFill(session, "InstallationName", wanted, false, "name");
  QLOG(log_, Debug, "Found installation based on matching InstallationName of '%s'", wanted.c_str());
}

void InstallationInfo::searchAndFill(qks_session_t session, const char* key, const std::string& value,
                                     bool fallback, const char* what) {
  QapiLoader& qapi = QapiLoader::checked();
  // For key "InstallationName" and value "Prod" this gives
  // (&(keywords=Version:Quorvane.Zendral.Installation.1)(keywords=InstallationName:Prod)). Only
  // the value is escaped.
  std::string filter = qfw::formatMessage("(&(%s=%s:%s)(%s=%s:%s))", "keywords", "Version", kInstallationVersion,
                                          "keywords", key, filterValue(value).c_str());
  QapiSearch search;
  // The fallback flag alone decides between the all-domains search and the single search on "$";
  // both take the same filter, attributes and subtree scope.
  int32_t status =
      fallback ? qapi.searchAllDomains(session, filter.c_str(), "", installationAttributes(), kQapiScopeSubtree, 0, 0,
                                       search.out())
               : qapi.qksLdapSearchOpen(session, "$", filter.c_str(), "", installationAttributes(), kQapiScopeSubtree,
                                        0, 0, search.out());
  if (status != 0) {
    // On failure the search handle is forgotten rather than kept, before throwing.
    search.forget();
    ZENDRAL_THROW_QAPI(status, "Unable to search for installation information in Active Directory");
  }
  qks_search_info info{};
  status = qapi.qksLdapSearchInfo(search.get(), &info);
  if (status != 0) ZENDRAL_THROW_QAPI(status, "Unable to search for installation information in Active Directory");
  // No match throws with "ID" or "name" and the raw value, not the escaped one.
  if (info.entryCount == 0)
    QFW_THROW(qfw::QapiException, 0, "No installations found with %s '%s'", what, value.c_str());
  QapiObject object;
  // Only the first result is read; further matches for the same identifier or name are not looked
  // at.
  status = qapi.qksLdapSearchNext(search.get(), object.out());
  if (status != 0) {
    object.forget();
    ZENDRAL_THROW_QAPI(status, "No installations found with %s '%s'", what, value.c_str());
  }
  fillFromObject(session, object.get());
}

void InstallationInfo::LoadFromGuid(qks_session_t session) {
  QapiLoader& qapi = QapiLoader::checked();
  QLOG(log_, Debug, "Determining installation based on guid");
  QapiObject object;
  // The object is fetched directly by the GUID's extended DN within domain_, with no filter, so
  // its version is checked only later by fill.
  int32_t status = qapi.qksLdapFetch(session, domain_.c_str(), guid_.toExtendedDn().c_str(), installationAttributes(),
                                     object.out());
  if (status != 0) {
    object.forget();
    ZENDRAL_THROW_QAPI(status, "Unable to find installation SCP with GUID %s", guid_.toString().c_str());
  }
  fillFromObject(session, object.get());
}

void InstallationInfo::fillFromObject(qks_session_t session, qks_object_t object) {
  int32_t status = 0;
  std::string dn = readString(session, object, "_dn", status);
  if (status != 0) ZENDRAL_THROW_QAPI(status, "Unable to get distinguished name");
  // dn_ is set before the keyword read, so a later failure still leaves the object's DN on the
  // record; fill sets it again.
  dn_ = dn;
  std::vector<std::string> keywords = readList(session, object, "keywords", status);
  if (status != 0) ZENDRAL_THROW_QAPI(status, "Unable to get keywords attribute for %s", dn.c_str());
  // The keywords are checked before the bindings are read, as a bad object needs no more look-ups.
  fill(dn, keywords, {});
  std::vector<std::string> bindings = readList(session, object, "ServiceBindingInformation", status);
  if (status != 0) ZENDRAL_THROW_QAPI(status, "Unable to get ServiceBindingInformation attribute for %s", dn.c_str());
  // fill has just cleared instances_ with an empty binding list, so these appends leave exactly
  // this object's service instances.
  CreateInstances(bindings, instances_);
}

void InstallationInfo::fill(const std::string& dn, const std::vector<std::string>& keywords,
                            const std::vector<std::string>& bindingValues) {
  // On a version failure only dn_ has changed. On a missing name, installationId_ and
  // installationName_ already hold the object's values. instances_ is rebuilt only after both
  // checks pass, so a failed fill keeps the old instances.
  dn_ = dn;
  std::string version, id, name;
  bool haveVersion = false, haveId = false, haveName = false;
  for (const std::string& keyword : keywords) {
    // A malformed keyword, such as "InstallationName" with no value or "InstallationName:a:b",
    // throws from splitCrammedPair and ends the whole fill.
    auto [key, value] = splitCrammedPair(keyword);
    // The first keyword with a key wins.
    if (key == "Version" && !haveVersion) version = value, haveVersion = true;
    else if (key == "InstallationId" && !haveId) id = value, haveId = true;
    else if (key == "InstallationName" && !haveName) name = value, haveName = true;
  }
  // Exact byte comparison: a different case, a trailing space or a missing Version keyword all
  // fail here, before the name is checked.
  if (version != kInstallationVersion)
    QFW_THROW(qfw::SystemException, 0, "Object %s doesn't have the expected version %s", dn.c_str(),
              kInstallationVersion);
  // An absent identifier keyword is allowed and leaves installationId_ empty.
  installationId_ = id;
  installationName_ = name;
  if (installationName_.empty())
    QFW_THROW(qfw::SystemException, 0, "Object %s is missing %s keyword", dn.c_str(), "InstallationName");
  instances_.clear();
  // Bad and non-service bindings are dropped by CreateInstances rather than failing the fill.
  CreateInstances(bindingValues, instances_);
}

std::vector<std::string> InstallationInfo::instanceTexts() const {
  std::vector<std::string> texts;
  // Instance order is kept, so the same instances in a different order count as different content.
  for (const InstancePtr& instance : instances_) texts.push_back(instance->toString());
  return texts;
}

bool InstallationInfo::sameContent(const InstallationInfo& other) const {
  // The DN, GUID and domain are left out, so the same installation found at two locations has the
  // same content.
  return installationName_ == other.installationName_ && installationId_ == other.installationId_ &&
         instanceTexts() == other.instanceTexts();
}

bool InstallationInfo::operator<(const InstallationInfo& other) const {
  if (installationName_ != other.installationName_) return installationName_ < other.installationName_;
  if (installationId_ != other.installationId_) return installationId_ < other.installationId_;
  // Same name and identifier: rare, so the instance texts are built only here.
  std::vector<std::string> mine = instanceTexts(), theirs = other.instanceTexts();
  // Instance texts compare lexicographically, then the DN, GUID and domain. Records at different
  // locations therefore never compare as equivalent; only records equal in all six parts do.
  return std::tie(mine, dn_, guid_, domain_) < std::tie(theirs, other.dn_, other.guid_, other.domain_);
}

}  // namespace zendral
