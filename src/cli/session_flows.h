// Switching login-session auditing on (-e) and off (-d).
#pragma once

namespace vx::cli {

int enableSessionAuditing();   // 0 success, 2 failure
int disableSessionAuditing();  // 0 success, 2 failure

}  // namespace vx::cli
