// The flows of --json: gather, tell the errors on the err stream, write the
// object on the out stream, end with the status of the run without --json.
#include "cli/json_report.h"

#include <cstdio>
#include <optional>
#include <string>

#include "cli/drift_flows.h"
#include "cli/host_state.h"
#include "cli/state_json.h"
#include "host/shells.h"
#include "qfw/io.h"

namespace vx::cli {
namespace {

void printJson(const std::string& text, const host::RunContext& run) {
  qfw::writeText(run.out, text + "\n");
  fflush(run.out);
}

void writeError(const std::optional<std::string>& text, const char* prefix, const host::RunContext& run) {
  if (text) qfw::writeText(run.err, prefix + *text + "\n");
}

// What the status report tells as failures, on the err stream only. A
// record file that cannot be read is among what could not be checked.
void printStateErrors(const HostState& state, const host::RunContext& run) {
  const InstallationState& installation = state.installation;
  writeError(installation.error, "Error while loading installation information: ", run);
  for (const std::string& note : installation.unloadable) qfw::writeText(run.err, note + "\n");
  writeError(installation.listingError, "Error while getting available installations: ", run);
  if (state.sessions.daemon.state == NssAnswer::Unknown)
    qfw::writeText(run.err, "Fail to query daemon: " + state.sessions.daemon.error + "\n");
  writeError(state.sessions.auditedLinksError, "Error while listing the audited commands: ", run);
  for (const std::string& unchecked : state.drift.unchecked) qfw::writeText(run.err, uncheckedLine(unchecked));
}

int statusReport(const Invocation&, const host::RunContext& run) {
  HostState state = gatherHostState(run);
  printStateErrors(state, run);
  printJson(hostStateJson(state), run);
  return 0;
}

int commandReport(const Invocation& invocation, const host::RunContext& run) {
  printJson(commandJson(commandState(invocation.commandPath, run)), run);
  // The status of the query without --json.
  return host::IsProductShell(invocation.commandPath, true, run) ? 0 : 2;
}

int verifyReport(const Invocation&, const host::RunContext& run) {
  host::DriftReport report = findDrift(run);
  int status = verifyStatus(report);
  printJson(verifyJson(report, status), run);
  return status;
}

// The repair flows' own texts for the operator go to the err stream: the
// out stream holds the report alone. The findings not repaired are told
// there too, as without --json.
int repairReport(const Invocation&, const host::RunContext& run) {
  host::RunContext toErr = run;
  toErr.out = run.err;
  RepairOutcome outcome = repairDrift(toErr);
  printRepairOutcome(outcome, nullptr, run);
  printJson(repairJson(outcome), run);
  return outcome.status();
}

}  // namespace

JsonReport jsonReportOf(Action action) {
  switch (action) {
    case Action::Query: return statusReport;
    case Action::CommandQuery: return commandReport;
    case Action::Verify: return verifyReport;
    case Action::Repair: return repairReport;
    default: return nullptr;
  }
}

}  // namespace vx::cli
