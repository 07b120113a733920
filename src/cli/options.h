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
  bool verbose = false;  // -V
};

// Parses argv; exits on -v, -h and every option error.
Invocation parseOptions(int argc, char** argv);

}  // namespace vx::cli
