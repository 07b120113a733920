#include "cli/options.h"

#include <getopt.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vx::cli {
namespace {

Invocation parse(std::vector<std::string> args) {
  args.insert(args.begin(), "vxcontrol");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  optind = 0;  // a fresh scan for each vector
  return parseOptions(static_cast<int>(args.size()), argv.data());
}

// -e and -d decide over an action option; -c alone asks about the command.
// -V, anywhere, travels with the action.
TEST(OptionResolution, EnableDisableAndCommandOverrideTheAction) {
  struct Case {
    std::vector<std::string> args;
    Action action;
    std::string command;
    bool verbose = false;
  } cases[] = {
      {{}, Action::Query, ""},
      {{"-q", "-e"}, Action::EnableSession, ""},
      {{"-a"}, Action::Query, ""},
      {{"-s", "-c", "/bin/ls"}, Action::CommandQuery, "/bin/ls"},
      {{"-d", "-a"}, Action::DisableAllCommands, ""},
      {{"-e", "-c", "/bin/ls"}, Action::EnableCommand, "/bin/ls"},
      {{"-d", "-a", "-c", "/bin/ls"}, Action::DisableCommand, "/bin/ls"},
      {{"-r"}, Action::Resume, ""},
      {{"-V", "-d", "-a"}, Action::DisableAllCommands, "", true},
      {{"-e", "-c", "/bin/ls", "--verbose"}, Action::EnableCommand, "/bin/ls", true},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    Invocation invocation = parse(c.args);
    EXPECT_EQ(invocation.action, c.action);
    EXPECT_EQ(invocation.commandPath, c.command);
    EXPECT_EQ(invocation.verbose, c.verbose);
  }
}

}  // namespace
}  // namespace vx::cli
