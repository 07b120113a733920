// Fuzz target: the directory agent's key-set files (host, site, domain,
// zone name), read when a property file is loaded and used as variables.
#include <cstdint>
#include <string>

#include "config/cproperties.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string prefix = vxfuzz::scratchDir() + "/kset.";
  static bool once = [] {
    cpropertiesSetKsetPrefix(prefix.c_str());
    return true;
  }();
  (void)once;
  static const char* const kFiles[] = {"host", "site", "domain", "zonename"};
  std::vector<std::string> pieces = vxfuzz::splitInput(data, size, '\0', 4);
  for (size_t i = 0; i < 4; ++i) {
    if (i < pieces.size()) {
      vxfuzz::writeScratch(std::string("kset.") + kFiles[i], pieces[i]);
    } else {
      unlink((prefix + kFiles[i]).c_str());
    }
  }
  static const std::string conf = vxfuzz::writeScratch("kset.conf", "joined = $JOINNAME/$SITE/$DOMAIN/$ZONE\n");
  Props* p = nullptr;
  if (newPropsFromFile(&p, conf.c_str(), 1, 0) == PROPS_OK) {
    int status = 0;
    const char* value = p->getProperty(p, "joined", &status);
    if (value == nullptr) __builtin_trap();
  }
  if (p != nullptr) deleteProps(p);
  return 0;
}
