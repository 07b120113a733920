// Named hierarchical loggers ("a.b.c" hangs under "a.b") writing to syslog,
// with inherited level, memory level, facility and show-more mask.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace qfw {

enum class LogLevel : int { Trace = 0, Debug = 1, Diag = 2, Info = 3, Warn = 4, Error = 5, Fatal = 6, Disabled = 7 };

class Logger {
 public:
  explicit Logger(std::string name, std::shared_ptr<Logger> parent);

  const std::string& name() const { return name_; }
  // Level test: the record level is at or above the effective level.
  bool isEnabled(LogLevel level) const;
  // True when a record of this level goes anywhere (syslog or the memory buffer).
  bool wants(LogLevel level) const;

  void write(LogLevel level, const char* file, int line, const char* func, const char* fmt, ...)
      __attribute__((format(printf, 6, 7)));
  // Appends ": " and strerror(err) to the message.
  void writeErrno(LogLevel level, int err, const char* file, int line, const char* func, const char* fmt, ...)
      __attribute__((format(printf, 7, 8)));

  // Internal state, reached by the framework's reconfiguration.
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
  std::string name_;
  std::shared_ptr<Logger> parent_;
  Settings own_;
  mutable Settings cached_;
};

using LoggerPtr = std::shared_ptr<Logger>;

// The shared logger of that name, created (with its parents) on first use.
LoggerPtr getLogger(const std::string& name);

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

}  // namespace qfw

// Tests the level before anything is formatted.
#define QLOG(logger, lvl, ...)                                                      \
  do {                                                                              \
    if ((logger)->wants(::qfw::LogLevel::lvl))                                      \
      (logger)->write(::qfw::LogLevel::lvl, __FILE__, __LINE__, __func__, __VA_ARGS__); \
  } while (0)
