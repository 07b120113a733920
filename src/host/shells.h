// Login shells: the valid shells of the host, the product's twin shells and
// their listing in /etc/shells, and the product-shell test.
#pragma once

#include <string>
#include <vector>

#include "log/logger.h"

namespace vx::host {

inline constexpr const char* kProductShell = "/bin/quorvanevx";
inline constexpr const char* kInstalledProductShell = "/usr/share/quorvaneks/bin/qvxsh";

std::vector<std::string> GetValidShells(bool useDefaults, bool dropAuxiliary, bool dropNonShells, bool dropTwins);
bool IsValidShell(const std::string& path);
// The path is, points to, or is a copy of the product shell.
bool IsProductShell(const std::string& path, bool fullResolution);
void makeQvxOwnShell(const qfw::LoggerPtr& logger);
void addValidShellToEtcShells();
void RemoveProductShellFromEtcShells();
void removeOldQvxxShell(const qfw::LoggerPtr& logger);

}  // namespace vx::host
