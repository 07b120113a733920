// Shared set-up of the login-shell, session and fallback-shell scenarios:
// a configuration file, a known /etc/shells, the tool run as root.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e.h"

namespace vx::e2e::host {

inline constexpr const char* kTool = "/usr/sbin/vxcontrol";
inline constexpr const char* kConfig = "/etc/quorvanevx/quorvanevx.conf";
inline constexpr const char* kMarker = "/var/quorvanevx/NSSPurposelyInactivated";
inline constexpr const char* kMarkerText = "This file marks vxcontrol purposely disabled NSS\n";
inline constexpr const char* kEditScript = "/usr/share/quorvaneks/scripts/vx/autoedit_default_nss.pl";
inline constexpr const char* kNscdScript = "/usr/share/quorvaneks/bin/nscdrestart.sh";
inline constexpr const char* kNscdScriptNoAgent = "/opt/quorvane/bin/nscdrestart.cc.sh";
inline constexpr const char* kNotice =
    "NSS's file /etc/nsswitch.conf has been modified.\n"
    "You may need to restart other services that rely upon NSS\n"
    "or reboot the computer for proper operation.\n";

inline void writeConfig(const std::string& extra = "") {
  makeDirs("/etc/quorvanevx");
  makeDirs("/var/quorvanevx");
  writeFile(kConfig, "shell.real.extension = .vxaudit\n" + extra);
}

inline RunResult tool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kTool};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

inline void installAgent() { writeFile("/usr/sbin/ksagent", "", 0755); }

// The passwd line of nsswitch.conf as it stands.
inline std::string passwdLine() {
  for (const std::string& line : lines(readFile("/etc/nsswitch.conf")))
    if (line.rfind("passwd:", 0) == 0) return line;
  return "";
}

// Replaces the cache restart scripts with ones that note each run in `note`.
inline void recordCacheRestarts(const std::string& note) {
  for (const char* script : {kNscdScript, kNscdScriptNoAgent})
    writeFile(script, "#!/bin/sh\necho \"$0 $*\" >> " + note + "\n", 0755);
}

inline ino_t inodeOf(const std::string& path) {
  auto st = lstatPath(path);
  return st ? st->st_ino : 0;
}

}  // namespace vx::e2e::host
