#include "host/run_context.h"

#include "config/properties2.h"

namespace vx::host {

CProperties2& RunContext::config() const { return configuration ? *configuration : CProperties2::instance(); }

}  // namespace vx::host
