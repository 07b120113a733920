// Process entry of vxcontrol: runs main2 and turns any escaping exception
// into "Error: ..." on standard error and exit status 2.
#include <cstdio>
#include <exception>

#include "cli/vxcontrol.h"

int main(int argc, char** argv) {
  try {
    return vx::cli::main2(argc, argv);
  } catch (const std::exception& e) {
    fprintf(stderr, "Error: %s\n", e.what());
  } catch (...) {
    fprintf(stderr, "Error: Unknown exception\n");
  }
  return 2;
}
