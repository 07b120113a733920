// One installation published in the directory: found by identifier, by name
// or by object GUID, checked for its version, with its service instances.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "directory/instance.h"
#include "directory/qapi_api.h"
#include "log/logger.h"
#include "qfw/guid.h"

namespace zendral {

inline constexpr const char* kInstallationVersion = "Quorvane.Zendral.Installation.1";

class InstallationInfo {
 public:
  struct ById {};
  struct ByName {};
  InstallationInfo(ById, std::string installationId);
  InstallationInfo(ByName, std::string installationName);
  InstallationInfo(const qfw::Guid& guid, std::string domain);

  // Fills the record from the directory: by identifier, else by name, else by GUID.
  void Load();
  void LoadFromInstallationId(qks_session_t session);
  void LoadFromInstallationName(qks_session_t session);
  void LoadFromGuid(qks_session_t session);

  // The content of one installation object: its DN, "keywords" and
  // "ServiceBindingInformation" values. Checks the version keyword.
  void fill(const std::string& dn, const std::vector<std::string>& keywords,
            const std::vector<std::string>& bindingValues);

  const qfw::Guid& guid() const { return guid_; }
  const std::string& domain() const { return domain_; }
  const std::string& installationId() const { return installationId_; }
  const std::string& installationName() const { return installationName_; }
  const InstanceList& instances() const { return instances_; }
  const std::string& dn() const { return dn_; }

  // Same identifier, name and instances (the object's location does not count).
  bool sameContent(const InstallationInfo& other) const;
  // Name first (byte order), then the content, then the location.
  bool operator<(const InstallationInfo& other) const;

 private:
  void searchAndFill(qks_session_t session, const char* key, const std::string& value, bool fallback,
                     const char* what);
  void fillFromObject(qks_session_t session, qks_object_t object);
  std::vector<std::string> instanceTexts() const;

  qfw::Guid guid_;
  std::string domain_;
  std::string installationId_;
  std::string installationName_;
  InstanceList instances_;
  std::string dn_;
  qfw::LoggerPtr log_;
};

using InstallationPtr = std::shared_ptr<InstallationInfo>;
using InstallationList = std::vector<InstallationPtr>;

// The attributes every installation search asks for (null-terminated).
const char** installationAttributes();

}  // namespace zendral
