// The host's audit state gathered for the reports, without printing: what
// the status report shows, and what the JSON report adds to it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/nss_status.h"
#include "directory/installation_info.h"
#include "host/drift.h"
#include "host/run_context.h"

namespace vx::cli {

// How the host is bound to an installation.
enum class Binding { None, GroupPolicy, Local };

struct InstallationState {
  Binding binding = Binding::None;
  std::string name;                  // of the bound installation, once loaded
  std::optional<std::string> error;  // why the binding could not be read or loaded
  // The installations in the directory, gathered when no binding was loaded.
  bool listed = false;
  zendral::InstallationList available;
  std::vector<std::string> unloadable;  // one note per directory entry that could not be loaded
  std::optional<std::string> listingError;
  bool bound() const { return binding != Binding::None && !error; }
};
InstallationState gatherInstallation();

// A valid login shell that is a link to the product shell.
struct AuditedLink {
  std::string path;
  std::string target;  // the link's text
};
// In byte order. Throws like GetValidShells when the shell list cannot be read.
std::vector<AuditedLink> auditedLinks(const host::RunContext& run);

struct ShellState {
  std::string path;
  bool listed = false;  // in the shell list
  bool exists = false;  // something is at the path (links not followed)
};
struct TwinShell {
  std::string shell;  // the valid shell it stands for
  ShellState twin;
};
struct SessionState {
  ShellState productShell;
  std::vector<TwinShell> twins;
  std::optional<std::string> shellListError;
  NssAnswer daemon;
  bool passwdLine = false;         // the module is in nsswitch.conf's passwd line
  bool purposelyDisabled = false;  // the marker of sessions switched off
  bool directoryAgent = false;     // NSS is changed only on a host with the agent
  std::vector<AuditedLink> auditedLinks;
  std::optional<std::string> auditedLinksError;
};

enum class CommandStatus { Audited, Suspended, NotWrapped, ProgramGone, Missing };
struct CommandState {
  std::string path;
  CommandStatus status = CommandStatus::Missing;
  bool tracked = false;                // in the tracking file
  bool suspended = false;              // in the suspend file
  std::optional<std::string> package;  // the package that owns the program
};
// How a command stands now, and whether the tool's files record it.
CommandState commandState(const std::string& path, const host::RunContext& run);

struct ConfigurationState {
  std::string path;
  enum Use { Used, Absent, Refused } use = Absent;
  std::string reason;  // why it is refused
};

struct HostState {
  InstallationState installation;
  SessionState sessions;
  bool continueWithoutDaemon = false;            // audited sessions go on while the daemon is down
  std::vector<CommandState> commands;            // tracked and suspended, by path
  std::vector<std::string> commandRecordErrors;  // "<file>: <why>" for a record file that cannot be read
  std::string fallbackShell;
  bool fallbackShellExecutable = false;
  ConfigurationState configuration;
  host::DriftReport drift;
};
// Everything the JSON status report tells. Changes nothing.
HostState gatherHostState(const host::RunContext& run);

}  // namespace vx::cli
