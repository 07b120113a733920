// The keys both ends share: 16 DES keys and the signing mask, read from a
// root-only key file (never built in) and created with random values by the daemon.
#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>

#include "config/setting_keys.h"
#include "lrpc/lrpc_internal.h"
#include "qfw/atomic_file.h"
#include "qfw/path.h"
#include "qfw/unique_fd.h"

namespace {

// The process's key file, the keys read from it and why the last read failed.
struct KeyStore {
  // Guards every other field. Each public entry point below takes it before reading or changing
  // the path, the keys or the error text.
  std::mutex mutex;
  // Stays on the configured fallback until lrpc_keys_set_path is given a non-empty path.
  std::string path = vx::kLrpcKeyFile.fallback;
  // Null until a load succeeds. It is handed out as a shared pointer, so a caller keeps its
  // snapshot even when a later load or path change resets this field.
  std::shared_ptr<const lrpc::Keys> loaded;
  std::string lastError;
};

// Allocated once and never destroyed, so the store stays usable for calls made during static
// destruction.
KeyStore& keyStore() {
  static KeyStore& store = *new KeyStore;
  return store;
}

// Requires exactly 2*n hex digits. Each pair passes isxdigit before sscanf, so a sign or space
// that sscanf alone would accept is refused. With n = 1, the text "5a" yields 0x5a.
bool parseHex(const std::string& text, uint8_t* out, size_t n) {
  if (text.size() != 2 * n) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned v;
    char pair[3] = {text[2 * i], text[2 * i + 1], 0};
    if (!isxdigit(static_cast<unsigned char>(pair[0])) || !isxdigit(static_cast<unsigned char>(pair[1])) ||
        sscanf(pair, "%2x", &v) != 1)
      return false;
    out[i] = static_cast<uint8_t>(v);
  }
  return true;
}

// "mask XX" once and "key <16 hex digits>" sixteen times; '#' lines and blank lines skipped.
bool parseKeys(const std::string& content, lrpc::Keys& keys, std::string& why) {
  std::istringstream in(content);
  std::string line;
  int keyCount = 0, maskCount = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string word, value, extra;
    words >> word >> value;
    // A third word anywhere rejects the whole file, not just that line.
    if (words >> extra) return why = "extra text on a line", false;
    // A second mask line, a seventeenth key line or bad hex all fall through to the
    // unexpected-line branch.
    if (word == "mask" && maskCount == 0 && parseHex(value, &keys.mask, 1)) {
      ++maskCount;
    } else if (word == "key" && keyCount < 16 && parseHex(value, keys.des[keyCount], 8)) {
      // Weak keys are refused when the file is read, as well as being skipped when it is created.
      if (lrpc::isWeakDesKey(keys.des[keyCount])) return why = "key " + std::to_string(keyCount) + " is a weak DES key", false;
      ++keyCount;
    } else {
      return why = "unexpected line \"" + line.substr(0, 40) + "\"", false;
    }
  }
  if (maskCount != 1 || keyCount != 16) return why = "needs one mask and 16 keys", false;
  return true;
}

// Reads and checks the key file; sets lastError on failure.
int loadLocked(KeyStore& s) {
  // O_NOFOLLOW makes open fail on a symbolic link, so a linked key file is reported as an open
  // failure.
  qfw::unique_fd fd(open(s.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    s.lastError = "cannot open LRPC key file " + s.path + ": " + strerror(errno);
    return LRPC_FILE_OPEN;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    s.lastError = "LRPC key file " + s.path + " is not a regular file";
    return LRPC_FILE_ERROR;
  }
  // The owner must be the effective user, and no group or other permission bit may be set. Mode
  // 0640 or 0604 fails here.
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    s.lastError = "LRPC key file " + s.path + " is insecure: it must belong to this user and have mode 0600";
    return LRPC_FILE_ERROR;
  }
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      s.lastError = "cannot read LRPC key file " + s.path + ": " + strerror(errno);
      lrpc::secureZero(buf, sizeof buf);
      return LRPC_FILE_ERROR;
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    // Reading stops once more than 64 KiB has arrived, and whatever was read is parsed as it is.
    if (content.size() > 65536) break;
  }
  // The plain key text is wiped from the stack buffer here and from the string after parsing, on
  // success and failure alike.
  lrpc::secureZero(buf, sizeof buf);
  auto keys = std::make_shared<lrpc::Keys>();
  std::string why;
  bool ok = parseKeys(content, *keys, why);
  lrpc::secureZero(content.data(), content.size());
  if (!ok) {
    s.lastError = "LRPC key file " + s.path + " is malformed: " + why;
    return LRPC_FILE_ERROR;
  }
  // Only a fully parsed key set is stored. On failure the field is left as it was and lastError
  // records the reason.
  s.loaded = std::move(keys);
  s.lastError.clear();
  return 0;
}

// Returns an empty string when getrandom fails, which the caller checks. The mask is redrawn until
// it is non-zero, and each key is redrawn until it is not weak.
std::string formatKeyFile() {
  std::string text = "# LRPC shared keys: signing mask and 16 DES keys (hex). Keep mode 0600.\n";
  char line[64];
  uint8_t mask;
  do {
    if (getrandom(&mask, 1, 0) != 1) return {};
  } while (mask == 0);
  snprintf(line, sizeof line, "mask %02x\n", mask);
  text += line;
  for (int i = 0; i < 16; ++i) {
    uint8_t key[8];
    do {
      if (getrandom(key, sizeof key, 0) != static_cast<ssize_t>(sizeof key)) return {};
    } while (lrpc::isWeakDesKey(key));
    text += "key ";
    for (uint8_t b : key) {
      snprintf(line, sizeof line, "%02x", b);
      text += line;
    }
    text += "\n";
    lrpc::secureZero(key, sizeof key);
  }
  return text;
}

}  // namespace

namespace lrpc {

std::shared_ptr<const Keys> currentKeys() {
  KeyStore& s = keyStore();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A failed load leaves the keys null, so every later call tries the file again until one
  // succeeds.
  if (!s.loaded) loadLocked(s);
  return s.loaded;
}

}  // namespace lrpc

void lrpc_keys_set_path(const char* path) {
  KeyStore& s = keyStore();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::string next = path != nullptr && *path != '\0' ? path : vx::kLrpcKeyFile.fallback;
  // A different path drops the cached keys, so the next currentKeys reads the new file. Setting
  // the same path keeps them.
  if (next != s.path) s.loaded.reset();
  s.path = next;
}

int lrpc_keys_load() {
  KeyStore& s = keyStore();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Forces a reread even when keys are loaded. If that fails the keys stay null, and currentKeys
  // will retry later.
  s.loaded.reset();
  return loadLocked(s);
}

const char* lrpc_keys_error() {
  KeyStore& s = keyStore();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Each thread gets its own copy, so the returned pointer stays valid after the lock is released,
  // until the same thread calls again.
  static thread_local std::string copy;
  copy = s.lastError;
  return copy.c_str();
}

int lrpc_keys_create(const char* path, char* error, size_t errorSize) {
  auto fail = [&](int code, const std::string& text) {
    if (error != nullptr && errorSize > 0) snprintf(error, errorSize, "%s", text.c_str());
    return code;
  };
  if (path == nullptr || path[0] != '/') return fail(LRPC_BAD_PARAMETER, "key file path must be absolute");
  struct stat st;
  // Any existing entry at the path, of whatever type, counts as success and is left untouched.
  if (lstat(path, &st) == 0) return 0;
  std::string dir = qfw::dirName(path);
  // Only the last directory level is created. A missing grandparent makes mkdir fail.
  if (!dir.empty() && mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return fail(LRPC_FILE_OPEN, "cannot create " + dir + ": " + strerror(errno));
  // Published whole by link(), and only when no key file exists yet.
  qfw::AtomicFile file(path, std::string(path) + ".XXXXXX", 0600);
  file.installBy(qfw::AtomicFile::Install::Create);
  if (int err = file.create())
    return fail(LRPC_FILE_OPEN, "cannot create a key file beside " + std::string(path) + ": " + strerror(-err));
  std::string content = formatKeyFile();
  bool drawn = !content.empty();
  // formatKeyFile returns empty only after getrandom fails, so errno still holds that failure
  // here.
  int err = drawn ? file.write(content) : -errno;  // without keys, the random source's error
  if (drawn && err == 0) err = file.commit();
  lrpc::secureZero(content.data(), content.size());
  // EEXIST at the install step means another process created the file after the lstat check. Its
  // keys are kept and this run reports success.
  if (drawn && err == -EEXIST && file.failedStep() == qfw::AtomicFile::Step::Install) return 0;  // another run won
  if (!drawn || err != 0)
    return fail(LRPC_FILE_ERROR, "cannot write key file " + std::string(path) + ": " + strerror(-err));
  return 0;
}
