// Helpers shared by the fuzz targets: a private scratch directory for the
// readers that take a path, and splitting an input into several texts.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace vxfuzz {

// A directory of this process's own, removed with its files at exit.
inline const std::string& scratchDir() {
  static const std::string dir = [] {
    // tmpfs when there is one: the readers under test open a file per input.
    std::string pattern = access("/dev/shm", W_OK) == 0 ? "/dev/shm/vx-fuzz.XXXXXX" : "/tmp/vx-fuzz.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      perror("mkdtemp");
      abort();
    }
    static std::string path = pattern;
    atexit([] {
      std::string command = "rm -rf '" + path + "'";
      [[maybe_unused]] int rc = system(command.c_str());
    });
    return path;
  }();
  return dir;
}

// Replaces the file `name` in the scratch directory with `data`; returns its path.
inline std::string writeScratch(const std::string& name, std::string_view data) {
  std::string path = scratchDir() + "/" + name;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    perror(path.c_str());
    abort();
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
  close(fd);
  return path;
}

// The input cut at every `separator` byte (an input without one is one piece).
inline std::vector<std::string> splitInput(const uint8_t* data, size_t size, char separator, size_t maxPieces) {
  std::vector<std::string> pieces(1);
  for (size_t i = 0; i < size; ++i) {
    if (static_cast<char>(data[i]) == separator && pieces.size() < maxPieces) {
      pieces.emplace_back();
    } else {
      pieces.back() += static_cast<char>(data[i]);
    }
  }
  return pieces;
}

}  // namespace vxfuzz
