// The record lock on /var/run/vxcontrol.lock that serialises root runs.
#pragma once

#include "qfw/unique_fd.h"

namespace vx::cli {

inline constexpr const char* kLockFilePath = "/var/run/vxcontrol.lock";

// The lock of one run, dropped when its owner goes.
class RunLock {
 public:
  RunLock() = default;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  ~RunLock();

  /// Five attempts with waits of 5, 10, 20 and 40 seconds; false, after saying why, when none held it.
  bool take();
  /// Drops the lock when held.
  void release();

 private:
  qfw::unique_fd lockFile_;  // open only while the lock is held
};

}  // namespace vx::cli
