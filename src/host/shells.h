// Login shells: the valid shells of the host, the product's twin shells and
// their listing in /etc/shells, and the product-shell test.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/run_context.h"
#include "log/logger.h"

namespace vx::host {

inline constexpr const char* kProductShell = "/bin/quorvanevx";
inline constexpr const char* kInstalledProductShell = "/usr/share/quorvaneks/bin/qvxsh";
inline constexpr const char* kEtcShells = "/etc/shells";
inline constexpr const char* kTwinDirectory = "/qvxx/";

// Throws qfw::IOException when the host's shell list exists but cannot be read.
std::vector<std::string> GetValidShells(bool useDefaults, bool dropAuxiliary, bool dropNonShells, bool dropTwins);
// The entries of a shell-list text: on each line (up to a NUL) the word that
// starts at the first '/' (lines whose first '#' or '/' is a '#' are skipped).
std::vector<std::string> ParseShellList(std::string_view text);
// The filtering of GetValidShells over given entries (what /etc/shells yielded).
std::vector<std::string> FilterShellList(std::vector<std::string> entries, bool useDefaults, bool dropAuxiliary,
                                         bool dropNonShells, bool dropTwins);
bool IsValidShell(const std::string& path);
// The path is, points to, or is a copy of the product shell (named by the run's configuration).
bool IsProductShell(const std::string& path, bool fullResolution, const RunContext& run);
// The twin of a shell: its directory, "/qvxx/", its base name.
std::string TwinShellPath(const std::string& shell);
void makeQvxOwnShell(const qfw::LoggerPtr& logger);
// The twins made by makeQvxOwnShell in this run, then the product shell.
const std::vector<std::string>& ownShells();
void addValidShellToEtcShells();
// The same over another shell-list file (its entries are taken as read from it).
// Throws qfw::SystemException (after the WARN record) when the list cannot be written.
void writeShellList(const std::string& listFile, const std::vector<std::string>& entries);
void RemoveProductShellFromEtcShells();
// The modifier RemoveProductShellFromEtcShells passes to ModifyFile.
int RemoveProductShellLine(const std::string& path, const std::string& newFile, const std::string& backupFile);
void removeOldQvxxShell(const qfw::LoggerPtr& logger);

namespace testing {
// Points the host's shell list elsewhere (unit tests).
void setShellListPath(const std::string& path);
}  // namespace testing

}  // namespace vx::host
