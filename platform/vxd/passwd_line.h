// Whether the passwd line of an nsswitch file lists the product's NSS
// module, read the way the control tool reads it.
#pragma once

#include <string>

namespace vxd {

inline constexpr const char* kNsswitchPath = "/etc/nsswitch.conf";
inline constexpr const char* kAgentPath = "/usr/sbin/ksagent";

// Without the directory agent no line counts, as in the tool.
bool IsModuleInPasswdLine(const std::string& nsswitchPath, const std::string& agentPath);

}  // namespace vxd
