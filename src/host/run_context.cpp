/*
 * Picks the run's configuration or the shared instance, and turns a test hook's errno answer into
 * a negated code.
 */
#include "host/run_context.h"

#include "config/properties2.h"

namespace vx::host {

CProperties2& RunContext::config() const { return configuration ? *configuration : CProperties2::instance(); }

int fileChangeError(FileChangeHook hook, const char* call, const std::string& path) {
  if (!hook) return 0;
  int err = hook(call, path);
  // A hook answering 13 gives -13; an answer of 0 lets the call go ahead.
  return err == 0 ? 0 : -err;
}

}  // namespace vx::host
