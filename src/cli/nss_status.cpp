// The NSS line of the status report: asks whether the product's NSS module
// is active and prints "Active"/"Inactive", or why the daemon could not tell.
#include "cli/nss_status.h"

#include <cstdio>
#include <string>

#include "host/nss_hook.h"
#include "lrpc/nss_query.h"
#include "qfw/exceptions.h"

namespace vx::cli {

void printNssStatus(const host::RunContext& run) {
  std::string failure;
  bool hooked = false;
  try {
    // Inside a container the passwd line is read directly instead of asking vxd.
    hooked = IsNSSHookedByDaemon([&run] { return vx::host::IsLibInNsswitchPasswd(false, run); });
  } catch (const qfw::SystemException& e) {
    failure = e.what();
  } catch (const qfw::IOException& e) {
    failure = e.what();
  } catch (...) {
    failure = "Unknown exception";
  }
  if (!failure.empty()) {
    fprintf(run.err, "Fail to query daemon: %s\n", failure.c_str());
    return;
  }
  fputs(hooked ? "Vexilor NSS module: Active\n" : "Vexilor NSS module: Inactive\n", run.out);
}

}  // namespace vx::cli
