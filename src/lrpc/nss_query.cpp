// The NSS hook status query of the status report.
#include "lrpc/nss_query.h"

#include <cstring>
#include <fstream>
#include <string>

#include "lrpc/lrpc2_client.h"
#include "qfw/exceptions.h"

namespace {

// Disconnects during unwinding too.
struct Disconnector {
  Lrpc2Client& client;
  ~Disconnector() { client.disconnect(); }
};

}  // namespace

bool IsRunningInContainer(const char* cgroupPath) {
  std::ifstream in(cgroupPath);
  std::string line;
  while (std::getline(in, line)) {
    // A cgroup line such as "12:cpu:/docker/abc" or "0::/system.slice/docker-abc.scope" marks a
    // container; a file that cannot be opened yields no lines and so false.
    if (line.find("/docker/") != std::string::npos || line.find("/system.slice/docker-") != std::string::npos)
      return true;
  }
  return false;
}

bool IsNSSHookedByDaemon(const std::function<bool()>& localPasswdReading, Lrpc2Client& client,
                         const char* cgroupPath) {
  if (IsRunningInContainer(cgroupPath)) return localPasswdReading();
  if (!client.connect()) QFW_THROW(qfw::SystemException, 0, "Query NSS status from vxd failed");
  // The guard exists only after a successful connect, so disconnect runs both on return and when
  // VXQueryIsHooked throws, but never after a failed connect.
  Disconnector guard{client};
  return client.VXQueryIsHooked();
}

bool IsNSSHookedByDaemon(const std::function<bool()>& localPasswdReading) {
  Lrpc2Client client;
  return IsNSSHookedByDaemon(localPasswdReading, client, "/proc/self/cgroup");
}
