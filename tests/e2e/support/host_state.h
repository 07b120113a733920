// Snapshots of the host files the tool changes, their restoration, and the
// system-call traces of one run; shared by the fault, durability and load cases.
#pragma once

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e.h"

namespace vx::e2e::state {

// One file system entry: 'f' regular file, 'l' symbolic link, 'd' directory.
struct Entry {
  char type = 0;
  mode_t mode = 0;
  std::string data;   // file content or link text
  std::string group;  // first path in the snapshot with the same inode (hard links)
  bool operator==(const Entry& other) const {
    return type == other.type && mode == other.mode && data == other.data;
  }
};
using Snapshot = std::map<std::string, Entry>;

// What a snapshot covers: whole trees, single paths, and directories of which
// only the names are watched (for side files left next to system files).
struct Scope {
  std::vector<std::string> trees;
  std::vector<std::string> files;
  std::vector<std::string> watchedDirs;
  std::vector<std::string> ignored;  // path prefixes left out everywhere
};

// The host paths the tool changes in the sandbox, with the fixture directory.
Scope toolScope(const std::string& fixtureDir);

Snapshot take(const Scope& scope);
// Names in the watched directories ("dir/name").
std::set<std::string> watchedNames(const Scope& scope);
// Puts the trees and files back as they were in `snap` (hard links
// included) and removes watched names that are not in `names`.
void restore(const Scope& scope, const Snapshot& snap, const std::set<std::string>& names);
// The paths whose entries differ, each with a short description.
std::vector<std::string> differences(const Snapshot& expected, const Snapshot& actual, bool withLinks = false);
std::string describe(const Snapshot& snap, const std::string& path);

// The paths listed in the tool's tracking file (none when it is absent).
std::set<std::string> trackedCommands();

// ---- system-call traces (strace, the tool's own process only)

struct Call {
  std::string name;     // system call
  int index = 0;        // 1-based count of this call's name in the run
  std::string line;     // the trace line, shortened
  std::string path;     // the file it acts on (open path, fd's path, rename target)
  std::string source;   // rename/link: the first path
  std::string flags;    // open flags
  long result = 0;
  int fd = -1;
};
// The calls of interest, in order, from a trace written with traceArgs().
std::vector<Call> parseTrace(const std::string& text);
// Options for a program run under strace: the leak checker of a sanitizer
// build cannot work under ptrace, so it is switched off there.
RunOptions tracedRunOptions();
// strace arguments that trace every call parseTrace() understands into `out`.
std::vector<std::string> traceArgs(const std::string& out);

bool changesFiles(const Call& call);  // opens for writing, writes, renames, links, unlinks, syncs...
bool readsData(const Call& call);     // read-only opens of data files (not libraries or /proc)

// Waits until the helper programs a run may leave behind (edit and cache
// scripts) are gone, so that the host files are stable.
void waitForHelpers();
// True when no process holds a record lock on the tool's lock file.
bool lockFree();

}  // namespace vx::e2e::state
