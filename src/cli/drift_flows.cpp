#include "cli/drift_flows.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/command_flows.h"
#include "cli/session_flows.h"
#include "host/audit_trail.h"
#include "host/commands.h"
#include "host/diversion.h"
#include "host/drift_repair.h"
#include "host/wrap_state.h"
#include "log/logger.h"
#include "qfw/exceptions.h"
#include "qfw/io.h"

namespace vx::cli {
namespace {

const char* const kMatches = "The host matches what vxcontrol recorded.\n";

// One repair of the whole host: the session flows run once, whatever
// number of findings they mend.
struct Repair {
  const host::RunContext& run;
  std::optional<int> sessionsEnabled;
  std::optional<int> sessionsDisabled;
};

// A step mends one finding; true when it did what it could.
using RepairStep = bool (*)(Repair&, const host::DriftFinding&);

// The command a finding about its moved-aside name is about.
std::string commandOf(const std::string& aside) {
  std::string ext = host::wrapState.realCommandExtension;
  bool named = !ext.empty() && aside.size() > ext.size() && aside.ends_with(ext);
  return named ? aside.substr(0, aside.size() - ext.size()) : aside;
}

bool wrapAgain(Repair& r, const host::DriftFinding& f) { return host::EnableCommandAuditing(f.path, r.run) == 0; }

// A tracked command is wrapped again once its program is back.
bool putBack(Repair& r, const host::DriftFinding& f) {
  bool tracked = false;
  try {
    tracked = host::IsTracked(f.path, r.run);
  } catch (const QFWException& e) {
    qfw::writeText(r.run.err, std::string(e.what()) + "\n");
    return false;
  }
  return host::PutMovedAsideBack(f.path, r.run) && (!tracked || wrapAgain(r, f));
}

bool unwrapSuspended(Repair& r, const host::DriftFinding& f) { return disableCommandAuditing(f.path, r.run) == 0; }

// The unwrap has nothing to put back: the wrapper and its entry go, with the events of -d -c.
bool removeWrapper(Repair& r, const host::DriftFinding& f) {
  std::string reason;
  bool done = host::RemoveWrapperWithoutProgram(f.path, reason, r.run);
  host::sendCommandsEvent(done ? host::kEventDisableDone : host::kEventDisableFailed, reason, f.path);
  return done;
}

// The entry goes with the diversion a wrap registered for it.
bool dropEntry(Repair& r, const host::DriftFinding& f) {
  try {
    host::RemoveFromTrackingFile(f.path, r.run);
  } catch (const QFWException& e) {
    qfw::writeText(r.run.err, std::string(e.what()) + "\n");
    return false;
  }
  return host::RemoveCommandDiversion(f.path, r.run);
}

bool removeSecondName(Repair& r, const host::DriftFinding& f) {
  return host::RemoveSecondNameAside(commandOf(f.path), r.run);
}
bool removeOldProgram(Repair& r, const host::DriftFinding& f) {
  return host::RemoveOldProgramAside(commandOf(f.path), r.run);
}
// A failed registration is logged; the comparison after the repair tells.
bool divert(Repair& r, const host::DriftFinding& f) {
  host::DivertPackagedCommand(f.path, r.run);
  return true;
}
bool removeDiversion(Repair& r, const host::DriftFinding& f) { return host::RemoveCommandDiversion(f.path, r.run); }
bool removeSideFile(Repair& r, const host::DriftFinding& f) { return host::RemoveSideFile(f.path, r.run); }

bool enableSessions(Repair& r, const host::DriftFinding&) {
  if (!r.sessionsEnabled) r.sessionsEnabled = enableSessionAuditing(r.run);
  return *r.sessionsEnabled == 0;
}
bool disableSessions(Repair& r, const host::DriftFinding&) {
  if (!r.sessionsDisabled) r.sessionsDisabled = disableSessionAuditing(r.run);
  return *r.sessionsDisabled == 0;
}

// Every root run places the fallback shell before its flow.
bool placedByTheRun(Repair&, const host::DriftFinding&) { return true; }

struct RepairRow {
  const char* code;
  RepairStep step;  // nullptr: nothing the tool may do about it
};

// Each code with its one repair, in the order repairs are made: files left
// aside first, then the wraps (before any rewrite of the tracking file,
// which keeps only wrapped commands), the unwraps and dropped entries, and
// the session flows last.
const RepairRow kRepairs[] = {
    {host::drift::kSideFile, removeSideFile},
    {host::drift::kSecondNameAside, removeSecondName},
    {host::drift::kOldProgramAside, removeOldProgram},
    {host::drift::kProgramAsideOnly, putBack},
    {host::drift::kTrackedNotWrapped, wrapAgain},
    {host::drift::kDiversionMissing, divert},
    {host::drift::kWrappedNotTracked, wrapAgain},
    {host::drift::kSuspendedWrapped, unwrapSuspended},
    {host::drift::kWrapperWithoutProgram, removeWrapper},
    {host::drift::kTrackedMissing, dropEntry},
    {host::drift::kDiversionLeft, removeDiversion},
    {host::drift::kTrackedStale, dropEntry},
    {host::drift::kProductShellUnlisted, enableSessions},
    {host::drift::kTwinShellMissing, enableSessions},
    {host::drift::kTwinShellUnlisted, enableSessions},
    {host::drift::kNssModuleMissing, enableSessions},
    {host::drift::kNssModuleWhileDisabled, disableSessions},
    {host::drift::kFallbackShellMissing, placedByTheRun},
    {host::drift::kProductShellMissing, nullptr},
    {host::drift::kConfigurationIgnored, nullptr},
};

// The row of a code; past the end for a code no row lists.
const RepairRow* rowOf(const std::string& code) {
  return std::find_if(std::begin(kRepairs), std::end(kRepairs), [&](const RepairRow& row) { return code == row.code; });
}

// Makes each finding's repair; those whose step did what it could.
std::vector<host::DriftFinding> mend(const std::vector<host::DriftFinding>& findings, Repair& r) {
  std::vector<host::DriftFinding> ordered = findings;
  std::stable_sort(ordered.begin(), ordered.end(), [](const host::DriftFinding& a, const host::DriftFinding& b) {
    return rowOf(a.code) < rowOf(b.code);
  });
  std::vector<host::DriftFinding> done;
  for (const auto& finding : ordered) {
    const RepairRow* row = rowOf(finding.code);
    if (row != std::end(kRepairs) && row->step && row->step(r, finding)) done.push_back(finding);
  }
  return done;
}

bool among(const std::vector<host::DriftFinding>& list, const host::DriftFinding& finding) {
  return std::find(list.begin(), list.end(), finding) != list.end();
}

// Each finding the repair was about with whether it was repaired: those
// of the host before, then each the repair brought.
std::vector<std::pair<host::DriftFinding, bool>> toldFindings(const RepairOutcome& outcome) {
  std::vector<std::pair<host::DriftFinding, bool>> told;
  for (size_t i = 0; i < outcome.before.findings.size(); ++i)
    told.emplace_back(outcome.before.findings[i], outcome.repaired[i]);
  for (const auto& f : outcome.after.findings)
    if (!among(outcome.before.findings, f)) told.emplace_back(f, false);
  return told;
}

std::string outcomeLine(const host::DriftFinding& finding, bool repaired) {
  return (repaired ? "Repaired: " : "Not repaired: ") + findingLine(finding);
}

}  // namespace

std::string findingLine(const host::DriftFinding& finding) {
  return finding.code + " " + finding.path + ": " + finding.repair;
}

std::string uncheckedLine(const std::string& unchecked) { return "Unable to check " + unchecked + "\n"; }

int verifyStatus(const host::DriftReport& report) {
  if (!report.unchecked.empty()) return 2;
  return report.findings.empty() ? 0 : 1;
}

host::DriftReport findDrift(const host::RunContext& run) {
  auto log = qfw::getLogger("cli.vxcontrol");
  host::DriftReport report = host::FindDrift(run);
  for (const auto& unchecked : report.unchecked) qfw::writeText(run.err, uncheckedLine(unchecked));
  QLOG(log, Info, "Verify: %zu finding(s), %zu part(s) not checked.", report.findings.size(),
       report.unchecked.size());
  return report;
}

int verifyHost(const host::RunContext& run) {
  host::DriftReport report = findDrift(run);
  for (const auto& finding : report.findings) qfw::writeText(run.out, findingLine(finding) + "\n");
  int status = verifyStatus(report);
  if (status == 0) qfw::writeText(run.out, kMatches);
  return status;
}

int RepairOutcome::status() const {
  bool all = std::find(repaired.begin(), repaired.end(), false) == repaired.end();
  return all && after.matches() ? 0 : 2;
}

RepairOutcome repairDrift(const host::RunContext& run) {
  auto log = qfw::getLogger("cli.vxcontrol");
  RepairOutcome outcome;
  outcome.before = host::FindDrift(run);
  outcome.after = outcome.before;
  if (outcome.before.matches()) return outcome;
  Repair repair{run, std::nullopt, std::nullopt};
  std::vector<host::DriftFinding> done = mend(outcome.before.findings, repair);
  outcome.after = host::FindDrift(run);
  for (const auto& f : outcome.before.findings)
    outcome.repaired.push_back(among(done, f) && !among(outcome.after.findings, f));
  size_t left = outcome.after.unchecked.size();
  for (const auto& [finding, repaired] : toldFindings(outcome)) {
    QLOG(log, Info, "%s", outcomeLine(finding, repaired).c_str());
    left += repaired ? 0 : 1;
  }
  QLOG(log, Info, "Repair: %zu finding(s), %zu left or not checked.", outcome.before.findings.size(), left);
  return outcome;
}

void printRepairOutcome(const RepairOutcome& outcome, FILE* repairedTo, const host::RunContext& run) {
  for (const auto& [finding, repaired] : toldFindings(outcome)) {
    FILE* to = repaired ? repairedTo : run.err;
    if (to) qfw::writeText(to, outcomeLine(finding, repaired) + "\n");
  }
  for (const auto& unchecked : outcome.after.unchecked) qfw::writeText(run.err, uncheckedLine(unchecked));
}

int repairHost(const host::RunContext& run) {
  RepairOutcome outcome = repairDrift(run);
  printRepairOutcome(outcome, run.out, run);
  int status = outcome.status();
  if (status == 0) qfw::writeText(run.out, kMatches);
  return status;
}

}  // namespace vx::cli
