#include "log/logger.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "qfw/exceptions.h"
#include "qfw/mutex.h"

namespace qfw {
namespace {

const char* const kLevelNames[] = {"TRACE", "DEBUG", "DIAG", "INFO", "WARN", "ERROR", "FATAL", "DISABLED"};
const int kSeverity[] = {LOG_DEBUG, LOG_DEBUG, LOG_DEBUG, LOG_INFO, LOG_WARNING, LOG_ERR, LOG_EMERG, LOG_EMERG};

Mutex registryMutex;
std::map<std::string, LoggerPtr>& registry() {
  static std::map<std::string, LoggerPtr> loggers;
  return loggers;
}

void traceException(const char* typeName, const char* message, const char* file, int line, int code) {
  LoggerPtr logger = getLogger("util.except");
  if (logger->isEnabled(LogLevel::Debug))
    logger->write(LogLevel::Debug, "error_util", 0, "Base_Exception", "%s %s (reference %s:%d rc: %d)", typeName,
                  message, file, line, code);
}

struct HookInstaller {
  HookInstaller() { setExceptionTraceHook(&traceException); }
} hookInstaller;

void ensureSyslogOpen() {
  static std::once_flag once;
  std::call_once(once, [] { openlog(nullptr, LOG_PID, LOG_AUTH); });
}

}  // namespace

Logger::Logger(std::string name, std::shared_ptr<Logger> parent) : name_(std::move(name)), parent_(std::move(parent)) {
  if (!parent_) own_ = {static_cast<int>(LogLevel::Info), static_cast<int>(LogLevel::Disabled), LOG_AUTH, 0};
}

void Logger::invalidateCache() { cached_ = Settings{}; }

int Logger::effectiveLevel() const {
  if (cached_.level >= 0) return cached_.level;
  return cached_.level = own_.level >= 0 ? own_.level : parent_->effectiveLevel();
}
int Logger::effectiveMemoryLevel() const {
  if (cached_.memoryLevel >= 0) return cached_.memoryLevel;
  return cached_.memoryLevel = own_.memoryLevel >= 0 ? own_.memoryLevel : parent_->effectiveMemoryLevel();
}
int Logger::effectiveFacility() const {
  if (cached_.facility >= 0) return cached_.facility;
  return cached_.facility = own_.facility >= 0 ? own_.facility : parent_->effectiveFacility();
}
int Logger::effectiveShowMore() const {
  if (cached_.showMore >= 0) return cached_.showMore;
  return cached_.showMore = own_.showMore >= 0 ? own_.showMore : parent_->effectiveShowMore();
}

bool Logger::isEnabled(LogLevel level) const { return static_cast<int>(level) >= effectiveLevel(); }
bool Logger::wants(LogLevel level) const { return isEnabled(level); }

static void emit(const Logger& logger, LogLevel level, int err, const char* fmt, va_list args) {
  char message[1024];
  vsnprintf(message, sizeof message, fmt, args);
  int lvl = static_cast<int>(level);
  std::string record = formatMessage("%-5.5s ", kLevelNames[lvl]) + logger.name() + " " + message;
  if (err) record += std::string(": ") + strerror(err);
  record.resize(std::min<size_t>(record.size(), 1023));
  ensureSyslogOpen();
  syslog(logger.effectiveFacility() | kSeverity[lvl], "%s", record.c_str());
}

void Logger::write(LogLevel level, const char*, int, const char*, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  emit(*this, level, 0, fmt, args);
  va_end(args);
}

void Logger::writeErrno(LogLevel level, int err, const char*, int, const char*, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  emit(*this, level, err, fmt, args);
  va_end(args);
}

LoggerPtr getLogger(const std::string& name) {
  Lock lock(registryMutex);
  auto& loggers = registry();
  auto found = loggers.find(name);
  if (found != loggers.end()) return found->second;
  LoggerPtr parent;
  if (!name.empty()) {
    size_t dot = name.rfind('.');
    parent = getLogger(dot == std::string::npos ? std::string() : name.substr(0, dot));
  }
  auto logger = std::make_shared<Logger>(name, parent);
  loggers.emplace(name, logger);
  return logger;
}

void ReconfigureLevels(LogSettingsSource&) {}

}  // namespace qfw
