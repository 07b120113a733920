// Stands in for syslog inside the host unit tests, so that tests can read
// the records the code writes.
#include <syslog.h>

#include <cstdarg>
#include <cstdio>

#include "host/host_test_support.h"

namespace vx::host::testing {

std::vector<std::string>& capturedLogRecords() {
  static std::vector<std::string> records;
  return records;
}

bool logContains(const std::string& text) {
  for (const std::string& record : capturedLogRecords())
    if (record.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace vx::host::testing

namespace {
void capture(const char* fmt, va_list args) {
  char record[4096];
  vsnprintf(record, sizeof record, fmt, args);
  vx::host::testing::capturedLogRecords().emplace_back(record);
}
}  // namespace

extern "C" void syslog(int, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  capture(fmt, args);
  va_end(args);
}

extern "C" void __syslog_chk(int, int, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  capture(fmt, args);
  va_end(args);
}
