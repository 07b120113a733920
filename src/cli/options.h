// Command-line parsing into exactly one action, with the tool's own texts
// for option errors (each ends in the usage text and exit status 1).
#pragma once

#include <string>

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
};

struct Invocation {
  Action action = Action::None;
  std::string commandPath;
  std::string installationName;
};

// Parses argv (sets the verbose flag on -V); exits on -v, -h and every option error.
Invocation parseOptions(int argc, char** argv);

}  // namespace vx::cli
