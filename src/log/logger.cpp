// Logger framework: the name-indexed logger cache, record formatting and
// emission to syslog, the circular buffer and reconfiguration from properties.
#include "log/logger.h"

#include <fcntl.h>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "qfw/exceptions.h"
#include "qfw/io.h"
#include "qfw/mutex.h"
#include "qfw/unique_fd.h"

namespace qfw {
namespace {

// Indexed by the LogLevel value 0 to 7, so the order must match the enum: parseLogLevel returns
// the index of the name it matches, and logLevelName reads it back.
const char* const kLevelNames[] = {"TRACE", "DEBUG", "DIAG", "INFO", "WARN", "ERROR", "FATAL", "DISABLED"};
// The syslog severity for each level, indexed the same way. TRACE, DEBUG and DIAG all become
// LOG_DEBUG, and FATAL and DISABLED become LOG_EMERG. emit ORs the entry with the effective
// facility.
const int kSeverity[] = {LOG_DEBUG, LOG_DEBUG, LOG_DEBUG, LOG_INFO, LOG_WARNING, LOG_ERR, LOG_EMERG, LOG_EMERG};
constexpr int kInfo = static_cast<int>(LogLevel::Info);
constexpr int kWarn = static_cast<int>(LogLevel::Warn);
constexpr int kDisabled = static_cast<int>(LogLevel::Disabled);

// parseFacility searches this table with a case-insensitive compare; a name that is not here gives
// -1.
const struct {
  const char* name;
  int code;
} kFacilities[] = {{"auth", LOG_AUTH},     {"authpriv", LOG_AUTHPRIV}, {"cron", LOG_CRON},     {"daemon", LOG_DAEMON},
                   {"ftp", LOG_FTP},       {"kern", LOG_KERN},         {"lpr", LOG_LPR},       {"mail", LOG_MAIL},
                   {"news", LOG_NEWS},     {"syslog", LOG_SYSLOG},     {"user", LOG_USER},     {"uucp", LOG_UUCP},
                   {"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1},     {"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3},
                   {"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5},     {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7}};

// Every reconfiguration warning is written through this logger. ReconfigureLevels gives it a fixed
// WARN level each time, so the warnings pass whatever the configured levels are.
constexpr const char* kFrameworkLogger = "com.quorvane.logger";
// Bounds the formatted message, the record prefix and the circular buffer scratch. formatRecord
// also cuts each record to kLineSize - 1 characters.
constexpr size_t kLineSize = 1024;
// Written after each buffer record. Only its leading newline survives the next record, so the
// whole marker follows only the newest record.
constexpr const char kEndMarker[] = "\n_cbuf_END__\n";
constexpr size_t kEndMarkerLength = sizeof kEndMarker - 1;
// Both sizes are in bytes: 128 KiB when the bufsize key is missing, unparsable or too large, and a
// floor of 10 KiB.
constexpr size_t kDefaultBufferBytes = 131072;
constexpr size_t kMinimumBufferBytes = 10240;

// Process-wide state lives in objects that are never destroyed, so records
// written from static destructors still find them.
struct Registry {
  // Taken by lookupShared, invalidateLoggerCaches and ReconfigureLevels. The map is keyed by full
  // dotted name, and entries are never erased.
  Mutex mutex;
  std::map<std::string, LoggerPtr> loggers;
};
Registry& registry() {
  static Registry& r = *new Registry;
  return r;
}

struct Output {
  // deliver takes mutex and then fileMutex. openLogFile and closeLogFile take only fileMutex, so
  // swapping the file does not wait on a record that is going to a sink.
  Mutex mutex;  // the logging mutex: one record at a time
  LogSink sink;
  Mutex fileMutex;
  unique_fd logFile;
  bool syslogSetUp = false;
  // Makes openlog run at most once per process, however many times ReconfigureLevels calls
  // setUpSyslog.
  std::once_flag openlogOnce;
};
Output& output() {
  static Output& o = *new Output;
  return o;
}

struct ProcessInfo {
  std::string host, program;
  int pid;
};
const ProcessInfo& processInfo() {
  // Computed on the first call only. The host name is cut at its first dot, so "node1.lan" becomes
  // "node1". The terminator is forced because gethostname need not add one when it truncates.
  static const ProcessInfo& info = *[] {
    auto* p = new ProcessInfo;
    char host[256];
    if (gethostname(host, sizeof host) == 0) {
      host[sizeof host - 1] = '\0';
      p->host = std::string(host).substr(0, std::string(host).find('.'));
    } else {
      p->host = "NOHOSTNAME";
    }
    p->program = program_invocation_short_name ? program_invocation_short_name : "";
    p->pid = static_cast<int>(getpid());
    return p;
  }();
  return info;
}

// Per-thread text set by setLogContext. formatRecord shows it as "<text> " whenever it is not
// empty.
thread_local char threadContext[256];

// "%s%s %s %s[%d]: " with the prefix text, local time, host, program and pid.
std::string recordPrefix(const char* prefixText) {
  // The time is the local date, time and numeric offset (strftime "%F %T %z"), or "<Time Error>"
  // when conversion fails. The whole prefix is cut to kLineSize - 1 characters.
  char timeText[64];
  time_t now = time(nullptr);
  struct tm tm;
  if (!localtime_r(&now, &tm) || strftime(timeText, sizeof timeText, "%F %T %z", &tm) == 0)
    snprintf(timeText, sizeof timeText, "%s", "<Time Error>");
  const ProcessInfo& info = processInfo();
  char prefix[kLineSize];
  snprintf(prefix, sizeof prefix, "%s%s %s %s[%d]: ", prefixText, timeText, info.host.c_str(), info.program.c_str(),
           info.pid);
  return prefix;
}

// ------------------------------------------------------------ circular buffer

class CircularBuffer {
 public:
  // Returns false when the buffer had been initialised before.
  bool init(size_t capacity, bool* activated) {
    // The capacity is raised to kMinimumBufferBytes, so the ring is never empty after init and
    // enabled_ and *activated both come out true. Later calls change nothing, so the first size
    // ever given stays for the life of the process.
    Lock lock(mutex_);
    if (initialised_) return false;
    initialised_ = true;
    ring_.assign(std::max(capacity, kMinimumBufferBytes), '\0');
    pos_ = 0;
    enabled_ = !ring_.empty();
    *activated = enabled_;
    return true;
  }
  void setEnabled(bool on) {
    Lock lock(mutex_);
    // Enabling before init has no effect, because the ring is still empty.
    enabled_ = on && !ring_.empty();
  }
  bool enabled() {
    Lock lock(mutex_);
    return enabled_;
  }
  bool initialised() {
    Lock lock(mutex_);
    return initialised_;
  }
  size_t capacity() {
    Lock lock(mutex_);
    return ring_.size();
  }
  std::string contents() {
    Lock lock(mutex_);
    return std::string(ring_.begin(), ring_.end());
  }

  void add(const std::string& record) {
    // Each record gets the "_cbuf " prefix and is capped at 1023 characters. If the record plus
    // the full marker does not fit in the rest of the ring, the tail is padded with spaces and
    // writing restarts at 0. Example: capacity 10240, pos_ 10000 and a 300-character record need
    // 313 bytes but only 240 remain, so bytes 10000 to 10239 become spaces and the record lands at
    // 0.
    Lock lock(mutex_);
    if (!enabled_) return;
    int n = snprintf(scratch_, sizeof scratch_, "%s%s", recordPrefix("_cbuf ").c_str(), record.c_str());
    size_t length = std::min(static_cast<size_t>(std::max(n, 0)), sizeof scratch_ - 1);
    if (length + kEndMarkerLength > ring_.size() - pos_) {
      std::fill(ring_.begin() + pos_, ring_.end(), ' ');
      pos_ = 0;
    }
    std::copy(scratch_, scratch_ + length, ring_.begin() + pos_);
    std::copy(kEndMarker, kEndMarker + kEndMarkerLength, ring_.begin() + pos_ + length);
    // The next record overwrites the marker but keeps its first newline.
    pos_ += length + 1;
    memset(scratch_, ' ', sizeof scratch_);
  }

 private:
  Mutex mutex_;
  bool initialised_ = false;
  bool enabled_ = false;
  std::vector<char> ring_;
  size_t pos_ = 0;
  char scratch_[kLineSize];
};

CircularBuffer& circularBuffer() {
  static CircularBuffer& b = *new CircularBuffer;
  return b;
}

// ------------------------------------------------------------ emission

void deliver(int priority, const std::string& record) {
  // The destination is chosen in a fixed order: a test sink, then an open log file, then syslog.
  // The logging mutex is held for the whole call, so records never interleave. Only file lines get
  // recordPrefix and a newline, because syslog adds its own header.
  Output& out = output();
  Lock lock(out.mutex);
  if (out.sink) {
    out.sink(priority, record);
    return;
  }
  {
    Lock fileLock(out.fileMutex);
    if (out.logFile) {
      std::string line = recordPrefix("") + record + "\n";
      (void)qfw::writeFully(out.logFile.get(), line);
      return;
    }
  }
  syslog(priority, "%s", record.c_str());
}

bool isOff(const std::string& value) {
  // Both compares ignore case. A value that is neither on nor off, including an absent key, makes
  // switchCircularBuffer leave the buffer as it is.
  return strcasecmp(value.c_str(), "false") == 0 || strcasecmp(value.c_str(), "no") == 0 || value == "0";
}
bool isOn(const std::string& value) {
  return strcasecmp(value.c_str(), "true") == 0 || strcasecmp(value.c_str(), "yes") == 0 || value == "1";
}

// Opens syslog once per process with the program name as identity; a
// destination other than "syslog" cannot be opened by this tool.
void setUpSyslog(LogSettingsSource* source) {
  // Both callers hold the logging mutex. openlog uses the program name as identity, with LOG_PID
  // and LOG_AUTH. It can be turned off per program by setting "logger.openlog.<program>" to false,
  // no or 0. The destination report is made only when running as root, and it carries whatever
  // errno holds at that moment.
  Output& out = output();
  const std::string& program = processInfo().program;
  std::string destination = source ? source->getString("logger.destination", "syslog") : "syslog";
  bool openlogOn = !source || !isOff(source->getString("logger.openlog." + program, ""));
  if (openlogOn) std::call_once(out.openlogOnce, [&program] { openlog(program.c_str(), LOG_PID, LOG_AUTH); });
  out.syslogSetUp = true;
  if (geteuid() == 0 && destination != "syslog") {
    int err = errno;
    char text[kLineSize];
    snprintf(text, sizeof text, "Could not open %s: %s", destination.c_str(), strerror(err));
    deliver(LOG_ERR, text);
  }
}

void ensureSyslogSetUp() {
  // Lets the first record sent to syslog open it with defaults when ReconfigureLevels has never
  // run.
  Output& out = output();
  Lock lock(out.mutex);
  if (!out.syslogSetUp) setUpSyslog(nullptr);
}

void traceException(const char* typeName, const char* message, const char* file, int line, int code) {
  // Writes the line only when "util.except" allows Debug, which with the default INFO level it
  // does not.
  LoggerPtr logger = getLogger("util.except");
  if (logger && logger->isEnabled(LogLevel::Debug))
    logger->write(LogLevel::Debug, "error_util", 0, "Base_Exception", "%s %s (reference %s:%d rc: %d)", typeName,
                  message, file, line, code);
}

// Installed whenever this object file is linked; getLogger installs it too.
struct HookInstaller {
  // Runs during static initialisation of this object file.
  HookInstaller() { setExceptionTraceHook(&traceException); }
} hookInstaller;

LoggerPtr lookupShared(const std::string& name) {
  // Parents are created first, recursively, by cutting at the last dot: "a.b.c" needs "a.b", which
  // needs "a", which needs the root "". The root has no parent, so the Logger constructor gives it
  // the defaults.
  Registry& r = registry();
  Lock lock(r.mutex);
  auto found = r.loggers.find(name);
  if (found != r.loggers.end()) return found->second;
  LoggerPtr parent;
  if (!name.empty()) {
    size_t dot = name.rfind('.');
    parent = lookupShared(dot == std::string::npos ? std::string() : name.substr(0, dot));
  }
  auto logger = std::make_shared<Logger>(name, parent);
  r.loggers.emplace(name, logger);
  return logger;
}

// Per-thread lookup cache: a repeated lookup takes no lock.
struct ThreadLoggerCache {
  // The map keeps a reference to every logger the thread has looked up, for the life of the
  // thread.
  std::unordered_map<std::string, LoggerPtr> map;
  ~ThreadLoggerCache();
};
// Set when the thread's cache is destroyed at thread exit. getLogger then goes straight to the
// registry instead of using the destroyed map.
thread_local bool threadCacheGone = false;
thread_local ThreadLoggerCache threadCache;
ThreadLoggerCache::~ThreadLoggerCache() { threadCacheGone = true; }

// ------------------------------------------------------------ reconfiguration

int parseShowMore(const std::string& text) {
  // Accepts only a whole decimal string from -1 to 65535; anything else gives 0 instead of -1. A
  // refused show-more value is therefore stored as 0 and never reaches a warning. Examples: "7"
  // gives 7, "x" gives 0.
  char* end = nullptr;
  errno = 0;
  long value = strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < -1 || value > 0xffff) return 0;
  return static_cast<int>(value);
}

size_t bufferBytes(LogSettingsSource& source) {
  // The key is read as KiB. "1" gives 1024 bytes, which is raised to 10240, and "64" gives 65536.
  // An empty or non-numeric value, or one above 1048576 KiB, gives the default. Zero or a negative
  // value gives the minimum. Trailing text is ignored, so "8k" counts as 8.
  std::string text = source.getString("logger.memory.bufsize", "");
  char* end = nullptr;
  long kib = strtol(text.c_str(), &end, 10);
  if (text.empty() || end == text.c_str() || kib > (1L << 30) / 1024) return kDefaultBufferBytes;
  if (kib <= 0) return kMinimumBufferBytes;
  return std::max(static_cast<size_t>(kib) * 1024, kMinimumBufferBytes);
}

void initCircularBuffer(LogSettingsSource& source, const LoggerPtr& framework) {
  bool activated = false;
  // Only the first init ever sizes the ring. Every later call just logs that the buffer is already
  // initialised.
  if (!circularBuffer().init(bufferBytes(source), &activated)) {
    QLOG(framework, Info, "CircularBuffer.init() - already initialized");
    return;
  }
  if (activated) QLOG(framework, Info, "CircularBuffer.init() - initalized and enabled");
  else QLOG(framework, Warn, "CircularBuffer.init() -  not activated");
}

void switchCircularBuffer(LogSettingsSource& source, const LoggerPtr& framework) {
  // When the buffer is switched on it is initialised on first use, with the bufsize of that
  // configuration. Later bufsize values are ignored.
  std::string text = source.getString("logger.memory.enabled", "");
  if (isOn(text)) {
    if (!circularBuffer().initialised()) initCircularBuffer(source, framework);
    circularBuffer().setEnabled(true);
    QLOG(framework, Info, "circular buffer has been enabled\n");
  } else if (isOff(text)) {
    circularBuffer().setEnabled(false);
    QLOG(framework, Info, "circular buffer is not enabled\n");
  }
}

// A memory level of DISABLED would keep nothing in the buffer: INFO is used.
int memoryLevelOf(const std::string& text, const LoggerPtr& framework) {
  // An illegal name still returns -1, so the family's own warnings apply to it.
  int level = parseLogLevel(text);
  if (level == kDisabled) {
    QLOG(framework, Warn, "Circular buffer log level cannot be NONE. Using 'INFO'.");
    return kInfo;
  }
  return level;
}

// Adapters to the KeyFamily::parse signature; the framework logger goes unused.
int levelOf(const std::string& text, const LoggerPtr&) { return parseLogLevel(text); }
int facilityOf(const std::string& text, const LoggerPtr&) { return parseFacility(text); }
int showMoreOf(const std::string& text, const LoggerPtr&) { return parseShowMore(text); }

// One family of logging keys: "<key>" sets the root logger, "<key>.<name>"
// the logger of that name. The warnings take (key, text, default) and
// (property, value) as printf arguments.
struct KeyFamily {
  // field is a pointer to the Settings member that the family writes, on the root and on each
  // named logger.
  const char* key;
  const char* def;  // text used when the key is absent or its value refused
  int Logger::Settings::*field;
  int (*parse)(const std::string& text, const LoggerPtr& framework);  // -1: refused
  const char* badGlobal;  // nullptr: a refused root value falls back silently
  const char* badName;
  const char* badValue;  // nullptr: every value is taken (-1 then means inherit)
};

// The positional %1$s to %3$s arguments let each text put key, value and default in its own order.
// The facility warning, for example, puts the value before the key.
const KeyFamily kLevelFamilies[] = {
    {"log", "INFO", &Logger::Settings::level, levelOf, "Illegal value for property '%1$s': '%2$s'. Using '%3$s'.",
     "Illegal log name: '%s'", "Illegal log level. Property: '%s', value: '%s'"},
    {"logger.memory.log", "INFO", &Logger::Settings::memoryLevel, memoryLevelOf,
     "Illegal value for property '%1$s': '%2$s'. Using '%3$s'.", "Illegal log.memory name: '%s'",
     "Illegal log level. Property: '%s', value: '%s'"},
};

// showmore has no badValue, so every named value is stored: 0 for refused text, and -1 when -1 is
// given, which means inherit.
const KeyFamily kOutputFamilies[] = {
    {"logger.facility", "auth", &Logger::Settings::facility, facilityOf,
     "Illegal value facility name: '%2$s' for '%1$s'. Using '%3$s'.", "Illegal facility name: '%s'",
     "Illegal log facility. Property: '%s', value: '%s'"},
    {"logger.showmore", "0", &Logger::Settings::showMore, showMoreOf, nullptr, "Illegal log name: '%s'", nullptr},
};

void reconfigureFamily(const KeyFamily& family, LogSettingsSource& source, const LoggerPtr& root,
                       const LoggerPtr& framework) {
  // The root value is taken first; an absent key uses def. Then each "<key>.<name>" property is
  // applied to the logger of that name. Example: "log.qvx" = "debug" sets
  // getLogger("qvx")->own().level to 1. "log." leaves an empty name and is warned about and
  // skipped.
  const std::string key = family.key;
  std::string text = source.getString(key, family.def);
  int value = family.parse(text, framework);
  if (value < 0) {
    if (family.badGlobal) QLOG(framework, Warn, family.badGlobal, key.c_str(), text.c_str(), family.def);
    value = family.parse(family.def, framework);
  }
  // Written without invalidating caches; ReconfigureLevels invalidates them after each group of
  // families.
  root->own().*family.field = value;
  for (const auto& [prop, propValue] : source.getPropertiesWithPrefix(key + ".")) {
    std::string name = prop.substr(key.size() + 1);
    if (name.empty()) {
      QLOG(framework, Warn, family.badName, prop.c_str());
      continue;
    }
    int named = family.parse(propValue, framework);
    if (named < 0 && family.badValue) {
      QLOG(framework, Warn, family.badValue, prop.c_str(), propValue.c_str());
      continue;
    }
    // A refused value that is skipped leaves the logger's setting at -1, the inherit value
    // ReconfigureLevels gave it just before.
    getLogger(name)->own().*family.field = named;
  }
}

}  // namespace

// ------------------------------------------------------------ Logger

Logger::Logger(std::string name, std::shared_ptr<Logger> parent) : name_(std::move(name)), parent_(std::move(parent)) {
  // Only the root, the one logger without a parent, starts with concrete values: INFO, INFO,
  // LOG_AUTH and 0. Every other logger starts with all -1, meaning inherit.
  if (!parent_) own_ = {kInfo, kInfo, LOG_AUTH, 0};
}

// Strips only a leading "diag.": "diag.qvx.x" gives "qvx.x", while "qvx.diag" stays as it is.
std::string Logger::displayName() const { return name_.rfind("diag.", 0) == 0 ? name_.substr(5) : name_; }

void Logger::invalidateCache() {
  // Clears only this logger. Descendants keep their own cached copies, which is why
  // reconfiguration calls invalidateLoggerCaches for all loggers.
  for (std::atomic<int>& cache : cached_) cache.store(-1, std::memory_order_relaxed);
}

// The logger's own value, else its parent's effective one, cached until invalidateCache().
int Logger::effective(Slot slot) const {
  // The walk stores its result in each logger it passes through. Example: "qvx.vxd.auditor" and
  // "qvx.vxd" own -1 and "qvx" owns 1, so all three cache 1. Because -1 marks an empty slot, a
  // stored setting must be non-negative to count as set.
  static constexpr int Settings::*kFields[kSlots] = {&Settings::level, &Settings::memoryLevel, &Settings::facility,
                                                      &Settings::showMore};
  int value = cached_[slot].load(std::memory_order_relaxed);
  if (value >= 0) return value;
  int own = own_.*kFields[slot];
  value = own >= 0 ? own : (parent_ ? parent_->effective(slot) : 0);
  cached_[slot].store(value, std::memory_order_relaxed);
  return value;
}

int Logger::effectiveLevel() const { return effective(kLevelSlot); }
int Logger::effectiveMemoryLevel() const { return effective(kMemoryLevelSlot); }
int Logger::effectiveFacility() const { return effective(kFacilitySlot); }
int Logger::effectiveShowMore() const { return effective(kShowMoreSlot); }

// Checks only the syslog level. QLOG uses wants, which also passes records that only the memory
// buffer keeps.
bool Logger::isEnabled(LogLevel level) const { return static_cast<int>(level) >= effectiveLevel(); }

bool Logger::wants(LogLevel level) const {
  int l = static_cast<int>(level);
  return l >= effectiveLevel() || l >= effectiveMemoryLevel();
}

void Logger::emit(LogLevel level, const int* err, const char* file, int line, const char* func, const char* fmt,
                  va_list args) {
  int l = static_cast<int>(level);
  // A level outside 0 to 7 is dropped before it can index kSeverity. Both thresholds are read
  // once, so one record is judged against a single pair of values.
  if (l < 0 || l > kDisabled) return;
  int threshold = effectiveLevel();
  int memoryThreshold = effectiveMemoryLevel();
  if (l < threshold && l < memoryThreshold) return;
  char message[kLineSize];
  // The message is cut to 1023 characters here, before formatRecord adds the level, name and errno
  // text and cuts again.
  vsnprintf(message, sizeof message, fmt, args);
  std::string record = formatRecord(*this, level, file, line, func, message, err);
  if (l >= memoryThreshold) circularBuffer().add(record);
  if (l >= threshold) {
    ensureSyslogSetUp();
    // The priority is facility OR severity; for example a DEBUG record under local3 gives
    // LOG_LOCAL3 | LOG_DEBUG.
    deliver(effectiveFacility() | kSeverity[l], record);
  }
}

void Logger::write(LogLevel level, const char* file, int line, const char* func, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  emit(level, nullptr, file, line, func, fmt, args);
  va_end(args);
}

void Logger::writeErrno(LogLevel level, int err, const char* file, int line, const char* func, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  emit(level, &err, file, line, func, fmt, args);
  va_end(args);
}

// ------------------------------------------------------------ free functions

LoggerPtr getLogger(const std::string& name) {
  // The function-local static installs the exception hook on the first lookup. That covers a
  // getLogger call made before hookInstaller has been constructed.
  static const bool hookInstalled = (setExceptionTraceHook(&traceException), true);
  (void)hookInstalled;
  if (threadCacheGone) return lookupShared(name);
  // A hit needs no lock. A miss goes to the registry and remembers the result for this thread.
  auto found = threadCache.map.find(name);
  if (found != threadCache.map.end()) return found->second;
  LoggerPtr logger = lookupShared(name);
  threadCache.map.emplace(name, logger);
  return logger;
}

void invalidateLoggerCaches() {
  // Holds the registry mutex, so no logger is added to the map while the caches are cleared.
  Registry& r = registry();
  Lock lock(r.mutex);
  for (auto& [name, logger] : r.loggers) logger->invalidateCache();
}

void ReconfigureLevels(LogSettingsSource& source) {
  // Holds the registry mutex for the whole run. Syslog is set up before anything else, because
  // setUpSyslog may report the destination.
  Registry& r = registry();
  Lock lock(r.mutex);
  {
    Output& out = output();
    Lock outLock(out.mutex);
    setUpSyslog(&source);
  }
  // Every non-root logger is reset to inherit, so a key removed from the configuration stops
  // having effect. The root is not reset, but each family overwrites its field.
  LoggerPtr root = getLogger("");
  LoggerPtr framework = getLogger(kFrameworkLogger);
  // Loggers that no key names go back to inheriting.
  for (auto& [name, logger] : r.loggers)
    if (logger != root) logger->own() = Logger::Settings{};
  // Fixed WARN levels, auth facility and inherited show-more, so the warnings below are emitted. A
  // "log.com.quorvane.logger" key can still override these in the families that follow.
  framework->own() = {kWarn, kWarn, LOG_AUTH, -1};
  invalidateLoggerCaches();

  // The circular buffer is switched once the levels are known and before
  // the facilities and show-more masks change.
  for (const KeyFamily& family : kLevelFamilies) reconfigureFamily(family, source, root, framework);
  // The caches are cleared between phases, so the buffer switch and the output-family warnings
  // already see the new levels.
  invalidateLoggerCaches();
  switchCircularBuffer(source, framework);
  for (const KeyFamily& family : kOutputFamilies) reconfigureFamily(family, source, root, framework);
  invalidateLoggerCaches();
}

int parseLogLevel(const std::string& name) {
  // An empty name gives INFO. Other names match in any case and give their index, which is the
  // LogLevel value, or -1.
  if (name.empty()) return kInfo;
  for (int i = 0; i <= kDisabled; ++i)
    if (strcasecmp(name.c_str(), kLevelNames[i]) == 0) return i;
  return -1;
}

int parseFacility(const std::string& name) {
  for (const auto& f : kFacilities)
    if (strcasecmp(name.c_str(), f.name) == 0) return f.code;
  return -1;
}

const char* logLevelName(LogLevel level) {
  // A level outside 0 to 7 gives an empty name.
  int l = static_cast<int>(level);
  return l >= 0 && l <= kDisabled ? kLevelNames[l] : "";
}

// Layout: the level padded or cut to five characters plus a space, then "<context> ", then the
// logger name, then a quoted location, then the message and ": strerror". "DISABLED" becomes
// "DISAB ". The names "client" and "client.*" are left out, but "clientele" is shown. The file
// appears as its base name. The line appears only with the file, bit 2 and line >= 1. The function
// alone appears as "run()". Mask 2 by itself shows nothing.
std::string formatRecord(const Logger& logger, LogLevel level, const char* file, int line, const char* func,
                         const char* message, const int* err) {
  char field[16];
  snprintf(field, sizeof field, "%-5.5s ", logLevelName(level));
  std::string record = field;
  if (threadContext[0]) {
    record += '<';
    record += threadContext;
    record += "> ";
  }
  const std::string& name = logger.name();
  if (name != "client" && name.rfind("client.", 0) != 0) {
    record += name;
    record += ' ';
  }
  int mask = logger.effectiveShowMore();
  bool showFile = (mask & kShowFile) && file && *file;
  bool showFunction = (mask & kShowFunction) && func && *func;
  if (showFile || showFunction) {
    record += '"';
    if (showFile) {
      const char* slash = strrchr(file, '/');
      record += slash ? slash + 1 : file;
      if ((mask & kShowLine) && line >= 1) record += ":" + std::to_string(line);
      if (showFunction) {
        record += ':';
        record += func;
        record += "()";
      }
    } else {
      record += func;
      record += "()";
    }
    record += "\" ";
  }
  record += message;
  if (err) {
    record += ": ";
    record += strerror(*err);
  }
  if (record.size() > kLineSize - 1) record.resize(kLineSize - 1);
  return record;
}

void setLogContext(const std::string& context) {
  // The context is cut to 255 characters.
  snprintf(threadContext, sizeof threadContext, "%s", context.c_str());
}

void setLogSink(LogSink sink) {
  Output& out = output();
  // Swapped under the logging mutex, so no record is half delivered to the old sink.
  Lock lock(out.mutex);
  out.sink = std::move(sink);
}

bool openLogFile(const std::string& path) {
  // The file is opened before the lock is taken: append mode, created with mode 0600, refused when
  // the last path part is a symlink. On failure the current file stays in use. On success the
  // previous file is closed when it is replaced.
  unique_fd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return false;
  Output& out = output();
  Lock lock(out.fileMutex);
  out.logFile = std::move(fd);
  return true;
}

void closeLogFile() {
  Output& out = output();
  Lock lock(out.fileMutex);
  // After this, records go to syslog again unless a sink is set.
  out.logFile.reset();
}

size_t circularBufferCapacity() { return circularBuffer().capacity(); }
bool circularBufferEnabled() { return circularBuffer().enabled(); }
// The contents are the whole ring, including the padding spaces and any bytes never written.
std::string circularBufferContents() { return circularBuffer().contents(); }

}  // namespace qfw
