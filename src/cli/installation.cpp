#include "cli/installation.h"

#include <algorithm>

#include "config/settings.h"
#include "directory/distinguished_name.h"
#include "directory/group_policy.h"
#include "directory/qapi_loader.h"
#include "log/logger.h"
#include "qfw/exceptions.h"
#include "qfw/guid.h"

namespace vx::cli {
namespace {

using zendral::InstallationInfo;
using zendral::InstallationList;
using zendral::InstallationPtr;
using zendral::QapiLoader;

constexpr const char* kSource = "cli_common";

[[noreturn]] void throwQapi(int32_t status, const char* text) { zendral::throwQapiError(kSource, 0, status, text); }

// Closes what the walk opened, also when an exception leaves it.
struct SessionGuard {
  qks_session_t session = nullptr;
  ~SessionGuard() {
    if (session) QapiLoader::instance().qksSessionClose(session);
  }
};
struct SearchGuard {
  qks_search_t search = nullptr;
  ~SearchGuard() {
    if (search) QapiLoader::instance().qksLdapSearchClose(search);
  }
};
struct ObjectGuard {
  qks_object_t object = nullptr;
  ~ObjectGuard() { reset(); }
  void reset() {
    if (object) QapiLoader::instance().qksFreeObject(object);
    object = nullptr;
  }
};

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
InstallationPtr loadListedInstallation(QapiLoader& qapi, qks_session_t session, qks_object_t object) {
  std::string dn, guidText;
  int32_t status = 0;
  if (!readStringAttribute(qapi, session, object, "_dn", dn, status))
    throwQapi(status, "Unable to retrieve the installation's DN");
  std::string domain = zendral::domainFromDn(dn);
  std::string canonicalName = zendral::canonicalNameFromDn(dn);
  if (!readStringAttribute(qapi, session, object, "_GUID", guidText, status))
    throwQapi(status, "Unable to retrieve the installation's GUID");
  // A GUID text that does not parse spoils this entry only.
  qfw::Guid guid;
  try {
    guid = qfw::Guid::parse(guidText);
  } catch (const QFWException& e) {
    printf("Unable to retrieve information from installation SCP %s: Unable to retrieve the installation's GUID: %s\n",
           dn.c_str(), e.what());
    return nullptr;
  }
  QLOG(qfw::getLogger("cli.vxcontrol"), Debug, "Found installation SCP %s (%s)", canonicalName.c_str(),
       guid.toString().c_str());
  auto installation = std::make_shared<InstallationInfo>(guid, domain);
  try {
    installation->Load();
  } catch (const QFWException& e) {
    printf("Unable to retrieve information from installation SCP %s: %s\n", dn.c_str(), e.what());
    return nullptr;
  }
  return installation;
}

// The policy installation is in force: tell so (or that it cannot be found).
int refuseForPolicy(const zendral::DirectoryIdentity& policy) {
  try {
    InstallationInfo installation(policy.guid, policy.domain);
    installation.Load();
    printf("This machine has been configured through group policy to use installation '%s'.\n",
           installation.installationName().c_str());
    printf("You may not override this configuration locally.\n");
  } catch (const std::exception&) {
    printf("This machine has been configured through group policy to use an installation with GUID %s; however, "
           "no matching installation could be found in Active Directory.  Please fix the group policy setting for "
           "the installation.\n",
           policy.guid.toString().c_str());
  }
  return 2;
}

}  // namespace

int setInstallation(const std::string& name) {
  zendral::DirectoryIdentity policy;
  try {
    policy = zendral::readInstallationPolicy();
  } catch (const qfw::BadDataException& e) {
    printf("Failed to set installation: %s\n", e.what());
    return 2;
  }
  if (policy.isSet()) return refuseForPolicy(policy);

  InstallationList installations;
  try {
    installations = getAvailableInstallations();
  } catch (const std::exception& e) {
    printf("Error while getting available installations: %s\n", e.what());
    return 2;
  }
  auto match = std::find_if(installations.begin(), installations.end(),
                            [&](const InstallationPtr& i) { return i->installationName() == name; });
  if (match == installations.end()) {
    printf("The installation name '%s' is not valid.\n", name.c_str());
    printInstallations(installations);
    return 2;
  }
  vx::settings::writeSettingFile("vx.installation.id", (*match)->installationId(), false, kInstallationSettingsDir);
  vx::settings::writeSettingFile("vx.installation.name", name, true, kInstallationSettingsDir);
  return 0;
}

InstallationList getAvailableInstallations() {
  static const char* const attributes[] = {"keywords", "ServiceBindingInformation", nullptr};
  static const std::string filter =
      qfw::formatMessage("(%s=%s:%s)", "keywords", "Version", zendral::kInstallationVersion);
  QapiLoader& qapi = QapiLoader::checked();

  SessionGuard session;
  int32_t status = qapi.qksSessionOpen(1, 21, &session.session);
  if (status != 0) {
    session.session = nullptr;
    throwQapi(status, "Unable to connect to ksagent");
  }
  SearchGuard search;
  status = qapi.searchAllDomains(session.session, filter.c_str(), "", const_cast<const char**>(attributes), 2, 0, 0,
                                 &search.search);
  if (status != 0) {
    search.search = nullptr;
    throwQapi(status, "Unable to search for Installation information in Active Directory");
  }
  ObjectGuard object;
  status = qapi.qksLdapSearchNext(search.search, &object.object);
  if (status != 0) {
    object.object = nullptr;
    throwQapi(status, "Unable to find any service information in Active Directory");
  }
  InstallationList installations;
  for (;;) {
    if (InstallationPtr installation = loadListedInstallation(qapi, session.session, object.object))
      installations.push_back(std::move(installation));
    object.reset();
    status = qapi.qksLdapSearchNext(search.search, &object.object);
    if (status == QKS_E_NO_MORE) {
      object.object = nullptr;
      break;
    }
    if (status != 0) {
      object.object = nullptr;
      throwQapi(status, "Unable to get next service information from Active Directory");
    }
  }
  return installations;
}

void printInstallations(InstallationList list, FILE* out) {
  if (list.empty()) {
    fputs("No installations have been configured in Active Directory\n", out);
    return;
  }
  fputs("Valid installations:\n", out);
  std::stable_sort(list.begin(), list.end(), [](const InstallationPtr& a, const InstallationPtr& b) { return *a < *b; });
  const InstallationInfo* previous = nullptr;
  for (const InstallationPtr& installation : list) {
    const std::string& name = installation->installationName();
    bool sameName = previous && previous->installationName() == name;
    if (sameName && previous->sameContent(*installation)) {
      fprintf(out, "   %s (duplication of the previous at different location)\n", name.c_str());
    } else if (sameName) {
      fprintf(out, "   %s\n", name.c_str());
      fputs("      Error: This entry has the same name as the previous installation \n", out);
      fputs("      but the content is different. \n", out);
      fputs("      Run 'vxinfo -d' as root to get more information.\n", out);
    } else {
      fprintf(out, "   %s\n", name.c_str());
    }
    previous = installation.get();
  }
}

}  // namespace vx::cli
