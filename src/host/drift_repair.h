// The steps of a repair that no flow of the tool already makes: each opens
// the folder once and checks again, relative to it, that the file is still
// what the finding said, right before changing it.
#pragma once

#include <string>

#include "host/run_context.h"

namespace vx::host {

/// The tracking file lists `command`. Throws qfw::IOException when it cannot be read.
bool IsTracked(const std::string& command, const RunContext& to);

/// Puts the moved-aside program of `command` (a regular file) back at the
/// command's name, which must be free. False, said on to.err, when it cannot.
bool PutMovedAsideBack(const std::string& command, const RunContext& to);

/// Removes the wrapper at `command` (a link to the shell copy) whose
/// moved-aside program is gone, with its diversion and tracking entry.
/// False, with `reason` set and said on to.err, when it cannot.
bool RemoveWrapperWithoutProgram(const std::string& command, std::string& reason, const RunContext& to);

/// Removes what is at the moved-aside name of `command` (a regular file or a
/// link: an old program) while the command is a regular file, not wrapped.
/// False, said on to.err, when it cannot.
bool RemoveOldProgramAside(const std::string& command, const RunContext& to);

/// Removes the moved-aside name of `command` while it is a second name of the
/// command (a regular file, not wrapped), then the diversion an interrupted
/// wrap or unwrap left. False, said on to.err, when it cannot, also when the
/// folder cannot be opened.
bool RemoveSecondNameAside(const std::string& command, const RunContext& to);

/// Removes the side file an interrupted run left at `path`: a regular file
/// or a link named as one. False, said on to.err, when it cannot.
bool RemoveSideFile(const std::string& path, const RunContext& to);

}  // namespace vx::host
