// Fuzz target: a whole property file goes through the secure opening and the
// parser, then every entry is read back through each typed getter.
#include <cstdint>
#include <string>

#include "config/cproperties.h"
#include "fuzz_support.h"

namespace {

// Walks the parsed entries as a linked list and, for each property entry, calls every getter on
// its name; only that each call returns without crashing is tested, as results and status go
// unchecked.
void readEveryEntry(Props* p) {
  int status = 0;
  for (PropertyEntry* e = p->entries; e != nullptr; e = e->next) {
    if (e->type != ENTRY_PROPERTIES) continue;
    p->getProperty(p, e->NAME, &status);
    p->getInt(p, e->NAME, 7, &status);
    p->getUInt(p, e->NAME, 7, &status);
    p->getBool(p, e->NAME, 0, &status);
    p->getTime(p, e->NAME, 7, &status);
    if (ValueList* list = p->getValueList(p, e->NAME, nullptr, &status)) {
      if (char* text = p->valueListToString(p, list, &status)) p->delFreeList(p, text);
    }
    // Expands the raw value directly, so expansion is exercised even when the file was loaded
    // without it.
    if (char* expanded = p->expandEnvVariables(p, e->VALUE, &status)) p->delFreeList(p, expanded);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    // Runs once per process, before any file is loaded, so the variables taken from key-set files
    // come from the scratch directory.
    cpropertiesSetKsetPrefix((vxfuzz::scratchDir() + "/kset.").c_str());
    return true;
  }();
  (void)once;
  if (size == 0) return 0;
  // The first byte's low bit picks expansion and the rest is the file; e.g. "\x01a=b" loads "a=b"
  // with expansion on.
  unsigned expand = data[0] & 1;
  std::string path = vxfuzz::writeScratch("main.conf",
                                          std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  Props* p = nullptr;
  if (newPropsFromFile(&p, path.c_str(), expand, 0) == PROPS_OK) readEveryEntry(p);
  // Freed whenever it was set, whether or not loading succeeded.
  if (p != nullptr) deleteProps(p);
  return 0;
}
