// Per-command actions of the front end: the -c PATH query and the -d -c PATH
// flow with its events; enable, disable all, suspend and resume run in the host layer.
#include "cli/command_flows.h"

#include <cstdio>

#include "config/process_state.h"
#include "host/audit_trail.h"
#include "host/commands.h"
#include "host/shells.h"
#include "host/suspend.h"
#include "qfw/exceptions.h"

namespace vx::cli {

namespace {
void say(FILE* stream, const std::string& text) { fwrite(text.data(), 1, text.size(), stream); }
}  // namespace

int queryCommandAuditing(const std::string& path) {
  if (host::IsProductShell(path, true)) {
    say(stdout, "Vexilor has enabled auditing of " + path + "\n");
    return 0;
  }
  say(stdout, "Vexilor has not enabled auditing of " + path + "\n");
  return 2;
}

int disableCommandAuditing(const std::string& path) {
  std::string failure;
  int status = 0;
  switch (host::commandDisableState(path, false)) {
    case host::CommandDisableState::Audited:
      try {
        if (!host::UnwrapCommand(path, false)) status = 2;
      } catch (const QFWException& e) {
        say(stderr, "Error while disabling " + path + ": " + e.what() + "\n");
        failure = e.what();
      }
      break;
    case host::CommandDisableState::Missing:
      say(stdout, "Unable to disable auditing of " + path + ": File not found.\n");
      failure = "File " + path + " not found";
      break;
    case host::CommandDisableState::NotAudited:
      if (processState.verboseFlag) {
        say(stdout, "Command " + path + " is not being audited.\n");
        failure = "Command " + path + " is not being audited";
      }
      try {
        host::DropUnwrappedTrackingEntries();  // an interrupted unwrap may have left its entry
      } catch (const QFWException& e) {
        say(stderr, "Error while disabling " + path + ": " + e.what() + "\n");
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

int enableCommandAuditing(const std::string& path) {
  std::string copy = path.substr(0, kPathBufferSize - 1);
  return host::EnableCommandAuditing(copy);
}

int disableAllCommandAuditing() { return host::DisableAllCommandAuditing(); }
int suspendCommandAuditing() { return host::SuspendCommandAuditing(); }
int resumeCommandAuditing() { return host::ResumeCommandAuditing(); }

}  // namespace vx::cli
