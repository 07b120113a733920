// Blocking descriptor and stream I/O helpers that finish the job across short
// writes and interruptions and never hide a failed read as an empty result.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "qfw/stdio_holders.h"
#include "qfw/unique_fd.h"

namespace qfw {

// Writes every byte; 0 or -errno (-EIO when the descriptor accepts nothing).
[[nodiscard]] int writeFully(int fd, const void* data, size_t size);
[[nodiscard]] inline int writeFully(int fd, std::string_view text) { return writeFully(fd, text.data(), text.size()); }

// Writes text to a stream as it stands: no format string, embedded '%' and
// NUL bytes included. Failures show in the stream's error flag.
inline void writeText(FILE* stream, std::string_view text) { fwrite(text.data(), 1, text.size(), stream); }

// Opens a file the tool only reads or compares: without blocking (a FIFO or
// device someone left in its place cannot hold the run) and refusing anything
// but a regular file (EISDIR for a directory, ELOOP for a link not followed,
// EINVAL for anything else). `name` is relative to `dirFd`. Invalid with errno
// set on failure.
enum class Follow { Yes, No };
unique_fd openForReading(int dirFd, const std::string& name, Follow follow);
inline unique_fd openForReading(const std::string& path, Follow follow) {
  return openForReading(AT_FDCWD, path, follow);
}

// The whole content of a file (opened by openForReading, following links);
// 0, or -errno when it cannot be opened or read (content is then left empty).
[[nodiscard]] int readFileContent(const std::string& path, std::string& content);
// The rest of an open file, from its offset to its end; 0 or -errno (content then empty).
[[nodiscard]] int readOpenFile(int fd, std::string& content);
// The lines of `text` without their line feeds; a last line without one is a line too.
std::vector<std::string_view> splitLines(std::string_view text);

// The text of a symbolic link, however long; 0 or -errno. With an empty
// `name`, `dirFd` is an O_PATH descriptor of the link itself.
[[nodiscard]] int readSymlinkAt(int dirFd, const std::string& name, std::string& text);
[[nodiscard]] inline int readSymlink(const std::string& path, std::string& text) {
  return readSymlinkAt(AT_FDCWD, path, text);
}

// The lines of a stream, without their line feeds. next() is false at the end
// of the stream or on a read error; failed() tells which. `last` says whether
// a final line without line feed is returned (it is dropped otherwise).
class LineReader {
 public:
  enum class LastLine { Keep, Drop };
  explicit LineReader(FILE* stream, LastLine last = LastLine::Keep) : stream_(stream), last_(last) {}
  bool next(std::string& line);
  bool failed() const { return failed_; }
  int error() const { return error_; }

 private:
  FILE* stream_;
  LastLine last_;
  bool failed_ = false;
  int error_ = 0;
};

// A stream over the descriptor; the stream owns it on success, the
// descriptor is closed on failure (errno kept). An invalid descriptor gives
// no stream and leaves errno as the open that failed set it.
unique_file Fdopen(unique_fd&& fd, const char* mode);

// Sets the file creation mask for the life of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

}  // namespace qfw
