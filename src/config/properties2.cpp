// CProperties2: mirrors a loaded property set into case-insensitive maps,
// caches value lists, and reconfigures the loggers after every load.
#include "config/properties2.h"

#include <strings.h>

#include <cstdlib>

#include "config/cproperties.h"
#include "config/property_syntax.h"

namespace {

qfw::LoggerPtr propertiesLogger() { return qfw::getLogger("util.properties"); }

// Words a PROPS_* status from a load or a value-list lookup as one Info record; `what` is a path
// or, for lists, the property name. PROPS_E2BIG has no case of its own, so it gets the generic
// text with its number, followed by the Error record below.
void logLoadFailure(int status, const std::string& what) {
  auto log = propertiesLogger();
  const char* p = what.c_str();
  switch (status) {
    case PROPS_ENOENT: QLOG(log, Info, "Error in parsing %s because file does not exist.", p); break;
    case PROPS_EPERM: QLOG(log, Info, "Error in parsing %s because of permission denied.", p); break;
    case PROPS_ESECURITY:
      QLOG(log, Info,
           "Error in parsing %s because of security reason.\nPlease make sure config file must be:\n"
           "1. Owned by root.\n2. Not world writable.\n3. Not a symlink.\n4. Hardlink count must be 1.\n",
           p);
      break;
    case PROPS_EIO: QLOG(log, Info, "Error in parsing %s.", p); break;
    default: QLOG(log, Info, "Error in parsing %s. Parameter value may not be expected. (error=%d)", p, status); break;
  }
  // Every setting of the file falls back to its default: say so where an
  // administrator looks, and why.
  if (status == PROPS_E2BIG)
    QLOG(log, Error,
         "Configuration file %s is not used: its $NAME references would bring in more than %zu bytes in all "
         "(a long value referenced too often). Every setting takes its default.",
         p, vx::props::kExpansionBudget);
}

}  // namespace

// With strcasecmp ordering, names that differ only in case are one map key; the key keeps the
// spelling first inserted and the value last assigned.
bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

CProperties2::CProperties2(bool verbose) : verbose_(verbose) {}

CProperties2::~CProperties2() {
  if (props_) deleteProps(props_);
}

// Built and loaded by the first caller (the language makes that thread-safe),
// never destroyed, so code running at exit still finds it.
CProperties2& CProperties2::instance(bool verbose, bool reload) {
  // True only in the call whose initializer built the object, so a reload request on that first
  // call does not read the file twice; `verbose` likewise counts only then.
  bool created = false;
  static CProperties2& shared = *[&] {
    created = true;
    auto* p = new CProperties2(verbose);
    p->load(kMainConfigPath, true);
    return p;
  }();
  if (reload && !created) shared.reload();
  return shared;
}

// path_ and loadStatus_ are recorded even when parsing fails, and loadedPath() and
// ignoredBecause() report them; a failure returns before the loggers are reconfigured.
void CProperties2::load(const std::string& path, bool expand) {
  qfw::Lock lock(mutex_);
  expand_ = expand;
  loaded_ = false;
  // A failed load leaves no properties, so every lookup yields its default.
  values_.clear();
  rawValues_.clear();
  listDefaults_.clear();
  listCache_.clear();
  if (props_) {
    deleteProps(props_);
    props_ = nullptr;
  }
  int status = newPropsFromFile(&props_, path.c_str(), expand ? 1 : 0, 0);
  path_ = path;
  loadStatus_ = status;
  if (status != PROPS_OK) {
    logLoadFailure(status, path);
    return;
  }
  int listStatus = 0;
  ValueList* list = props_->getPropertyList(props_, nullptr, &listStatus);
  // Each item holds the name in field 0, the value in field 1, and in field 2 the text kept in
  // rawValues_.
  for (ValueListItem* item = list ? list->first(list) : nullptr; item; item = list->next(list, item)) {
    const char* name = valueListItemString(item, 0);
    values_[name] = valueListItemString(item, 1);
    rawValues_[name] = valueListItemString(item, 2);
  }
  if (list) props_->delFreeList(props_, list);
  loaded_ = true;
  // Takes this object as the source of log levels, so it must come after values_ is filled.
  qfw::ReconfigureLevels(*this);
  auto log = propertiesLogger();
  // Checked after reconfiguring, so a log.util.properties setting in this same file decides
  // whether properties are dumped; each is written at Debug when verbose_ is set, otherwise at
  // Trace.
  if (log->isEnabled(qfw::LogLevel::Debug)) {
    qfw::LogLevel level = verbose_ ? qfw::LogLevel::Debug : qfw::LogLevel::Trace;
    for (const auto& [name, value] : values_)
      log->write(level, __FILE__, __LINE__, __func__, "property: %s=%s", name.c_str(), value.c_str());
  }
}

// A missing file gives an empty reason, as success does, so only a file that exists and is refused
// counts as ignored.
std::string CProperties2::ignoredBecause() const {
  switch (loadStatus_) {
    case PROPS_OK:
    case PROPS_ENOENT: return {};
    case PROPS_EPERM: return "permission to read it is denied";
    case PROPS_ESECURITY:
      return "it is not owned by root, is writable by others than root, is a symbolic link or has more than one "
             "hard link";
    case PROPS_E2BIG:
      return "its $NAME references would bring in more than " + std::to_string(vx::props::kExpansionBudget) +
             " bytes in all";
    case PROPS_EIO: return "it cannot be read";
    default: return "it cannot be parsed (error=" + std::to_string(loadStatus_) + ")";
  }
}

// Always rereads the main file, whatever path the last load() used, and returns whether that load
// succeeded.
bool CProperties2::reload() {
  qfw::Lock lock(mutex_);
  load(kMainConfigPath, true);
  return loaded_;
}

std::string CProperties2::getString(const std::string& name, const std::string& def) {
  qfw::Lock lock(mutex_);
  auto it = values_.find(name);
  return it == values_.end() ? def : it->second;
}

// strtol reads the leading number and stops at the first other character: "42abc" gives 42 and
// "abc" gives 0. Only a missing or empty value yields def.
int CProperties2::getInt(const std::string& name, int def) {
  qfw::Lock lock(mutex_);
  auto it = values_.find(name);
  if (it == values_.end() || it->second.empty()) return def;
  return static_cast<int>(strtol(it->second.c_str(), nullptr, 10));
}

// Only "true", "yes" or "1", in any case, count as true; "on", an empty value or a missing name
// give false.
bool CProperties2::getBool(const std::string& name) {
  std::string text = getString(name, "");
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text == "true" || text == "yes" || text == "1";
}

// Lists are cached per name along with the default they were built from, because a missing name
// yields a list made from def. A hit needs the same def; otherwise the entry is dropped and
// rebuilt. Callers share the const list, which stays valid after load() empties the cache.
std::shared_ptr<const CProperties2::StringList> CProperties2::getValueList(const std::string& name,
                                                                           const std::string& def) {
  qfw::Lock lock(mutex_);
  auto cached = listCache_.find(name);
  if (cached != listCache_.end()) {
    auto cachedDefault = listDefaults_.find(name);
    if (cachedDefault != listDefaults_.end() && cachedDefault->second == def) return cached->second;
    listCache_.erase(cached);
    listDefaults_.erase(name);
  }
  auto log = propertiesLogger();
  if (!props_) {
    QLOG(log, Debug, "property: cproperties module is unexpectedly not initialised. Value list %s is treated as empty.",
         name.c_str());
    return std::make_shared<const StringList>();
  }
  int status = 0;
  ValueList* list = props_->getValueList(props_, name.c_str(), def.c_str(), &status);
  // A failed lookup is logged with the property name in place of a path, yet a returned list is
  // still used and cached; a null list gives an empty one that is not cached.
  if (status != PROPS_OK) logLoadFailure(status, name);
  if (!list) return std::make_shared<const StringList>();
  auto items = std::make_shared<StringList>();
  for (ValueListItem* item = list->first(list); item; item = list->next(list, item))
    items->emplace_back(valueListItemString(item, 0));
  if (log->isEnabled(qfw::LogLevel::Debug)) {
    std::string text = name + ": ";
    for (const std::string& item : *items) text += "(" + item + "), ";
    QLOG(log, Debug, "Property list %s", text.c_str());
  }
  std::shared_ptr<const StringList> result = std::move(items);
  listCache_[name] = result;
  listDefaults_[name] = def;
  return result;
}

// values_ is sorted case-insensitively, so names starting with the prefix in any case sit together
// from lower_bound(prefix) on, and the loop stops at the first that does not. For "log." over log,
// LOG.a, log.b, logger.x, it starts at LOG.a and stops at logger.x, since '.' sorts before 'g'.
// The result keeps each name's own spelling.
std::map<std::string, std::string> CProperties2::getPropertiesWithPrefix(const std::string& prefix) {
  qfw::Lock lock(mutex_);
  std::map<std::string, std::string> out;
  for (auto it = values_.lower_bound(prefix); it != values_.end(); ++it) {
    if (strncasecmp(it->first.c_str(), prefix.c_str(), prefix.size()) != 0) break;
    out[it->first] = it->second;
  }
  return out;
}
