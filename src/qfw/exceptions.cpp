#include "qfw/exceptions.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace qfw {
namespace {

constexpr size_t kMessageBuffer = 512;
std::atomic<ExceptionTraceHook> traceHook{nullptr};

std::string vformat(const char* fmt, va_list args) {
  char buffer[kMessageBuffer];
  int n = vsnprintf(buffer, sizeof buffer, fmt, args);
  if (n < 0) std::terminate();  // formatting at a throw site may not fail
  return buffer;
}

}  // namespace

Base_Exception::Base_Exception(const char* file, int line, std::string message, const char* typeName, int code,
                               bool log)
    : code_(code), message_(std::move(message)) {
  if (!log || std::strcmp(typeName, "EndOfFileException") == 0) return;
  if (ExceptionTraceHook hook = traceHook.load()) hook(typeName, message_.c_str(), file, line, code_);
}

std::string formatMessage(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = vformat(fmt, args);
  va_end(args);
  return text;
}

std::string formatSystemMessage(int err, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = vformat(fmt, args);
  va_end(args);
  // The result of "%s: %%s" formatted with strerror(err), built without a
  // second format pass so that a '%' in the text stays a plain character.
  text += ": ";
  text += strerror(err);
  if (text.size() > kMessageBuffer - 1) text.resize(kMessageBuffer - 1);
  return text;
}

void setExceptionTraceHook(ExceptionTraceHook hook) { traceHook.store(hook); }

}  // namespace qfw
