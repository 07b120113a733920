#include "cli/vxcontrol.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/command_flows.h"
#include "cli/drift_flows.h"
#include "cli/fallback_shell.h"
#include "cli/front_end.h"
#include "cli/installation.h"
#include "cli/json_report.h"
#include "cli/lock.h"
#include "cli/options.h"
#include "cli/session_flows.h"
#include "cli/status_report.h"
#include "cli/termination.h"
#include "config/name_settings.h"
#include "config/properties2.h"
#include "host/audit_trail.h"
#include "host/commands.h"
#include "host/drift.h"
#include "host/run_context.h"
#include "host/suspend.h"
#include "host/wrap_state.h"
#include "log/logger.h"
#include "qfw/exceptions.h"
#include "qfw/path.h"

namespace vx::cli {
namespace {

std::string argumentText(int argc, char** argv) {
  std::string text;
  for (int i = 1; i < argc; ++i) text += "a" + std::to_string(i - 1) + ":" + argv[i] + " ";
  return text;
}

// An extension that is not a plain name would move commands out of their
// folder: it stays empty, which no wrap, unwrap or restore acts on.
void readCommandExtension(const host::RunContext& run) {
  std::string extension = run.config().getString(kRealCommandExtension.key, kRealCommandExtension.fallback);
  qfw::copyPathBuffer(host::wrapState.realCommandExtension, isPlainName(extension) ? extension.c_str() : "");
}

// The event a refused run leaves for the enable/disable actions.
void sendRefusalEvent(const Invocation& invocation, const std::string& message) {
  using namespace vx::host;
  switch (invocation.action) {
    case Action::EnableSession: sendCommandsEvent(kEventEnableFailed, message, ""); break;
    case Action::DisableSession: sendCommandsEvent(kEventDisableFailed, message, ""); break;
    case Action::EnableCommand: sendCommandsEvent(kEventEnableFailed, message, invocation.commandPath); break;
    case Action::DisableCommand: sendCommandsEvent(kEventDisableFailed, message, invocation.commandPath); break;
    case Action::DisableAllCommands: sendCommandsEvent(kEventDisableFailed, message, "all commands"); break;
    default: break;
  }
}

// True for root; otherwise says why the run stops, after its event.
bool refuseNonRoot(const host::RunContext& run, const qfw::LoggerPtr& log, const Invocation& invocation,
                   const char* programPath) {
  uid_t euid = geteuid();
  if (euid == 0) return true;
  QLOG(log, Debug, "Vxcontrol is run with euid %d.", static_cast<int>(euid));
  // Started through PATH, argv[0] has no '/': it is then the name itself.
  std::string program = strchr(programPath, '/') ? qfw::baseName(programPath) : programPath;
  fprintf(run.err, "%s must be run as root.\n\n", program.c_str());
  sendRefusalEvent(invocation, program + " must be run as root");
  printUsage(run);
  return false;
}

bool movesCommands(Action action) {
  switch (action) {
    case Action::EnableCommand:
    case Action::DisableCommand:
    case Action::DisableAllCommands:
    case Action::Suspend:
    case Action::Resume:
    case Action::Repair:
    case Action::RepairAfterDpkg: return true;
    default: return false;
  }
}

// Tells about every setting that names a file and is not a plain name. The
// others take their defaults; without its extension no command is moved, so
// an action that would move one is refused: false, after its event.
bool checkNameSettings(const host::RunContext& run, const qfw::LoggerPtr& log, const Invocation& invocation) {
  bool usable = true;
  for (const Setting& setting : kNameSettings) {
    std::string value = run.config().getString(setting.key, setting.fallback);
    if (isPlainName(value)) continue;
    bool extension = std::string_view(setting.key) == kRealCommandExtension.key;
    std::string why = refusedNameText(setting, value);
    std::string text = why + (extension ? " Commands are not wrapped or unwrapped until it is corrected."
                                        : std::string(" The default \"") + setting.fallback + "\" is used.");
    fprintf(run.err, "%s\n", text.c_str());
    QLOG(log, Error, "%s", text.c_str());
    if (extension && movesCommands(invocation.action)) {
      sendRefusalEvent(invocation, why);
      usable = false;
    }
  }
  return usable;
}

bool ensureFallbackShell(const host::RunContext& run, const qfw::LoggerPtr& log) {
  if (CreateFallbackShell(run, log)) return true;
  QLOG(log, Error, "Failed to create fallback shell. Please turn on debug log and run again for details. Exit.");
  std::string name = run.config().getString(kFallbackShellName.key, kFallbackShellName.fallback);
  fprintf(run.err,
          "Unable to create fallback shell %s. Please copy a shell that is known to be good (not a link, or "
          "audited shell) to%s, then retry this operation.\n",
          name.c_str(), name.c_str());
  return false;
}

int dispatch(const host::RunContext& run, const qfw::LoggerPtr& log, const Invocation& invocation) {
  const std::string& path = invocation.commandPath;
  if (invocation.json) return jsonReportOf(invocation.action)(invocation, run);  // checked by the option parser
  switch (invocation.action) {
    case Action::Query: return runStatusQuery(run);
    case Action::EnableSession: return enableSessionAuditing(run);
    case Action::DisableSession: return disableSessionAuditing(run);
    case Action::EnableCommand: return host::EnableCommandAuditing(path, run);
    case Action::DisableCommand: return disableCommandAuditing(path, run);
    case Action::DisableAllCommands: return host::DisableAllCommandAuditing(run);
    case Action::CommandQuery: return queryCommandAuditing(path, run);
    case Action::ObsoleteLinkMode: return printObsoleteSymlinkMode(run);
    case Action::Suspend: return host::SuspendCommandAuditing(run);
    case Action::Resume: return host::ResumeCommandAuditing(run);
    case Action::Installation: return setInstallation(invocation.installationName, run.out);
    case Action::ContinueWithoutDaemon: return continueWithoutDaemon(run.out);
    case Action::HangWithoutDaemon: return DeleteContWithoutVxdFile(log) ? 0 : 2;
    case Action::Verify: return verifyHost(run);
    case Action::Repair:
    case Action::RepairAfterDpkg: return repairHost(run);
    case Action::None: break;
  }
  return printUsage(run);
}

// The repair after a dpkg run is made unless the setting turns it off or
// the tool has recorded nothing on this host; either way it is logged.
bool repairAfterDpkgWanted(const host::RunContext& run, const qfw::LoggerPtr& log) {
  std::string setting = run.config().getString(kRepairAfterDpkg.key, kRepairAfterDpkg.fallback);
  if (strcasecmp(setting.c_str(), "false") == 0 || strcasecmp(setting.c_str(), "no") == 0 || setting == "0") {
    QLOG(log, Info, "Repair after a dpkg run: turned off by %s.", kRepairAfterDpkg.key);
    return false;
  }
  if (!host::HasRecords(run)) {
    QLOG(log, Info, "Repair after a dpkg run: nothing recorded, nothing to repair.");
    return false;
  }
  return true;
}

// Runs the whole process from /, before anything is loaded: root's working
// folder is often one a user can write (a home, a download folder), and a
// library the tool loads may read files relative to it (libldap's ./ldaprc).
void leaveTheWorkingFolder() {
  if (::chdir("/") != 0) QFW_THROW_ERRNO(qfw::SystemException, errno, "Unable to change the working folder to /");
}

// The run once the configuration is loaded: options, root check, lock,
// fallback shell, then the action. The lock is held until it returns.
int runAction(host::RunContext& run, const qfw::LoggerPtr& log, int argc, char** argv) {
  Invocation invocation;
  if (std::optional<int> ended = parseOptions(argc, argv, invocation, run)) return *ended;
  run.verbose = invocation.verbose;
  if (!refuseNonRoot(run, log, invocation, argv[0])) return 1;
  RunLock lock;
  if (!lock.take()) {
    QLOG(log, Error, "Failed to take lock. Make sure no other instance is running. Exit.");
    return 2;
  }
  // Where the hook has nothing to repair it changes nothing, not even the fallback shell.
  if (invocation.action == Action::RepairAfterDpkg && !repairAfterDpkgWanted(run, log)) return 0;
  // A verify changes nothing, the fallback shell included: it reports it when it is missing.
  bool readOnly = invocation.action == Action::Verify;
  // The state reports keep what they read for the next run; the other runs
  // only use it, so what they do never depends on when the one before ran.
  run.kept.store = invocation.action == Action::Query || invocation.action == Action::CommandQuery;
  if (!(readOnly || ensureFallbackShell(run, log)) || !checkNameSettings(run, log, invocation)) return 2;
  return dispatch(run, log, invocation);
}

}  // namespace

int main2(int argc, char** argv) {
  leaveTheWorkingFolder();
  auto log = qfw::getLogger("cli.vxcontrol");
  std::unique_ptr<CProperties2> configuration = loadConfiguration();
  if (!configuration) return 2;
  host::RunContext run{.configuration = configuration.get()};
  run.kept = host::KeptFiles::onHost();
  if (log->isEnabled(qfw::LogLevel::Trace)) {
    std::string args = argumentText(argc, argv);
    QLOG(log, Trace, "%s started with args %s", argv[0], args.c_str());
  }
  umask(~0755 & 0777);
  readCommandExtension(run);
  if (SigRegisterHandler() != 0) QLOG(log, Info, "Some signal handler cannot be registered.");
  return runAction(run, log, argc, argv);
}

}  // namespace vx::cli
