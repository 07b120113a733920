// Binding the host to an installation published in the directory (-i NAME),
// and printing the installations found there.
#include "cli/installation.h"

#include <algorithm>

#include "config/settings.h"
#include "directory/group_policy.h"
#include "directory/installation_search.h"
#include "qfw/exceptions.h"

namespace vx::cli {
namespace {

using zendral::InstallationInfo;
using zendral::InstallationList;
using zendral::InstallationPtr;

// The policy installation is in force: tell so (or that it cannot be found).
int refuseForPolicy(const zendral::DirectoryIdentity& policy, FILE* out) {
  // Both the construction and Load sit inside the try, so a failure in either one gives the text
  // naming only the GUID.
  try {
    InstallationInfo installation(policy.guid, policy.domain);
    installation.Load();
    fprintf(out, "This machine has been configured through group policy to use installation '%s'.\n",
            installation.installationName().c_str());
    fprintf(out, "You may not override this configuration locally.\n");
  } catch (const std::exception&) {
    fprintf(out,
            "This machine has been configured through group policy to use an installation with GUID %s; however, "
            "no matching installation could be found in Active Directory.  Please fix the group policy setting for "
            "the installation.\n",
            policy.guid.toString().c_str());
  }
  // The status is 2 in both branches: the policy binding stands whether or not its installation
  // could be loaded.
  return 2;
}

}  // namespace

int setInstallation(const std::string& name, FILE* out) {
  zendral::DirectoryIdentity policy;
  try {
    // Only BadDataException is caught here; any other exception leaves setInstallation uncaught.
    policy = zendral::readInstallationPolicy();
  } catch (const qfw::BadDataException& e) {
    fprintf(out, "Failed to set installation: %s\n", e.what());
    return 2;
  }
  // A set policy refuses every local name before the directory is searched.
  if (policy.isSet()) return refuseForPolicy(policy, out);

  InstallationList installations;
  try {
    // Entries that fail to load have already been reported on out and skipped; only a thrown
    // failure stops the binding.
    installations = getAvailableInstallations(out);
  } catch (const std::exception& e) {
    fprintf(out, "Error while getting available installations: %s\n", e.what());
    return 2;
  }
  // The list is not sorted, so when names repeat, the first entry in the order the directory
  // returned is the one bound.
  auto match = std::find_if(installations.begin(), installations.end(),
                            [&](const InstallationPtr& i) { return i->installationName() == name; });
  if (match == installations.end()) {
    fprintf(out, "The installation name '%s' is not valid.\n", name.c_str());
    printInstallations(installations, out);
    return 2;
  }
  // The id comes from the matched entry. The name written is the one asked for, which equals that
  // entry's name.
  vx::settings::writeSettingFile("vx.installation.id", (*match)->installationId(), false, kInstallationSettingsDir);
  vx::settings::writeSettingFile("vx.installation.name", name, true, kInstallationSettingsDir);
  return 0;
}

InstallationList getAvailableInstallations(FILE* out) {
  return zendral::findInstallations([out](const std::string& dn, const char* why) {
    fprintf(out, "Unable to retrieve information from installation SCP %s: %s\n", dn.c_str(), why);
  });
}

InstallationList sortedInstallations(InstallationList list) {
  // stable_sort keeps same-name entries in the order found. The duplicate check in
  // printInstallations depends on this, since it only compares each entry with the one just before
  // it.
  std::stable_sort(list.begin(), list.end(),
                   [](const InstallationPtr& a, const InstallationPtr& b) { return *a < *b; });
  return list;
}

void printInstallations(InstallationList list, FILE* out) {
  if (list.empty()) {
    fputs("No installations have been configured in Active Directory\n", out);
    return;
  }
  fputs("Valid installations:\n", out);
  // Points into the sorted temporary of the range-for, which lives until the loop ends.
  const InstallationInfo* previous = nullptr;
  for (const InstallationPtr& installation : sortedInstallations(std::move(list))) {
    const std::string& name = installation->installationName();
    bool sameName = previous && previous->installationName() == name;
    // For names A, A and A, where the second copies the first and the third differs: the second
    // prints "duplication", and the third, compared with the second, prints the error.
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
