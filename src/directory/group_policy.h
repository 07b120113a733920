// The installation chosen by group policy (Registry.pol left by the directory
// agent) and the host's current installation with its default fallback.
#pragma once

#include <string>

#include "directory/identity.h"

namespace zendral {

inline constexpr const char* kPolicyPath = "/var/quorvanevx/Registry.pol";
inline constexpr const char* kBindingDirectory = "/var/quorvanevx";
inline constexpr const char* kDefaultInstallationName = "DefaultInstallation";

// The "InstallationGuid" value of the policy file; the all-zero identity when
// the file is absent or names none. Throws qfw::BadDataException on a bad line.
DirectoryIdentity readInstallationPolicy(const std::string& path = kPolicyPath);

// The "vx.installation.id" binding in directory; when it is empty, the
// identifier of "DefaultInstallation", which is then recorded as the binding.
std::string currentInstallationId(const std::string& directory);

}  // namespace zendral
