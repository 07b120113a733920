// The status report (-q, and a run without options): the installation
// binding, the installations offered, the NSS line and the audited links.
#include "cli/status_report.h"

#include <cstdio>

#include "cli/host_state.h"
#include "cli/installation.h"
#include "cli/nss_status.h"
#include "config/properties2.h"
#include "config/setting_keys.h"
#include "log/logger.h"
#include "qfw/path.h"

namespace vx::cli {
namespace {

// How the host is bound; without a binding, the installations offered.
void printBinding(const InstallationState& state, FILE* out) {
  if (state.error) {
    fprintf(out, "Error while loading installation information: %s\n", state.error->c_str());
  } else if (state.binding == Binding::GroupPolicy) {
    fprintf(out, "This machine has been configured through group policy to use installation '%s'\n",
            state.name.c_str());
  } else if (state.binding == Binding::Local) {
    fprintf(out, "This machine has been configured locally to use installation '%s'\n", state.name.c_str());
  } else {
    fprintf(out, "The installation has not been configured for this machine.\n");
  }
  if (!state.listed) return;
  for (const std::string& note : state.unloadable) fprintf(out, "%s\n", note.c_str());
  if (state.listingError)
    fprintf(out, "Error while getting available installations: %s\n", state.listingError->c_str());
  else
    printInstallations(state.available, out);
}

// The link target, when it names something other than the product shell.
bool targetShown(const AuditedLink& link, const std::string& shellName) {
  return link.target != shellName && qfw::baseName(link.target) != shellName;
}

void printAuditedLinks(const host::RunContext& run) {
  std::vector<AuditedLink> links = auditedLinks(run);
  if (links.empty()) {
    fprintf(run.out, "Vexilor is not configured for per command auditing.\n");
    return;
  }
  fprintf(run.out, "Vexilor is configured to audit the following command(s): \n");
  std::string shellName = run.config().getString(kProductShellName.key, kProductShellName.fallback);
  for (const AuditedLink& link : links) {
    if (targetShown(link, shellName))
      fprintf(run.out, "   %s (linked to %s)\n", link.path.c_str(), link.target.c_str());
    else
      fprintf(run.out, "   %s\n", link.path.c_str());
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
  printBinding(gatherInstallation(), run.out);
  fflush(run.out);
  printNssStatus(run);
  fflush(run.out);
  reportAuditedLinks(run, log);
  return 0;
}

}  // namespace vx::cli
