// Login shells: the valid shells of the host, the product's twin shells and
// their listing in /etc/shells, and the product-shell test.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/run_context.h"
#include "log/logger.h"

namespace vx::host {

inline constexpr const char* kInstalledProductShell = "/usr/share/quorvaneks/bin/qvxsh";
inline constexpr const char* kTwinDirectory = "/qvxx/";

// From run.shellList. Throws qfw::IOException when the list exists but cannot be read.
std::vector<std::string> GetValidShells(bool useDefaults, bool dropAuxiliary, bool dropNonShells, bool dropTwins,
                                        const RunContext& run);
// The entries of a shell-list text: on each line (up to a NUL) the word that
// starts at the first '/' (lines whose first '#' or '/' is a '#' are skipped).
std::vector<std::string> ParseShellList(std::string_view text);
// The filtering of GetValidShells over given entries (what /etc/shells yielded).
std::vector<std::string> FilterShellList(std::vector<std::string> entries, bool useDefaults, bool dropAuxiliary,
                                         bool dropNonShells, bool dropTwins);
bool IsValidShell(const std::string& path, const RunContext& run);
// The path is, points to, or is a copy of the product shell (named by the run's configuration).
bool IsProductShell(const std::string& path, bool fullResolution, const RunContext& run);
// The twin of a shell: its directory, "/qvxx/", its base name.
std::string TwinShellPath(const std::string& shell);
// Installs or refreshes a copy of the product shell at `target`.
// Throws qfw::SystemException.
void ReplaceWithShellCopy(const std::string& target);
// Makes the twins of the valid shells; the twins made, then the product shell.
std::vector<std::string> makeQvxOwnShell(const qfw::LoggerPtr& logger, const RunContext& run);
// Lists the valid shells and `own` (what makeQvxOwnShell gave) in run.shellList.
void addValidShellToEtcShells(const std::vector<std::string>& own, const RunContext& run);
// The same over another shell-list file (its entries are taken as read from it).
// Throws qfw::SystemException (after the WARN record) when the list cannot be written.
void writeShellList(const std::string& listFile, const std::vector<std::string>& entries);
void RemoveProductShellFromEtcShells(const RunContext& run);
// The modifier RemoveProductShellFromEtcShells passes to ModifyFile.
int RemoveProductShellLine(const std::string& path, const std::string& newFile, const std::string& backupFile);
void removeOldQvxxShell(const qfw::LoggerPtr& logger, const RunContext& run);

}  // namespace vx::host
