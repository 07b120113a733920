// The fallback shell every root run recreates, and the continue/hang
// switches for audited sessions while the audit daemon is down.
#pragma once

#include <cstdio>
#include <string>

#include "host/run_context.h"
#include "log/logger.h"
#include "qfw/atomic_file.h"

namespace vx::cli {

inline constexpr const char* kContWithoutVxdFile = "/var/VexilorSessionContWithoutVxd";

// True when the fallback shell exists at the end.
bool CreateFallbackShell(const host::RunContext& run, const qfw::LoggerPtr& logger);
// Places a copy of `source` at `destination` with `mode` (by default the
// source's permission bits), with a DEBUG record on failure; 0 or -errno.
int copy_file_warn(const qfw::LoggerPtr& logger, const std::string& source, const std::string& destination,
                   mode_t mode = qfw::AtomicFile::kSourceMode);
int continueWithoutDaemon(FILE* out);  // 0, or 2 when the marker cannot be created
bool DeleteContWithoutVxdFile(const qfw::LoggerPtr& logger);

}  // namespace vx::cli
