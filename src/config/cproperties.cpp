// Property-file parser and store: comments, continuation lines, separators,
// quoting, escapes, variable references, value lists and list files.
#include "config/cproperties.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qfw/io.h"
#include "qfw/stdio_holders.h"
#include "qfw/unique_fd.h"

namespace {

// ---------------------------------------------------------------- locations

std::string& ksetPrefix() {
  static std::string* prefix = new std::string("/var/quorvaneks/kset.");
  return *prefix;
}

std::string& traceFilePattern() {
  static std::string* pattern = new std::string("/var/quorvanevx/cproperties.log.%d");
  return *pattern;
}

constexpr size_t kLineBuffer = 1024;
constexpr const char* kUnknown = "<unknown>";

// ---------------------------------------------------------------- tracing

enum TraceLevel { T_NONE, T_ERROR, T_WARNING, T_INFO, T_DEBUG, T_TRACE, T_LOCK };
const char* const kTraceLevelNames[] = {"NONE   ", "ERROR  ", "WARNING", "INFO   ", "DEBUG  ", "TRACE  ", "LOCK   "};

bool isValid(const Props* p) { return p != nullptr && p->magic == kPropsMagic; }

void writeTraceRecord(int fd, const std::string& record) { (void)qfw::writeAll(fd, record); }

void trace(const Props* p, int level, const char* op, int location, std::initializer_list<const char*> pieces) {
  if (!isValid(p) || p->traceFd < 0 || level > T_LOCK || level > p->traceLevel) return;
  try {
    char loc[16];
    snprintf(loc, sizeof loc, "%X", static_cast<unsigned>(location));
    std::string record = kTraceLevelNames[level];
    record += " : ";
    record += op;
    record += " (";
    record += loc;
    record += ") : ";
    for (const char* piece : pieces) record += (piece && *piece) ? piece : "null";
    writeTraceRecord(p->traceFd, record);
  } catch (...) {
  }
}

#define TRACE(p, level, ...) trace((p), (level), __func__, __LINE__, {__VA_ARGS__})

// ---------------------------------------------------------------- locks

class EntryLock {
 public:
  explicit EntryLock(Props* p) : p_(p) {
    TRACE(p_, T_LOCK, "Take the lock\n");
    pthread_mutex_lock(&p_->entryMutex);
  }
  ~EntryLock() {
    pthread_mutex_unlock(&p_->entryMutex);
    TRACE(p_, T_LOCK, "Release the lock\n");
  }
  EntryLock(const EntryLock&) = delete;
  EntryLock& operator=(const EntryLock&) = delete;

 private:
  Props* p_;
};

class FreeListLock {
 public:
  explicit FreeListLock(Props* p) : p_(p) {
    TRACE(p_, T_LOCK, "Take the freelist lock\n");
    pthread_mutex_lock(&p_->freeListMutex);
  }
  ~FreeListLock() {
    pthread_mutex_unlock(&p_->freeListMutex);
    TRACE(p_, T_LOCK, "Release the freelist lock\n");
  }
  FreeListLock(const FreeListLock&) = delete;
  FreeListLock& operator=(const FreeListLock&) = delete;

 private:
  Props* p_;
};

// Hands a checked descriptor to a stdio stream, which then owns it.
qfw::unique_file streamFor(qfw::unique_fd& fd) {
  qfw::unique_file f(fdopen(fd.get(), "r"));
  if (f) fd.release();
  return f;
}

void initRecursiveMutex(pthread_mutex_t* m) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
}

// ---------------------------------------------------------------- text helpers

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
bool isKeySeparator(char c) { return isBlank(c) || c == ':' || c == '='; }
bool isListSeparator(char c) { return isBlank(c) || c == ','; }
bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUpperHex(char c) { return isDigit(c) || (c >= 'A' && c <= 'F'); }
int hexValue(char c) { return isDigit(c) ? c - '0' : c - 'A' + 10; }

// True when an odd number of backslashes stands right before position i.
bool isEscapedAt(const std::string& s, size_t i) {
  size_t n = 0;
  while (n < i && s[i - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

// Quoted regions, tracked left to right over unescaped quote characters.
struct QuoteState {
  bool dq = false, sq = false;
  bool inside() const { return dq || sq; }
  void feed(char c) {
    if (c == '"' && !sq) dq = !dq;
    else if (c == '\'' && !dq) sq = !sq;
  }
};

// Decodes the escape sequence starting at s[i] == '\\' (i + 1 < size) into out
// and returns the index after it.
size_t decodeEscapeAt(const std::string& s, size_t i, std::string& out) {
  char c = s[i + 1];
  switch (c) {
    case 'f': out += '\f'; return i + 2;
    case 'n': out += '\n'; return i + 2;
    case 'r': out += '\r'; return i + 2;
    case 't': out += '\t'; return i + 2;
    case 'v': out += '\v'; return i + 2;
    case 'x':
      if (i + 3 < s.size() && isUpperHex(s[i + 2]) && isUpperHex(s[i + 3])) {
        out += static_cast<char>(hexValue(s[i + 2]) * 16 + hexValue(s[i + 3]));
        return i + 4;
      }
      out += 'x';
      return i + 2;
    default: out += c; return i + 2;
  }
}

// Decodes every escape sequence outside quoted regions.
std::string escapeDecode(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  QuoteState q;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\\' && i + 1 < s.size()) {
      if (!q.inside()) {
        i = decodeEscapeAt(s, i, out);
      } else {
        out.append(s, i, 2);
        i += 2;
      }
      continue;
    }
    if (c != '\\') q.feed(c);
    out += c;
    ++i;
  }
  return out;
}

// Decodes every escape sequence (the inside of a double-quoted text).
std::string decodeAllEscapes(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      i = decodeEscapeAt(s, i, out);
    } else {
      out += s[i++];
    }
  }
  return out;
}

// Strips the quotes of a wholly quoted text; other texts are returned as they are.
std::string quoteStrip(const std::string& s) {
  if (s.size() < 2 || (s[0] != '"' && s[0] != '\'')) return s;
  char quote = s[0];
  size_t close = std::string::npos;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == quote) {
      close = i;
      break;
    }
  }
  if (close != s.size() - 1) return s;
  std::string inner = s.substr(1, s.size() - 2);
  return quote == '"' ? decodeAllEscapes(inner) : inner;
}

std::string decodeAndStrip(const std::string& s) { return quoteStrip(escapeDecode(s)); }

// Outside quotes: leading blanks dropped, blank runs made one space, one
// trailing unescaped blank removed.
std::string normaliseBlanks(const std::string& v) {
  std::string out;
  out.reserve(v.size());
  QuoteState q;
  bool pendingSpace = false;
  size_t i = 0;
  auto flush = [&] {
    if (pendingSpace) out += ' ';
    pendingSpace = false;
  };
  while (i < v.size()) {
    char c = v[i];
    if (c == '\\' && i + 1 < v.size()) {
      flush();
      out.append(v, i, 2);
      i += 2;
      continue;
    }
    if (!q.inside() && isBlank(c)) {
      if (!out.empty()) pendingSpace = true;
      ++i;
      continue;
    }
    flush();
    if (c != '\\') q.feed(c);
    out += c;
    ++i;
  }
  // A pending run at the end is the trailing blank; inside an open quote the
  // last blank is still the trailing one.
  if (!out.empty() && isBlank(out.back()) && !isEscapedAt(out, out.size() - 1)) out.pop_back();
  return out;
}

// \f \n \r \t \v sequences anywhere, quotes included, become control characters.
std::string replaceControlEscapes(const std::string& v) {
  std::string out;
  out.reserve(v.size());
  size_t i = 0;
  while (i < v.size()) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      switch (v[i + 1]) {
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        default: out.append(v, i, 2); break;
      }
      i += 2;
      continue;
    }
    out += v[i++];
  }
  return out;
}

std::string trimBlanks(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && isBlank(s[b])) ++b;
  while (e > b && isBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// ---------------------------------------------------------------- entries

char* dupString(const std::string& s) {
  char* copy = static_cast<char*>(malloc(s.size() + 1));
  if (!copy) throw std::bad_alloc();
  memcpy(copy, s.c_str(), s.size() + 1);
  return copy;
}

}  // namespace

struct PropsIndex {
  std::unordered_map<std::string, PropertyEntry*> entries;
};

namespace {

std::string indexKey(uint32_t type, const char* name) {
  std::string key(1, static_cast<char>('0' + type));
  for (const char* c = name; *c; ++c) key += static_cast<char>(tolower(static_cast<unsigned char>(*c)));
  return key;
}

PropertyEntry* findEntry(const Props* p, uint32_t type, const char* name) {
  auto found = p->index->entries.find(indexKey(type, name));
  return found == p->index->entries.end() ? nullptr : found->second;
}

void freeEntry(PropertyEntry* e) {
  free(e->NAME);
  free(e->INTERVALUE);
  free(e->VALUE);
  free(e);
}

void freeEntries(Props* p) {
  PropertyEntry* e = p->entries;
  while (e) {
    PropertyEntry* next = e->next;
    freeEntry(e);
    e = next;
  }
  p->entries = nullptr;
  p->index->entries.clear();
}

// Adds an entry at the head, or replaces the values of the one with that type and name.
void setEntry(Props* p, uint32_t type, const std::string& name, const std::string& value,
              const std::string& interValue) {
  char* newValue = dupString(value);
  char* newInter = strdup(interValue.c_str());
  if (!newInter) {
    free(newValue);
    throw std::bad_alloc();
  }
  if (PropertyEntry* e = findEntry(p, type, name.c_str())) {
    free(e->VALUE);
    free(e->INTERVALUE);
    e->VALUE = newValue;
    e->INTERVALUE = newInter;
    return;
  }
  auto* e = static_cast<PropertyEntry*>(calloc(1, sizeof(PropertyEntry)));
  char* newName = e ? strdup(name.c_str()) : nullptr;
  bool indexed = false;
  if (newName) {
    try {
      p->index->entries.emplace(indexKey(type, newName), e);
      indexed = true;
    } catch (const std::bad_alloc&) {
    }
  }
  if (!indexed) {
    free(newName);
    free(e);
    free(newValue);
    free(newInter);
    throw std::bad_alloc();
  }
  e->type = type;
  e->NAME = newName;
  e->VALUE = newValue;
  e->INTERVALUE = newInter;
  e->next = p->entries;
  if (p->entries) p->entries->prev = e;
  p->entries = e;
}

// ---------------------------------------------------------------- value lists

ValueListItem* listFirst(ValueList* list) { return list ? list->head : nullptr; }
ValueListItem* listNext(ValueList*, ValueListItem* item) { return item ? item->next : nullptr; }
ValueListItem* listLast(ValueList* list) { return list ? list->tail : nullptr; }
int listCount(ValueList* list) { return list ? list->items : 0; }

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
    for (int i = 0; i < item->count; ++i) free(item->strings[i]);
    free(item->strings);
    free(item);
    item = next;
  }
  pthread_mutex_destroy(&list->mutex);
  free(list);
}

// Owns the list until released, so a throw while building frees it.
struct ListHolder {
  ValueList* list = nullptr;
  ~ListHolder() { freeValueList(list); }
  ValueList* release() { return std::exchange(list, nullptr); }
};

void appendItem(ValueList* list, std::initializer_list<const char*> strings) {
  auto* item = static_cast<ValueListItem*>(calloc(1, sizeof(ValueListItem)));
  if (!item) throw std::bad_alloc();
  item->strings = static_cast<char**>(calloc(strings.size(), sizeof(char*)));
  if (!item->strings) {
    free(item);
    throw std::bad_alloc();
  }
  // Linked first so that freeValueList releases partial items too.
  if (list->tail) list->tail->next = item;
  else list->head = item;
  list->tail = item;
  ++list->items;
  for (const char* s : strings) {
    item->strings[item->count] = strdup(s ? s : "");
    if (!item->strings[item->count]) throw std::bad_alloc();
    ++item->count;
  }
}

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

// ---------------------------------------------------------------- free list

void freeNode(FreeListNode* node) {
  if (node->kind == FREELIST_VALUELIST) freeValueList(static_cast<ValueList*>(node->result));
  else free(node->result);
  free(node->name);
  free(node->defaultText);
  free(node);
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

bool sameDefault(const char* a, const char* b) {
  return strcmp(a ? a : "", b ? b : "") == 0;
}

ValueList* findCachedList(Props* p, const char* name, const char* def) {
  FreeListLock lock(p);
  for (FreeListNode* n = p->freelist; n; n = n->next)
    if (n->kind == FREELIST_VALUELIST && n->name && strcasecmp(n->name, name) == 0 && sameDefault(n->defaultText, def))
      return static_cast<ValueList*>(n->result);
  return nullptr;
}

// Registers result; for a named value list an equal cached one is returned instead.
void* registerResult(Props* p, uint32_t kind, const char* name, const char* def, void* result) {
  FreeListLock lock(p);
  if (kind == FREELIST_VALUELIST && name) {
    for (FreeListNode* n = p->freelist; n; n = n->next) {
      if (n->kind == FREELIST_VALUELIST && n->name && strcasecmp(n->name, name) == 0 &&
          sameLists(static_cast<ValueList*>(n->result), static_cast<ValueList*>(result))) {
        freeValueList(static_cast<ValueList*>(result));
        return n->result;
      }
    }
  }
  if (kind == FREELIST_STRING) {
    for (FreeListNode* n = p->freelist; n; n = n->next) {
      if (n->kind == FREELIST_STRING && strcmp(static_cast<char*>(n->result), static_cast<char*>(result)) == 0) {
        free(result);
        return n->result;
      }
    }
  }
  auto* node = static_cast<FreeListNode*>(calloc(1, sizeof(FreeListNode)));
  if (node && name) node->name = strdup(name);
  if (node && def) node->defaultText = strdup(def);
  if (!node || (name && !node->name) || (def && !node->defaultText)) {
    if (node) {
      free(node->name);
      free(node->defaultText);
      free(node);
    }
    if (kind == FREELIST_VALUELIST) freeValueList(static_cast<ValueList*>(result));
    else free(result);
    throw std::bad_alloc();
  }
  node->kind = kind;
  node->result = result;
  node->next = p->freelist;
  p->freelist = node;
  return result;
}

// ---------------------------------------------------------------- secure opening

FileCheckStatus statusFromErrno(int err) {
  switch (err) {
    case ENOENT: return FILE_CHECK_NOT_EXIST;
    case EACCES: return FILE_CHECK_ACCESS_DENIED;
    case EINVAL: return FILE_CHECK_INVALID;
    case EEXIST: return FILE_CHECK_EXISTS;
    case EAGAIN: return FILE_CHECK_AGAIN;
    default: return FILE_CHECK_OTHER;
  }
}

FileCheckStatus checkOpenFile(int fd, const char* path, unsigned relax) {
  struct stat fdStat, pathStat;
  if (fstat(fd, &fdStat) != 0) return statusFromErrno(errno);
  if (!S_ISREG(fdStat.st_mode)) return FILE_CHECK_NOT_REGULAR;
  bool allowLinks = relax & FILE_ALLOW_SYMLINK;
  if ((allowLinks ? stat(path, &pathStat) : lstat(path, &pathStat)) != 0) return statusFromErrno(errno);
  if (!allowLinks && S_ISLNK(pathStat.st_mode)) return FILE_CHECK_SYMLINK;
  if (pathStat.st_dev != fdStat.st_dev || pathStat.st_ino != fdStat.st_ino) return FILE_CHECK_OTHER;
  if (!(relax & FILE_ALLOW_HARDLINKS) && fdStat.st_nlink != 1) return FILE_CHECK_HARDLINKS;
  if (!(relax & FILE_ALLOW_OTHERS_WRITABLE) && (fdStat.st_mode & S_IWOTH)) return FILE_CHECK_OTHERS_WRITABLE;
  if (!(relax & FILE_ALLOW_ANY_OWNER) && fdStat.st_uid > 4) return FILE_CHECK_BAD_OWNER;
  return FILE_CHECK_OK;
}

int loadStatusFromCheck(FileCheckStatus st) {
  switch (st) {
    case FILE_CHECK_NOT_EXIST: return PROPS_ENOENT;
    case FILE_CHECK_BAD_OWNER:
    case FILE_CHECK_OTHERS_WRITABLE:
    case FILE_CHECK_SYMLINK:
    case FILE_CHECK_HARDLINKS: return PROPS_ESECURITY;
    case FILE_CHECK_ACCESS_DENIED: return PROPS_EPERM;
    default: return PROPS_EIO;
  }
}

// ---------------------------------------------------------------- line reading

// Reads one line into buf (kLineBuffer bytes). Returns 1 for a line, 0 at the
// end of the file, -5 on a read error. In load mode a line starting with '#'
// or '!' is a comment (empty line) and an escaped line end joins the next line.
int readLine(Props* p, FILE* f, char* buf, bool loadMode) {
  if (!fgets(buf, kLineBuffer, f)) {
    if (ferror(f)) {
      TRACE(p, T_ERROR, "Error to read line from file\n");
      return PROPS_EIO;
    }
    return 0;
  }
  size_t len = strlen(buf);
  if (len && buf[len - 1] == '\n') buf[--len] = '\0';
  if (!loadMode) return 1;
  if (buf[0] == '#' || buf[0] == '!') {
    buf[0] = '\0';
    return 1;
  }
  for (;;) {
    // The line continues when it ends with a backslash that is not itself escaped.
    if (len == 0 || buf[len - 1] != '\\') break;
    size_t run = 0;
    while (run < len && buf[len - 1 - run] == '\\') ++run;
    if (run % 2 == 0 || feof(f) || len >= kLineBuffer - 1) break;
    buf[len - 1] = ' ';
    if (!fgets(buf + len, static_cast<int>(kLineBuffer - len), f)) {
      if (ferror(f)) {
        TRACE(p, T_ERROR, "Error to read line from file\n");
        return PROPS_EIO;
      }
      break;
    }
    size_t newLen = len + strlen(buf + len);
    bool wholeLine = newLen > len && buf[newLen - 1] == '\n';
    if (wholeLine) buf[--newLen] = '\0';
    len = newLen;
    if (!wholeLine && len >= kLineBuffer - 1) break;  // buffer full: the rest is a line of its own
  }
  return 1;
}

// ---------------------------------------------------------------- variables

std::string lookupVariable(const Props* p, const std::string& name) {
  if (const PropertyEntry* e = findEntry(p, ENTRY_KSET, name.c_str()); e && *e->VALUE) return e->VALUE;
  if (const char* env = getenv(name.c_str()); env && *env) return env;
  if (const PropertyEntry* e = findEntry(p, ENTRY_PROPERTIES, name.c_str()); e && *e->VALUE) return e->VALUE;
  return std::string();
}

// Substitutes $NAME references outside single quotes; escaped '$' stays.
std::string expandReferences(const Props* p, const std::string& v) {
  std::string out;
  out.reserve(v.size());
  QuoteState q;
  size_t i = 0;
  while (i < v.size()) {
    char c = v[i];
    if (c == '\\' && i + 1 < v.size()) {
      out.append(v, i, 2);
      i += 2;
      continue;
    }
    if (c == '$' && !q.sq) {
      size_t j = i + 1;
      if (j < v.size() && isDigit(v[j])) {
        ++j;
      } else {
        while (j < v.size() && isNameChar(v[j])) ++j;
      }
      std::string name = v.substr(i + 1, j - i - 1);
      if (!name.empty()) out += quoteStrip(lookupVariable(p, name));
      i = j;
      continue;
    }
    if (c != '\\') q.feed(c);
    out += c;
    ++i;
  }
  return out;
}

// ---------------------------------------------------------------- key-set variables

bool readKsetValue(Props* p, const std::string& path, std::string& value) {
  qfw::unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    TRACE(p, T_WARNING, "Error to open kset file: ", path.c_str(), "\n");
    return false;
  }
  struct stat st;
  bool ok = fstat(fd.get(), &st) == 0;
  if (ok && (st.st_size < 0 || st.st_size == LLONG_MAX || st.st_size > (1 << 20))) {
    TRACE(p, T_WARNING, "Unexpected size of file.\n");
    ok = false;
  }
  std::string text;
  if (ok) {
    text.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < text.size()) {
      ssize_t n = read(fd.get(), text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
  }
  if (!ok || text.empty()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool control = c < 0x20 || c == 0x7f;
    if (control && !(c == '\n' && i == text.size() - 1)) return false;
  }
  if (text.back() == '\n') text.pop_back();
  value = trimBlanks(text);
  return true;
}

void setKsetVariables(Props* p) {
  static const struct {
    const char* file;
    const char* variable;
  } kVariables[] = {{"host", "JOINNAME"}, {"site", "SITE"}, {"domain", "DOMAIN"}, {"zonename", "ZONE"}};
  for (const auto& v : kVariables) {
    std::string value;
    if (readKsetValue(p, ksetPrefix() + v.file, value)) {
      if (strcmp(v.file, "zonename") == 0 && value.find("CN=") != std::string::npos) {
        value.erase(0, 3);
        value = value.substr(0, value.find(','));
      }
    } else {
      value = kUnknown;
    }
    setEntry(p, ENTRY_KSET, v.variable, value, value);
  }
}

// ---------------------------------------------------------------- parsing

void parseLine(Props* p, const std::string& line) {
  size_t i = 0;
  while (i < line.size() && isBlank(line[i])) ++i;
  if (i == line.size()) return;
  size_t j = i;
  while (j < line.size()) {
    if (line[j] == '\\') {
      j += 2;
      continue;
    }
    if (isKeySeparator(line[j])) break;
    ++j;
  }
  if (j > line.size()) j = line.size();
  std::string key = decodeAndStrip(line.substr(i, j - i));
  if (key.empty()) return;
  size_t valueStart = line.size();
  if (j < line.size()) {
    char sep = line[j];
    valueStart = j + 1;
    if ((isBlank(sep) || sep == ':') && valueStart < line.size() && line[valueStart] == '=') ++valueStart;
  }
  std::string value = replaceControlEscapes(normaliseBlanks(line.substr(valueStart)));
  std::string interValue;
  try {
    interValue = p->expand ? expandReferences(p, value) : value;
  } catch (const std::bad_alloc&) {
    TRACE(p, T_ERROR, "Memory allocation failure. At following line in config file: ", value.c_str(), "\n");
    throw;
  }
  setEntry(p, ENTRY_PROPERTIES, key, decodeAndStrip(interValue), interValue);
}

int loadStreamLocked(Props* p, FILE* stream, unsigned expand) {
  p->expand = expand ? 1 : 0;
  p->loaded = 0;
  int status = PROPS_OK;
  try {
    setKsetVariables(p);
    char buf[kLineBuffer];
    for (;;) {
      int rc = readLine(p, stream, buf, true);
      if (rc < 0) {
        TRACE(p, T_ERROR, "Fail to read line from config file.\n");
        status = rc;
        break;
      }
      if (rc == 0) break;
      if (buf[0]) parseLine(p, buf);
    }
  } catch (const std::bad_alloc&) {
    status = PROPS_ENOMEM;
  }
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

void discardContents(Props* p) {
  if (p->entries) {
    freeEntries(p);
    TRACE(p, T_DEBUG, "free properties in reload\n");
  }
  if (p->freelist) {
    destroyFreeList(p);
    TRACE(p, T_DEBUG, "destroy freelist in reload\n");
  }
}

// ---------------------------------------------------------------- list files

void readListFile(Props* p, FILE* f, ValueList* list) {
  char buf[kLineBuffer];
  for (;;) {
    int rc = readLine(p, f, buf, false);
    if (rc <= 0) break;
    std::string line = trimBlanks(buf);
    if (line.empty() || line[0] == '#' || line[0] == '!') continue;
    line = quoteStrip(line);
    size_t start = 0;
    for (size_t k = 0; k <= line.size(); ++k) {
      if (k == line.size() || line[k] == ',' || isBlank(line[k])) {
        if (k > start) appendItem(list, {line.substr(start, k - start).c_str()});
        start = k + 1;
      }
    }
  }
}

void parseInlineList(const std::string& text, ValueList* list) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isListSeparator(text[i])) ++i;
    if (i == text.size()) break;
    size_t start = i;
    QuoteState q;
    while (i < text.size()) {
      char c = text[i];
      if (c == '\\' && i + 1 < text.size()) {
        i += 2;
        continue;
      }
      if (!q.inside() && isListSeparator(c)) break;
      if (c != '\\') q.feed(c);
      ++i;
    }
    if (i > text.size()) i = text.size();
    appendItem(list, {decodeAndStrip(text.substr(start, i - start)).c_str()});
  }
}

// "file:" at the start, backslashes skipped while comparing.
bool namesListFile(const std::string& candidate) {
  static const char kPrefix[] = "file:";
  size_t matched = 0;
  for (char c : candidate) {
    if (c == '\\') continue;
    if (c != kPrefix[matched]) return false;
    if (++matched == sizeof kPrefix - 1) return true;
  }
  return false;
}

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
  ListHolder holder;
  holder.list = newValueList();
  if (!namesListFile(candidate)) {
    parseInlineList(candidate, holder.list);
    return holder.release();
  }
  std::string path = candidate.substr(candidate.find(':') + 1);
  int rawFd = -1;
  FileCheckStatus st = secureOpenFile(path.c_str(), 0, &rawFd);
  qfw::unique_fd fd(rawFd);
  if (st != FILE_CHECK_OK) {
    *status = listFileStatus(p, st, path.c_str(), name);
    return nullptr;
  }
  qfw::unique_file f = streamFor(fd);
  if (!f) {
    *status = listFileStatus(p, FILE_CHECK_OTHER, path.c_str(), name);
    return nullptr;
  }
  readListFile(p, f.get(), holder.list);
  TRACE(p, T_INFO, "Opening config file: ", path.c_str(), "\n");
  return holder.release();
}

void setStatus(int* status, int value) {
  if (status) *status = value;
}

// ---------------------------------------------------------------- operations

int opLoadFromStream(Props* p, FILE* stream, unsigned expand) {
  if (!isValid(p) || !stream) return PROPS_EINVAL;
  EntryLock lock(p);
  discardContents(p);
  return loadStreamLocked(p, stream, expand);
}

int opLoadFromFile(Props* p, const char* path, unsigned expand) {
  if (!isValid(p)) return PROPS_EINVAL;
  if (!path || !*path) return PROPS_ENOENT;
  TRACE(p, T_TRACE, " Enter arg: ", path, "\n");
  EntryLock lock(p);
  discardContents(p);
  p->expand = expand ? 1 : 0;
  p->loaded = 0;
  int rawFd = -1;
  FileCheckStatus st = secureOpenFile(path, p->mainFileRelaxations, &rawFd);
  qfw::unique_fd fd(rawFd);
  if (st != FILE_CHECK_OK) return loadStatusFromCheck(st);
  qfw::unique_file f = streamFor(fd);
  if (!f) return PROPS_EIO;
  int status = loadStreamLocked(p, f.get(), expand);
  f.reset();
  char code[16];
  snprintf(code, sizeof code, "%d", status);
  TRACE(p, T_TRACE, " Return: ", code, "\n");
  return status;
}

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

int opSize(Props* p) {
  if (!isValid(p)) return PROPS_EINVAL;
  EntryLock lock(p);
  int n = 0;
  for (PropertyEntry* e = p->entries; e; e = e->next)
    if (e->type == ENTRY_PROPERTIES) ++n;
  return n;
}

int opSetPropertyInternal(Props* p, uint32_t type, const char* name, const char* value, const char* interValue) {
  if (!isValid(p) || !name || !*name || (type != ENTRY_KSET && type != ENTRY_PROPERTIES)) return PROPS_EINVAL;
  EntryLock lock(p);
  try {
    setEntry(p, type, name, value ? value : "", interValue ? interValue : (value ? value : ""));
  } catch (const std::bad_alloc&) {
    return PROPS_ENOMEM;
  }
  return PROPS_OK;
}

int opSetProperty(Props* p, const char* name, const char* value) {
  return opSetPropertyInternal(p, ENTRY_PROPERTIES, name, value, value);
}

int opDeleteProperty(Props* p, const char* name) {
  if (!isValid(p) || !name) return PROPS_EINVAL;
  EntryLock lock(p);
  PropertyEntry* e = findEntry(p, ENTRY_PROPERTIES, name);
  if (!e) return PROPS_ENOENT;
  p->index->entries.erase(indexKey(e->type, e->NAME));
  if (e->prev) e->prev->next = e->next;
  else p->entries = e->next;
  if (e->next) e->next->prev = e->prev;
  freeEntry(e);
  return PROPS_OK;
}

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

int opGetInt(Props* p, const char* name, int def, int* status) {
  int st = 0;
  const char* text = opGetPropertyWithDefault(p, name, nullptr, &st);
  setStatus(status, st == PROPS_ENOENT ? PROPS_OK : st);
  return text && *text ? static_cast<int>(strtol(text, nullptr, 10)) : def;
}

unsigned opGetUInt(Props* p, const char* name, unsigned def, int* status) {
  int st = 0;
  const char* text = opGetPropertyWithDefault(p, name, nullptr, &st);
  setStatus(status, st == PROPS_ENOENT ? PROPS_OK : st);
  return text && *text ? static_cast<unsigned>(strtoul(text, nullptr, 10)) : def;
}

int opGetBool(Props* p, const char* name, int def, int* status) {
  int st = 0;
  const char* text = opGetPropertyWithDefault(p, name, nullptr, &st);
  setStatus(status, st == PROPS_ENOENT ? PROPS_OK : st);
  if (!text || !*text) return def;
  return strcasecmp(text, "true") == 0 || strcasecmp(text, "yes") == 0 || strcmp(text, "1") == 0;
}

ValueList* opGetPropertyList(Props* p, const char* prefix, int* status) {
  if (!isValid(p)) {
    setStatus(status, PROPS_EINVAL);
    return nullptr;
  }
  TRACE(p, T_TRACE, " Enter arg: ", prefix, "\n");
  EntryLock lock(p);
  ListHolder holder;
  size_t prefixLen = prefix ? strlen(prefix) : 0;
  try {
    holder.list = newValueList();
    for (PropertyEntry* e = p->entries; e; e = e->next) {
      if (e->type != ENTRY_PROPERTIES) continue;
      if (prefix && (strncmp(e->NAME, prefix, prefixLen) != 0 || strlen(e->NAME) <= prefixLen)) continue;
      appendItem(holder.list, {e->NAME, e->VALUE, e->INTERVALUE});
    }
  } catch (const std::bad_alloc&) {
    TRACE(p, T_ERROR, "Memory allocation failed in creating property list.\n");
    setStatus(status, PROPS_ENOMEM);
    if (!holder.list) return nullptr;
    try {
      return static_cast<ValueList*>(registerResult(p, FREELIST_VALUELIST, nullptr, nullptr, holder.release()));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  try {
    ValueList* list = static_cast<ValueList*>(registerResult(p, FREELIST_VALUELIST, nullptr, nullptr, holder.release()));
    setStatus(status, PROPS_OK);
    return list;
  } catch (const std::bad_alloc&) {
    TRACE(p, T_ERROR, "Memory allocation failed in creating property list.\n");
    setStatus(status, PROPS_ENOMEM);
    return nullptr;
  }
}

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
  std::vector<std::string> candidates;
  try {
    if (const PropertyEntry* e = findEntry(p, ENTRY_PROPERTIES, name)) {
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
  if (!result) return PROPS_OK;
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

char* opExpandEnvVariables(Props* p, const char* text, int* status) {
  if (!isValid(p) || !text) {
    setStatus(status, PROPS_EINVAL);
    return nullptr;
  }
  EntryLock lock(p);
  try {
    char* result = static_cast<char*>(registerResult(p, FREELIST_STRING, nullptr, nullptr, dupString(expandReferences(p, text))));
    setStatus(status, PROPS_OK);
    return result;
  } catch (const std::bad_alloc&) {
    setStatus(status, PROPS_ENOMEM);
    return nullptr;
  }
}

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

void openTraceFile(Props* p) {
  p->traceFd = -1;
  const char* level = getenv("QFW_PROPERTIES2_DEBUG");
  if (!level) return;
  p->traceLevel = static_cast<int32_t>(strtol(level, nullptr, 10));
  char path[4096];
  snprintf(path, sizeof path, traceFilePattern().c_str(), static_cast<int>(getpid()));
  // Never appended through a link planted at the trace file's name.
  p->traceFd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (p->traceFd < 0 && errno == ELOOP) fprintf(stderr, "Trace file %s is a symbolic link: no trace is written.\n", path);
}

}  // namespace

const char* valueListItemString(const ValueListItem* item, int index) {
  if (!item || index < 0 || index >= item->count) return nullptr;
  return item->strings[index];
}

FileCheckStatus secureOpenFile(const char* path, unsigned relaxations, int* fd) {
  *fd = -1;
  if (!path) return FILE_CHECK_INVALID;
  qfw::unique_fd opened(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!opened) return statusFromErrno(errno);
  FileCheckStatus st = checkOpenFile(opened.get(), path, relaxations);
  if (st != FILE_CHECK_OK) return st;  // a refused file is closed again
  *fd = opened.release();
  return FILE_CHECK_OK;
}

int newProps(Props** out, unsigned expand, unsigned flag2) {
  if (!out) return PROPS_EIO;
  auto* p = static_cast<Props*>(calloc(1, sizeof(Props)));
  if (!p) return PROPS_ENOMEM;  // no object to trace into
  p->index = new (std::nothrow) PropsIndex;
  if (!p->index) {
    free(p);
    return PROPS_ENOMEM;
  }
  p->expand = expand ? 1 : 0;
  p->flag2 = flag2;
  openTraceFile(p);
  p->magic = kPropsMagic;
  initRecursiveMutex(&p->entryMutex);
  initRecursiveMutex(&p->freeListMutex);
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
  p->mainFileRelaxations = kMainFileRelaxations;
  *out = p;
  return PROPS_OK;
}

int newPropsFromFile(Props** out, const char* path, unsigned expand, unsigned flag2) {
  if (!out) return PROPS_EIO;
  if (!path || !*path) return PROPS_ENOENT;
  int rc = newProps(out, expand, flag2);
  if (rc != PROPS_OK) return rc;
  rc = (*out)->loadFromFile(*out, path, expand);
  if (rc != PROPS_OK) TRACE(*out, T_ERROR, "Error in opening config file: ", path, "\n");
  return rc;
}

int deleteProps(Props* p) {
  if (!isValid(p)) return PROPS_EINVAL;
  {
    EntryLock lock(p);
    freeEntries(p);
    destroyFreeList(p);
  }
  qfw::unique_fd trace(p->traceFd);  // closed on return
  p->magic = 0;
  pthread_mutex_destroy(&p->entryMutex);
  pthread_mutex_destroy(&p->freeListMutex);
  delete p->index;
  free(p);
  return PROPS_OK;
}

void cpropertiesSetKsetPrefix(const char* prefix) { ksetPrefix() = prefix ? prefix : "/var/quorvaneks/kset."; }

void cpropertiesSetTraceFilePattern(const char* pattern) {
  traceFilePattern() = pattern ? pattern : "/var/quorvanevx/cproperties.log.%d";
}
