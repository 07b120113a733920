// Resets a file's SELinux context to the policy default for its path.
#pragma once

#include <string>

namespace vx::host {

// Never throws; every problem ends in a log record.
void RestoreFileSELinuxLabel(const std::string& path);

}  // namespace vx::host
