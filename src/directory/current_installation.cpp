// The host's current installation: the recorded binding, or the default
// installation looked up in the directory and recorded.
#include "config/settings.h"
#include "directory/group_policy.h"
#include "directory/installation_info.h"

namespace zendral {

std::string currentInstallationId(const std::string& directory) {
  std::string dir = directory;
  if (dir.empty() || dir.back() != '/') dir += '/';
  std::string id = vx::settings::readSettingFile("vx.installation.id", dir);
  if (!id.empty()) return id;
  InstallationInfo installation(InstallationInfo::ByName{}, kDefaultInstallationName);
  installation.Load();
  vx::settings::writeSettingFile("vx.installation.id", installation.installationId(), false, dir);
  vx::settings::writeSettingFile("vx.installation.name", installation.installationName(), true, dir);
  return installation.installationId();
}

}  // namespace zendral
