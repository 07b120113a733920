// The state of the wrap code that the termination handler reads, with the
// extension's default until the front end sets the configured one.
#include "host/wrap_state.h"

namespace vx::host {

WrapState wrapState = {{'.', 'v', 'x', 'a', 'u', 'd', 'i', 't', '\0'}, {}, -1};

}  // namespace vx::host
