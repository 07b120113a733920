// Safe rewrite of files other programs read (side file + rename with change
// detection and backup), link-chain resolution and file copies.
#pragma once

#include <functional>
#include <string>

namespace vx::host {

// Writes the new content of `path` to `newFile` and a copy of the old one to
// `backupFile`; returns exactly 1 on success.
using FileModifier = std::function<int(const std::string& path, const std::string& newFile,
                                       const std::string& backupFile)>;

// Throws qfw::SystemException or qfw::AlreadyException.
void ModifyFile(const std::string& path, const FileModifier& modifier);
// Throws qfw::AlreadyException when a link chain cannot be resolved.
std::string ResolveRealPath(const std::string& path);
bool GetSymLinkPath(const std::string& path, std::string& result, int depth = 0);
// 0 on success or when nothing was done, else an errno value.
int CopyFile(const std::string& source, const std::string& destination);
// True when the files differ or either cannot be opened.
bool FilesDiffer(const std::string& first, const std::string& second);
// Throws qfw::SystemException.
void ReplaceWithShellCopy(const std::string& target);

}  // namespace vx::host
