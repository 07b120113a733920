/*
 * Runs placeCopy, placeLink and sweepSideFiles in a temporary folder opened as a directory
 * descriptor. Each test checks the entry's content, mode, type or inode, and then the sorted
 * listing of the folder, so any side file left behind fails the test. Failures are forced through
 * the ChangeHook, whose nonzero return becomes -errno, or through a file-size limit. The hook is
 * also used to look at the folder at the moment of the rename.
 */
#include "qfw/placement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "qfw/io.h"
#include "testing/temp_dir.h"

namespace {

class PlacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opened with O_DIRECTORY so that placements work relative to this descriptor rather than the
    // current folder.
    folder_.reset(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder_);
  }
  std::string path(const std::string& name) const { return dir_.file(name); }
  void put(const std::string& name, const std::string& text, mode_t mode = 0644) const { dir_.write(name, text, mode); }
  static std::string content(const std::string& p) { return vx::testing::readFile(p); }
  // Uses lstat, so a link is seen as itself; on failure the zeroed stat comes back, with st_ino 0.
  static struct stat lstatOf(const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st;
  }
  static bool exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
  }
  // Sorted so that listings compare with literal vectors; directory_iterator skips . and ..
  std::vector<std::string> names() const {
    std::vector<std::string> all;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) all.push_back(e.path().filename());
    std::sort(all.begin(), all.end());
    return all;
  }
  // A placement of `name` in the test folder.
  qfw::Placement at(const std::string& name, qfw::ChangeHook hook = {}) const {
    // No earlier side name is given, so only the tool's own side name is swept.
    return {folder_.get(), name, {}, std::move(hook)};
  }

  vx::testing::TempDir dir_{"vx-place"};
  qfw::unique_fd folder_;
};

TEST_F(PlacementTest, CopyTakesTheSourceBytesAndTheAskedMode) {
  std::string bytes;
  // 5000 bytes of varying values, so a truncated copy or one that changes bytes shows up.
  for (int i = 0; i < 5000; ++i) bytes.push_back(static_cast<char>(i * 7));
  put("src", bytes, 04751);
  struct Case {
    mode_t asked, expected;
  } cases[] = {{qfw::AtomicFile::kSourceMode, 04751}, {0755, 0755}};
  for (const Case& c : cases) {
    put("dst", "old and longer than nothing", 0600);
    ino_t old = lstatOf(path("dst")).st_ino;
    // Under umask 077, a mode that honoured the umask would lose its group and other bits, so
    // matching 0755 and 04751 shows the umask was not applied.
    qfw::ScopedUmask narrow(077);  // the umask must not narrow the mode
    EXPECT_EQ(qfw::placeCopy(at("dst"), path("src"), c.asked), 0);
    EXPECT_EQ(content(path("dst")), bytes);
    EXPECT_EQ(lstatOf(path("dst")).st_mode & 07777, c.expected);
    EXPECT_NE(lstatOf(path("dst")).st_ino, old) << "renamed over, not written in place";
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"dst", "src"}));
}

// A link planted at the place is replaced itself; what it points to is not
// written, whether it exists or not.
TEST_F(PlacementTest, CopyReplacesAPlantedLinkInsteadOfWritingThroughIt) {
  put("src", "new");
  put("victim", "precious");
  // dst points at a file and dangling points at nothing; placing must replace each link itself,
  // neither writing victim nor creating nowhere.
  ASSERT_EQ(::symlink(path("victim").c_str(), path("dst").c_str()), 0);
  ASSERT_EQ(::symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
  for (const char* name : {"dst", "dangling"}) {
    EXPECT_EQ(qfw::placeCopy(at(name), path("src")), 0) << name;
    EXPECT_TRUE(S_ISREG(lstatOf(path(name)).st_mode)) << name;
    EXPECT_EQ(content(path(name)), "new");
  }
  EXPECT_EQ(content(path("victim")), "precious");
  EXPECT_FALSE(exists(path("nowhere")));
}

// Every failure leaves the old entry (or none) and no side file.
TEST_F(PlacementTest, FailedCopyLeavesTheOldEntryAndNoSideFile) {
  put("src", std::string(10000, 'x'));
  // Builds a hook that returns err only for the named call; refusal() negates it, so the call
  // reports -err.
  auto refuse = [](const char* call, int err) {
    return [call, err](const char* made, const std::string&) { return std::string(made) == call ? err : 0; };
  };
  struct Case {
    const char* name;
    std::string source;
    qfw::ChangeHook hook;
    rlim_t sizeLimit;  // 0: none
    int expected;
    qfw::AtomicFile::Step step;
  } cases[] = {
      {"missing source", path("none"), {}, 0, -ENOENT, qfw::AtomicFile::Step::Source},
      {"source is a folder", dir_.path(), {}, 0, -EISDIR, qfw::AtomicFile::Step::Source},
      {"side file refused", path("src"), refuse("open", EACCES), 0, -EACCES, qfw::AtomicFile::Step::Create},
      {"write fails", path("src"), {}, 4096, -EFBIG, qfw::AtomicFile::Step::Write},
      {"rename refused", path("src"), refuse("rename", EROFS), 0, -EROFS, qfw::AtomicFile::Step::Install},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put("dst", "old");
    struct rlimit saved;
    ::getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit limit = saved;
    if (c.sizeLimit) limit.rlim_cur = c.sizeLimit;
    // A 4096-byte limit under a 10000-byte source makes the write fail with EFBIG; SIGXFSZ, whose
    // default action ends the process, is ignored meanwhile.
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &limit);
    qfw::AtomicFile::Step step = qfw::AtomicFile::Step::None;
    // Only this call runs under the limit; the old limit and handler come back right after it,
    // before any check.
    int rc = qfw::placeCopy(at("dst", c.hook), c.source, qfw::AtomicFile::kSourceMode, &step);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(rc, c.expected);
    EXPECT_EQ(step, c.step);
    EXPECT_EQ(content(path("dst")), "old");
    EXPECT_EQ(names(), (std::vector<std::string>{"dst", "src"}));
  }
  // An entry a file cannot be renamed over (a folder with content) stays.
  std::filesystem::create_directories(path("busy/inside"));
  // A file cannot be renamed over a non-empty folder, which gives EISDIR; busy and its content
  // stay.
  EXPECT_EQ(qfw::placeCopy(at("busy"), path("src")), -EISDIR);
  EXPECT_TRUE(exists(path("busy/inside")));
  EXPECT_EQ(names(), (std::vector<std::string>{"busy", "dst", "src"}));
}

// A link takes the name in one rename: up to it the old entry is there.
TEST_F(PlacementTest, LinksReplaceWhateverIsThereAndTheNameNeverGoes) {
  put("master", "shell");
  struct Case {
    const char* name;
    std::function<void()> before;
    qfw::LinkKind kind;
    std::string to;
  } cases[] = {
      {"symbolic over a file", [&] { put("entry", "old"); }, qfw::LinkKind::Symbolic, "master"},
      {"symbolic over a link", [&] { ::symlink("elsewhere", path("entry").c_str()); }, qfw::LinkKind::Symbolic,
       "master"},
      {"symbolic, first", [] {}, qfw::LinkKind::Symbolic, "master"},
      {"hard over a file", [&] { put("entry", "old"); }, qfw::LinkKind::Hard, "master"},
      {"hard, already that file", [&] { ::link(path("master").c_str(), path("entry").c_str()); }, qfw::LinkKind::Hard,
       "master"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no entry, then before() sets up what the link must replace.
    std::filesystem::remove(path("entry"));
    c.before();
    bool existed = exists(path("entry"));
    bool stillThere = false;
    // Runs just before the rename and records whether entry still exists at that moment, so a name
    // that vanished earlier would show up as false.
    auto atRename = [&](const char* call, const std::string& name) {
      if (std::string(call) == "rename") stillThere = name == "entry" && exists(path("entry"));
      return 0;
    };
    ASSERT_EQ(qfw::placeLink(at("entry", atRename), c.kind, c.to), 0);
    EXPECT_EQ(stillThere, existed);
    // Reading through either kind of link yields master's content.
    EXPECT_EQ(content(path("entry")), "shell");
    if (c.kind == qfw::LinkKind::Symbolic) {
      std::string text;
      EXPECT_EQ(qfw::readSymlink(path("entry"), text), 0);
      EXPECT_EQ(text, c.to);
    } else {
      EXPECT_EQ(lstatOf(path("entry")).st_ino, lstatOf(path("master")).st_ino);
    }
    // In "hard, already that file", the rename between two names of one file leaves the side name,
    // which placeLink then unlinks; the listing checks that it is gone.
    EXPECT_EQ(names(), (std::vector<std::string>{"entry", "master"}));
  }
}

TEST_F(PlacementTest, FailedLinkLeavesTheOldEntryAndNoSideName) {
  put("master", "shell");
  struct Case {
    const char* name;
    qfw::LinkKind kind;
    std::string to;
    const char* refusedCall;  // by the hook, with EACCES
    int expected;
  } cases[] = {
      {"symlink refused", qfw::LinkKind::Symbolic, "master", "symlink", -EACCES},
      {"rename of a symbolic link refused", qfw::LinkKind::Symbolic, "master", "rename", -EACCES},
      {"link refused", qfw::LinkKind::Hard, "master", "link", -EACCES},
      {"rename of a hard link refused", qfw::LinkKind::Hard, "master", "rename", -EACCES},
      {"no such master", qfw::LinkKind::Hard, "none", "", -ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put("entry", "old");
    std::string refused = c.refusedCall;
    // refused is captured by reference; the empty name in "no such master" matches no call, so
    // linkat itself fails with ENOENT.
    auto hook = [&](const char* call, const std::string&) { return refused == call ? EACCES : 0; };
    EXPECT_EQ(qfw::placeLink(at("entry", hook), c.kind, c.to), c.expected);
    EXPECT_EQ(content(path("entry")), "old");
    EXPECT_TRUE(S_ISREG(lstatOf(path("entry")).st_mode));
    EXPECT_EQ(names(), (std::vector<std::string>{"entry", "master"}));
  }
}

// Before placing, a placement removes what interrupted runs left at its
// place, without listing the folder: its side name (a copy's file or a
// link's link) and the one an earlier version used there; nothing of other
// places, and not the process-id side names of content rewrites.
TEST_F(PlacementTest, LeftoversOfInterruptedRunsAtThePlaceAreSwept) {
  put("src", "new");
  // Earlier side names here are the entry's name, then ".lnk", then a process id, which dst.lnk2
  // matches.
  const qfw::EarlierSideName earlier{".lnk", qfw::SideTail::ProcessId};
  struct Case {
    const char* name;
    std::function<int(const qfw::Placement&)> place;
    bool placed;
  } cases[] = {
      {"copy", [&](const qfw::Placement& p) { return qfw::placeCopy(p, path("src")); }, true},
      {"link", [&](const qfw::Placement& p) { return qfw::placeLink(p, qfw::LinkKind::Symbolic, "src"); }, true},
      {"sweep alone",
       [](const qfw::Placement& p) {
         qfw::sweepSideFiles(p);
         return 0;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path("dst"));
    // Clears what the previous case kept or made, so the symlink below does not fail with EEXIST.
    for (const char* side : {"dst.vxnew", "dst.vxnew3"}) std::filesystem::remove(path(side));
    // The tool's own side name holds a link, as an interrupted link placement would leave it.
    ASSERT_EQ(::symlink("src", path("dst.vxnew").c_str()), 0);
    put("dst.lnk2", "partial");
    put("dst.vxnew3", "a rewrite's");
    put("other.vxnew", "another place");
    put("dst.new", "not an earlier name here");
    EXPECT_EQ(c.place({folder_.get(), "dst", earlier}), 0);
    // dst.lnk2 and dst.vxnew are gone; dst.new has the wrong tag, dst.vxnew3 is a rewrite's side
    // name, and other.vxnew belongs to another place.
    std::vector<std::string> expected = {"dst.new", "dst.vxnew3", "other.vxnew", "src"};
    if (c.placed) expected.insert(expected.begin(), "dst");
    EXPECT_EQ(names(), expected);
  }
}

// Without an open folder the place is a path.
TEST_F(PlacementTest, APathPlacesBesideItself) {
  put("src", "new");
  put("dst.vxnew", "partial");
  put("dst.new", "partial");
  // With AT_FDCWD the name is a full path; the earlier tag ".new" with no tail removes exactly
  // dst.new, and the tool's own side name dst.vxnew goes too.
  EXPECT_EQ(qfw::placeCopy({AT_FDCWD, path("dst"), {".new"}}, path("src")), 0);
  // The link text "dst" is relative, so it resolves beside the link and reads as the copy.
  EXPECT_EQ(qfw::placeLink({AT_FDCWD, path("link")}, qfw::LinkKind::Symbolic, "dst"), 0);
  EXPECT_EQ(content(path("link")), "new");
  EXPECT_EQ(names(), (std::vector<std::string>{"dst", "link", "src"}));
}

}  // namespace
