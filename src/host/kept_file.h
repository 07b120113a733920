// Files in which root runs keep answers between runs, to spare the next
// run work whose answer has not changed (see owners_cache.h and
// command_folder.h). Each is made for one state of what it was read from;
// the reader gives the state it needs, and a file made for any other is
// not used. A kept file is only ever a shortcut: when it is missing, torn,
// or not root's alone, the run reads the host itself.
//
// The format: a first line naming the kind of file and its version, a line
// "state <state>", the body's lines, a last line "end".
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

namespace vx::host {

/// The body of the kept file `file` made for `state`, when it is a whole
/// file of `kind`, its folder and itself are owned by root and no one else
/// may write them, and links are not followed to it.
std::optional<std::string> ReadKeptFile(const std::string& file, std::string_view kind, std::string_view state);

/// Replaces the file whole (side file, rename; the run holds the tool's
/// lock) with `body` (lines, each with its line feed) for `state`. Its
/// folder is made when missing. Only root writes one; a failure leaves the
/// old file, and fails nothing else.
void WriteKeptFile(const std::string& file, std::string_view kind, std::string_view state, std::string_view body);

/// What identifies a file's state, for a kept file's state line: its
/// device, inode, change and modification times and size. The change time
/// cannot be set back, and every change of a folder's entries moves it.
std::string StateKey(const struct stat& st);

}  // namespace vx::host
