// Placeholder until installation binding lands.
#include "cli/installation.h"

#include <cstdio>

namespace vx::cli {
int setInstallation(const std::string&) { fputs("Error: installation binding is not available\n", stderr); return 2; }
}  // namespace vx::cli
