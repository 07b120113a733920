// The status report (-q, and a run without options): the installation
// binding, the installations offered, the NSS line and the audited links.
#include "cli/status_report.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

#include "cli/installation.h"
#include "cli/nss_status.h"
#include "config/properties2.h"
#include "config/setting_keys.h"
#include "directory/group_policy.h"
#include "directory/installation_info.h"
#include "host/shells.h"
#include "log/logger.h"
#include "qfw/io.h"
#include "qfw/path.h"
#include "qfw/exceptions.h"

namespace vx::cli {
namespace {

using zendral::InstallationInfo;

// The local binding; a host that never had one (no key-set file) has none.
std::string localInstallationSetting() {
  std::string idFile = std::string(kInstallationSettingsDir) + "kset.vx.installation.id";
  struct stat st;
  if (lstat(idFile.c_str(), &st) != 0 && errno == ENOENT) return {};
  return zendral::currentInstallationId(zendral::kBindingDirectory);
}

// Prints how the host is bound; false when it is not bound, so the listing follows.
bool reportBinding(const qfw::LoggerPtr& log, FILE* out) {
  try {
    zendral::DirectoryIdentity policy = zendral::readInstallationPolicy();
    if (policy.isSet()) {
      InstallationInfo installation(policy.guid, policy.domain);
      installation.Load();
      fprintf(out, "This machine has been configured through group policy to use installation '%s'\n",
              installation.installationName().c_str());
      return true;
    }
    std::string id = localInstallationSetting();
    if (!id.empty()) {
      InstallationInfo installation(InstallationInfo::ById{}, id);
      installation.Load();
      fprintf(out, "This machine has been configured locally to use installation '%s'\n",
              installation.installationName().c_str());
      return true;
    }
    fprintf(out, "The installation has not been configured for this machine.\n");
  } catch (const std::exception& e) {
    std::string text = std::string("Error while loading installation information: ") + e.what();
    QLOG(log, Info, "%s", text.c_str());
    fprintf(out, "%s\n", text.c_str());
  }
  return false;
}

void reportAvailableInstallations(const qfw::LoggerPtr& log, FILE* out) {
  try {
    printInstallations(getAvailableInstallations(out), out);
  } catch (const std::exception& e) {
    std::string text = std::string("Error while getting available installations: ") + e.what();
    QLOG(log, Info, "%s", text.c_str());
    fprintf(out, "%s\n", text.c_str());
  }
}

// Valid login shells that are links to the product shell, in byte order.
std::vector<std::string> auditedLinks(const host::RunContext& run) {
  std::vector<std::string> links;
  std::string target;
  for (const std::string& shell : vx::host::GetValidShells(true, true, true, true, run))
    if (qfw::readSymlink(shell, target) == 0 && vx::host::IsProductShell(shell, true, run)) links.push_back(shell);
  std::sort(links.begin(), links.end());
  return links;
}

// The link target, when it names something other than the product shell.
bool shownTarget(const std::string& entry, const std::string& shellName, std::string& target) {
  if (qfw::readSymlink(entry, target) != 0) return false;
  return target != shellName && qfw::baseName(target) != shellName;
}

void printAuditedLinks(const host::RunContext& run) {
  std::vector<std::string> links = auditedLinks(run);
  if (links.empty()) {
    fprintf(run.out, "Vexilor is not configured for per command auditing.\n");
    return;
  }
  fprintf(run.out, "Vexilor is configured to audit the following command(s): \n");
  std::string shellName = run.config().getString(kProductShellName.key, kProductShellName.fallback);
  for (const std::string& entry : links) {
    std::string target;
    if (shownTarget(entry, shellName, target))
      fprintf(run.out, "   %s (linked to %s)\n", entry.c_str(), target.c_str());
    else
      fprintf(run.out, "   %s\n", entry.c_str());
  }
  fprintf(run.out, "\n");
}

// The link report, or why it could not be made (an unreadable shell list):
// the query still ends with status 0.
void reportAuditedLinks(const host::RunContext& run, const qfw::LoggerPtr& log) {
  try {
    printAuditedLinks(run);
  } catch (const std::exception& e) {
    std::string text = std::string("Error while listing the audited commands: ") + e.what();
    QLOG(log, Info, "%s", text.c_str());
    fprintf(run.out, "%s\n", text.c_str());
  }
}

}  // namespace

int runStatusQuery(const host::RunContext& run) {
  qfw::LoggerPtr log = qfw::getLogger("cli.vxcontrol");
  QLOG(log, Debug, "Query audit daemon status.");
  if (!reportBinding(log, run.out)) reportAvailableInstallations(log, run.out);
  fflush(run.out);
  printNssStatus(run);
  fflush(run.out);
  reportAuditedLinks(run, log);
  return 0;
}

}  // namespace vx::cli
