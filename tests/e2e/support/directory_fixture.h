// A throwaway directory for scenarios: slapd on the sandbox's loopback with
// installation objects, and the directory stand-in's configuration aimed at it.
#pragma once

#include <string>
#include <vector>

#include "e2e.h"

namespace vx::e2e {

inline constexpr const char* kDirectorySuffix = "dc=corp,dc=example";
inline constexpr const char* kInstallationVersionKeyword = "Version:Quorvane.Zendral.Installation.1";

// One service-connection-point object under "ou=<container>,<suffix>".
struct ScpObject {
  std::string cn;
  std::string guid;  // display form; the object GUID
  std::string guidWire;  // when set, the stored object GUID bytes instead of those of `guid`
  std::vector<std::string> keywords;
  std::vector<std::string> bindings;  // serviceBindingInformation values
  std::string container = "Vexilor";
};

// An installation object of the expected version with the given name and id.
ScpObject installationObject(const std::string& name, const std::string& id, const std::string& guid,
                             const std::string& container = "Vexilor");

struct DirectoryOptions {
  int port = 389;
  bool forest = true;           // configure a forest-wide base for the "$" selector
  std::string forestBase;       // the forest base; empty: the suffix
  std::string credentials;      // credentials file named in qapi.conf; empty: anonymous
};

inline constexpr const char* kDirectoryAdmin = "cn=admin,dc=corp,dc=example";
inline constexpr const char* kDirectoryAdminPassword = "secret";

// Starts slapd with the objects loaded and writes the stand-in's qapi.conf;
// stops slapd when destroyed. Throws std::runtime_error when slapd fails.
class Directory {
 public:
  explicit Directory(const std::vector<ScpObject>& objects, DirectoryOptions options = {});
  ~Directory();
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  void stop();  // the server goes away, the configuration stays
  const std::string& stateDir() const { return state_; }

 private:
  std::string state_;
  bool running_ = false;
};

// Writes the stand-in's configuration (qapi.conf) for a server on port.
void writeDirectoryClientConfig(int port, const std::vector<std::string>& forestBases,
                                const std::string& domainBase = kDirectorySuffix, const std::string& credentials = "");

// The LDIF text of the suffix, its containers and the objects.
std::string directoryLdif(const std::vector<ScpObject>& objects);

// The two sample installations.
inline constexpr const char* kProductionGuid = "5b0c8f2e-7a41-4c6d-9e13-2f4a6b8c0d1e";
inline constexpr const char* kProductionId = "inst-prod-1";
inline constexpr const char* kStagingGuid = "c3d9e1a0-5f27-4b88-a6c4-71e2f03b9d54";
inline constexpr const char* kStagingId = "inst-staging-1";
std::vector<ScpObject> sampleInstallations();

// The installed tool with these arguments.
RunResult vxcontrol(const std::vector<std::string>& args);
// Writes the group-policy file the directory agent leaves.
void writePolicy(const std::string& text);

// Path of the start/stop script beside this file.
std::string directoryFixtureScript();

}  // namespace vx::e2e
