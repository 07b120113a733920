// Test helper: a temporary directory removed with its contents at the end of
// the test, and small file helpers for fixtures.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vx::testing {

class TempDir {
 public:
  TempDir() {
    char templ[] = "/tmp/vxtest.XXXXXX";
    path_ = mkdtemp(templ);
    chmod(path_.c_str(), 0755);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // Writes text to name with mode and returns the full path.
  std::string write(const std::string& name, const std::string& text, mode_t mode = 0644) const {
    std::string p = file(name);
    std::ofstream(p, std::ios::trunc | std::ios::binary) << text;
    chmod(p.c_str(), mode);
    return p;
  }

 private:
  std::string path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace vx::testing
