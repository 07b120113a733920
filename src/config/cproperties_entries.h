// The entries of a property object: a memory pool per object for what a load
// stores, and a hash index over type and case-folded name.
#pragma once

#include <cstdint>
#include <string_view>

#include "config/cproperties.h"

namespace vx::props {

/// Where the texts of a new or replaced entry go: the object's pool, freed
/// all at once when the entries are, or heap blocks of their own, freed as
/// soon as they are replaced or deleted (for entries set one by one).
enum class Placement { Pool, Heap };

/// A new, empty index and pool (nullptr when out of memory); deleteEntryIndex frees it.
PropsIndex* newEntryIndex();
void deleteEntryIndex(PropsIndex* index);

/// The entry of that type and name (compared without case), or nullptr.
PropertyEntry* findEntry(const Props* p, uint32_t type, const char* name);
/// Adds an entry at the head of the list, or replaces the values of the one
/// of that type and name. Texts end at their first NUL, as C strings do.
/// Throws std::bad_alloc, leaving the entries as they were.
void setEntry(Props* p, uint32_t type, std::string_view name, std::string_view value, std::string_view interValue,
              Placement placement);
/// Unlinks and frees one entry of the list.
void removeEntry(Props* p, PropertyEntry* e);
/// Frees every entry and empties the pool.
void clearEntries(Props* p);

}  // namespace vx::props
