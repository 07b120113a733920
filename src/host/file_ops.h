// Safe rewrite of files other programs read (side file + rename with change
// detection and backup), link-chain resolution and refreshed file copies.
#pragma once

#include <functional>
#include <string>

#include "qfw/io.h"
#include "qfw/stdio_holders.h"
#include "qfw/unique_fd.h"

namespace vx::host {

// Writes the new content of `path` to `newFile` and a copy of the old one to
// `backupFile`; returns exactly 1 on success. On failure it removes both.
using FileModifier = std::function<int(const std::string& path, const std::string& newFile,
                                       const std::string& backupFile)>;

// Throws qfw::SystemException or qfw::AlreadyException.
void ModifyFile(const std::string& path, const FileModifier& modifier);

// Opens the three files of a modifier: `input` reads `target`; each output
// whose name is not empty (the second first) is created afresh, exclusively
// and without following links, with the target's mode, owner and group.
// Throws qfw::SystemException; outputs it created are removed again then.
void OpenFilesForModify(qfw::unique_file& input, const std::string& target, qfw::unique_file& firstOutput,
                        const std::string& firstName, qfw::unique_file& secondOutput,
                        const std::string& secondName);

// Reads one line without its line feed; false at end of file or on error.
bool ReadLine(FILE* stream, std::string& line);

// Throws qfw::AlreadyException when a link chain cannot be resolved.
std::string ResolveRealPath(const std::string& path);
bool GetSymLinkPath(const std::string& path, std::string& result, int depth = 0);
// True when the files differ or either cannot be opened. Neither open waits
// (a FIFO is not a file to compare) and anything but a regular file differs;
// with Follow::No a link at either path differs too.
bool FilesDiffer(const std::string& first, const std::string& second, qfw::Follow follow = qfw::Follow::Yes);
// The same for two files opened by qfw::openForReading (invalid: differ).
bool FilesDiffer(const qfw::unique_fd& first, const qfw::unique_fd& second);
// Installs or refreshes a copy of `source` at `target` (shells.h names the
// product shell's). Throws qfw::SystemException.
void ReplaceWithFileCopy(const std::string& source, const std::string& target);
// The same as the entry `name` of the open folder `dir`, whose path `target`
// names it in messages; an existing entry is compared without following it.
void ReplaceWithFileCopyAt(const std::string& source, int dir, const std::string& name, const std::string& target);

}  // namespace vx::host
