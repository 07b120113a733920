#include "cli/drift_flows.h"

#include <string>

#include "log/logger.h"
#include "qfw/io.h"

namespace vx::cli {

std::string findingLine(const host::DriftFinding& finding) {
  return finding.code + " " + finding.path + ": " + finding.repair;
}

int verifyHost(const host::RunContext& run) {
  auto log = qfw::getLogger("cli.vxcontrol");
  host::DriftReport report = host::FindDrift(run);
  for (const auto& finding : report.findings) qfw::writeText(run.out, findingLine(finding) + "\n");
  for (const auto& unchecked : report.unchecked) qfw::writeText(run.err, "Unable to check " + unchecked + "\n");
  QLOG(log, Info, "Verify: %zu finding(s), %zu part(s) not checked.", report.findings.size(),
       report.unchecked.size());
  if (!report.unchecked.empty()) return 2;
  if (!report.findings.empty()) return 1;
  qfw::writeText(run.out, "The host matches what vxcontrol recorded.\n");
  return 0;
}

}  // namespace vx::cli
