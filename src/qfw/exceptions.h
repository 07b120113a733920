// The exception family every class layer throws: a message and a code,
// formatted into a 512-byte buffer, with a DEBUG trace line when built.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

class QFWException : public std::exception {};

namespace qfw {

class Base_Exception : public QFWException {
 public:
  Base_Exception(const char* file, int line, std::string message, const char* typeName, int code,
                 bool log = true);
  const char* what() const noexcept override { return message_.c_str(); }
  int code() const noexcept { return code_; }

 private:
  int code_;
  std::string message_;
};

#define QFW_DECLARE_EXCEPTION(Name)                     \
  class Name : public Base_Exception {                  \
   public:                                              \
    using Base_Exception::Base_Exception;               \
  };

QFW_DECLARE_EXCEPTION(IOException)
QFW_DECLARE_EXCEPTION(SystemException)
QFW_DECLARE_EXCEPTION(NotFoundException)
QFW_DECLARE_EXCEPTION(AlreadyException)
QFW_DECLARE_EXCEPTION(BadDataException)
QFW_DECLARE_EXCEPTION(QapiException)
QFW_DECLARE_EXCEPTION(EndOfFileException)
QFW_DECLARE_EXCEPTION(TryAgainException)
QFW_DECLARE_EXCEPTION(InvalidArgumentException)
QFW_DECLARE_EXCEPTION(QueueInterrupted)
#undef QFW_DECLARE_EXCEPTION

class BufferFullException : public Base_Exception, public std::out_of_range {
 public:
  BufferFullException(const char* file, int line, std::string message, const char* typeName, int code,
                      bool log = true)
      : Base_Exception(file, line, message, typeName, code, log), std::out_of_range(message) {}
  const char* what() const noexcept override { return Base_Exception::what(); }
};

// Formats into a 512-byte buffer; longer texts are cut to 511 characters.
std::string formatMessage(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The "%s: %%s" form: the formatted text, ": " and strerror(err).
std::string formatSystemMessage(int err, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Receives the trace line of every exception built with its log flag set.
// The logging module installs it; until then exceptions leave no trace.
using ExceptionTraceHook = void (*)(const char* typeName, const char* message, const char* file, int line,
                                    int code);
void setExceptionTraceHook(ExceptionTraceHook hook);

}  // namespace qfw

// Throw Type with a printf-formatted message and a code.
#define QFW_THROW(Type, code, ...) \
  throw Type(__FILE__, __LINE__, ::qfw::formatMessage(__VA_ARGS__), #Type, (code))
// Throw Type with "<message>: <strerror(err)>" and err as its code; err is
// read once, before anything else can change errno.
#define QFW_THROW_ERRNO(Type, err, ...)                                                    \
  do {                                                                                   \
    const int qfwSavedErr = (err);                                                       \
    throw Type(__FILE__, __LINE__, ::qfw::formatSystemMessage(qfwSavedErr, __VA_ARGS__), \
               #Type, qfwSavedErr);                                                      \
  } while (0)
