// The record lock on /var/run/vxcontrol.lock that serialises root runs.
#pragma once

namespace vx::cli {

inline constexpr const char* kLockFilePath = "/var/run/vxcontrol.lock";

// Five attempts with waits of 5, 10, 20 and 40 seconds; the descriptor, or -1.
int takeLock();
// Drops the lock when held.
void releaseLock();

}  // namespace vx::cli
