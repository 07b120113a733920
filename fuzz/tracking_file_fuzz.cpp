// Fuzz target: the tracking file of wrapped commands. Whatever it holds, the
// reader gives sorted, distinct, non-empty paths without line feeds.
#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "host/commands.h"
#include "qfw/exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vx::host::RunContext run{.commandFiles = {.trackingFile = vxfuzz::scratchDir() + "/audited.lst"}};
  vxfuzz::writeScratch("audited.lst", std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<std::string> entries;
  try {
    entries = vx::host::ReadTrackingFile(run);
  } catch (const QFWException&) {
    return 0;  // a file that cannot be read is reported, never taken as empty
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].empty() || entries[i].find('\n') != std::string::npos) __builtin_trap();
    if (i > 0 && !(entries[i - 1] < entries[i])) __builtin_trap();
  }
  return 0;
}
