// Snapshots, restoration and system-call traces of the host files the tool
// changes; see host_state.h.
#include "host_state.h"

#include "qfw/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vx::e2e::state {

namespace {

// This is a plain string-prefix test, so a prefix also covers any longer name that begins with it.
bool ignoredPath(const Scope& scope, const std::string& path) {
  for (const std::string& prefix : scope.ignored)
    if (path.rfind(prefix, 0) == 0) return true;
  return false;
}

// The names are sorted so recursion runs in a stable order. A missing or unreadable folder gives
// an empty list.
std::vector<std::string> namesOf(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Records path and, for a folder, everything below it depth-first; ignored or vanished paths are
// skipped silently. Regular files are grouped by device and inode. The first path reaching an
// inode becomes its group, and each later hard link stores that path, which writeEntry uses to
// relink.
void record(const Scope& scope, const std::string& path, Snapshot& snap,
            std::map<std::pair<dev_t, ino_t>, std::string>& inodes) {
  if (ignoredPath(scope, path)) return;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return;
  Entry e;
  e.mode = st.st_mode & 07777;
  if (S_ISLNK(st.st_mode)) {
    e.type = 'l';
    e.data = readLink(path);
  } else if (S_ISDIR(st.st_mode)) {
    e.type = 'd';
  } else if (S_ISREG(st.st_mode)) {
    e.type = 'f';
    e.data = readFile(path);
    // emplace leaves an existing key alone, so it->second is the earlier path for a repeat inode
    // and this path for a new one.
    auto [it, fresh] = inodes.emplace(std::make_pair(st.st_dev, st.st_ino), path);
    e.group = it->second;
  } else {
    e.type = '?';
  }
  snap[path] = e;
  if (e.type == 'd')
    for (const std::string& name : namesOf(path)) record(scope, path + "/" + name, snap, inodes);
}

// The group file and each parent folder must already exist before this runs. '?' entries are not
// recreated.
void writeEntry(const std::string& path, const Entry& e) {
  switch (e.type) {
    case 'd':
      // An existing folder is accepted, and chmod afterwards sets the exact mode, since mkdir's
      // mode passes through the umask.
      if (::mkdir(path.c_str(), e.mode) != 0 && errno != EEXIST) throw std::runtime_error("mkdir " + path);
      ::chmod(path.c_str(), e.mode);
      break;
    case 'l':
      if (::symlink(e.data.c_str(), path.c_str()) != 0) throw std::runtime_error("symlink " + path);
      break;
    case 'f':
      if (e.group != path) {
        if (::link(e.group.c_str(), path.c_str()) != 0) throw std::runtime_error("link " + path);
        break;
      }
      writeFile(path, e.data, e.mode);
      ::chmod(path.c_str(), e.mode);
      break;
    default:
      break;
  }
}

// For example, 70 characters with max 60 become the first 60 plus "...", and newlines become '|'.
std::string shortText(std::string text, size_t max = 60) {
  if (text.size() > max) text = text.substr(0, max) + "...";
  for (char& c : text)
    if (c == '\n') c = '|';
  return text;
}

// The quoted strings of a trace line, unescaped enough for paths. A name
// relative to a descriptor argument before it (strace -y prints "3</dir>",
// "AT_FDCWD</cwd>") is made a full path.
std::vector<std::string> quoted(const std::string& line) {
  std::vector<std::string> out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '"') continue;
    size_t open = i;
    std::string s;
    // A backslash makes the next character literal. An escaped quote is kept, while "\n" becomes a
    // plain 'n', which is enough for paths.
    for (++i; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      s += line[i];
    }
    size_t end = line.rfind(">, ", open);
    size_t start = end == std::string::npos ? std::string::npos : line.rfind('<', end);
    // A name counts as relative only when ">, " ends right at its opening quote.
    // openat(AT_FDCWD</root>, "x", ...) gives "/root/x" and "." gives "/root"; absolute names stay
    // unchanged.
    bool folderBefore = end != std::string::npos && end + 3 == open && start != std::string::npos;
    if (folderBefore && (s.empty() || s[0] != '/'))
      s = s == "." ? line.substr(start + 1, end - start - 1) : line.substr(start + 1, end - start - 1) + "/" + s;
    out.push_back(s);
  }
  return out;
}

// The file strace -y names for a descriptor argument at the start of `args`
// ("4</dir/file>, ..."), or "" when there is none or it is no file (a pipe
// or socket).
std::string descriptorPath(const std::string& args) {
  // The arguments must start with digits followed directly by "</". "4</etc/shells>, ..." gives
  // "/etc/shells", but "1<pipe:[9]>" gives "".
  size_t open = args.find('<');
  size_t digits = args.find_first_not_of("0123456789");
  if (open == std::string::npos || open == 0 || digits != open || args.compare(open + 1, 1, "/") != 0) return "";
  size_t close = args.find('>', open);
  return close == std::string::npos ? "" : args.substr(open + 1, close - open - 1);
}

}  // namespace

// Trees are captured recursively and files one by one. Watched folders are only listed, to spot
// new names directly inside them, and ignored prefixes are left out of both.
Scope toolScope(const std::string& fixtureDir) {
  Scope s;
  s.trees = {"/etc/quorvanevx", "/var/quorvanevx", "/var/quorvaneks", "/usr/share/quorvaneks/bin", "/usr/bin/qvxx",
             "/usr/sbin/qvxx", fixtureDir};
  s.files = {"/etc/shells", "/etc/nsswitch.conf", "/usr/bin/vx.emergency.shell", "/var/VexilorSessionContWithoutVxd"};
  s.watchedDirs = {"/etc", "/usr/bin", "/usr/sbin", "/var", "/usr/share/quorvaneks"};
  s.ignored = {"/var/quorvanevx/cproperties.log.", "/var/quorvanevx/audit", "/var/log", "/var/tmp", "/var/cache",
               "/var/lib"};
  return s;
}

Snapshot take(const Scope& scope) {
  Snapshot snap;
  // One inode map spans every tree and file, so hard links between them are grouped too.
  std::map<std::pair<dev_t, ino_t>, std::string> inodes;
  for (const std::string& root : scope.trees) record(scope, root, snap, inodes);
  for (const std::string& file : scope.files) record(scope, file, snap, inodes);
  return snap;
}

std::set<std::string> watchedNames(const Scope& scope) {
  std::set<std::string> names;
  for (const std::string& dir : scope.watchedDirs)
    for (const std::string& name : namesOf(dir))
      if (!ignoredPath(scope, dir + "/" + name)) names.insert(dir + "/" + name);
  return names;
}

// A name in a watched folder that is in neither names nor the snapshot is deleted. The unlink of
// each file ignores failure, so a file that was absent is no problem.
void restore(const Scope& scope, const Snapshot& snap, const std::set<std::string>& names) {
  // Every tree and file is removed and written again from the snapshot.
  for (const std::string& root : scope.trees) removeAll(root);
  for (const std::string& file : scope.files) ::unlink(file.c_str());
  for (const std::string& name : watchedNames(scope))
    if (!names.count(name) && !snap.count(name)) removeAll(name);
  for (const auto& [path, entry] : snap) writeEntry(path, entry);
}

std::string describe(const Snapshot& snap, const std::string& path) {
  auto it = snap.find(path);
  if (it == snap.end()) return "absent";
  const Entry& e = it->second;
  std::ostringstream out;
  // For example, a 0644 file holding "hello" reads: f 644 5 bytes "hello".
  out << e.type << " " << std::oct << e.mode << std::dec;
  if (e.type == 'l') out << " -> " << e.data;
  if (e.type == 'f') out << " " << e.data.size() << " bytes \"" << shortText(e.data, 40) << "\"";
  return out.str();
}

// Walks the union of both path sets, and a missing side reads "absent". With withLinks, regular
// files also differ when only one is a hard link, or when they link to different group paths.
std::vector<std::string> differences(const Snapshot& expected, const Snapshot& actual, bool withLinks) {
  std::set<std::string> paths;
  for (const auto& [p, e] : expected) paths.insert(p);
  for (const auto& [p, e] : actual) paths.insert(p);
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    auto a = expected.find(p), b = actual.find(p);
    bool same = a != expected.end() && b != actual.end() && a->second == b->second;
    if (same && withLinks && a->second.type == 'f') {
      // Hard links: the same paths must share an inode.
      bool aLinked = a->second.group != p, bLinked = b->second.group != p;
      same = aLinked == bLinked && (!aLinked || a->second.group == b->second.group);
    }
    if (!same) out.push_back(p + ": expected " + describe(expected, p) + ", found " + describe(actual, p));
  }
  return out;
}

// A missing file gives an empty set; blank lines are dropped and duplicates merge.
std::set<std::string> trackedCommands() {
  const std::string tracking = "/etc/quorvanevx/audited.lst";
  std::set<std::string> out;
  if (exists(tracking))
    for (const std::string& line : lines(readFile(tracking)))
      if (!line.empty()) out.insert(line);
  return out;
}

RunOptions tracedRunOptions() {
  RunOptions options;
  options.env = {"ASAN_OPTIONS=detect_leaks=0"};
  return options;
}

// Meant as a prefix to the traced command's argv. -y makes strace print the file behind each
// descriptor, which quoted and descriptorPath read, and -s 16 caps printed data strings.
std::vector<std::string> traceArgs(const std::string& out) {
  return {"strace", "-o", out, "-y", "-s", "16", "-e",
          "trace=open,openat,creat,close,write,pwrite64,writev,rename,renameat,renameat2,link,linkat,symlink,"
          "symlinkat,unlink,unlinkat,mkdir,mkdirat,rmdir,fsync,fdatasync,fchmod,chmod,fchmodat,fchown,chown,lchown,"
          "fchownat,truncate,ftruncate"};
}

std::vector<Call> parseTrace(const std::string& text) {
  std::vector<Call> calls;
  std::map<std::string, int> counts;
  std::map<int, std::string> fds;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t paren = line.find('(');
    // Skips signal lines ("---"), exit lines ("+++"), and anything whose text before '(' is not a
    // plain call name.
    if (paren == std::string::npos || line.rfind("---", 0) == 0 || line.rfind("+++", 0) == 0) continue;
    Call c;
    c.name = line.substr(0, paren);
    if (c.name.empty() || !std::all_of(c.name.begin(), c.name.end(), [](char ch) { return isalnum(ch) || ch == '_'; }))
      continue;
    // Calls are numbered per name from 1, so the second openat gets index 2.
    c.index = ++counts[c.name];
    size_t eq = line.rfind(" = ");
    // The result is the number after the last " = ", or 0 when there is none.
    c.result = eq == std::string::npos ? 0 : std::strtol(line.c_str() + eq + 3, nullptr, 10);
    std::vector<std::string> q = quoted(line);
    std::string args = line.substr(paren + 1);
    if (c.name == "open" || c.name == "openat" || c.name == "creat") {
      c.path = q.empty() ? "" : q[0];
      size_t f = line.find("O_");
      // The flags run from the first "O_" to the next ',' or ')'. creat has no flags argument, so
      // its implied flags are filled in.
      c.flags = f == std::string::npos ? "" : line.substr(f, line.find_first_of(",)", f) - f);
      if (c.name == "creat") c.flags = "O_CREAT|O_WRONLY|O_TRUNC";
      // Descriptors from successful opens are remembered until their close, as a fallback when the
      // -y annotation names no file.
      if (c.result >= 0) fds[static_cast<int>(c.result)] = c.path;
    } else if (c.name == "close") {
      fds.erase(std::atoi(args.c_str()));
    } else if (c.name == "rename" || c.name == "renameat" || c.name == "renameat2" || c.name == "link" ||
               c.name == "linkat" || c.name == "symlink" || c.name == "symlinkat") {
      if (q.size() >= 2) {
        c.source = q[0];
        c.path = q[1];
      }
    } else if (c.name.find("write") != std::string::npos || c.name == "fsync" || c.name == "fdatasync" ||
               c.name == "fchmod" || c.name == "fchown" || c.name == "ftruncate") {
      // The descriptor is the leading number of the arguments. The path from -y wins, and the
      // remembered open is used otherwise.
      c.fd = std::atoi(args.c_str());
      auto it = fds.find(c.fd);
      c.path = descriptorPath(args);
      if (c.path.empty()) c.path = it == fds.end() ? "" : it->second;
    } else if (!q.empty()) {
      c.path = q[0];
    }
    c.line = shortText(line, 110);
    calls.push_back(c);
  }
  return calls;
}

// close never counts, and an open counts only with a write, create or truncate flag. A descriptor
// call counts only with a known path outside /dev/; every other traced call counts.
bool changesFiles(const Call& c) {
  if (c.name == "close") return false;
  if (c.name == "open" || c.name == "openat" || c.name == "creat")
    return c.flags.find("O_WRONLY") != std::string::npos || c.flags.find("O_RDWR") != std::string::npos ||
           c.flags.find("O_CREAT") != std::string::npos || c.flags.find("O_TRUNC") != std::string::npos;
  if (c.name.find("write") != std::string::npos || c.name == "fchmod" || c.name == "fchown" ||
      c.name == "ftruncate" || c.name == "fsync" || c.name == "fdatasync")
    return !c.path.empty() && c.path.rfind("/dev/", 0) != 0;  // files, not the standard streams
  return true;
}

bool readsData(const Call& c) {
  // A read-only open counts unless it is O_PATH or names a system library, /proc, /sys, /dev,
  // locale data, a shared object or a gconv module.
  if ((c.name != "open" && c.name != "openat") || changesFiles(c)) return false;
  // Opens of a name only (the steps of a path walk) read nothing.
  if (c.flags.find("O_PATH") != std::string::npos) return false;
  for (const char* prefix : {"/lib", "/usr/lib", "/proc", "/sys", "/dev", "/usr/share/locale", "/etc/ld.so"})
    if (c.path.rfind(prefix, 0) == 0) return false;
  return c.path.find(".so") == std::string::npos && c.path.find("gconv") == std::string::npos;
}

// The command line of a process, empty once it has gone (reading then fails
// with ESRCH, which a stream would throw).
static std::string commandLineOf(const char* pid) {
  std::string text;
  qfw::unique_fd fd(::open((std::string("/proc/") + pid + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
  char buf[4096];
  ssize_t n;
  while (fd && (n = ::read(fd.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

// Checks /proc every 5 ms for up to 10 seconds until no command line contains the three names
// below. On timeout it simply returns.
void waitForHelpers() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    bool busy = false;
    DIR* d = ::opendir("/proc");
    while (dirent* e = d ? ::readdir(d) : nullptr) {
      if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
      std::string text = commandLineOf(e->d_name);
      if (text.find("quorvaneks") != std::string::npos || text.find("quorvane/bin") != std::string::npos ||
          text.find("vxcontrol") != std::string::npos)
        busy = true;
    }
    if (d) ::closedir(d);
    if (!busy) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool lockFree() {
  // A lock file that cannot be opened, for whatever reason, counts as free.
  int fd = ::open("/var/run/vxcontrol.lock", O_RDWR | O_CLOEXEC);
  if (fd < 0) return true;
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // F_GETLK sets l_type to F_UNLCK when no conflicting lock covers the whole file. Locks held by
  // the calling process are never reported.
  bool free = ::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type == F_UNLCK;
  ::close(fd);
  return free;
}

}  // namespace vx::e2e::state
