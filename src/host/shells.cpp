// Placeholder until the login-shell module lands.
#include "host/shells.h"

namespace vx::host {
std::vector<std::string> GetValidShells(bool, bool, bool, bool) { return {}; }
bool IsValidShell(const std::string&) { return false; }
bool IsProductShell(const std::string&, bool) { return false; }
void makeQvxOwnShell(const qfw::LoggerPtr&) {}
void addValidShellToEtcShells() {}
void RemoveProductShellFromEtcShells() {}
void removeOldQvxxShell(const qfw::LoggerPtr&) {}
}  // namespace vx::host
