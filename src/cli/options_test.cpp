#include "cli/options.h"

#include <getopt.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vx::cli {
namespace {

std::optional<int> parse(std::vector<std::string> args, Invocation& invocation) {
  args.insert(args.begin(), "vxcontrol");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  optind = 0;  // a fresh scan for each vector
  return parseOptions(static_cast<int>(args.size()), argv.data(), invocation);
}

std::string shown(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& a : args) text += a + " ";
  return text;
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
    SCOPED_TRACE(shown(c.args));
    Invocation invocation;
    EXPECT_EQ(parse(c.args, invocation), std::nullopt);
    EXPECT_EQ(invocation.action, c.action);
    EXPECT_EQ(invocation.commandPath, c.command);
    EXPECT_EQ(invocation.verbose, c.verbose);
  }
}

// The parser ends the run itself only by returning the status: -v gives 0,
// -h and every error 1, and the first of them decides (a -v read before an
// unknown option still gives 0).
TEST(OptionResolution, VersionHelpAndErrorsEndTheRunWithTheirStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"-v"}, 0},
      {{"-v", "-x"}, 0},
      {{"-h"}, 1},
      {{"-q", "-h"}, 1},
      {{"-x", "-v"}, 1},
      {{"--no-such-option"}, 1},
      {{"-c"}, 1},
      {{"-q", "-s"}, 1},
      {{"-i", "name", "-q"}, 1},
      {{"-e", "-d"}, 1},
      {{"-q", "extra"}, 1},
      {{"-c", "bin/ls"}, 1},
      {{"-c", "/bin/l\ns"}, 1},
      {{"-e", "-c", "/" + std::string(4095, 'a')}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.args));
    Invocation invocation;
    EXPECT_EQ(parse(c.args, invocation), c.status);
  }
}

}  // namespace
}  // namespace vx::cli
