// Command-line parsing into exactly one action, with the tool's own texts
// for option errors (each ends in the usage text and status 1).
#pragma once

#include <optional>
#include <string>

#include "host/run_context.h"

namespace vx::cli {

enum class Action {
  None,
  Query,
  EnableSession,
  DisableSession,
  EnableCommand,
  DisableCommand,
  DisableAllCommands,
  CommandQuery,
  ObsoleteLinkMode,
  Suspend,
  Resume,
  Installation,
  ContinueWithoutDaemon,
  HangWithoutDaemon,
  Verify,           // --verify
  Repair,           // --repair
  RepairAfterDpkg,  // --repair-after-dpkg: the repair, where the setting and the records ask for it
};

struct Invocation {
  Action action = Action::None;
  std::string commandPath;
  std::string installationName;
  bool verbose = false;  // -V
  bool json = false;     // --json: the report as one JSON object
};

// Parses argv into `invocation`. After -v, -h or an option error, once its
// text is printed on the run's streams, the status the run ends with;
// otherwise nothing.
std::optional<int> parseOptions(int argc, char** argv, Invocation& invocation, const host::RunContext& run);

}  // namespace vx::cli
