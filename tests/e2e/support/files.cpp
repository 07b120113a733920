// File helpers of the scenarios: small, throwing wrappers over POSIX calls.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "e2e.h"
#include "qfw/unique_fd.h"

namespace vx::e2e {
namespace {

// Compared with the f_type that statfs reports for "/", as the overlay-root test.
constexpr long kOverlayMagic = 0x794c7630;

[[noreturn]] void fail(const std::string& what, const std::string& path) {
  // errno is read when the exception is built, so fail must come right after the failing call.
  throw std::runtime_error(what + " " + path + ": " + strerror(errno));
}

}  // namespace

bool insideSandbox() {
  const char* flag = std::getenv("VX_SANDBOX");
  if (!flag || std::strcmp(flag, "1") != 0) return false;
  if (::access("/run/vx-sandbox", F_OK) != 0) return false;
  struct statfs fs;
  return ::statfs("/", &fs) == 0 && fs.f_type == kOverlayMagic;
}

void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  qfw::unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) fail("open", path);
  size_t done = 0;
  // write may store fewer bytes than asked, so the loop resumes at done. EINTR retries without
  // advancing.
  while (done < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("write", path);
    done += static_cast<size_t>(n);
  }
  // fchmod sets the exact mode, since open's mode is filtered by the umask and ignored for an
  // existing file.
  if (::fchmod(fd.get(), mode) != 0) fail("chmod", path);
  // Closing here lets a failed close be reported rather than lost in the destructor.
  if (fd.reset() != 0) fail("close", path);
}

std::string readFile(const std::string& path) {
  qfw::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) fail("open", path);
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("read", path);
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

void makeDirs(const std::string& path, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) throw std::runtime_error("mkdir " + path + ": " + ec.message());
  // Only the last folder is chmod-ed; parents created on the way keep their umask-derived mode.
  if (::chmod(path.c_str(), mode) != 0) fail("chmod", path);
}

void removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) throw std::runtime_error("remove " + path + ": " + ec.message());
}

bool exists(const std::string& path) { return lstatPath(path).has_value(); }

std::optional<struct stat> statPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::optional<struct stat> lstatPath(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::string readLink(const std::string& path) {
  char buffer[4096];
  ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  size_t start = 0;
  // A trailing newline adds no empty element, but inner blank lines stay: "a\n\nb\n" gives "a",
  // "", "b", and "" gives nothing.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    result.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

}  // namespace vx::e2e
