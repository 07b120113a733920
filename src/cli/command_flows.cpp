// Per-command actions of the front end: the -c PATH query and the -d -c PATH
// flow with its events; enable, disable all, suspend and resume run in the host layer.
#include "cli/command_flows.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "host/audit_trail.h"
#include "host/commands.h"
#include "host/shells.h"
#include "host/suspend.h"
#include "qfw/exceptions.h"
#include "qfw/io.h"

namespace vx::cli {
namespace {

// Whether the tracking file lists `path`. A command that is not audited
// needs nothing from the file, so one that cannot be read lists nothing.
bool listedInTrackingFile(const std::string& path, const host::RunContext& to) {
  try {
    std::vector<std::string> entries = host::ReadTrackingFile(to);
    return std::binary_search(entries.begin(), entries.end(), path);
  } catch (const QFWException&) {
    return false;
  }
}

}  // namespace

int queryCommandAuditing(const std::string& path, const host::RunContext& to) {
  if (host::IsProductShell(path, true, to)) {
    qfw::writeText(to.out, "Vexilor has enabled auditing of " + path + "\n");
    return 0;
  }
  qfw::writeText(to.out, "Vexilor has not enabled auditing of " + path + "\n");
  return 2;
}

int disableCommandAuditing(const std::string& path, const host::RunContext& to) {
  std::string failure;
  int status = 0;
  switch (host::commandDisableState(path, false, to)) {
    case host::CommandDisableState::Audited:
      try {
        if (!host::UnwrapCommand(path, false, to)) status = 2;
      } catch (const QFWException& e) {
        qfw::writeText(to.err, "Error while disabling " + path + ": " + e.what() + "\n");
        failure = e.what();
      }
      break;
    case host::CommandDisableState::Missing:
      qfw::writeText(to.out, "Unable to disable auditing of " + path + ": File not found.\n");
      failure = "File " + path + " not found";
      break;
    case host::CommandDisableState::NotAudited:
      // A tracked command whose wrapper a new program replaced: what the
      // tool moved aside goes, and so does the entry.
      if (host::ReplacedCommand r = host::ForgetReplacedCommand(path, to); r != host::ReplacedCommand::No) {
        if (r == host::ReplacedCommand::Failed) status = 2;
        break;
      }
      if (to.verbose) {
        qfw::writeText(to.out, "Command " + path + " is not being audited.\n");
        failure = "Command " + path + " is not being audited";
      }
      if (!host::DropSecondNameAside(path, to)) status = 2;
      if (!listedInTrackingFile(path, to)) break;
      try {
        host::DropUnwrappedTrackingEntries(to);  // an interrupted unwrap left its entry
      } catch (const QFWException& e) {
        qfw::writeText(to.err, "Error while disabling " + path + ": " + e.what() + "\n");
        failure = e.what();
      }
      break;
    case host::CommandDisableState::AuditedThroughResolution:
      break;
  }
  if (failure.empty()) {
    host::sendCommandsEvent(host::kEventDisableDone, "", path);
    return status;
  }
  host::sendCommandsEvent(host::kEventDisableFailed, failure, path);
  return 2;
}


}  // namespace vx::cli
