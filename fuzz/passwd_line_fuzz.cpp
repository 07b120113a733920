// Fuzz target: the passwd line of nsswitch.conf, read by the tool (whether
// the hook is in place) and by the daemon (VXQueryIsHooked). Both read the
// file the same way, so for every file they must give the same answer.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "host/nss_hook.h"
#include "vxd/passwd_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string agent = vxfuzz::writeScratch("ksagent", "");
  static const std::string nsswitch = vxfuzz::scratchDir() + "/nsswitch.conf";
  static const vx::host::RunContext run{.nss = {.nsswitch = nsswitch, .ksagent = agent}};
  vxfuzz::writeScratch("nsswitch.conf", std::string_view(reinterpret_cast<const char*>(data), size));
  bool tool = vx::host::IsLibInNsswitchPasswd(true, run);
  bool daemon = vxd::IsModuleInPasswdLine(nsswitch, agent);
  if (tool != daemon) __builtin_trap();
  return 0;
}
