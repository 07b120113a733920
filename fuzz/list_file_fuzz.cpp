// Fuzz target: a list file named by a "file:" value, and the same bytes as an
// inline list value; both become value lists and are joined back to text.
#include <cstdint>
#include <string>

#include "config/cproperties.h"
#include "fuzz_support.h"

namespace {

void readList(Props* p, const char* name) {
  int status = 0;
  ValueList* list = p->getValueList(p, name, nullptr, &status);
  if (list == nullptr) return;
  for (ValueListItem* item = list->first(list); item != nullptr; item = list->next(list, item))
    for (int i = 0; i < item->count; ++i)
      if (valueListItemString(item, i) == nullptr) __builtin_trap();
  if (char* text = p->valueListToString(p, list, &status)) p->delFreeList(p, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string path = vxfuzz::writeScratch("list", bytes);
  Props* p = nullptr;
  if (newProps(&p, 0, 0) != PROPS_OK) return 0;
  p->setProperty(p, "from.file", ("file:" + path).c_str());
  readList(p, "from.file");
  std::string inlineText = bytes.substr(0, bytes.find('\0'));
  p->setProperty(p, "inline", inlineText.c_str());
  readList(p, "inline");
  deleteProps(p);
  return 0;
}
