// Placeholder until the SELinux module lands.
#include "host/selinux_label.h"

namespace vx::host {
void RestoreFileSELinuxLabel(const std::string&) {}
}  // namespace vx::host
