// Starts the name-service cache restart script in the background; a missing
// or failing script only leaves DEBUG records.
#include "host/nscd.h"

#include <string>

#include "host/nss_hook.h"
#include "host/script_runner.h"
#include "qfw/path.h"

namespace vx::host {

void ProcessNscdRequest(const qfw::LoggerPtr& log, int request, const RunContext& run) {
  static const char* const kArguments[] = {"restart", "flush", "restartandflush"};
  const char* script = IsKsagentInstalled(run) ? kNscdScriptWithAgent : kNscdScriptWithoutAgent;
  if (request < kNscdRestart || request > kNscdRestartAndFlush) {
    QLOG(log, Debug, "Invalid nscd request '%d'", request);
    return;
  }
  const char* argument = kArguments[request];
  if (!qfw::pathExists(script)) {
    QLOG(log, Debug, "Can't find nscd script '%s'", script);
    return;
  }
  pid_t pid = StartScript(script, {argument});
  QLOG(log, Debug, "NSCD script (%s %s) is run. (%d)", script, argument, static_cast<int>(pid));
}

}  // namespace vx::host
