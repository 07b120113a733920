/*
 * Loads the run's configuration and prints the front end's fixed texts, each printer returning the
 * status the run ends with. Usage ends with 1, so the multiple-action error, which prints its own
 * line first, also ends with 1. Only the configuration loader reports on the process's standard
 * error, because it runs without a RunContext; the printers write to the run's streams.
 */
#include "cli/front_end.h"

#include <cstdio>
#include <memory>

#include "cli/vxcontrol.h"
#include "config/properties2.h"
#include "qfw/exceptions.h"

namespace vx::cli {
namespace {

// One entry per printed line; the last entry is a single space, so the usage ends with a line
// holding one blank character.
const char* const kUsageLines[] = {
    "usage: vxcontrol [options]",
    "options:",
    "  --installation, -i      Sets the Vexilor installation to which this Vexilor agent is bound.",
    "  --enable, -e            Enable Vexilor.",
    "                          Use this option by itself to audit login sessions,",
    "                          or use with -c to audit a specific command.",
    "  --disable, -d           Disable Vexilor.",
    "                          Use this option by itself to disable auditing of login sessions,",
    "                          or use with the -c option to disable auditing of a specific command,",
    "                          or use with the -a option to disable auditing of all commands.",
    "  --query, -q             Reports whether Vexilor is enabled or disabled.",
    "                          (This is the default option if no option is specified.)",
    "  --command, -c           Full path name to a specific command.",
    "                          Use with -e or -d to enable or disable auditing of a specific command.",
    "                          Use with -q to query the auditing status of a command.",
    "  --all-commands, -a      Use with -d to disable auditing of all commands.",
    "  --suspend, -s           Suspend Vexilor command auditing",
    "  --resume, -r            Resume Vexilor command auditing",
    "  --verbose, -V           Verbose output.",
    "  --version, -v           Output version information.",
    "  --help, -h              Output this usage statement.",
    " ",
};

}  // namespace

std::unique_ptr<CProperties2> loadConfiguration() {
  try {
    auto configuration = std::make_unique<CProperties2>();
    configuration->load(kMainConfigPath, true);
    return configuration;
  } catch (const QFWException& e) {
    // This writes to stderr rather than a run's err stream, since no RunContext is passed in.
    fprintf(stderr, "Unable to load properties: %s\n", e.what());
    return nullptr;
  }
}

int printUsage(const host::RunContext& run) {
  for (const char* line : kUsageLines) fprintf(run.out, "%s\n", line);
  // The usage always ends with 1, so a run that shows it counts as failed; multipleActionError
  // passes this status on unchanged.
  return 1;
}

int printVersion(const host::RunContext& run) {
  fprintf(run.out, "vxcontrol (%s)\n", kVersionText);
  return 0;
}

int multipleActionError(const host::RunContext& run) {
  // The error line goes to the err stream, and the usage that follows goes to the out stream.
  fputs("Error: multiple action are not allowed.\n\n", run.err);
  return printUsage(run);
}

int printObsoleteSymlinkMode(const host::RunContext& run) {
  fputs("Vexilor no longer supports auditing shells using symbolic links.\n", run.out);
  // The module name is passed as an argument, so the printed line reads "Please use NSS module
  // (vxcontrol -e) instead." as the test expects.
  fprintf(run.out, "Please use %s module (vxcontrol -e) instead.\n", "NSS");
  return 1;
}

}  // namespace vx::cli
