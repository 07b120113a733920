/*
 * Tests for parseOptions, run through a helper that builds a fresh argv for each case and resets
 * getopt's scan. Table-driven cases check the action, command path and the -V and --json flags a
 * successful parse leaves in the Invocation. They also check the status the parse ends the run
 * with, and the exact texts that reach the captured output and error streams. A last test confirms
 * that a parse naming an action writes nothing to either stream.
 */
#include "cli/options.h"

#include <getopt.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/vxcontrol.h"
#include "testing/captured_output.h"

namespace vx::cli {
namespace {

// args is taken by value, so the char pointers in argv point into strings that live until
// parseOptions returns; argv ends in a null pointer, as getopt expects.
std::optional<int> parse(std::vector<std::string> args, Invocation& invocation,
                         const host::RunContext& run = host::RunContext{}) {
  args.insert(args.begin(), "vxcontrol");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // With glibc getopt, an optind of 0 forces a full reinitialisation, so state left by the
  // previous case (such as a half-read option cluster) does not leak into this one.
  optind = 0;  // a fresh scan for each vector
  return parseOptions(static_cast<int>(args.size()), argv.data(), invocation, run);
}

// Joins the arguments, each followed by a space, so SCOPED_TRACE names the case that failed.
std::string shown(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& a : args) text += a + " ";
  return text;
}

// -e and -d decide over an action option; -c alone asks about the command.
// -V, anywhere, travels with the action.
TEST(OptionResolution, EnableDisableAndCommandOverrideTheAction) {
  // verbose and json default to false, so most rows give only args, action and command. Worked
  // rows: -s with -c gives CommandQuery, because a command path without -e or -d overrides the
  // selected action. -a alone stays Query, since it only matters with -e or -d. -d -a -c gives
  // DisableCommand, because the command is checked before -a.
  struct Case {
    std::vector<std::string> args;
    Action action;
    std::string command;
    bool verbose = false;
    bool json = false;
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
      {{"--verify"}, Action::Verify, ""},
      {{"-V", "--verify"}, Action::Verify, "", true},
      {{"--json"}, Action::Query, "", false, true},
      {{"-q", "--json", "-V"}, Action::Query, "", true, true},
      {{"--json", "-c", "/bin/ls"}, Action::CommandQuery, "/bin/ls", false, true},
      {{"-s", "-c", "/bin/ls", "--json"}, Action::CommandQuery, "/bin/ls", false, true},
      {{"--verify", "--json"}, Action::Verify, "", false, true},
      {{"--repair"}, Action::Repair, ""},
      {{"-V", "--repair"}, Action::Repair, "", true},
      {{"--json", "--repair"}, Action::Repair, "", false, true},
      {{"--repair-after-dpkg"}, Action::RepairAfterDpkg, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.args));
    Invocation invocation;
    // nullopt means the parse did not end the run, so the Invocation holds the resolved action.
    EXPECT_EQ(parse(c.args, invocation), std::nullopt);
    EXPECT_EQ(invocation.action, c.action);
    EXPECT_EQ(invocation.commandPath, c.command);
    EXPECT_EQ(invocation.verbose, c.verbose);
    EXPECT_EQ(invocation.json, c.json);
  }
}

// The parser ends the run itself only by returning the status: -v gives 0,
// -h and every error 1, and the first of them decides (a -v read before an
// unknown option still gives 0). Each text goes to the run's streams: the
// version and usage to its output, the reason for an error to its error
// stream, before the usage.
TEST(OptionResolution, VersionHelpAndErrorsEndTheRunWithTheirStatus) {
  // A status-0 case can only come from -v, so its output must be exactly this line.
  const std::string version = std::string("vxcontrol (") + kVersionText + ")\n";
  const std::string multiple = "Error: multiple action are not allowed.\n\n";
  // The first option that sets a status wins, because the getopt loop stops there: -v -x gives 0,
  // and -x -v gives 1. For -e -d, err is empty because only the usage text is printed. The path
  // "/" followed by 4095 characters is 4096 long and exceeds the limit. With --json and a relative
  // path, the path check runs before the --json check.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"-v"}, 0, ""},
      {{"-v", "-x"}, 0, ""},
      {{"-h"}, 1, ""},
      {{"-q", "-h"}, 1, multiple},
      {{"-x", "-v"}, 1, "Invalid/Unsupported option - x\n"},
      {{"--no-such-option"}, 1, "Invalid/Unsupported option - --no-such-option\n"},
      {{"-c"}, 1, "Option requires an argument - c\n"},
      {{"-q", "-s"}, 1, multiple},
      {{"-i", "name", "-q"}, 1, multiple},
      {{"-e", "-d"}, 1, ""},
      {{"--verify", "-q"}, 1, multiple},
      {{"--verify", "-e"}, 1, multiple},
      {{"-d", "--verify"}, 1, multiple},
      {{"--verify", "-c", "/bin/ls"}, 1, multiple},
      {{"--repair", "--verify"}, 1, multiple},
      {{"--repair", "-a"}, 1, multiple},
      {{"-e", "--repair"}, 1, multiple},
      {{"--repair", "-c", "/bin/ls"}, 1, multiple},
      {{"--repair-after-dpkg", "-d"}, 1, multiple},
      {{"--repair-after-dpkg", "--repair"}, 1, multiple},
      {{"-q", "extra"}, 1, "Invalid extra parameters.\n"},
      {{"-c", "bin/ls"}, 1, "Command path is not a full path name.\n"},
      {{"-c", "/bin/l\ns"}, 1, "Command path contains a line feed.\n"},
      {{"-e", "-c", "/" + std::string(4095, 'a')}, 1, "Command path is longer than 4095 characters.\n"},
      // --json modifies the reports only; a bad path is told first.
      {{"-e", "--json"}, 1, "--json does not apply to this action.\n"},
      {{"--json", "-d", "-c", "/bin/ls"}, 1, "--json does not apply to this action.\n"},
      {{"-s", "--json"}, 1, "--json does not apply to this action.\n"},
      {{"--json", "-i", "name"}, 1, "--json does not apply to this action.\n"},
      {{"--qvxshContWithoutVxd", "--json"}, 1, "--json does not apply to this action.\n"},
      {{"--repair-after-dpkg", "--json"}, 1, "--json does not apply to this action.\n"},
      {{"--json", "-c", "bin/ls"}, 1, "Command path is not a full path name.\n"},
      {{"--json", "-v"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.args));
    // A fresh capture for each case keeps one case's texts out of the next.
    vx::testing::CapturedOutput io;
    Invocation invocation;
    EXPECT_EQ(parse(c.args, invocation, io.streams()), c.status);
    std::string out = io.out();
    if (c.status == 0) {
      EXPECT_EQ(out, version);
    } else {
      // An rfind starting at position 0 tests for a prefix: every status-1 case must begin with
      // the usage text.
      EXPECT_EQ(out.rfind("usage: vxcontrol [options]\noptions:\n", 0), 0u) << out;
      EXPECT_EQ(out.substr(out.size() - 3), "\n \n") << "the usage text ends in a line holding one space";
    }
    EXPECT_EQ(io.err(), c.err);
  }
}

// A parse that names one action prints nothing.
TEST(OptionResolution, AnActionPrintsNothing) {
  // -V, -e and -c together form a complete, valid action, so neither the usage text nor an error
  // may appear.
  vx::testing::CapturedOutput io;
  Invocation invocation;
  EXPECT_EQ(parse({"-V", "-e", "-c", "/bin/ls"}, invocation, io.streams()), std::nullopt);
  EXPECT_EQ(io.out(), "");
  EXPECT_EQ(io.err(), "");
}

}  // namespace
}  // namespace vx::cli
