// Process entry of vxcontrol: runs main2 and turns any escaping exception
// into "Error: ..." on standard error and exit status 2.
#include "cli/vxcontrol.h"
#include "qfw/process_entry.h"

int main(int argc, char** argv) {
  return qfw::runProcessEntry([&] { return vx::cli::main2(argc, argv); });
}
