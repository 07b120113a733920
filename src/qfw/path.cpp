/*
 * Splits paths at the last '/' with no normalisation, tests existence with stat() (which follows
 * links), and fills the fixed-size path buffers.
 */
#include "qfw/path.h"

#include <sys/stat.h>

#include <cstring>

namespace qfw {

std::string baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(slash + 1));
}

std::string dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

bool pathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void copyPathBuffer(char (&buffer)[kPathBufferSize], const char* text) {
  // strncpy leaves a text of 4095 or more characters unterminated, hence the explicit NUL.
  strncpy(buffer, text, kPathBufferSize - 1);
  buffer[kPathBufferSize - 1] = '\0';
}

}  // namespace qfw
