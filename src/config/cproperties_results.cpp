// Results a property object hands out: malloc'd strings and value lists,
// kept on the object's free list until the caller or the object frees them.
#include "config/cproperties_results.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "config/cproperties_internal.h"
#include "qfw/c_memory.h"

namespace vx::props {

namespace {

// Accessors that newValueList installs in every list. A null list reads as empty, and listNext
// follows only the item's own link; the list argument is never read.
ValueListItem* listFirst(ValueList* list) { return list ? list->head : nullptr; }
ValueListItem* listNext(ValueList*, ValueListItem* item) { return item ? item->next : nullptr; }
ValueListItem* listLast(ValueList* list) { return list ? list->tail : nullptr; }
int listCount(ValueList* list) { return list ? list->items : 0; }

// Two lists are equal when they hold the same number of items, each pair of items has the same
// string count, and the texts match byte for byte. A list is equal to itself without being locked.
// Both recursive mutexes are held during the walk, and the equal item counts make the two walks
// end together.
bool sameLists(ValueList* a, ValueList* b) {
  if (a == b) return true;
  pthread_mutex_lock(&a->mutex);
  pthread_mutex_lock(&b->mutex);
  bool same = a->items == b->items;
  for (ValueListItem *x = a->head, *y = b->head; same && x && y; x = x->next, y = y->next) {
    same = x->count == y->count;
    for (int i = 0; same && i < x->count; ++i) same = strcmp(x->strings[i], y->strings[i]) == 0;
  }
  pthread_mutex_unlock(&b->mutex);
  pthread_mutex_unlock(&a->mutex);
  return same;
}

// A value list has to go through freeValueList so that its items and its mutex are released too. A
// string is a single malloc block.
void freeResultOf(uint32_t kind, void* result) {
  if (kind == FREELIST_VALUELIST) freeValueList(static_cast<ValueList*>(result));
  else free(result);
}

// Owns a result not yet on the free list.
struct ResultHolder {
  uint32_t kind;
  void* result;
  // Frees the result unless release was called. A registerResult that returns early or throws
  // therefore leaves nothing behind.
  ~ResultHolder() {
    if (result) freeResultOf(kind, result);
  }
  void* release() { return std::exchange(result, nullptr); }
};

void freeNode(FreeListNode* node) {
  freeResultOf(node->kind, node->result);
  free(node->name);
  free(node->defaultText);
  free(node);
}

// A null default and an empty one compare equal.
bool sameDefault(const char* a, const char* b) { return strcmp(a ? a : "", b ? b : "") == 0; }

// Only value lists are matched by name, and the name is compared without case, as entries are.
bool isListNamed(const FreeListNode* n, const char* name) {
  return n->kind == FREELIST_VALUELIST && n->name && strcasecmp(n->name, name) == 0;
}

// An entry equal to result: a string with the same text, or a value list
// cached for the same name with the same items.
void* findEqualResult(Props* p, uint32_t kind, const char* name, void* result) {
  // The first match from the head wins, and registerResult pushes at the head, so this is the
  // newest match. Strings match on text alone. Value lists match only when a name is given and
  // both the name and the items agree.
  for (FreeListNode* n = p->freelist; n; n = n->next) {
    if (kind == FREELIST_VALUELIST && name && isListNamed(n, name) &&
        sameLists(static_cast<ValueList*>(n->result), static_cast<ValueList*>(result)))
      return n->result;
    if (kind == FREELIST_STRING && n->kind == FREELIST_STRING &&
        strcmp(static_cast<char*>(n->result), static_cast<char*>(result)) == 0)
      return n->result;
  }
  return nullptr;
}

// A malloc'd copy of text, or nullptr for nullptr; throws std::bad_alloc.
qfw::unique_cptr<char> dupOptional(const char* text) {
  qfw::unique_cptr<char> copy(text ? strdup(text) : nullptr);
  if (text && !copy) throw std::bad_alloc();
  return copy;
}

}  // namespace

char* dupString(const std::string& s) {
  char* copy = static_cast<char*>(malloc(s.size() + 1));
  if (!copy) throw std::bad_alloc();
  memcpy(copy, s.c_str(), s.size() + 1);
  return copy;
}

ValueList* newValueList() {
  auto* list = static_cast<ValueList*>(calloc(1, sizeof(ValueList)));
  if (!list) throw std::bad_alloc();
  initRecursiveMutex(&list->mutex);
  list->first = listFirst;
  list->next = listNext;
  list->last = listLast;
  list->count = listCount;
  return list;
}

void freeValueList(ValueList* list) {
  if (!list) return;
  ValueListItem* item = list->head;
  while (item) {
    ValueListItem* next = item->next;
    free(item);  // the strings live in the item's block
    item = next;
  }
  pthread_mutex_destroy(&list->mutex);
  free(list);
}

// Example: for strings {"ab", nullptr} the lengths are 3 and 1, so textBytes is 4. The block then
// holds the item, two pointers, "ab\0" and "\0".
void appendItem(ValueList* list, std::initializer_list<const char*> strings) {
  // One block: the item, its string pointers, then the texts.
  constexpr size_t kKnownLengths = 4;  // the lengths of the first strings are measured once
  // Only the first four lengths are kept from the first pass. The second pass measures any later
  // string again.
  size_t lengths[kKnownLengths];
  size_t textBytes = 0;
  size_t k = 0;
  for (const char* s : strings) {
    size_t size = strlen(s ? s : "") + 1;
    if (k < kKnownLengths) lengths[k++] = size;
    textBytes += size;
  }
  size_t head = sizeof(ValueListItem) + strings.size() * sizeof(char*);
  auto* item = static_cast<ValueListItem*>(malloc(head + textBytes));
  if (!item) throw std::bad_alloc();
  item->count = static_cast<int>(strings.size());
  item->strings = reinterpret_cast<char**>(item + 1);
  item->next = nullptr;
  char* text = reinterpret_cast<char*>(item) + head;
  size_t n = 0;
  for (const char* s : strings) {
    size_t size = n < kKnownLengths ? lengths[n] : strlen(s ? s : "") + 1;
    memcpy(text, s ? s : "", size);
    item->strings[n++] = text;
    text += size;
  }
  if (list->tail) list->tail->next = item;
  else list->head = item;
  list->tail = item;
  ++list->items;
}

// name must not be null, because it is passed to strcasecmp. The result is the first node with
// that name and an equal default, and it stays owned by the free list.
ValueList* findCachedList(Props* p, const char* name, const char* def) {
  FreeListLock lock(p);
  for (FreeListNode* n = p->freelist; n; n = n->next)
    if (isListNamed(n, name) && sameDefault(n->defaultText, def)) return static_cast<ValueList*>(n->result);
  return nullptr;
}

void* registerResult(Props* p, uint32_t kind, const char* name, const char* def, void* result) {
  FreeListLock lock(p);
  // result is owned before anything can throw. On an equal result or a failed allocation the
  // holder frees it, and the node and the copies free themselves until they are released. The list
  // therefore changes only when every allocation has succeeded.
  ResultHolder owned{kind, result};
  if (void* equal = findEqualResult(p, kind, name, result)) return equal;
  qfw::unique_cptr<FreeListNode> node(static_cast<FreeListNode*>(calloc(1, sizeof(FreeListNode))));
  if (!node) throw std::bad_alloc();
  qfw::unique_cptr<char> nodeName = dupOptional(name);
  qfw::unique_cptr<char> nodeDefault = dupOptional(def);
  node->kind = kind;
  node->name = nodeName.release();
  node->defaultText = nodeDefault.release();
  node->result = owned.release();
  node->next = p->freelist;
  p->freelist = node.release();
  return result;
}

// Matches by pointer only. Walking the links lets the head be unlinked like any other node.
int freeResult(Props* p, const void* result) {
  FreeListLock lock(p);
  for (FreeListNode** link = &p->freelist; *link; link = &(*link)->next) {
    if ((*link)->result == result) {
      FreeListNode* node = *link;
      *link = node->next;
      freeNode(node);
      return PROPS_OK;
    }
  }
  return PROPS_ENOENT;
}

void destroyFreeList(Props* p) {
  FreeListLock lock(p);
  FreeListNode* node = p->freelist;
  while (node) {
    FreeListNode* next = node->next;
    freeNode(node);
    node = next;
  }
  p->freelist = nullptr;
}

}  // namespace vx::props

// Valid indexes run from 0 to count - 1. Any other index, or a null item, gives nullptr.
const char* valueListItemString(const ValueListItem* item, int index) {
  if (!item || index < 0 || index >= item->count) return nullptr;
  return item->strings[index];
}
