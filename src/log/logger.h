// Named hierarchical loggers ("a.b.c" hangs under "a.b") writing to syslog,
// with inherited level, memory level, facility and show-more mask.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdarg>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace qfw {

enum class LogLevel : int { Trace = 0, Debug = 1, Diag = 2, Info = 3, Warn = 4, Error = 5, Fatal = 6, Disabled = 7 };

// Show-more mask bits.
enum ShowMore : int { kShowFile = 1, kShowLine = 2, kShowFunction = 4 };

class Logger {
 public:
  explicit Logger(std::string name, std::shared_ptr<Logger> parent);

  const std::string& name() const { return name_; }
  // The full name without a leading "diag.".
  std::string displayName() const;
  // Level test: the record level is at or above the effective level.
  bool isEnabled(LogLevel level) const;
  // True when a record of this level goes anywhere (syslog or the memory buffer).
  bool wants(LogLevel level) const;

  void write(LogLevel level, const char* file, int line, const char* func, const char* fmt, ...)
      __attribute__((format(printf, 6, 7)));
  // Appends ": " and strerror(err) to the message.
  void writeErrno(LogLevel level, int err, const char* file, int line, const char* func, const char* fmt, ...)
      __attribute__((format(printf, 7, 8)));

  // Internal state, reached by the framework's reconfiguration. After changing
  // own() values call invalidateCache() on this logger and its descendants
  // (qfw::invalidateLoggerCaches() does it for all).
  struct Settings {
    int level = -1, memoryLevel = -1, facility = -1, showMore = -1;
  };
  Settings& own() { return own_; }
  const std::shared_ptr<Logger>& parent() const { return parent_; }
  void invalidateCache();
  int effectiveLevel() const;
  int effectiveMemoryLevel() const;
  int effectiveFacility() const;
  int effectiveShowMore() const;

 private:
  void emit(LogLevel level, const int* err, const char* file, int line, const char* func, const char* fmt,
            va_list args);
  // The effective values, one slot per Settings field.
  enum Slot { kLevelSlot, kMemoryLevelSlot, kFacilitySlot, kShowMoreSlot, kSlots };
  int effective(Slot slot) const;

  std::string name_;
  std::shared_ptr<Logger> parent_;
  Settings own_;
  // Effective values found by the first walk up the parents (-1: not yet known).
  mutable std::atomic<int> cached_[kSlots] = {-1, -1, -1, -1};
};

using LoggerPtr = std::shared_ptr<Logger>;

// The shared logger of that name, created (with its parents) on first use.
LoggerPtr getLogger(const std::string& name);

// Drops the cached effective values of every logger (after own() changes).
void invalidateLoggerCaches();

// Where the framework reads its configuration from (the property layer).
class LogSettingsSource {
 public:
  virtual ~LogSettingsSource() = default;
  virtual std::string getString(const std::string& name, const std::string& def) = 0;
  // Every (name, value) whose name begins with prefix, compared case-insensitively.
  virtual std::map<std::string, std::string> getPropertiesWithPrefix(const std::string& prefix) = 0;
};

// Re-reads every logging key from source and applies it to all loggers.
void ReconfigureLevels(LogSettingsSource& source);

// Level name (any case; empty means INFO) to its value, -1 when illegal.
int parseLogLevel(const std::string& name);
// Syslog facility name (any case) to its code, -1 when unknown.
int parseFacility(const std::string& name);
const char* logLevelName(LogLevel level);

// The record text of one message (at most 1023 characters); err, when given,
// appends ": " and its system text.
std::string formatRecord(const Logger& logger, LogLevel level, const char* file, int line, const char* func,
                         const char* message, const int* err = nullptr);

// The calling thread's log context, shown as "<context> " in its records.
void setLogContext(const std::string& context);

// Sends emitted records (priority = facility | severity) to sink instead of
// syslog; an empty sink restores syslog. Meant for tests.
using LogSink = std::function<void(int priority, const std::string& record)>;
void setLogSink(LogSink sink);

// Records go to this file (each with the record prefix) instead of syslog
// while it is open.
bool openLogFile(const std::string& path);
void closeLogFile();

// The in-memory circular buffer of records that pass the memory level.
size_t circularBufferCapacity();
bool circularBufferEnabled();
std::string circularBufferContents();

}  // namespace qfw

// Tests the level before anything is formatted.
#define QLOG(logger, lvl, ...)                                                      \
  do {                                                                              \
    if ((logger)->wants(::qfw::LogLevel::lvl))                                      \
      (logger)->write(::qfw::LogLevel::lvl, __FILE__, __LINE__, __func__, __VA_ARGS__); \
  } while (0)

// QLOG with ": <system text> (errno=<n>)" appended for the errno of the
// moment; errno is kept. The format must be a string literal.
#define QLOG_ERRNO(logger, lvl, fmt, ...)                                                        \
  do {                                                                                           \
    int qlogErrno_ = errno;                                                                      \
    if ((logger)->wants(::qfw::LogLevel::lvl))                                                   \
      (logger)->write(::qfw::LogLevel::lvl, __FILE__, __LINE__, __func__, fmt ": %s (errno=%d)", \
                      ##__VA_ARGS__, ::strerror(qlogErrno_), qlogErrno_);                        \
    errno = qlogErrno_;                                                                          \
  } while (0)
