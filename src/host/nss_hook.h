// The NSS hook: the product's module in the passwd line of nsswitch.conf,
// changed and tested only through the product's edit script, the marker of a
// purposely disabled hook, and a cached direct reading of the passwd line.
#pragma once

#include <string>
#include <vector>

#include "log/logger.h"

namespace vx::host {

inline constexpr const char* kNsswitchConf = "/etc/nsswitch.conf";
inline constexpr const char* kNssEditScript = "/usr/share/quorvaneks/scripts/vx/autoedit_default_nss.pl";
inline constexpr const char* kNssModuleName = "quorvanevx";
inline constexpr const char* kKsagentPath = "/usr/sbin/ksagent";
inline constexpr const char* kNssMarkerFile = "/var/quorvanevx/NSSPurposelyInactivated";

// Runs the script without a shell, streams on /dev/null, other descriptors
// closed; its exit code 0-255, or -1 when it cannot run or ends abnormally.
int RunAutoEditScript(const std::string& script, const std::vector<std::string>& args);
// The text of an edit-script exit code ("Success", "Error", "File is empty", "Unknown").
const char* AutoEditScriptResultText(int code);
void logAutoEditScriptExecFailure(const qfw::LoggerPtr& logger, const char* function, const std::string& script,
                                  const std::vector<std::string>& args, int count);

bool IsKsagentInstalled();
bool IsNSSHooked();  // throws qfw::SystemException, also when the test itself fails
void HookByNSS();    // throws qfw::SystemException, qfw::AlreadyException
void UnhookNSS();    // throws qfw::SystemException, qfw::NotFoundException
// Hook or unhook only when the directory agent is installed.
void HookByNSSIfAgentInstalled();
void UnhookNSSIfAgentInstalled();

void MarkHook(const qfw::LoggerPtr& logger);    // removes the purposely-disabled marker
void MarkUnhook(const qfw::LoggerPtr& logger);  // writes it; qfw::IOException when it cannot

// Whether a passwd line of nsswitch.conf lists the module; cached by the
// file's modification time unless forced.
bool IsLibInNsswitchPasswd(bool force);
// Whether one line of nsswitch.conf is a passwd line listing the module.
bool PasswdLineListsModule(const std::string& line);

// The fixed paths above, replaceable in unit tests.
struct NssHookPaths {
  std::string nsswitch = kNsswitchConf;
  std::string script = kNssEditScript;
  std::string ksagent = kKsagentPath;
  std::string marker = kNssMarkerFile;
};
NssHookPaths& nssHookPaths();

}  // namespace vx::host
