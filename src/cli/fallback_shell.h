// The fallback shell every root run recreates, and the continue/hang
// switches for audited sessions while the audit daemon is down.
#pragma once

#include <string>

#include "log/logger.h"
#include "qfw/atomic_file.h"

namespace vx::cli {

inline constexpr const char* kContWithoutVxdFile = "/var/VexilorSessionContWithoutVxd";
inline constexpr const char* kDefaultFallbackShell = "/bin/vx.emergency.shell";

bool CreateFallbackShell(const qfw::LoggerPtr& logger);  // true when the fallback shell exists at the end
// Places a copy of `source` at `destination` with `mode` (by default the
// source's permission bits), with a DEBUG record on failure; 0 or -errno.
int copy_file_warn(const qfw::LoggerPtr& logger, const std::string& source, const std::string& destination,
                   mode_t mode = qfw::AtomicFile::kSourceMode);
int continueWithoutDaemon();                              // 0, or 2 when the marker cannot be created
bool DeleteContWithoutVxdFile(const qfw::LoggerPtr& logger);

}  // namespace vx::cli
