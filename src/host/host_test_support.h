// Helpers for the host unit tests: a throwaway directory, small file helpers
// and the capture of log records (syslog is stood in for inside the tests).
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log/logger.h"
#include "testing/temp_dir.h"

namespace vx::host::testing {

using TempDir = vx::testing::TempDir;

inline void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline struct stat statOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

// Every record written to syslog since the last clear, as sent.
std::vector<std::string>& capturedLogRecords();
bool logContains(const std::string& text);

// Lets every record of the named logger through while the object lives.
class VerboseLogger {
 public:
  explicit VerboseLogger(const std::string& name) : logger_(qfw::getLogger(name)), saved_(logger_->own().level) {
    logger_->own().level = 0;
    logger_->invalidateCache();
    capturedLogRecords().clear();
  }
  ~VerboseLogger() {
    logger_->own().level = saved_;
    logger_->invalidateCache();
  }

 private:
  qfw::LoggerPtr logger_;
  int saved_;
};

}  // namespace vx::host::testing
