// Finding every installation published in the directory: one search across
// all domains, each object found loaded as an installation record.
#pragma once

#include <functional>
#include <string>

#include "directory/installation_info.h"

namespace zendral {

// Called for an object found whose record cannot be loaded: its DN and why.
using UnloadableInstallation = std::function<void(const std::string& dn, const char* why)>;

// Every installation object of the expected version in the directory; an
// entry that cannot be loaded is passed to unloadable and skipped.
// Throws qfw::QapiException on directory failures.
InstallationList findInstallations(const UnloadableInstallation& unloadable);

}  // namespace zendral
