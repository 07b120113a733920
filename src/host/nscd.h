// Name-service cache restart: after the NSS hook changes, the product's
// restart script is started in the background so that cached passwd answers go.
#pragma once

#include "host/run_context.h"
#include "log/logger.h"

namespace vx::host {

inline constexpr const char* kNscdScriptWithAgent = "/usr/share/quorvaneks/bin/nscdrestart.sh";
inline constexpr const char* kNscdScriptWithoutAgent = "/opt/quorvane/bin/nscdrestart.cc.sh";

enum NscdRequest { kNscdRestart = 0, kNscdFlush = 1, kNscdRestartAndFlush = 2 };

// Starts the script for the request without waiting (which script depends on
// whether run.nss names an installed agent); never throws for a failed run.
void ProcessNscdRequest(const qfw::LoggerPtr& logger, int request, const RunContext& run);

}  // namespace vx::host
