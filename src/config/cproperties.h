// Property-file parser and store with a C-style interface: an object carrying
// its own operation table; every operation returns a negative errno-style code.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <cstdio>

#include "config/secure_open.h"

// Status codes of the operations (0 is success).
enum : int {
  PROPS_OK = 0,
  PROPS_EPERM = -1,       // permission denied
  PROPS_ENOENT = -2,      // file does not exist, entry not found
  PROPS_EIO = -5,         // read failure, unclassified file problem
  PROPS_E2BIG = -7,       // references would bring in more than the expansion budget
  PROPS_ENOMEM = -12,     // out of memory
  PROPS_EINVAL = -22,     // invalid object or argument
  PROPS_ENOSYS = -38,     // operation not provided by this build
  PROPS_ESECURITY = -125  // file refused for security reasons
};

inline constexpr uint32_t kPropsMagic = 0x39A7B842;

enum : uint32_t { ENTRY_KSET = 0, ENTRY_PROPERTIES = 1 };

struct PropertyEntry {
  uint32_t type;
  char* NAME;
  char* INTERVALUE;  // raw value: quotes and escapes still in place
  char* VALUE;       // escapes decoded, surrounding quotes stripped
  PropertyEntry* prev;
  PropertyEntry* next;
};

struct ValueListItem {
  int count;       // number of strings
  char** strings;  // owned
  ValueListItem* next;
};

struct ValueList {
  ValueListItem* head;
  ValueListItem* tail;
  int items;
  pthread_mutex_t mutex;
  ValueListItem* (*first)(ValueList* list);
  ValueListItem* (*next)(ValueList* list, ValueListItem* item);
  ValueListItem* (*last)(ValueList* list);
  int (*count)(ValueList* list);
};

// The string at index of an item, or nullptr when out of range.
const char* valueListItemString(const ValueListItem* item, int index);

enum : uint32_t { FREELIST_STRING = 0, FREELIST_VALUELIST = 1 };

struct FreeListNode {
  uint32_t kind;
  char* name;          // owned; nullptr for unnamed results
  char* defaultText;   // default a cached value list was built with (owned, may be nullptr)
  void* result;        // char* or ValueList*
  FreeListNode* next;
};

struct Props {
  // Operation table, first part.
  int (*saveProperty)(Props* p, const char* path);
  char* (*valueListToString)(Props* p, ValueList* list, int* status);
  int (*setValueList)(Props* p, const char* name, ValueList* list);
  int (*reload)(Props* p, const char* path, int* status);
  int (*setProperty)(Props* p, const char* name, const char* value);
  int (*deleteProperty)(Props* p, const char* name);
  int (*delPropertySet)(Props* p, const char* prefix);
  long (*getTime)(Props* p, const char* name, long def, int* status);
  char* (*expandEnvVariables)(Props* p, const char* text, int* status);
  char* (*unExpandEnvVariables)(Props* p, const char* text, int* status);
  ValueList* (*getPropertyList)(Props* p, const char* prefix, int* status);
  int (*isLoaded)(Props* p);
  int (*size)(Props* p);
  int (*delFreeList)(Props* p, const void* result);
  const char* (*getProperty)(Props* p, const char* name, int* status);
  const char* (*getPropertyWithDefault)(Props* p, const char* name, const char* def, int* status);
  int (*getInt)(Props* p, const char* name, int def, int* status);
  unsigned (*getUInt)(Props* p, const char* name, unsigned def, int* status);
  int (*getBool)(Props* p, const char* name, int def, int* status);
  int (*isStringInPropertyList)(Props* p, const char* name, const char* text, int* status);
  ValueList* (*getValueList)(Props* p, const char* name, const char* def, int* status);

  uint32_t magic;
  uint32_t loaded;
  uint32_t expand;
  uint32_t flag2;
  PropertyEntry* entries;
  FreeListNode* freelist;
  pthread_mutex_t entryMutex;
  pthread_mutex_t freeListMutex;
  int32_t traceFd;
  int32_t traceLevel;

  // Operation table, second part.
  int (*loadFromStream)(Props* p, FILE* stream, unsigned expand);
  int (*loadFromFile)(Props* p, const char* path, unsigned expand);
  int (*setPropertyInternal)(Props* p, uint32_t type, const char* name, const char* value, const char* interValue);
  int (*dump)(Props* p, FILE* out);

  // Secure-opening relaxations for the file given to loadFromFile.
  unsigned mainFileRelaxations;
  // Storage and lookup index of the entry list (type and case-folded name),
  // so a load stays linear in the number of lines and allocates little.
  struct PropsIndex* index;
};

int newProps(Props** out, unsigned expand, unsigned flag2);
int newPropsFromFile(Props** out, const char* path, unsigned expand, unsigned flag2);
int deleteProps(Props* p);

// Relaxations the main configuration file is opened with: links followed and
// several hard links allowed; owner and others-writable are checked.
inline constexpr unsigned kMainFileRelaxations = FILE_ALLOW_SYMLINK | FILE_ALLOW_HARDLINKS;

// Locations, replaceable so tests can work in temp dirs: the key-set file
// prefix ("/var/quorvaneks/kset.") and the trace file pattern with one %d.
void cpropertiesSetKsetPrefix(const char* prefix);
void cpropertiesSetTraceFilePattern(const char* pattern);
