#include "cli/vxcontrol.h"

#include <cstdio>
#include <cstring>

namespace vx::cli {

int main2(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-v") == 0 || strcmp(argv[i], "--version") == 0) {
      printf("vxcontrol (%s)\n", kVersionText);
      return 0;
    }
  }
  fprintf(stderr, "Error: not available yet\n");
  return 2;
}

}  // namespace vx::cli
