#include "cli/options.h"

#include <getopt.h>

#include <cstdio>
#include <optional>

#include "cli/front_end.h"
#include "cli/json_report.h"
#include "qfw/path.h"

namespace vx::cli {
namespace {

constexpr int kOptContinueWithoutVxd = 1000;
constexpr int kOptHangWithoutVxd = 1001;
constexpr int kOptVerify = 1002;
constexpr int kOptJson = 1003;
constexpr int kOptRepair = 1004;
constexpr int kOptRepairAfterDpkg = 1005;
constexpr size_t kMaxPathLength = qfw::kPathBufferSize - 1;

const char kShortOptions[] = ":edqhc:asrVvi:";
const struct option kLongOptions[] = {
    {"enable", no_argument, nullptr, 'e'},
    {"disable", no_argument, nullptr, 'd'},
    {"query", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {"command", required_argument, nullptr, 'c'},
    {"all-commands", no_argument, nullptr, 'a'},
    {"suspend", no_argument, nullptr, 's'},
    {"resume", no_argument, nullptr, 'r'},
    {"verbose", no_argument, nullptr, 'V'},
    {"version", no_argument, nullptr, 'v'},
    {"installation", required_argument, nullptr, 'i'},
    {"qvxshContWithoutVxd", no_argument, nullptr, kOptContinueWithoutVxd},
    {"qvxshHangWithoutVxd", no_argument, nullptr, kOptHangWithoutVxd},
    // Not in the usage text either: documented in the manual page.
    {"verify", no_argument, nullptr, kOptVerify},
    {"json", no_argument, nullptr, kOptJson},
    {"repair", no_argument, nullptr, kOptRepair},
    {"repair-after-dpkg", no_argument, nullptr, kOptRepairAfterDpkg},  // the package's APT hook
    {nullptr, 0, nullptr, 0},
};

struct ParseState {
  ParseState(Invocation& into, const host::RunContext& streams) : invocation(into), run(streams) {}
  Invocation& invocation;
  const host::RunContext& run;  // where the texts go
  bool enable = false, disable = false, allCommands = false, command = false;
  std::optional<int> ended;  // the status once the parse has ended the run
};

// -q, -h, -s, -r, -i and the switches not in the usage text refuse a second action.
void selectAction(ParseState& state, Action action) {
  if (state.invocation.action != Action::None) {
    state.ended = multipleActionError(state.run);
    return;
  }
  state.invocation.action = action;
}

void storeCommandPath(ParseState& state, const char* path) {
  state.invocation.commandPath = path;
  state.command = true;
}

// The path lives in 4095-character buffers and a line-based tracking file:
// refuse what would be cut short or read back as two entries. A relative
// path would be wrapped against the working directory and tracked as a name
// no later run can find: only full path names are taken. Checked once the
// options are read, so -v, -h and every option error keep their order.
std::optional<int> checkCommandPath(const std::string& text, const host::RunContext& run) {
  if (text.size() > kMaxPathLength) {
    fprintf(run.err, "Command path is longer than %zu characters.\n", kMaxPathLength);
    return printUsage(run);
  }
  if (text.find('\n') != std::string::npos) {
    fputs("Command path contains a line feed.\n", run.err);
    return printUsage(run);
  }
  if (text.empty() || text.front() != '/') {
    fputs("Command path is not a full path name.\n", run.err);
    return printUsage(run);
  }
  return std::nullopt;
}

int reportBadOption(const char* prefix, const host::RunContext& run, int argc, char** argv) {
  if (optopt != 0) {
    fprintf(run.err, "%s%c\n", prefix, optopt);
  } else {
    // An unknown long option has no option character: name it as given.
    fprintf(run.err, "%s%s\n", prefix, optind > 0 && optind <= argc ? argv[optind - 1] : "");
  }
  return printUsage(run);
}

void handleOption(ParseState& state, int option, int argc, char** argv) {
  switch (option) {
    case 'e': state.enable = true; break;
    case 'd': state.disable = true; break;
    case 'a': state.allCommands = true; break;
    case 'c': storeCommandPath(state, optarg); break;
    case 'V': state.invocation.verbose = true; break;
    case 'v': state.ended = printVersion(state.run); break;
    case 'q': selectAction(state, Action::Query); break;
    case 'h':
      state.ended = state.invocation.action != Action::None ? multipleActionError(state.run) : printUsage(state.run);
      break;
    case 's': selectAction(state, Action::Suspend); break;
    case 'r': selectAction(state, Action::Resume); break;
    case 'i':
      selectAction(state, Action::Installation);
      state.invocation.installationName = optarg;
      break;
    case kOptContinueWithoutVxd: selectAction(state, Action::ContinueWithoutDaemon); break;
    case kOptHangWithoutVxd: selectAction(state, Action::HangWithoutDaemon); break;
    case kOptVerify: selectAction(state, Action::Verify); break;
    case kOptJson: state.invocation.json = true; break;
    case kOptRepair: selectAction(state, Action::Repair); break;
    case kOptRepairAfterDpkg: selectAction(state, Action::RepairAfterDpkg); break;
    case ':': state.ended = reportBadOption("Option requires an argument - ", state.run, argc, argv); break;
    default: state.ended = reportBadOption("Invalid/Unsupported option - ", state.run, argc, argv); break;
  }
}

std::optional<int> resolveAction(ParseState& state, int argc) {
  Invocation& invocation = state.invocation;
  if (invocation.action == Action::None) invocation.action = Action::Query;
  if (optind < argc) {
    fputs("Invalid extra parameters.\n", state.run.err);
    return printUsage(state.run);
  }
  // The whole host is compared or mended: no switch narrows or turns it.
  bool wholeHost = invocation.action == Action::Verify || invocation.action == Action::Repair ||
                   invocation.action == Action::RepairAfterDpkg;
  if (wholeHost && (state.enable || state.disable || state.allCommands || state.command))
    return multipleActionError(state.run);
  if (state.enable) {
    if (state.disable) return printUsage(state.run);
    invocation.action = state.command       ? Action::EnableCommand
                        : state.allCommands ? Action::ObsoleteLinkMode
                                            : Action::EnableSession;
  } else if (state.disable) {
    invocation.action = state.command       ? Action::DisableCommand
                        : state.allCommands ? Action::DisableAllCommands
                                            : Action::DisableSession;
  } else if (state.command) {
    invocation.action = Action::CommandQuery;
  }
  if (state.command)
    if (std::optional<int> ended = checkCommandPath(invocation.commandPath, state.run)) return ended;
  if (invocation.json && !jsonReportOf(invocation.action)) {
    fputs("--json does not apply to this action.\n", state.run.err);
    return printUsage(state.run);
  }
  return std::nullopt;
}

}  // namespace

std::optional<int> parseOptions(int argc, char** argv, Invocation& invocation, const host::RunContext& run) {
  ParseState state(invocation, run);
  opterr = 0;
  for (int option; !state.ended && (option = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1;)
    handleOption(state, option, argc, argv);
  return state.ended ? state.ended : resolveAction(state, argc);
}

}  // namespace vx::cli
