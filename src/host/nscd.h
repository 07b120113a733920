// Name-service cache restart: after the NSS hook changes, the product's
// restart script is started in the background so that cached passwd answers go.
#pragma once

#include "log/logger.h"

namespace vx::host {

inline constexpr const char* kNscdScriptWithAgent = "/usr/share/quorvaneks/bin/nscdrestart.sh";
inline constexpr const char* kNscdScriptWithoutAgent = "/opt/quorvane/bin/nscdrestart.cc.sh";

enum NscdRequest { kNscdRestart = 0, kNscdFlush = 1, kNscdRestartAndFlush = 2 };

// Starts the script for the request without waiting; never throws for a failed run.
void ProcessNscdRequest(const qfw::LoggerPtr& logger, int request);

}  // namespace vx::host
