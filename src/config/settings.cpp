// Key-set settings store: strict reads of "kset.<name>" files and atomic
// writes through an exclusively created temporary file and a rename.
#include "config/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "log/logger.h"
#include "qfw/atomic_file.h"
#include "qfw/exceptions.h"
#include "qfw/mutex.h"
#include "qfw/unique_fd.h"

namespace vx::settings {
namespace {

// Largest setting in bytes for both read and write; the checks use '>', so 1024 bytes pass and
// 1025 are refused.
constexpr size_t kMaxSize = 1024;

// Serializes every read and write in the process; it is allocated once and never deleted, so it
// stays lockable while static objects are destroyed.
qfw::Mutex& storeMutex() {
  static qfw::Mutex& m = *new qfw::Mutex;
  return m;
}

// "/tmp/d" becomes "/tmp/d/", and text already ending in '/' is kept.
std::string withSlash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

// An empty directory and the name "x" give "/var/quorvaneks/kset.x"; writeSettingFile builds the
// same path on its own.
std::string settingPath(const std::string& name, const std::string& directory) {
  return withSlash(directory.empty() ? kDefaultDataDir : directory) + "kset." + name;
}

// Bytes from 0x80 up pass, so UTF-8 text is kept.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Creates dir and its missing parents with mode 0755.
void makeDirectories(const std::string& dir) {
  std::string partial;
  size_t pos = 0;
  // Each cut starts after index 0, so "/t/a/" tries "/t", "/t/a" and "/t/a/"; mkdir errors are
  // ignored and surface when the temporary file cannot be created.
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (!partial.empty()) mkdir(partial.c_str(), 0755);  // an existing level is fine
  }
}

}  // namespace

std::string readSettingFile(const std::string& name, const std::string& directory) {
  qfw::Lock lock(storeMutex());
  std::string path = settingPath(name, directory);
  qfw::unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) QFW_THROW_ERRNO(qfw::IOException, errno, "Cannot open file %s", path.c_str());
  struct stat st;
  if (fstat(fd.get(), &st) != 0) QFW_THROW_ERRNO(qfw::IOException, errno, "Cannot stat file to %s", path.c_str());
  if (st.st_size == 0) return std::string();
  if (st.st_size > static_cast<off_t>(kMaxSize))
    QFW_THROW(qfw::IOException, -1, "Size of kset file(%s) exceeds the maximum size(%d bytes)", path.c_str(),
              static_cast<int>(kMaxSize));
  std::vector<char> data(static_cast<size_t>(st.st_size));
  // One read only; a short count is refused below, not retried.
  ssize_t n = read(fd.get(), data.data(), data.size());
  if (n < 0) QFW_THROW_ERRNO(qfw::IOException, errno, "Cannot read file %s", path.c_str());
  if (static_cast<size_t>(n) < data.size())
    QFW_THROW(qfw::IOException, -1, "Cannot read all data in file %s", path.c_str());
  std::string value;
  // Only a final '\n' is dropped: "host1\n\n" throws at index 5, because that line feed is not the
  // last byte.
  for (size_t i = 0; i < data.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (!isControl(c)) {
      value += static_cast<char>(c);
    } else if (!(c == '\n' && i == data.size() - 1)) {
      QFW_THROW(qfw::BadDataException, -1, "Control character is disallowed in %s file.", path.c_str());
    }
  }
  return value;
}

void writeSettingFile(const std::string& name, const std::string& value, bool worldReadable,
                      const std::string& directory) {
  qfw::Lock lock(storeMutex());
  std::string dir = withSlash(directory.empty() ? kDefaultDataDir : directory);
  std::string path = dir + "kset." + name;
  makeDirectories(dir);
  // An empty value removes the file; a failed unlink, a missing file included, is only logged.
  if (value.empty()) {
    if (unlink(path.c_str()) != 0) {
      int err = errno;
      auto log = qfw::getLogger("util.settings");
      QLOG(log, Info, "Cannot remove file %s (errno=%d)", path.c_str(), err);
    }
    return;
  }
  if (value.size() > kMaxSize)
    QFW_THROW(qfw::IOException, -1, "Size of kset file(%s) exceeded maximum size(%d bytes)", path.c_str(),
              static_cast<int>(kMaxSize));
  // Written to a synced temporary file with its final mode, then renamed:
  // a reader sees the old value or the new one, never a part or a wider mode.
  qfw::removeStaleSideFiles(path, ".KSET.TEMP.", qfw::SideTail::Unique);
  std::string templ = path + ".KSET.TEMP.XXXXXX";
  qfw::AtomicFile temp(path, templ, worldReadable ? 0644 : 0600);
  using Step = qfw::AtomicFile::Step;
  // The calls return 0 or a negated errno; a failed mode step names the final path, and other
  // create failures name the template, since no temporary name may exist yet.
  if (int err = temp.create()) {
    if (temp.failedStep() == Step::Mode) QFW_THROW_ERRNO(qfw::IOException, -err, "Cannot chmod file %s", path.c_str());
    QFW_THROW_ERRNO(qfw::IOException, -err, "Cannot open file %s", templ.c_str());
  }
  if (int err = temp.write(value))
    QFW_THROW_ERRNO(qfw::IOException, -err, "Cannot write file %s", temp.sidePath().c_str());
  // Sync and close failures count as writing the temporary file; anything else counts as the
  // rename.
  if (int err = temp.commit()) {
    if (temp.failedStep() == Step::Sync || temp.failedStep() == Step::Close)
      QFW_THROW_ERRNO(qfw::IOException, -err, "Cannot write file %s", temp.sidePath().c_str());
    QFW_THROW_ERRNO(qfw::IOException, -err, "Cannot rename file to %s", path.c_str());
  }
}

}  // namespace vx::settings
