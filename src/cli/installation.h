// Binding the host to an installation published in the directory (-i NAME),
// and gathering and printing the installations found there.
#pragma once

#include <cstdio>
#include <string>

#include "directory/installation_info.h"

namespace vx::cli {

inline constexpr const char* kInstallationSettingsDir = "/var/quorvanevx/";

// Tells on `out` why the host is not bound.
int setInstallation(const std::string& name, FILE* out);  // 0 bound, 2 not bound

// Every installation object of the expected version in the directory; an
// entry that cannot be loaded is reported on `out` and skipped.
// Throws qfw::QapiException on directory failures.
zendral::InstallationList getAvailableInstallations(FILE* out);

// The installations in the listing's order: by name, same names kept in the order found.
zendral::InstallationList sortedInstallations(zendral::InstallationList list);

// The listing: sorted by name, with same-name duplicates marked.
void printInstallations(zendral::InstallationList list, FILE* out = stdout);

}  // namespace vx::cli
