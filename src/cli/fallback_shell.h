// The fallback shell every root run recreates, and the continue/hang
// switches for audited sessions while the audit daemon is down.
#pragma once

#include "log/logger.h"

namespace vx::cli {

inline constexpr const char* kContWithoutVxdFile = "/var/VexilorSessionContWithoutVxd";

bool CreateFallbackShell(const qfw::LoggerPtr& logger);  // true when the fallback shell exists at the end
int continueWithoutDaemon();                              // 0, or 2 when the marker cannot be created
bool DeleteContWithoutVxdFile(const qfw::LoggerPtr& logger);

}  // namespace vx::cli
