// Binding the host to an installation published in the directory (-i NAME),
// and gathering and printing the installations found there.
#pragma once

#include <string>

namespace vx::cli {

int setInstallation(const std::string& name);  // 0 bound, 2 not bound

}  // namespace vx::cli
