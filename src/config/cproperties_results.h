// Results a property object hands out: malloc'd strings and value lists,
// kept on the object's free list until the caller or the object frees them.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "config/cproperties.h"

namespace vx::props {

/// A malloc'd copy of s; throws std::bad_alloc.
char* dupString(const std::string& s);

/// An empty value list with its accessors set; throws std::bad_alloc.
ValueList* newValueList();
void freeValueList(ValueList* list);
/// Appends one item holding copies of strings (nullptr read as ""); throws std::bad_alloc.
void appendItem(ValueList* list, std::initializer_list<const char*> strings);

// Owns the list until released, so a throw while building frees it.
struct ListHolder {
  ValueList* list = nullptr;
  ~ListHolder() { freeValueList(list); }
  ValueList* release() { return std::exchange(list, nullptr); }
};

/// The cached value list built for name (case-insensitive) with default def.
ValueList* findCachedList(Props* p, const char* name, const char* def);
/// Puts result (FREELIST_STRING or FREELIST_VALUELIST) on the free list and
/// returns it; an equal cached string, or an equal value list cached for the
/// same name, is returned instead and result freed. Frees result and throws
/// std::bad_alloc when the node cannot be made.
void* registerResult(Props* p, uint32_t kind, const char* name, const char* def, void* result);
/// Frees the registered result; PROPS_ENOENT when it is not on the list.
int freeResult(Props* p, const void* result);
/// Frees every registered result.
void destroyFreeList(Props* p);

}  // namespace vx::props
