// Gathers the host's audit state for the reports from the same questions the
// status report, the command query and --verify ask; prints nothing.
#include "cli/host_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "cli/fallback_shell.h"
#include "cli/installation.h"
#include "config/properties2.h"
#include "config/setting_keys.h"
#include "directory/group_policy.h"
#include "directory/installation_search.h"
#include "host/commands.h"
#include "host/diversion.h"
#include "host/nss_hook.h"
#include "host/shells.h"
#include "host/suspend.h"
#include "host/wrap_state.h"
#include "log/logger.h"
#include "qfw/exceptions.h"
#include "qfw/io.h"

namespace vx::cli {
namespace {

using zendral::InstallationInfo;

// This uses lstat, so a dangling symbolic link counts as present; isExecutableFile below follows
// links instead.
bool present(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The local binding; a host that never had one (no key-set file) has none.
std::string localInstallationSetting() {
  std::string idFile = std::string(kInstallationSettingsDir) + "kset.vx.installation.id";
  struct stat st;
  // Only ENOENT means no binding; any other lstat failure, such as a permission error, still asks
  // for the current id.
  if (lstat(idFile.c_str(), &st) != 0 && errno == ENOENT) return {};
  return zendral::currentInstallationId(zendral::kBindingDirectory);
}

// The bound installation's name: the group policy first, else the local setting.
void loadBinding(InstallationState& state) {
  zendral::DirectoryIdentity policy = zendral::readInstallationPolicy();
  // The group policy wins, and the local setting is not read at all then. The binding is set
  // before Load, so if Load throws, gatherInstallation keeps Binding::GroupPolicy with an empty
  // name and the error text.
  if (policy.isSet()) {
    state.binding = Binding::GroupPolicy;
    InstallationInfo installation(policy.guid, policy.domain);
    installation.Load();
    state.name = installation.installationName();
    return;
  }
  std::string id = localInstallationSetting();
  if (id.empty()) return;
  state.binding = Binding::Local;
  InstallationInfo installation(InstallationInfo::ById{}, id);
  installation.Load();
  state.name = installation.installationName();
}

void listInstallations(InstallationState& state, const qfw::LoggerPtr& log) {
  // This is set before the search, so a listing that threw still reads as listed, with
  // listingError holding why.
  state.listed = true;
  try {
    // Each installation that the callback reports as unreadable adds one line to `unloadable`,
    // beside whatever the search returns.
    state.available = zendral::findInstallations([&state](const std::string& dn, const char* why) {
      state.unloadable.push_back("Unable to retrieve information from installation SCP " + dn + ": " + why);
    });
  } catch (const std::exception& e) {
    state.listingError = e.what();
    QLOG(log, Info, "Error while getting available installations: %s", e.what());
  }
}

// The entries of the shell list; the default shells stand in for a missing list.
std::vector<std::string> listedShells(const host::RunContext& run, SessionState& sessions) {
  std::string text;
  // A missing list is not an error and leaves `text` empty; any other failure is recorded and the
  // text read so far is still parsed.
  if (int err = qfw::readFileContent(run.shellList, text); err != 0 && err != -ENOENT)
    sessions.shellListError = run.shellList + ": " + strerror(-err);
  return host::ParseShellList(text);
}

ShellState shellState(const std::string& path, const std::vector<std::string>& listed) {
  return {path, std::find(listed.begin(), listed.end(), path) != listed.end(), present(path)};
}

SessionState gatherSessions(const host::RunContext& run) {
  SessionState sessions;
  std::vector<std::string> listed = listedShells(run, sessions);
  sessions.productShell = shellState(run.productShell, listed);
  for (const std::string& shell : host::FilterShellList(listed, true, true, true, true))
    sessions.twins.push_back({shell, shellState(host::TwinShellPath(shell), listed)});
  sessions.daemon = askNssModule(run);
  sessions.passwdLine = host::IsLibInNsswitchPasswd(true, run);
  sessions.purposelyDisabled = present(run.nss.marker);
  sessions.directoryAgent = host::IsKsagentInstalled(run);
  try {
    // A failure here is recorded in auditedLinksError instead of aborting the whole gathering.
    sessions.auditedLinks = auditedLinks(run);
  } catch (const std::exception& e) {
    sessions.auditedLinksError = e.what();
  }
  return sessions;
}

// The packages that own the commands, asked once for all: the owner of the
// command path (where a wrapped command's program is through the diversion).
std::map<std::string, std::string> packagesOf(const std::vector<std::string>& paths, const host::RunContext& run) {
  std::map<std::string, host::PackageOwner> owners;
  std::map<std::string, std::string> packages;
  // When the owners are not Known, the map stays empty and packageOf gives nullopt for every
  // command.
  if (host::PackageOwners(paths, run, owners) == host::PackageAnswer::Known)
    for (const auto& [path, owner] : owners) packages.emplace(path, owner.package);
  return packages;
}

std::optional<std::string> packageOf(const std::string& path, const std::map<std::string, std::string>& packages) {
  auto found = packages.find(path);
  return found == packages.end() ? std::nullopt : std::optional<std::string>(found->second);
}

// How a command stands, by what is at its path and beside it.
CommandStatus commandStatus(const std::string& path, bool suspended, const host::RunContext& run) {
  std::string extension = host::wrapState.realCommandExtension;
  switch (host::commandDisableState(path, false, run)) {
    case host::CommandDisableState::Missing: return CommandStatus::Missing;
    case host::CommandDisableState::Audited:
    case host::CommandDisableState::AuditedThroughResolution:
      // Without a usable extension the moved-aside program cannot be named.
      return extension.empty() || present(path + extension) ? CommandStatus::Audited : CommandStatus::ProgramGone;
    case host::CommandDisableState::NotAudited: break;
  }
  // An unwrapped command is Suspended when the suspend file lists it, else NotWrapped.
  return suspended ? CommandStatus::Suspended : CommandStatus::NotWrapped;
}

CommandState classify(const std::string& path, bool tracked, bool suspended, const host::RunContext& run,
                      const std::map<std::string, std::string>& packages) {
  return {path, commandStatus(path, suspended, run), tracked, suspended, packageOf(path, packages)};
}

// The commands of the tracking and suspend files; what cannot be read is in `errors`.
void readCommandRecords(const host::RunContext& run, std::set<std::string>& tracked, std::set<std::string>& suspended,
                        std::vector<std::string>& errors) {
  try {
    // If ReadTrackingFile throws, nothing is inserted, so every command reads as untracked.
    for (const std::string& path : host::ReadTrackingFile(run)) tracked.insert(path);
  } catch (const QFWException& e) {
    errors.push_back(run.commandFiles.trackingFile + ": " + e.what());
  }
  std::vector<std::string> listed;
  if (int err = host::ReadSuspendFile(run, listed); err != 0)
    errors.push_back(run.commandFiles.suspendFile + ": " + strerror(-err));
  // This is inserted even after a read error, so whatever ReadSuspendFile left in `listed` still
  // counts.
  suspended.insert(listed.begin(), listed.end());
}

ConfigurationState configurationState(const host::RunContext& run) {
  ConfigurationState state;
  // When nothing was loaded, the main path is reported.
  state.path = run.config().loadedPath().empty() ? kMainConfigPath : run.config().loadedPath();
  state.reason = run.config().ignoredBecause();
  // The state is Used when loaded, Absent when not loaded and no reason was given, and Refused
  // when a reason was given.
  state.use = run.config().isLoaded() ? ConfigurationState::Used
              : state.reason.empty()  ? ConfigurationState::Absent
                                      : ConfigurationState::Refused;
  return state;
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

InstallationState gatherInstallation() {
  qfw::LoggerPtr log = qfw::getLogger("cli.vxcontrol");
  InstallationState state;
  try {
    loadBinding(state);
  } catch (const std::exception& e) {
    state.error = e.what();
    QLOG(log, Info, "Error while loading installation information: %s", e.what());
  }
  // Available installations are listed only when no binding was found or loading it threw before
  // setting one.
  if (!state.bound()) listInstallations(state, log);
  return state;
}

std::vector<AuditedLink> auditedLinks(const host::RunContext& run) {
  std::vector<AuditedLink> links;
  std::string target;
  for (const std::string& shell : host::GetValidShells(true, true, true, true, run))
    if (qfw::readSymlink(shell, target) == 0 && host::IsProductShell(shell, true, run))
      links.push_back({shell, target});
  // Links are sorted by path, so the reports list them in a stable order whatever the shell list's
  // order.
  std::sort(links.begin(), links.end(), [](const AuditedLink& a, const AuditedLink& b) { return a.path < b.path; });
  return links;
}

CommandState commandState(const std::string& path, const host::RunContext& run) {
  std::set<std::string> tracked, suspended;
  std::vector<std::string> unreadable;  // a file that cannot be read lists nothing
  readCommandRecords(run, tracked, suspended, unreadable);
  // Read errors are dropped here; an unreadable file simply leaves the command untracked or
  // unsuspended.
  return classify(path, tracked.count(path) != 0, suspended.count(path) != 0, run, packagesOf({path}, run));
}

HostState gatherHostState(const host::RunContext& run) {
  HostState state;
  state.installation = gatherInstallation();
  state.sessions = gatherSessions(run);
  state.continueWithoutDaemon = present(kContWithoutVxdFile);
  std::set<std::string> tracked, suspended;
  readCommandRecords(run, tracked, suspended, state.commandRecordErrors);
  // The set union lists a command found in both files once, and the commands come out in path
  // order.
  std::set<std::string> all = tracked;
  all.insert(suspended.begin(), suspended.end());
  // Packages are asked once for all commands, instead of once per command.
  std::map<std::string, std::string> packages = packagesOf({all.begin(), all.end()}, run);
  for (const std::string& path : all)
    state.commands.push_back(classify(path, tracked.count(path), suspended.count(path), run, packages));
  // This uses the same key and fallback that CreateFallbackShell uses, so the report names the
  // path that run would place.
  state.fallbackShell = run.config().getString(kFallbackShellName.key, kFallbackShellName.fallback);
  state.fallbackShellExecutable = isExecutableFile(state.fallbackShell);
  state.configuration = configurationState(run);
  // Drift is found last, after every other question about the host has been asked.
  state.drift = host::FindDrift(run);
  return state;
}

}  // namespace vx::cli
