// The NSS hook: the product's module in the passwd line of nsswitch.conf,
// changed and tested only through the product's edit script, the marker of a
// purposely disabled hook, and a cached direct reading of the passwd line.
#pragma once

#include <string>
#include <vector>

#include "host/run_context.h"
#include "log/logger.h"

namespace vx::host {

inline constexpr const char* kNssModuleName = "quorvanevx";

// Runs the script without a shell, streams on /dev/null, other descriptors
// closed; its exit code 0-255, or -1 when it cannot run or ends abnormally.
int RunAutoEditScript(const std::string& script, const std::vector<std::string>& args);
// The text of an edit-script exit code ("Success", "Error", "File is empty", "Unknown").
const char* AutoEditScriptResultText(int code);
void logAutoEditScriptExecFailure(const qfw::LoggerPtr& logger, const char* function, const std::string& script,
                                  const std::vector<std::string>& args, int count);

// Each works on the files of run.nss.
bool IsKsagentInstalled(const RunContext& run);
bool IsNSSHooked(const RunContext& run);  // throws qfw::SystemException, also when the test itself fails
void HookByNSS(const RunContext& run);    // throws qfw::SystemException, qfw::AlreadyException
void UnhookNSS(const RunContext& run);    // throws qfw::SystemException, qfw::NotFoundException
// Hook or unhook only when the directory agent is installed.
void HookByNSSIfAgentInstalled(const RunContext& run);
void UnhookNSSIfAgentInstalled(const RunContext& run);

void MarkHook(const qfw::LoggerPtr& logger, const RunContext& run);    // removes the purposely-disabled marker
void MarkUnhook(const qfw::LoggerPtr& logger, const RunContext& run);  // writes it; qfw::IOException when it cannot

// Whether a passwd line of nsswitch.conf lists the module; cached by the
// file's modification time unless forced.
bool IsLibInNsswitchPasswd(bool force, const RunContext& run);
// Whether one line of nsswitch.conf is a passwd line listing the module.
bool PasswdLineListsModule(const std::string& line);


}  // namespace vx::host
