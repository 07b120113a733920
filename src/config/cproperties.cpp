// Property-file store and its operations: key-set variables, loading, value
// lists and list files, the operation table (entries: cproperties_entries).
#include "config/cproperties.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "config/cproperties_entries.h"
#include "config/cproperties_internal.h"
#include "config/cproperties_results.h"
#include "config/property_syntax.h"
#include "qfw/c_memory.h"
#include "qfw/stdio_holders.h"
#include "qfw/unique_fd.h"

using vx::props::appendItem;
using vx::props::destroyFreeList;
using vx::props::dupString;
using vx::props::EntryLock;
using vx::props::findCachedList;
using vx::props::findEntry;
using vx::props::isValid;
using vx::props::ListHolder;
using vx::props::newValueList;
using vx::props::Placement;
using vx::props::registerResult;
using vx::props::setEntry;
using vx::props::setStatus;
using vx::props::T_DEBUG;
using vx::props::T_ERROR;
using vx::props::T_INFO;
using vx::props::T_TRACE;
using vx::props::T_WARNING;

namespace {

// ---------------------------------------------------------------- locations

std::string& ksetPrefix() {
  // The string is allocated once and never freed, so it stays usable by code that runs during
  // program exit. cpropertiesSetKsetPrefix replaces its contents, and every kset path is built
  // from it each time a load starts.
  static std::string& prefix = *new std::string("/var/quorvaneks/kset.");
  return prefix;
}

// Stored for a kset variable whose file cannot be opened, is empty, is over 1 MiB or contains
// control characters.
constexpr const char* kUnknown = "<unknown>";

// Hands a checked descriptor to a stdio stream, which then owns it.
qfw::unique_file streamFor(qfw::unique_fd& fd) {
  // fdopen takes over the descriptor only on success, so it is released from the unique_fd only
  // then; on failure the unique_fd still closes it.
  qfw::unique_file f(fdopen(fd.get(), "r"));
  if (f) fd.release();
  return f;
}

// ---------------------------------------------------------------- file status

int loadStatusFromCheck(FileCheckStatus st) {
  // Every link, owner and writability refusal becomes PROPS_ESECURITY, and any status not listed
  // becomes PROPS_EIO.
  switch (st) {
    case FILE_CHECK_NOT_EXIST: return PROPS_ENOENT;
    case FILE_CHECK_BAD_OWNER:
    case FILE_CHECK_OTHERS_WRITABLE:
    case FILE_CHECK_GROUP_WRITABLE:
    case FILE_CHECK_SYMLINK:
    case FILE_CHECK_HARDLINKS: return PROPS_ESECURITY;
    case FILE_CHECK_ACCESS_DENIED: return PROPS_EPERM;
    default: return PROPS_EIO;
  }
}

// ---------------------------------------------------------------- line reading

// One line of a file (see vx::props::readLine): 1 for a line, 0 at the end of
// the file, PROPS_EIO on a read error.
template <typename Source>
int readLine(Props* p, Source& source, char* buf, bool loadMode) {
  // loadMode is passed through unchanged: true for property files, false for list files.
  switch (vx::props::readLine(source, buf, loadMode)) {
    case vx::props::LineRead::Line: return 1;
    case vx::props::LineRead::End: return 0;
    case vx::props::LineRead::Error: break;
  }
  TRACE(p, T_ERROR, "Error to read line from file\n");
  return PROPS_EIO;
}

// ---------------------------------------------------------------- variables

std::string lookupVariable(const Props* p, const std::string& name) {
  // Lookup order is kset entries, then the process environment, then properties loaded so far. An
  // empty value falls through to the next source. For example, SITE from the kset file wins over
  // $SITE. With no non-empty value anywhere, the result is an empty string.
  if (const PropertyEntry* e = findEntry(p, ENTRY_KSET, name.c_str()); e && *e->VALUE) return e->VALUE;
  if (const char* env = getenv(name.c_str()); env && *env) return env;
  if (const PropertyEntry* e = findEntry(p, ENTRY_PROPERTIES, name.c_str()); e && *e->VALUE) return e->VALUE;
  return std::string();
}

std::string expandReferences(const Props* p, const std::string& v, size_t& budget) {
  // budget is passed by reference, so every reference expanded during one load or call draws from
  // a single allowance.
  return vx::props::expandReferences(v, [p](const std::string& name) { return lookupVariable(p, name); }, budget);
}

// ---------------------------------------------------------------- key-set variables

bool readKsetValue(Props* p, const std::string& path, std::string& value) {
  // A failed open is only a warning; the caller then stores "<unknown>".
  qfw::unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    TRACE(p, T_WARNING, "Error to open kset file: ", path.c_str(), "\n");
    return false;
  }
  struct stat st;
  bool ok = fstat(fd.get(), &st) == 0;
  // Sizes over 1 << 20 (1048576 bytes) are refused, as are negative sizes and LLONG_MAX.
  if (ok && (st.st_size < 0 || st.st_size == LLONG_MAX || st.st_size > (1 << 20))) {
    TRACE(p, T_WARNING, "Unexpected size of file.\n");
    ok = false;
  }
  std::string text;
  if (ok) {
    text.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    // Reads until the stat size is reached. EINTR is retried, while an error or early end stops
    // the loop, and text is then shrunk to the bytes actually read.
    while (got < text.size()) {
      ssize_t n = read(fd.get(), text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
  }
  if (!ok || text.empty()) return false;
  // Any control character rejects the file, except one newline as the very last byte. For example,
  // "site1\n" is accepted, "a\tb" is refused, and "x\n\n" is refused because its first newline is
  // not last.
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool control = c < 0x20 || c == 0x7f;
    if (control && !(c == '\n' && i == text.size() - 1)) return false;
  }
  if (text.back() == '\n') text.pop_back();
  value = vx::props::trimBlanks(text);
  return true;
}

// Each file name is appended to the prefix: with the default prefix, "/var/quorvaneks/kset.host"
// feeds JOINNAME. All four variables are always set, falling back to "<unknown>".
void setKsetVariables(Props* p) {
  static const struct {
    const char* file;
    const char* variable;
  } kVariables[] = {{"host", "JOINNAME"}, {"site", "SITE"}, {"domain", "DOMAIN"}, {"zonename", "ZONE"}};
  for (const auto& v : kVariables) {
    std::string value;
    if (readKsetValue(p, ksetPrefix() + v.file, value)) {
      // The first three characters are dropped and the rest is cut at the first comma, so
      // "CN=zone1,OU=x" gives "zone1".
      if (strcmp(v.file, "zonename") == 0 && value.find("CN=") != std::string::npos) {
        value.erase(0, 3);
        value = value.substr(0, value.find(','));
      }
    } else {
      value = kUnknown;
    }
    // The same text is stored as both decoded and raw value, since kset values carry no quotes or
    // escapes.
    setEntry(p, ENTRY_KSET, v.variable, value, value, Placement::Pool);
  }
}

// ---------------------------------------------------------------- parsing

// Parses one line of buf (which it may change) into an entry; the text its
// references bring in is taken from the load's `budget`.
void parseLine(Props* p, char* buf, size_t& budget) {
  // Plain lines are stored as they are, with the same text as value and raw value. Only Special
  // lines go through full parsing, reference expansion and decoding.
  std::string_view key, plainValue;
  switch (vx::props::splitPlainLine(buf, key, plainValue)) {
    case vx::props::PlainLine::Nothing: return;
    case vx::props::PlainLine::Split: setEntry(p, ENTRY_PROPERTIES, key, plainValue, plainValue, Placement::Pool); return;
    case vx::props::PlainLine::Special: break;
  }
  vx::props::PropertyLine parsed;
  // A line that cannot be split into key and value is skipped without a trace.
  if (!vx::props::splitPropertyLine(buf, parsed)) return;
  const std::string& value = parsed.value;
  std::string interValue;
  try {
    interValue = p->expand ? expandReferences(p, value, budget) : value;
  } catch (const std::bad_alloc&) {
    TRACE(p, T_ERROR, "Memory allocation failure. At following line in config file: ", value.c_str(), "\n");
    // Rethrown after tracing the offending line, so loadLinesLocked ends the whole load with
    // PROPS_ENOMEM.
    throw;
  }
  // VALUE is decoded and stripped from the expanded text, while INTERVALUE keeps the expanded text
  // with quotes and escapes in place.
  setEntry(p, ENTRY_PROPERTIES, parsed.key, vx::props::decodeAndStrip(interValue), interValue, Placement::Pool);
}

// Loads the lines of a stdio stream or of a vx::props::BlockReader.
template <typename Source>
int loadLinesLocked(Props* p, Source& source, unsigned expand) {
  // loaded is 0 while lines are read.
  p->expand = expand ? 1 : 0;
  p->loaded = 0;
  int status = PROPS_OK;
  try {
    // Kset variables are set before any line is parsed, so references in the file can already
    // resolve to them.
    setKsetVariables(p);
    char buf[vx::props::kLineBuffer];
    // One expansion budget covers the whole load, not each line.
    size_t budget = vx::props::kExpansionBudget;
    for (;;) {
      int rc = readLine(p, source, buf, true);
      if (rc < 0) {
        TRACE(p, T_ERROR, "Fail to read line from config file.\n");
        status = rc;
        break;
      }
      if (rc == 0) break;
      // Empty lines give no entry.
      if (buf[0]) parseLine(p, buf, budget);
    }
  } catch (const std::bad_alloc&) {
    // Entries set before the failure stay in the store.
    status = PROPS_ENOMEM;
  }
  // loaded becomes 1 whatever the status, so isLoaded reports a finished attempt, not a successful
  // one.
  p->loaded = 1;
  if (status == PROPS_OK) {
    TRACE(p, T_INFO, "loadFromStream is OK\n");
  } else {
    char code[16];
    snprintf(code, sizeof code, "%d", status);
    TRACE(p, T_ERROR, "loadFromStream has error ", code, "\n");
  }
  return status;
}

// Kset entries are cleared along with properties, and the free list of handed-out results is
// destroyed as well.
void discardContents(Props* p) {
  if (p->entries) {
    vx::props::clearEntries(p);
    TRACE(p, T_DEBUG, "free properties in reload\n");
  }
  if (p->freelist) {
    destroyFreeList(p);
    TRACE(p, T_DEBUG, "destroy freelist in reload\n");
  }
}

// ---------------------------------------------------------------- list files

void readListFile(Props* p, FILE* f, ValueList* list) {
  char buf[vx::props::kLineBuffer];
  // List files are read with loadMode false, and one line may yield several items.
  while (readLine(p, f, buf, false) > 0)
    for (const std::string& item : vx::props::splitListFileLine(buf)) appendItem(list, {item.c_str()});
}

void parseInlineList(const std::string& text, ValueList* list) {
  for (const std::string& item : vx::props::splitInlineList(text)) appendItem(list, {item.c_str()});
}

// Logs why a list file was refused, naming the property it was meant for, and maps the check to
// the same codes as loadStatusFromCheck.
int listFileStatus(Props* p, FileCheckStatus st, const char* path, const char* name) {
  switch (st) {
    case FILE_CHECK_NOT_EXIST:
      TRACE(p, T_ERROR, "Config file does not exist: ", path, "\n");
      return PROPS_ENOENT;
    case FILE_CHECK_BAD_OWNER:
      TRACE(p, T_ERROR, "Config file [", path, "]is not owned by root. Skip reading config file for property ", name,
            ". Please change its owner to root to enhance security.\n");
      return PROPS_ESECURITY;
    case FILE_CHECK_OTHERS_WRITABLE:
      TRACE(p, T_ERROR, "Config file [", path, "] is world writable. Skip reading config file for property ", name,
            ". Please ensure the file is not world writable to enhance security.\n");
      return PROPS_ESECURITY;
    case FILE_CHECK_GROUP_WRITABLE:
      TRACE(p, T_ERROR, "Config file [", path, "] is writable by a group other than root. Skip reading config file ",
            "for property ", name, ". Please ensure only root can write the file to enhance security.\n");
      return PROPS_ESECURITY;
    case FILE_CHECK_ACCESS_DENIED:
      TRACE(p, T_ERROR, "No permission to access config file [", path,
            "]. Skip reading config file for property ", name, ". Please ensure the file is accessible.\n");
      return PROPS_EPERM;
    case FILE_CHECK_SYMLINK:
      TRACE(p, T_ERROR, "Config file [", path, "] is symlink. Skip reading config file for property ", name,
            ". Please ensure the file is not symlink\n");
      return PROPS_ESECURITY;
    case FILE_CHECK_HARDLINKS:
      TRACE(p, T_ERROR, "Config file [", path, "] has more than one hardlinks. Skip reading config file for property ",
            name, ". Please ensure the file has only one hardlink\n");
      return PROPS_ESECURITY;
    default:
      TRACE(p, T_ERROR, "Cannot open config file [", path, "] due to unknown error. Skip reading config file for property ",
            name, ".\n");
      return PROPS_EIO;
  }
}

// Builds the list of one candidate text, or returns nullptr (status set) when
// a list file is refused.
ValueList* listFromCandidate(Props* p, const std::string& candidate, const char* name, int* status) {
  // The holder owns the list until release, so each nullptr return frees the partly built list.
  ListHolder holder;
  holder.list = newValueList();
  if (!vx::props::namesListFile(candidate)) {
    parseInlineList(candidate, holder.list);
    return holder.release();
  }
  // The path is the text after the first ':'. For example, "<prefix>:/etc/a.list" gives
  // "/etc/a.list".
  std::string path = candidate.substr(candidate.find(':') + 1);
  int rawFd = -1;
  // List files are opened with no relaxations: unlike the main file, symlinks and extra hard links
  // are refused.
  FileCheckStatus st = secureOpenFile(path.c_str(), 0, &rawFd);
  qfw::unique_fd fd(rawFd);
  if (st != FILE_CHECK_OK) {
    *status = listFileStatus(p, st, path.c_str(), name);
    return nullptr;
  }
  qfw::unique_file f = streamFor(fd);
  // A failed fdopen is reported as an unknown error.
  if (!f) {
    *status = listFileStatus(p, FILE_CHECK_OTHER, path.c_str(), name);
    return nullptr;
  }
  readListFile(p, f.get(), holder.list);
  TRACE(p, T_INFO, "Opening config file: ", path.c_str(), "\n");
  return holder.release();
}

// ---------------------------------------------------------------- operations

int opLoadFromStream(Props* p, FILE* stream, unsigned expand) {
  // Contents are discarded under the lock before reading, so readers never see a mix of old and
  // new entries.
  if (!isValid(p) || !stream) return PROPS_EINVAL;
  EntryLock lock(p);
  discardContents(p);
  return loadLinesLocked(p, stream, expand);
}

int opLoadFromFile(Props* p, const char* path, unsigned expand) {
  if (!isValid(p)) return PROPS_EINVAL;
  // An empty path returns before the lock is taken, so the current contents are kept.
  if (!path || !*path) return PROPS_ENOENT;
  TRACE(p, T_TRACE, " Enter arg: ", path, "\n");
  EntryLock lock(p);
  discardContents(p);
  // These are set before the secure open, so a refused file leaves an empty store with loaded 0.
  p->expand = expand ? 1 : 0;
  p->loaded = 0;
  int rawFd = -1;
  FileCheckStatus st = secureOpenFile(path, p->mainFileRelaxations, &rawFd);
  qfw::unique_fd fd(rawFd);
  if (st != FILE_CHECK_OK) return loadStatusFromCheck(st);
  // Read in large blocks straight from the descriptor: no stdio stream.
  char block[16384];
  // Lines are pulled from a 16 KiB stack block over the descriptor.
  vx::props::BlockReader reader{fd.get(), block, sizeof block};
  int status = loadLinesLocked(p, reader, expand);
  fd.reset();
  char code[16];
  snprintf(code, sizeof code, "%d", status);
  TRACE(p, T_TRACE, " Return: ", code, "\n");
  return status;
}

// The expand mode of the last load or of creation is reused. The function returns 1 on success and
// 0 otherwise, with the code in *status.
int opReload(Props* p, const char* path, int* status) {
  if (!isValid(p)) {
    setStatus(status, PROPS_EINVAL);
    return 0;
  }
  int rc = opLoadFromFile(p, path, p->expand);
  setStatus(status, rc);
  return rc == PROPS_OK ? 1 : 0;
}

int opIsLoaded(Props* p) { return isValid(p) ? static_cast<int>(p->loaded) : 0; }

// Only ENTRY_PROPERTIES entries are counted; the four kset variables are not.
int opSize(Props* p) {
  if (!isValid(p)) return PROPS_EINVAL;
  EntryLock lock(p);
  int n = 0;
  for (PropertyEntry* e = p->entries; e; e = e->next)
    if (e->type == ENTRY_PROPERTIES) ++n;
  return n;
}

int opSetPropertyInternal(Props* p, uint32_t type, const char* name, const char* value, const char* interValue) {
  // The name must be non-empty and the type one of the two entry kinds.
  if (!isValid(p) || !name || !*name || (type != ENTRY_KSET && type != ENTRY_PROPERTIES)) return PROPS_EINVAL;
  EntryLock lock(p);
  try {
    // A null value becomes "", and a null interValue falls back to the value.
    setEntry(p, type, name, value ? value : "", interValue ? interValue : (value ? value : ""), Placement::Heap);
  } catch (const std::bad_alloc&) {
    return PROPS_ENOMEM;
  }
  return PROPS_OK;
}

int opSetProperty(Props* p, const char* name, const char* value) {
  return opSetPropertyInternal(p, ENTRY_PROPERTIES, name, value, value);
}

// Only properties can be deleted; a kset entry of the same name gives PROPS_ENOENT.
int opDeleteProperty(Props* p, const char* name) {
  if (!isValid(p) || !name) return PROPS_EINVAL;
  EntryLock lock(p);
  PropertyEntry* e = findEntry(p, ENTRY_PROPERTIES, name);
  if (!e) return PROPS_ENOENT;
  vx::props::removeEntry(p, e);
  return PROPS_OK;
}

// A found value is copied and registered in the free list, so it outlives later changes to the
// entry. def itself is returned uncopied. A missing name gives PROPS_OK when def is given and
// PROPS_ENOENT when it is not.
const char* opGetPropertyWithDefault(Props* p, const char* name, const char* def, int* status) {
  if (!isValid(p) || !name) {
    setStatus(status, PROPS_EINVAL);
    return def;
  }
  EntryLock lock(p);
  const PropertyEntry* e = findEntry(p, ENTRY_PROPERTIES, name);
  if (!e) {
    setStatus(status, def ? PROPS_OK : PROPS_ENOENT);
    return def;
  }
  try {
    const char* result = static_cast<const char*>(registerResult(p, FREELIST_STRING, nullptr, nullptr, dupString(e->VALUE)));
    setStatus(status, PROPS_OK);
    return result;
  } catch (const std::bad_alloc&) {
    setStatus(status, PROPS_ENOMEM);
    return def;
  }
}

const char* opGetProperty(Props* p, const char* name, int* status) {
  return opGetPropertyWithDefault(p, name, nullptr, status);
}

// A missing name is not an error here: status becomes PROPS_OK and def is returned. strtol stops
// at the first non-digit, so "12abc" gives 12 and "abc" gives 0, not def.
int opGetInt(Props* p, const char* name, int def, int* status) {
  int st = 0;
  const char* text = opGetPropertyWithDefault(p, name, nullptr, &st);
  setStatus(status, st == PROPS_ENOENT ? PROPS_OK : st);
  return text && *text ? static_cast<int>(strtol(text, nullptr, 10)) : def;
}

// Like opGetInt but parsed with strtoul: a missing or empty value gives def with PROPS_OK.
unsigned opGetUInt(Props* p, const char* name, unsigned def, int* status) {
  int st = 0;
  const char* text = opGetPropertyWithDefault(p, name, nullptr, &st);
  setStatus(status, st == PROPS_ENOENT ? PROPS_OK : st);
  return text && *text ? static_cast<unsigned>(strtoul(text, nullptr, 10)) : def;
}

// Case-insensitive "true" or "yes", or exactly "1", gives 1. Any other non-empty text, such as
// "on", gives 0 rather than def.
int opGetBool(Props* p, const char* name, int def, int* status) {
  int st = 0;
  const char* text = opGetPropertyWithDefault(p, name, nullptr, &st);
  setStatus(status, st == PROPS_ENOENT ? PROPS_OK : st);
  if (!text || !*text) return def;
  return strcasecmp(text, "true") == 0 || strcasecmp(text, "yes") == 0 || strcmp(text, "1") == 0;
}

// Items carry name, decoded value and raw value. A name must be strictly longer than the prefix,
// so "db." matches "db.host" but not "db." itself. A null prefix takes every property.
ValueList* opGetPropertyList(Props* p, const char* prefix, int* status) {
  if (!isValid(p)) {
    setStatus(status, PROPS_EINVAL);
    return nullptr;
  }
  TRACE(p, T_TRACE, " Enter arg: ", prefix, "\n");
  EntryLock lock(p);
  ListHolder holder;
  size_t prefixLen = prefix ? strlen(prefix) : 0;
  // Out of memory while building: the items gathered so far are still handed out.
  int built = PROPS_OK;
  try {
    holder.list = newValueList();
    for (PropertyEntry* e = p->entries; e; e = e->next) {
      if (e->type != ENTRY_PROPERTIES) continue;
      if (prefix && (strncmp(e->NAME, prefix, prefixLen) != 0 || strlen(e->NAME) <= prefixLen)) continue;
      appendItem(holder.list, {e->NAME, e->VALUE, e->INTERVALUE});
    }
  } catch (const std::bad_alloc&) {
    TRACE(p, T_ERROR, "Memory allocation failed in creating property list.\n");
    built = PROPS_ENOMEM;
  }
  setStatus(status, built);
  // nullptr here means newValueList itself failed.
  if (!holder.list) return nullptr;
  try {
    // Registered without a name, so each call builds a fresh list.
    return static_cast<ValueList*>(registerResult(p, FREELIST_VALUELIST, nullptr, nullptr, holder.release()));
  } catch (const std::bad_alloc&) {
    if (built == PROPS_OK) TRACE(p, T_ERROR, "Memory allocation failed in creating property list.\n");
    setStatus(status, PROPS_ENOMEM);
    return nullptr;
  }
}

// Declared ahead because opGetValueList calls it under its lock.
ValueList* valueListLocked(Props* p, const char* name, const char* def, int* status);

ValueList* opGetValueList(Props* p, const char* name, const char* def, int* status) {
  if (!isValid(p) || !name) {
    setStatus(status, PROPS_EINVAL);
    return nullptr;
  }
  TRACE(p, T_TRACE, " Enter arg: ", name, ", ", def, "\n");
  EntryLock lock(p);
  int st = PROPS_OK;
  ValueList* list = valueListLocked(p, name, def, &st);
  setStatus(status, st);
  char result[64];
  // -1 items stands for no list.
  snprintf(result, sizeof result, "%d items, status %d", list ? list->items : -1, st);
  TRACE(p, T_TRACE, " Return: ", result, "\n");
  return list;
}

ValueList* valueListLocked(Props* p, const char* name, const char* def, int* status) {
  // Cached per name and default: the same name asked with another default
  // must not get the list built from the first default.
  if (ValueList* cached = findCachedList(p, name, def)) {
    TRACE(p, T_DEBUG, "Found property ", name, " in freelist\n");
    return cached;
  }
  // The entry's raw value is tried first, then def. A refused list file records its status and
  // moves on to the next candidate.
  std::vector<std::string> candidates;
  try {
    if (const PropertyEntry* e = findEntry(p, ENTRY_PROPERTIES, name)) {
      // A property present with an empty raw value yields no list, and def is not tried.
      if (!*e->INTERVALUE) return nullptr;
      candidates.emplace_back(e->INTERVALUE);
    }
    if (def && *def) candidates.emplace_back(def);
    for (const std::string& candidate : candidates) {
      int candidateStatus = PROPS_OK;
      ValueList* list = listFromCandidate(p, candidate, name, &candidateStatus);
      if (!list) {
        setStatus(status, candidateStatus);
        continue;
      }
      // Registered under name and def, which is the key findCachedList matches on the next call.
      return static_cast<ValueList*>(registerResult(p, FREELIST_VALUELIST, name, def, list));
    }
  } catch (const std::bad_alloc&) {
    TRACE(p, T_ERROR, "Memory allocation error.\n");
    setStatus(status, PROPS_ENOMEM);
  }
  return nullptr;
}

int opDelFreeList(Props* p, const void* result) {
  if (!isValid(p)) return PROPS_EINVAL;
  // A null result is accepted as a no-op.
  if (!result) return PROPS_OK;
  return vx::props::freeResult(p, result);
}

char* opExpandEnvVariables(Props* p, const char* text, int* status) {
  if (!isValid(p) || !text) {
    setStatus(status, PROPS_EINVAL);
    return nullptr;
  }
  EntryLock lock(p);
  try {
    // Each call starts with a full expansion budget.
    size_t budget = vx::props::kExpansionBudget;
    std::string expanded = expandReferences(p, text, budget);
    char* result = static_cast<char*>(registerResult(p, FREELIST_STRING, nullptr, nullptr, dupString(expanded)));
    setStatus(status, PROPS_OK);
    return result;
  } catch (const std::bad_alloc&) {
    setStatus(status, PROPS_ENOMEM);
    return nullptr;
  }
}

// Every entry is written, kset ones included, as "KSET JOINNAME=host1 (host1)" or "PROPERTIES
// name=value (raw)".
int opDump(Props* p, FILE* out) {
  if (!isValid(p) || !out) return PROPS_EINVAL;
  EntryLock lock(p);
  for (PropertyEntry* e = p->entries; e; e = e->next)
    fprintf(out, "%s %s=%s (%s)\n", e->type == ENTRY_KSET ? "KSET" : "PROPERTIES", e->NAME, e->VALUE, e->INTERVALUE);
  return PROPS_OK;
}

// Slots this tool never calls: they answer with a clear "not provided" code.
int opSaveProperty(Props* p, const char*) { return isValid(p) ? PROPS_ENOSYS : PROPS_EINVAL; }
char* opValueListToString(Props* p, ValueList*, int* status) {
  setStatus(status, isValid(p) ? PROPS_ENOSYS : PROPS_EINVAL);
  return nullptr;
}
int opSetValueList(Props* p, const char*, ValueList*) { return isValid(p) ? PROPS_ENOSYS : PROPS_EINVAL; }
int opDelPropertySet(Props* p, const char*) { return isValid(p) ? PROPS_ENOSYS : PROPS_EINVAL; }
// The default is still returned alongside PROPS_ENOSYS.
long opGetTime(Props* p, const char*, long def, int* status) {
  setStatus(status, isValid(p) ? PROPS_ENOSYS : PROPS_EINVAL);
  return def;
}
char* opUnExpandEnvVariables(Props* p, const char*, int* status) {
  setStatus(status, isValid(p) ? PROPS_ENOSYS : PROPS_EINVAL);
  return nullptr;
}
int opIsStringInPropertyList(Props* p, const char*, const char*, int* status) {
  setStatus(status, isValid(p) ? PROPS_ENOSYS : PROPS_EINVAL);
  return 0;
}

}  // namespace

// A null out gives PROPS_EIO. calloc leaves entries, freelist and loaded zeroed, so a new store is
// empty and unloaded.
int newProps(Props** out, unsigned expand, unsigned flag2) {
  if (!out) return PROPS_EIO;
  qfw::unique_cptr<Props> owned(static_cast<Props*>(calloc(1, sizeof(Props))));
  if (!owned) return PROPS_ENOMEM;  // no object to trace into
  owned->index = vx::props::newEntryIndex();
  // owned still holds the object here, so it is freed on this return.
  if (!owned->index) return PROPS_ENOMEM;
  // Ownership passes to the caller only once both allocations have succeeded.
  Props* p = owned.release();
  p->expand = expand ? 1 : 0;
  p->flag2 = flag2;
  vx::props::openTraceFile(p);
  p->magic = kPropsMagic;
  vx::props::initRecursiveMutex(&p->entryMutex);
  vx::props::initRecursiveMutex(&p->freeListMutex);
  p->saveProperty = opSaveProperty;
  p->valueListToString = opValueListToString;
  p->setValueList = opSetValueList;
  p->reload = opReload;
  p->setProperty = opSetProperty;
  p->deleteProperty = opDeleteProperty;
  p->delPropertySet = opDelPropertySet;
  p->getTime = opGetTime;
  p->expandEnvVariables = opExpandEnvVariables;
  p->unExpandEnvVariables = opUnExpandEnvVariables;
  p->getPropertyList = opGetPropertyList;
  p->isLoaded = opIsLoaded;
  p->size = opSize;
  p->delFreeList = opDelFreeList;
  p->getProperty = opGetProperty;
  p->getPropertyWithDefault = opGetPropertyWithDefault;
  p->getInt = opGetInt;
  p->getUInt = opGetUInt;
  p->getBool = opGetBool;
  p->isStringInPropertyList = opIsStringInPropertyList;
  p->getValueList = opGetValueList;
  p->loadFromStream = opLoadFromStream;
  p->loadFromFile = opLoadFromFile;
  p->setPropertyInternal = opSetPropertyInternal;
  p->dump = opDump;
  // Only the main file gets these relaxations; list files are opened with none.
  p->mainFileRelaxations = kMainFileRelaxations;
  *out = p;
  return PROPS_OK;
}

int newPropsFromFile(Props** out, const char* path, unsigned expand, unsigned flag2) {
  if (!out) return PROPS_EIO;
  if (!path || !*path) return PROPS_ENOENT;
  int rc = newProps(out, expand, flag2);
  if (rc != PROPS_OK) return rc;
  // On a failed load *out still holds the created object, so the caller must release it with
  // deleteProps.
  rc = (*out)->loadFromFile(*out, path, expand);
  if (rc != PROPS_OK) TRACE(*out, T_ERROR, "Error in opening config file: ", path, "\n");
  return rc;
}

int deleteProps(Props* p) {
  if (!isValid(p)) return PROPS_EINVAL;
  {
    EntryLock lock(p);
    vx::props::clearEntries(p);
    destroyFreeList(p);
  }
  // The descriptor value is copied out, so closing it on return is unaffected by free(p).
  qfw::unique_fd trace(p->traceFd);  // closed on return
  // magic is cleared before the memory is released.
  p->magic = 0;
  pthread_mutex_destroy(&p->entryMutex);
  pthread_mutex_destroy(&p->freeListMutex);
  vx::props::deleteEntryIndex(p->index);
  free(p);
  return PROPS_OK;
}

// A null prefix restores the default location.
void cpropertiesSetKsetPrefix(const char* prefix) { ksetPrefix() = prefix ? prefix : "/var/quorvaneks/kset."; }

