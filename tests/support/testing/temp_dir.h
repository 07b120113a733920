// The temporary directory of a unit test or benchmark: made fresh, removed
// with its contents at the end of the scope, and small file helpers for fixtures.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace vx::testing {

class TempDir {
 public:
  /// A new directory $TMPDIR/<prefix>.XXXXXX (TMPDIR defaults to /tmp) with
  /// mode 0755; aborts when none can be made.
  explicit TempDir(const std::string& prefix = "vxtest") {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
    if (!mkdtemp(pattern.data())) {
      perror("mkdtemp");
      abort();
    }
    path_ = pattern;
    chmod(path_.c_str(), 0755);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  /// The path of name inside the directory.
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::string operator/(const std::string& name) const { return file(name); }

  /// Writes text to name with mode and returns the full path.
  std::string write(const std::string& name, const std::string& text, mode_t mode = 0644) const {
    std::string p = file(name);
    std::ofstream(p, std::ios::trunc | std::ios::binary) << text;
    chmod(p.c_str(), mode);
    return p;
  }

 private:
  std::string path_;
};

/// The whole content of a file ("" when it cannot be read).
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace vx::testing
