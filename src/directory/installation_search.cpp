// Finding every installation published in the directory: one search across
// all domains, each object found loaded as an installation record.
#include "directory/installation_search.h"

#include "directory/distinguished_name.h"
#include "directory/qapi_handle.h"
#include "log/logger.h"
#include "qfw/exceptions.h"
#include "qfw/guid.h"

namespace zendral {
namespace {

// The listing is part of the front end's flows: its failures carry the front
// end's source name and its records the front end's logger.
constexpr const char* kSource = "cli_common";
constexpr const char* kLoggerName = "cli.vxcontrol";

[[noreturn]] void throwQapi(int32_t status, const char* text) { throwQapiError(kSource, 0, status, text); }

bool readStringAttribute(QapiLoader& qapi, qks_session_t session, qks_object_t object, const char* name,
                         std::string& value, int32_t& status) {
  char* text = nullptr;
  status = qapi.qksGetAttributeStr(session, object, name, &text);
  if (status != 0) return false;
  value = text ? text : "";
  if (text) qapi.qksFreeString(text);
  return true;
}

// One search result turned into a loaded record; null when it cannot be loaded.
InstallationPtr loadListedInstallation(QapiLoader& qapi, qks_session_t session, qks_object_t object,
                                       const UnloadableInstallation& unloadable) {
  std::string dn, guidText;
  int32_t status = 0;
  if (!readStringAttribute(qapi, session, object, "_dn", dn, status))
    throwQapi(status, "Unable to retrieve the installation's DN");
  std::string domain = domainFromDn(dn);
  std::string canonicalName = canonicalNameFromDn(dn);
  if (!readStringAttribute(qapi, session, object, "_GUID", guidText, status))
    throwQapi(status, "Unable to retrieve the installation's GUID");
  // A GUID text that does not parse spoils this entry only.
  qfw::Guid guid;
  try {
    guid = qfw::Guid::parse(guidText);
  } catch (const QFWException& e) {
    unloadable(dn, (std::string("Unable to retrieve the installation's GUID: ") + e.what()).c_str());
    return nullptr;
  }
  QLOG(qfw::getLogger(kLoggerName), Debug, "Found installation SCP %s (%s)", canonicalName.c_str(),
       guid.toString().c_str());
  auto installation = std::make_shared<InstallationInfo>(guid, domain);
  try {
    installation->Load();
  } catch (const QFWException& e) {
    unloadable(dn, e.what());
    return nullptr;
  }
  return installation;
}

}  // namespace

InstallationList findInstallations(const UnloadableInstallation& unloadable) {
  static const std::string filter = qfw::formatMessage("(%s=%s:%s)", "keywords", "Version", kInstallationVersion);
  QapiLoader& qapi = QapiLoader::checked();

  QapiSession session;
  openSession(qapi, session, kSource, 0);
  QapiSearch search;
  int32_t status = qapi.searchAllDomains(session.get(), filter.c_str(), "", installationAttributes(), kQapiScopeSubtree, 0, 0,
                                 search.out());
  if (status != 0) {
    search.forget();
    throwQapi(status, "Unable to search for Installation information in Active Directory");
  }
  QapiObject object;
  status = qapi.qksLdapSearchNext(search.get(), object.out());
  if (status != 0) {
    object.forget();
    throwQapi(status, "Unable to find any service information in Active Directory");
  }
  InstallationList installations;
  for (;;) {
    if (InstallationPtr installation = loadListedInstallation(qapi, session.get(), object.get(), unloadable))
      installations.push_back(std::move(installation));
    status = qapi.qksLdapSearchNext(search.get(), object.out());
    if (status == QKS_E_NO_MORE) {
      object.forget();
      break;
    }
    if (status != 0) {
      object.forget();
      throwQapi(status, "Unable to get next service information from Active Directory");
    }
  }
  return installations;
}

}  // namespace zendral
