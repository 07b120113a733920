// The NSS line of the status report, asked of the audit daemon.
#pragma once

#include <string>

#include "host/run_context.h"

namespace vx::cli {

// What the audit daemon (inside a container: the passwd line) says of the NSS module.
struct NssAnswer {
  enum State { Active, Inactive, Unknown } state = Unknown;
  std::string error;  // why it is unknown
};
NssAnswer askNssModule(const host::RunContext& run);

void printNssStatus(const host::RunContext& run);

}  // namespace vx::cli
