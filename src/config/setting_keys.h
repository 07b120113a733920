// The keys of the tool's configuration file that more than one place reads,
// each with its default: the one place either is spelled.
#pragma once

namespace vx {

struct Setting {
  const char* key;
  const char* fallback;  // the value when the file does not set the key
};

inline constexpr Setting kProductShellName{"vxsh.shell.name", "qvxsh"};
inline constexpr Setting kRealCommandExtension{"shell.real.extension", ".vxaudit"};
inline constexpr Setting kDaemonSocketName{"vxd.socket", "audit"};
inline constexpr Setting kFallbackShellName{"fallback.shell.name", "/bin/vx.emergency.shell"};
inline constexpr Setting kFallbackShellSources{"fallback.shell.source", "/bin/sh,/sbin/sh"};  // a value list
// "false", "no" or "0" (any case) turn off the repair after each dpkg run.
inline constexpr Setting kRepairAfterDpkg{"repair.after.dpkg", "true"};
inline constexpr Setting kLrpcKeyFile{"lrpc.keys.file", "/etc/quorvanevx/lrpc.keys"};  // the tool and vxd

}  // namespace vx
