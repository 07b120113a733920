// The status report (-q, and a run without options).
#pragma once

namespace vx::cli {

int runStatusQuery();  // always 0

}  // namespace vx::cli
