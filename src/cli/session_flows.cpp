// Switching login-session auditing on and off: twin shells and /etc/shells,
// the NSS hook, the cache restart, the marker, the user's message and the
// audit-trail event, in that order.
#include "cli/session_flows.h"

#include <cstdio>
#include <string>
#include <vector>

#include "host/audit_trail.h"
#include "host/nscd.h"
#include "host/nss_hook.h"
#include "host/shells.h"
#include "log/logger.h"
#include "qfw/exceptions.h"

namespace vx::cli {
namespace {

constexpr const char* kUnknownError = "Unknown error while enabling Vexilor";

void printNssChangedNotice(FILE* out) {
  fprintf(out, "NSS's file %s has been modified.\n", vx::host::kNsswitchConf);
  fputs("You may need to restart other services that rely upon NSS\n", out);
  fputs("or reboot the computer for proper operation.\n", out);
}

// Runs one step of a flow; the text of its failure, or empty.
template <typename Step>
std::string runStep(Step step) {
  try {
    step();
  } catch (const qfw::Base_Exception& e) {
    return e.what();
  } catch (...) {
    return kUnknownError;
  }
  return std::string();
}

// Keeps the first failure of a flow for its report; a later one is logged.
void noteFailure(const qfw::LoggerPtr& log, std::string& error, std::string failure) {
  if (failure.empty()) return;
  if (error.empty())
    error = std::move(failure);
  else
    QLOG(log, Error, "%s", failure.c_str());
}

// The hook and the cache restart; an already present hook is no error.
std::string hookAndRestartCache(const qfw::LoggerPtr& log, const host::RunContext& run) {
  try {
    vx::host::HookByNSSIfAgentInstalled(run);
    QLOG(log, Trace, "Restart and Flush NSCD.");
    vx::host::ProcessNscdRequest(log, vx::host::kNscdRestartAndFlush, run);
  } catch (const qfw::AlreadyException&) {
  } catch (const qfw::NotFoundException& e) {
    return e.what();
  } catch (const qfw::SystemException& e) {
    return e.what();
  } catch (...) {
    return kUnknownError;
  }
  return std::string();
}

// The unhook and the cache restart; an absent hook is no error.
std::string unhookAndRestartCache(const qfw::LoggerPtr& log, const host::RunContext& run) {
  try {
    vx::host::UnhookNSSIfAgentInstalled(run);
    vx::host::ProcessNscdRequest(log, vx::host::kNscdRestartAndFlush, run);
  } catch (const qfw::NotFoundException&) {
  } catch (const qfw::AlreadyException& e) {
    return e.what();
  } catch (const qfw::SystemException& e) {
    return e.what();
  } catch (...) {
    return kUnknownError;
  }
  return std::string();
}

// The enable flow stops: the message, the failure event, status 2.
int failEnable(const qfw::LoggerPtr& log, const std::string& error, const host::RunContext& run) {
  QLOG(log, Error, "Vexilor FAILED to be enabled. [Error: %s]", error.c_str());
  fprintf(run.err, "Vexilor FAILED to be enabled. [Error: %s]\n", error.c_str());
  vx::host::sendCommandsEvent(vx::host::kEventEnableFailed, error, "");
  return 2;
}

}  // namespace

int enableSessionAuditing(const host::RunContext& run) {
  using namespace vx::host;
  auto log = qfw::getLogger("cli.vxcontrol");

  QLOG(log, Trace, "Setting up hook for NSS");
  std::vector<std::string> own;
  std::string error = runStep([&] { own = makeQvxOwnShell(log, run); });
  if (!error.empty()) {
    return failEnable(log, error, run);
  }

  QLOG(log, Trace, "Add valid shells to /etc/shells.");
  error = runStep([&] { addValidShellToEtcShells(own, run); });
  if (!error.empty()) {
    // The shell list could not be read or rewritten: the twins are not
    // listed, and hooking NSS now would hand users shells that services
    // checking /etc/shells refuse. The flow has failed before the NSS step,
    // so a purposely-disabled marker stays: sessions are not on.
    return failEnable(log, error, run);
  }

  error = hookAndRestartCache(log, run);

  QLOG(log, Trace, "Marking NSS hooking is done.");
  MarkHook(log, run);

  if (!error.empty()) {
    QLOG(log, Debug, "%s", error.c_str());
    fprintf(run.err, "%s\n", error.c_str());
    sendCommandsEvent(kEventEnableFailed, error, "");
    return 2;
  }
  if (IsKsagentInstalled(run))
    printNssChangedNotice(run.out);
  else
    fputs("Vexilor is enabled successfully.\n", run.out);
  sendCommandsEvent(kEventEnableDone, "", "");
  return 0;
}

// Every step runs whatever an earlier one did; the first failure is the
// run's one outcome (message, event 101, status 2). The notice follows the
// NSS step, since /etc/nsswitch.conf has changed whatever fails after it.
int disableSessionAuditing(const host::RunContext& run) {
  using namespace vx::host;
  auto log = qfw::getLogger("cli.vxcontrol");

  std::string error = unhookAndRestartCache(log, run);
  const bool nssDone = error.empty();
  noteFailure(log, error, runStep([&] { MarkUnhook(log, run); }));
  noteFailure(log, error, runStep([&] {
                removeOldQvxxShell(log, run);
                RemoveProductShellFromEtcShells(run);
              }));

  const bool agent = IsKsagentInstalled(run);
  if (nssDone && agent) printNssChangedNotice(run.out);
  if (!error.empty()) {
    QLOG(log, Error, "%s", error.c_str());
    fprintf(run.err, "%s\n", error.c_str());
    sendCommandsEvent(kEventDisableFailed, error, "");
    return 2;
  }
  if (!agent) fputs("Vexilor is disabled successfully.\n", run.out);
  sendCommandsEvent(kEventDisableDone, "", "");
  return 0;
}

}  // namespace vx::cli
