// Blocking descriptor and stream I/O helpers.
#include "qfw/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace qfw {

int writeFully(int fd, const void* data, size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, next, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    // A write that accepts zero bytes would otherwise loop forever, so it ends as -EIO.
    if (n == 0) return -EIO;
    next += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

unique_fd openForReading(int dirFd, const std::string& name, Follow follow) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; with Follow::No, openat
  // fails with ELOOP on a link.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow == Follow::No ? O_NOFOLLOW : 0);
  unique_fd fd(::openat(dirFd, name.c_str(), flags));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0) return unique_fd();
  if (S_ISREG(st.st_mode)) return fd;
  fd.reset();
  errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  return unique_fd();
}

int readFileContent(const std::string& path, std::string& content) {
  content.clear();
  unique_fd fd = openForReading(path, Follow::Yes);
  if (!fd) return -errno;
  return readOpenFile(fd.get(), content);
}

int readOpenFile(int fd, std::string& content) {
  content.clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = -errno;
      // Bytes already read are dropped so that a failed read never looks like a shorter file.
      content.clear();
      return err;
    }
    if (n == 0) return 0;
    content.append(buffer, static_cast<size_t>(n));
  }
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t at = 0; at < text.size();) {
    // find gives npos for a last line without line feed, which min turns into the end; "a\nb" and
    // "a\nb\n" both give two lines, and empty text gives none.
    size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

int readSymlinkAt(int dirFd, const std::string& name, std::string& text) {
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t n = ::readlinkat(dirFd, name.c_str(), buffer.data(), buffer.size());
    if (n < 0) return -errno;
    // A result that fills the buffer may be cut, so only a shorter one is taken: a 256-byte text
    // is read again with 512 bytes.
    if (static_cast<size_t>(n) < buffer.size()) {
      text.assign(buffer.data(), static_cast<size_t>(n));
      return 0;
    }
    buffer.resize(buffer.size() * 2);  // the text may have been cut: try a larger buffer
  }
}

bool LineReader::next(std::string& line) {
  line.clear();
  errno = 0;
  int c;
  while ((c = getc_unlocked(stream_)) != EOF) {
    if (c == '\n') return true;
    line.push_back(static_cast<char>(c));
  }
  if (ferror(stream_)) {
    failed_ = true;
    error_ = errno != 0 ? errno : EIO;
    return false;
  }
  // At end of stream a final line without line feed is returned only with Keep; the next call
  // finds nothing and returns false.
  return !line.empty() && last_ == LastLine::Keep;
}

unique_file Fdopen(unique_fd&& fd, const char* mode) {
  if (!fd) return unique_file();  // the failed open's errno stays
  unique_file stream(::fdopen(fd.get(), mode));
  // On success fclose closes the descriptor, so release keeps unique_fd from closing it a second
  // time.
  if (stream) fd.release();
  else fd.reset();
  return stream;
}

}  // namespace qfw
