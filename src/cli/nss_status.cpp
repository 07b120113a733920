// The NSS line of the status report: asks whether the product's NSS module
// is active and prints "Active"/"Inactive", or why the daemon could not tell.
#include "cli/nss_status.h"

#include <cstdio>
#include <string>

#include "host/nss_hook.h"
#include "lrpc/nss_query.h"
#include "qfw/exceptions.h"

namespace vx::cli {

NssAnswer askNssModule(const host::RunContext& run) {
  NssAnswer answer;
  bool hooked = false;
  try {
    // Inside a container the passwd line is read directly instead of asking vxd.
    hooked = IsNSSHookedByDaemon([&run] { return vx::host::IsLibInNsswitchPasswd(false, run); });
  } catch (const qfw::SystemException& e) {
    answer.error = e.what();
  } catch (const qfw::IOException& e) {
    answer.error = e.what();
  } catch (...) {
    answer.error = "Unknown exception";
  }
  // An exception without a text tells nothing: the module counts as inactive.
  answer.state = !answer.error.empty() ? NssAnswer::Unknown : hooked ? NssAnswer::Active : NssAnswer::Inactive;
  return answer;
}

void printNssStatus(const host::RunContext& run) {
  NssAnswer answer = askNssModule(run);
  if (answer.state == NssAnswer::Unknown) {
    fprintf(run.err, "Fail to query daemon: %s\n", answer.error.c_str());
    return;
  }
  fputs(answer.state == NssAnswer::Active ? "Vexilor NSS module: Active\n" : "Vexilor NSS module: Inactive\n", run.out);
}

}  // namespace vx::cli
