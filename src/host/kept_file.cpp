/*
 * Stores and reads back root-only cache files made of a kind line, a state line, a body and an end
 * line. openFolder opens the file's folder by descriptor, optionally making one missing level.
 * Reading and writing then work relative to that descriptor, and only when root owns the folder
 * and no group or other may write it. The writer replaces the file through a side file. The reader
 * rejects any file whose head, end line, owner or mode does not match.
 */
#include "host/kept_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "qfw/atomic_file.h"
#include "qfw/dir_fd.h"
#include "qfw/io.h"
#include "qfw/path.h"
#include "qfw/unique_fd.h"

namespace vx::host {

namespace {

constexpr std::string_view kStatePrefix = "state ";
constexpr std::string_view kEndLine = "end\n";

// Owned by root, and no one else may write it.
bool rootsAlone(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The kept file's folder, made (by root) when it is missing; invalid unless it is root's alone.
qfw::unique_fd openFolder(const std::string& file, std::string& name, bool make) {
  qfw::unique_fd dir;
  int err = qfw::openParentDir(file, dir, name);
  // Only the last folder level is made, inside a parent that is root's alone; EEXIST is accepted
  // when the folder already exists.
  if (err == -ENOENT && make) {
    qfw::unique_fd parent;
    std::string base;
    if (qfw::openParentDir(qfw::dirName(file), parent, base) == 0 && rootsAlone(parent.get()) &&
        (::mkdirat(parent.get(), base.c_str(), 0755) == 0 || errno == EEXIST))
      err = qfw::openParentDir(file, dir, name);
  }
  // A folder just made is checked like any other.
  if (err != 0 || !rootsAlone(dir.get())) return {};
  return dir;
}

std::string head(std::string_view kind, std::string_view state) {
  std::string text(kind);
  return text.append("\n").append(kStatePrefix).append(state).append("\n");
}

}  // namespace

std::optional<std::string> ReadKeptFile(const std::string& file, std::string_view kind, std::string_view state) {
  std::string name, text;
  qfw::unique_fd dir = openFolder(file, name, false);
  if (!dir) return std::nullopt;
  qfw::unique_fd fd = qfw::openForReading(dir.get(), name, qfw::Follow::No);
  if (!fd || !rootsAlone(fd.get()) || qfw::readOpenFile(fd.get(), text) != 0) return std::nullopt;
  std::string expected = head(kind, state);
  // The head ends with a line feed, so a whole file ends with "\nend\n"; a torn one lacks its last line.
  if (!text.starts_with(expected) || text.size() < expected.size() + kEndLine.size() ||
      !std::string_view(text).substr(expected.size() - 1).ends_with("\nend\n"))
    return std::nullopt;
  // Take an empty body under a head "k\nstate s\n" of 10 bytes. The minimum size 10 + 4 = 14
  // holds, and the body is the empty string between head and end line.
  return text.substr(expected.size(), text.size() - expected.size() - kEndLine.size());
}

void WriteKeptFile(const std::string& file, std::string_view kind, std::string_view state, std::string_view body) {
  if (::geteuid() != 0) return;
  std::string name;
  qfw::unique_fd dir = openFolder(file, name, true);
  if (!dir) return;
  qfw::removeStaleSideFilesAt(dir.get(), name, ".vxnew", qfw::SideTail::None);
  qfw::AtomicFile kept(name, qfw::placementSideName(name), 0644);
  std::string text = head(kind, state);
  // The body must end with its own line feed: body "x" gives "...xend\n", which the reader
  // rejects.
  text.append(body).append(kEndLine);
  (void)kept.in(dir.get()).createWriteCommit(text);
}

std::string StateKey(const struct stat& st) {
  char text[160];
  // Each integer takes at most about 20 characters, so 160 bytes hold the whole key. The form is
  // device:inode:ctime:mtime:size with nanoseconds padded to nine digits, e.g.
  // 8:12:5.000000007:...
  snprintf(text, sizeof text, "%" PRIuMAX ":%" PRIuMAX ":%" PRIdMAX ".%09ld:%" PRIdMAX ".%09ld:%" PRIdMAX,
           static_cast<uintmax_t>(st.st_dev), static_cast<uintmax_t>(st.st_ino),
           static_cast<intmax_t>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec, static_cast<intmax_t>(st.st_mtim.tv_sec),
           st.st_mtim.tv_nsec, static_cast<intmax_t>(st.st_size));
  return text;
}

}  // namespace vx::host
