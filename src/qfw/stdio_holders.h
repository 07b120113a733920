// RAII holders for stdio streams and directory streams.
#pragma once

#include <dirent.h>

#include <cstdio>
#include <memory>

namespace qfw {

struct FileCloser {
  void operator()(FILE* f) const { if (f) fclose(f); }
};
struct DirCloser {
  void operator()(DIR* d) const { if (d) closedir(d); }
};

using unique_file = std::unique_ptr<FILE, FileCloser>;
using unique_dir = std::unique_ptr<DIR, DirCloser>;

}  // namespace qfw
