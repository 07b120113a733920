// The NSS hook status query: asked of the audit daemon, or answered by a
// local reading of the passwd line when the process runs in a container.
#pragma once

#include <functional>

class Lrpc2Client;

// True when the cgroup file can be read and names a docker scope.
bool IsRunningInContainer(const char* cgroupPath = "/proc/self/cgroup");

// localPasswdReading answers inside a container; otherwise vxd is asked with
// VXQueryIsHooked. Throws qfw::SystemException "Query NSS status from vxd failed"
// when the daemon cannot be reached; exchange and reply errors pass through.
bool IsNSSHookedByDaemon(const std::function<bool()>& localPasswdReading);
// The same with the client and the cgroup file given (tests).
bool IsNSSHookedByDaemon(const std::function<bool()>& localPasswdReading, Lrpc2Client& client,
                         const char* cgroupPath);
