/*
 * Tests run AtomicFile and its helpers in a fresh temporary folder for each test. Content must
 * reach the target only at commit, with exactly the requested mode, and an uncommitted or refused
 * install must leave the old target and no side file. Other tests pin down the sweep of stale side
 * names, copies through copyBytes, and the failure codes of the io helpers. Most checks count the
 * folder's entries or read a file back.
 */
#include "qfw/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "qfw/io.h"
#include "testing/temp_dir.h"

namespace {

class AtomicFileTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // The temporary ofstream is flushed and closed at the end of its statement, so chmod then
  // applies to the written file.
  static void put(const std::string& p, const std::string& text, mode_t mode = 0644) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    ::chmod(p.c_str(), mode);
  }
  // The result code is discarded, so a failed read shows up only as unexpected text.
  static std::string content(const std::string& p) {
    std::string text;
    (void)qfw::readFileContent(p, text);
    return text;
  }
  // Counts every entry of the test folder; most tests expect 1, meaning only the target is left
  // and no side file.
  size_t entries() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir_), {}));
  }

  vx::testing::TempDir temp_{"vx-atomic"};
  const std::string& dir_ = temp_.path();
};

TEST_F(AtomicFileTest, CommitReplacesTargetWithExactModeAndOwner) {
  put(path("list"), "old\n", 0600);
  struct stat before;
  ASSERT_EQ(::stat(path("list").c_str(), &before), 0);
  {
    // Under umask 077 a created file would lose its group and other bits, so 0754 on the result
    // shows the mode was set explicitly.
    qfw::ScopedUmask narrow(077);  // the umask must not narrow the requested mode
    qfw::AtomicFile file(path("list"), path("list.side"), 0754);
    file.owner({1, 2});
    ASSERT_EQ(file.create(), 0);
    ASSERT_EQ(file.write("new\n"), 0);
    EXPECT_EQ(content(path("list")), "old\n");  // untouched until commit
    ASSERT_EQ(file.commit(), 0);
  }
  EXPECT_EQ(content(path("list")), "new\n");
  struct stat after;
  ASSERT_EQ(::stat(path("list").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0754u);
  if (::geteuid() == 0) {
    EXPECT_EQ(after.st_uid, 1u);
    EXPECT_EQ(after.st_gid, 2u);
  }
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, UncommittedSideFileIsRemovedAndTargetKept) {
  put(path("list"), "old\n");
  {
    qfw::AtomicFile file(path("list"), path("list.side"));
    ASSERT_EQ(file.create(), 0);
    ASSERT_EQ(file.write("half"), 0);
    EXPECT_TRUE(std::filesystem::exists(path("list.side")));
  }
  EXPECT_EQ(content(path("list")), "old\n");
  EXPECT_EQ(entries(), 1u);

  // A refused rename leaves the same state.
  {
    qfw::AtomicFile file(path("list"), path("list.side"));
    // The hook refuses only the rename, whose call name starts with 'r'; "open" passes, so the
    // side file exists and must then be removed by the destructor.
    file.hook([](const char* call, const std::string&) { return call[0] == 'r' ? EROFS : 0; });
    ASSERT_EQ(file.create(), 0);
    ASSERT_EQ(file.write("new\n"), 0);
    EXPECT_EQ(file.commit(), -EROFS);
    EXPECT_EQ(file.failedStep(), qfw::AtomicFile::Step::Install);
  }
  EXPECT_EQ(content(path("list")), "old\n");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, PlantedLinkAtTheSideNameIsNeverFollowed) {
  put(path("victim"), "precious\n");
  // A link planted at the side name makes the exclusive create fail with EEXIST, leaving the file
  // it points to unchanged.
  ASSERT_EQ(::symlink(path("victim").c_str(), path("list.side").c_str()), 0);
  qfw::AtomicFile file(path("list"), path("list.side"));
  EXPECT_EQ(file.create(), -EEXIST);
  EXPECT_EQ(file.failedStep(), qfw::AtomicFile::Step::Create);
  EXPECT_EQ(content(path("victim")), "precious\n");
}

TEST_F(AtomicFileTest, CreateModeNeverReplacesAnExistingTarget) {
  {
    // A side ending in XXXXXX with no folder set goes through mkostemp, so the actual name
    // differs.
    qfw::AtomicFile file(path("marker"), path("marker.XXXXXX"));
    file.installBy(qfw::AtomicFile::Install::Create);
    ASSERT_EQ(file.create(), 0);
    EXPECT_NE(file.sidePath(), path("marker.XXXXXX"));  // a unique name was made
    ASSERT_EQ(file.commit(), 0);
  }
  EXPECT_EQ(entries(), 1u);
  put(path("marker"), "theirs");
  {
    qfw::AtomicFile file(path("marker"), path("marker.XXXXXX"));
    file.installBy(qfw::AtomicFile::Install::Create);
    ASSERT_EQ(file.create(), 0);
    ASSERT_EQ(file.write("ours"), 0);
    // Install::Create links instead of renaming, so an existing target makes commit fail with
    // EEXIST and stay as it was, while the side file is still removed.
    EXPECT_EQ(file.commit(), -EEXIST);
  }
  EXPECT_EQ(content(path("marker")), "theirs");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, CopyKeepsBytesAndSourceMode) {
  std::string big;
  // At least 3 MiB and 17 bytes, so copyBytes needs more than three 1 MiB pieces.
  for (int i = 0; big.size() < (3u << 20) + 17; ++i) big += std::to_string(i) + ",";
  put(path("source"), big, 0751);
  // kSourceMode makes copyFromFile take the source's 0751 instead of a fixed mode.
  qfw::AtomicFile file(path("copy"), path("copy.new"), qfw::AtomicFile::kSourceMode);
  ASSERT_EQ(file.copyFromFile(path("source")), 0);
  ASSERT_EQ(file.commit(), 0);
  EXPECT_EQ(content(path("copy")), big);
  struct stat st;
  ASSERT_EQ(::stat(path("copy").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);

  qfw::AtomicFile missing(path("other"), path("other.new"));
  EXPECT_EQ(missing.copyFromFile(path("absent")), -ENOENT);
  EXPECT_EQ(missing.failedStep(), qfw::AtomicFile::Step::Source);
}

TEST_F(AtomicFileTest, CopyOfASourceShorterThanAnnouncedFails) {
  put(path("source"), "short");
  qfw::unique_fd from(::open(path("source").c_str(), O_RDONLY | O_CLOEXEC));
  qfw::unique_fd to(::open(path("dest").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  // Asking for 100 bytes of a 5-byte file reaches end of input early and gives -EIO instead of a
  // short success.
  EXPECT_EQ(qfw::copyBytes(from.get(), to.get(), 100), -EIO);
}

// Reads that fail are failures, never an empty or shortened result.
TEST_F(AtomicFileTest, FailedReadsAreReported) {
  std::string text = "left over";
  EXPECT_EQ(qfw::readFileContent(dir_, text), -EISDIR);  // a directory: open succeeds, read fails
  // The previous text is cleared even on failure, so stale content never passes as a result.
  EXPECT_TRUE(text.empty());

  qfw::unique_file stream = qfw::Fdopen(qfw::unique_fd(::open(dir_.c_str(), O_RDONLY | O_CLOEXEC)), "r");
  ASSERT_TRUE(stream);
  qfw::LineReader lines(stream.get());
  std::string line;
  EXPECT_FALSE(lines.next(line));
  EXPECT_TRUE(lines.failed());
  EXPECT_EQ(lines.error(), EISDIR);

  put(path("list"), "a\n\nb\nc");
  stream.reset(fopen(path("list").c_str(), "re"));
  // With LastLine::Drop, the unterminated "c" is left out, while the empty line between "a" and
  // "b" is kept.
  qfw::LineReader dropLast(stream.get(), qfw::LineReader::LastLine::Drop);
  std::vector<std::string> got;
  while (dropLast.next(line)) got.push_back(line);
  EXPECT_FALSE(dropLast.failed());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "", "b"}));
}

// A failed write answers its reason itself; a pipe whose reader has gone is
// EPIPE, not a signal that ends the run (the caller ignores SIGPIPE).
TEST_F(AtomicFileTest, FailedWritesAnswerTheirReason) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  qfw::unique_fd reader(ends[0]), writer(ends[1]), brokenReader, brokenWriter;
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  brokenReader.reset(ends[0]);
  brokenWriter.reset(ends[1]);
  // Closing the only read end makes writes to brokenWriter fail with EPIPE once SIGPIPE is
  // ignored.
  brokenReader.reset();
  put(path("file"), "");
  qfw::unique_fd readOnly(::open(path("file").c_str(), O_RDONLY | O_CLOEXEC));
  qfw::unique_fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(readOnly && full);
  struct Case {
    const char* name;
    int fd;
    int result;
  } cases[] = {
      {"pipe", writer.get(), 0},
      {"pipe without reader", brokenWriter.get(), -EPIPE},
      {"read-only descriptor", readOnly.get(), -EBADF},
      {"full device", full.get(), -ENOSPC},
  };
  // SIGPIPE is ignored only around the writes and restored afterwards, so the broken pipe yields
  // -EPIPE instead of ending the test process.
  sighandler_t before = ::signal(SIGPIPE, SIG_IGN);
  for (const Case& c : cases) EXPECT_EQ(qfw::writeFully(c.fd, "abc"), c.result) << c.name;
  ::signal(SIGPIPE, before);
}

// A file only read is opened without waiting: a FIFO someone left at its
// name is refused at once instead of holding the run, as is anything that
// is not a regular file.
TEST_F(AtomicFileTest, ReadOnlyOpensRefuseWhatIsNotARegularFile) {
  put(path("file"), "data");
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("file", path("link").c_str()), 0);
  ASSERT_EQ(::symlink("fifo", path("tofifo").c_str()), 0);
  // Follow::No refuses a link with ELOOP. A FIFO, whether reached directly or through a link, and
  // a character device are refused with EINVAL, and a folder with EISDIR.
  struct Case {
    const char* name;
    qfw::Follow follow;
    int err;  // 0: opened
  } cases[] = {
      {"file", qfw::Follow::No, 0},       {"link", qfw::Follow::Yes, 0},    {"link", qfw::Follow::No, ELOOP},
      {"fifo", qfw::Follow::Yes, EINVAL}, {"tofifo", qfw::Follow::Yes, EINVAL}, {".", qfw::Follow::Yes, EISDIR},
      {"/dev/null", qfw::Follow::Yes, EINVAL},
  };
  for (const Case& c : cases) {
    std::string p = c.name[0] == '/' ? c.name : path(c.name);
    errno = 0;
    qfw::unique_fd fd = qfw::openForReading(p, c.follow);
    EXPECT_EQ(static_cast<bool>(fd), c.err == 0) << c.name;
    if (c.err != 0) {
      EXPECT_EQ(errno, c.err) << c.name;
    }
  }
  std::string text;
  EXPECT_EQ(qfw::readFileContent(path("fifo"), text), -EINVAL);
}

// In an open folder, the side file and the target are its entries: a folder
// renamed meanwhile gets the file, its old name does not.
TEST_F(AtomicFileTest, InAFolderEveryStepStaysInThatFolder) {
  ASSERT_EQ(::mkdir(path("sub").c_str(), 0755), 0);
  qfw::unique_fd sub(::open(path("sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(sub);
  put(path("source"), "copy me", 0750);
  qfw::AtomicFile copy("target", "target.side", qfw::AtomicFile::kSourceMode);
  copy.in(sub.get());
  ASSERT_EQ(copy.copyFromFile(path("source")), 0);
  // Between copy and commit, the folder is renamed and a new empty one takes its old name, so a
  // path-based install would land in the new folder.
  ASSERT_EQ(::rename(path("sub").c_str(), path("moved").c_str()), 0);
  ASSERT_EQ(::mkdir(path("sub").c_str(), 0755), 0);
  ASSERT_EQ(copy.commit(), 0);
  EXPECT_EQ(content(path("moved/target")), "copy me");
  EXPECT_EQ(std::filesystem::status(path("moved/target")).permissions(), std::filesystem::perms(0750));
  EXPECT_TRUE(std::filesystem::is_empty(path("sub")));
  put(path("moved/target.vxnew1"), "stale");
  // The sweep is relative to the open folder, so it finds the stale file under the folder's new
  // name.
  EXPECT_EQ(qfw::removeStaleSideFilesAt(sub.get(), "target"), 1);
  EXPECT_FALSE(std::filesystem::exists(path("moved/target.vxnew1")));
}

TEST_F(AtomicFileTest, LongLinkTextsAreReadWhole) {
  std::string target = "/" + std::string(4094, 'x');  // the longest text a link holds
  ASSERT_EQ(::symlink(target.c_str(), path("link").c_str()), 0);
  std::string text;
  ASSERT_EQ(qfw::readSymlink(path("link"), text), 0);
  EXPECT_EQ(text, target);
  EXPECT_EQ(qfw::readSymlink(path("absent"), text), -ENOENT);
  put(path("file"), "not a link");
  EXPECT_EQ(qfw::readSymlink(path("file"), text), -EINVAL);
}

// Only regular files and links named exactly like another run's side file go.
TEST_F(AtomicFileTest, StaleSideFilesAreSweptByName) {
  // This process's own side name, which the default sweep must keep.
  std::string own = "list.vxnew" + std::to_string(::getpid());
  for (const char* name : {"list", "list.vxnew123", "list.vxnewabc", "other.vxnew5", "list.vxnew", "k.KSET.TEMP.a1b2c3",
                           "k.KSET.TEMP.a1b2c", "t.new", "t.new1", "t.news", "list.pre_qvx", "list.pre_qvx9"})
    put(path(name), "x");
  put(path(own), "x");
  ASSERT_EQ(::symlink(path("list").c_str(), path("list.vxnew77").c_str()), 0);
  ASSERT_EQ(::mkdir(path("list.vxnew88").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("d.new").c_str(), 0755), 0);
  // Default tag and tail remove list.vxnew123, the bare list.vxnew and the link list.vxnew77.
  // list.vxnewabc fails the digit rule, the own pid is skipped, and list.vxnew88 is a folder.
  EXPECT_EQ(qfw::removeStaleSideFiles(path("list")), 3);
  EXPECT_EQ(qfw::removeStaleSideFiles(path("list"), ".pre_qvx", qfw::SideTail::ProcessId), 1);
  // Unique wants exactly six characters: a1b2c3 matches, but the five-character a1b2c does not.
  EXPECT_EQ(qfw::removeStaleSideFiles(path("k"), ".KSET.TEMP.", qfw::SideTail::Unique), 1);
  EXPECT_EQ(qfw::removeStaleSideFiles(path("t"), ".new", qfw::SideTail::None), 1);
  // SideTail::None looks only at the exact name d.new, and that is a folder, so nothing goes.
  EXPECT_EQ(qfw::removeStaleSideFiles(path("d"), ".new", qfw::SideTail::None), 0);
  for (const char* gone : {"list.vxnew123", "list.vxnew", "list.vxnew77", "list.pre_qvx9", "k.KSET.TEMP.a1b2c3", "t.new"})
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path(gone)))) << gone;
  EXPECT_TRUE(std::filesystem::exists(path("list"))) << "a removed link leaves what it points to";
  for (std::string kept : {"list.vxnewabc", "other.vxnew5", "k.KSET.TEMP.a1b2c", own.c_str(), "list.vxnew88", "t.new1",
                           "t.news", "d.new", "list.pre_qvx"})
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path(kept)))) << kept;
}

TEST(UniqueFd, ResetKeepsErrnoWhenTheCloseSucceeds) {
  qfw::unique_fd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  errno = ENOSPC;
  // reset() returns 0 for a successful close without touching errno, so an earlier error code
  // survives it.
  EXPECT_EQ(fd.reset(), 0);
  EXPECT_EQ(errno, ENOSPC);
}

}  // namespace
