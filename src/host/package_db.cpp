// The diversions file is read whole and checked before any record is used.
// The file lists (about 1,000 files, 9 MB on a desktop host) are read one
// after the other into one buffer; a list is searched for a path only when
// it names the path's folder, as every list names each folder of its files.
#include "host/package_db.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "qfw/dir_fd.h"
#include "qfw/io.h"
#include "qfw/path.h"
#include "qfw/stdio_holders.h"
#include "qfw/unique_fd.h"

namespace vx::host {

namespace {

constexpr std::string_view kListSuffix = ".list";

bool absolute(std::string_view path) { return !path.empty() && path[0] == '/'; }

// The names of the file lists in `info`, sorted; 0 or -errno.
[[nodiscard]] int listFileLists(int info, std::vector<std::string>& names) {
  int err = qfw::forEachEntry(info, [&](std::string_view name, unsigned char) {
    if (name.size() > kListSuffix.size() && name.ends_with(kListSuffix)) names.emplace_back(name);
  });
  if (err != 0) return err;
  std::sort(names.begin(), names.end());
  return 0;
}

// One list at a time, after a line feed, in a buffer that only grows.
class ListText {
 public:
  // Reads the list `name`; 0, -ENOENT when it went away meanwhile (its
  // package was removed), or -errno.
  [[nodiscard]] int read(int info, const std::string& name) {
    size_ = 1;
    qfw::unique_fd fd(::openat(info, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return -errno;
    for (;;) {
      if (buffer_.size() < size_ + 4096) buffer_.resize(std::max<size_t>(2 * buffer_.size(), 65536));
      ssize_t n = ::read(fd.get(), buffer_.data() + size_, buffer_.size() - size_ - 1);  // room for a last line feed
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -errno;
      if (n == 0) break;
      size_ += static_cast<size_t>(n);
    }
    if (buffer_[size_ - 1] != '\n') buffer_[size_++] = '\n';
    return 0;
  }
  // Whether one of the list's lines is `line`.
  bool names(const std::string& line) {
    needle_.assign(1, '\n').append(line).push_back('\n');
    return ::memmem(buffer_.data(), size_, needle_.data(), needle_.size()) != nullptr;
  }

 private:
  std::vector<char> buffer_ = std::vector<char>(1, '\n');  // begins with a line feed, always
  size_t size_ = 1;
  std::string needle_;
};

// The paths asked, grouped by their folder; the root folder is listed as "/.".
std::map<std::string, std::vector<std::string>> byFolder(const std::set<std::string>& paths) {
  std::map<std::string, std::vector<std::string>> folders;
  for (const auto& path : paths)
    if (absolute(path) && path.find('\n') == std::string::npos) {
      std::string folder = qfw::dirName(path);
      folders[folder == "/" ? "/." : folder].push_back(path);
    }
  return folders;
}

}  // namespace

int ReadDiversionRecords(const std::string& admin, std::vector<DiversionRecord>& records) {
  std::string text;
  if (int err = qfw::readFileContent(admin + "/diversions", text); err != 0) return err;
  if (!text.empty() && text.back() != '\n') return -EBADMSG;
  std::vector<std::string_view> lines = qfw::splitLines(text);
  if (lines.size() % 3 != 0) return -EBADMSG;
  records.clear();
  for (size_t at = 0; at < lines.size(); at += 3) {
    if (!absolute(lines[at]) || !absolute(lines[at + 1]) || lines[at + 2].empty()) return -EBADMSG;
    records.push_back({std::string(lines[at]), std::string(lines[at + 1]), std::string(lines[at + 2])});
  }
  return 0;
}

int FindListedOwners(const std::string& admin, const std::set<std::string>& paths,
                     std::map<std::string, std::vector<std::string>>& owners) {
  std::map<std::string, std::vector<std::string>> folders = byFolder(paths);
  if (folders.empty()) return 0;
  qfw::unique_fd info(::open((admin + "/info").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> lists;
  if (!info) return -errno;
  if (int err = listFileLists(info.get(), lists); err != 0) return err;
  ListText text;
  for (const std::string& list : lists) {
    if (int err = text.read(info.get(), list); err == -ENOENT) continue;
    else if (err != 0) return err;
    std::string package = list.substr(0, list.size() - kListSuffix.size());
    for (const auto& [folder, inFolder] : folders)
      if (text.names(folder))
        for (const std::string& path : inFolder)
          if (text.names(path)) owners[path].push_back(package);
  }
  return 0;
}

}  // namespace vx::host
