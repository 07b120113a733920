#include "cli/drift_flows.h"

#include <string>

#include "log/logger.h"
#include "qfw/io.h"

namespace vx::cli {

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
  if (status == 0) qfw::writeText(run.out, "The host matches what vxcontrol recorded.\n");
  return status;
}

}  // namespace vx::cli
