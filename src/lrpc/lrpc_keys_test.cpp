// Shared key file: created root-only by the daemon, refused when missing,
// readable by others, or malformed; never replaced by built-in keys.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "lrpc/lrpc.h"
#include "lrpc/lrpc_test_support.h"

namespace {

// Holds a comment line, mask 5a and 16 keys that differ only in their last byte, from "...cd00" to
// "...cd15". The good case expects these to load.
std::string validKeyFile() {
  std::string text = "# comment\nmask 5a\n";
  for (int i = 0; i < 16; ++i) text += "key 0123456789abcd" + std::string(i < 10 ? "0" : "1") + std::to_string(i % 10) + "\n";
  return text;
}

// A path that differs from the current one also drops cached keys, and lrpc_keys_load forces a
// fresh read either way.
int loadFrom(const std::string& path) {
  lrpc_keys_set_path(path.c_str());
  return lrpc_keys_load();
}

TEST(LrpcKeys, CreatedFileIsPrivateLoadsAndIsNeverReplaced) {
  lrpctest::TempDir dir;
  // The directory "sub" does not exist yet, so create must make it.
  std::string path = dir.file("sub/lrpc.keys");
  char error[256] = "";
  ASSERT_EQ(lrpc_keys_create(path.c_str(), error, sizeof error), 0) << error;
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(loadFrom(path), 0) << lrpc_keys_error();

  std::ifstream in(path);
  std::string before((std::istreambuf_iterator<char>(in)), {});
  // A second create on an existing file returns 0 without rewriting it, and the bytes are compared
  // to prove that.
  ASSERT_EQ(lrpc_keys_create(path.c_str(), error, sizeof error), 0);
  std::ifstream again(path);
  EXPECT_EQ(before, std::string((std::istreambuf_iterator<char>(again)), {}));
  // The temporary name built from the template must not be left behind.
  EXPECT_FALSE(std::filesystem::exists(path + ".XXXXXX"));
}

TEST(LrpcKeys, UnusableKeyFilesAreRefusedWithAReason) {
  struct Case {
    const char* name;
    std::string content;  // empty: no file
    mode_t mode;
    int code;
    const char* reason;
  };
  std::string valid = validKeyFile();
  // The first key is weak, and parsing stops there, so the reason names key 0.
  std::string weak = "mask 01\nkey 0101010101010101\n";  // a weak DES key
  for (int i = 1; i < 16; ++i) weak += "key 0123456789abcdef\n";
  // "fifteen keys" cuts off the last key line, and "no mask" starts at the first key line. Both
  // therefore parse line by line and fail only at the final count check.
  const Case cases[] = {
      {"good", valid, 0600, 0, ""},
      {"missing", "", 0600, LRPC_FILE_OPEN, "cannot open LRPC key file"},
      {"group readable", valid, 0640, LRPC_FILE_ERROR, "insecure"},
      {"world readable", valid, 0604, LRPC_FILE_ERROR, "insecure"},
      {"fifteen keys", valid.substr(0, valid.rfind("key ")), 0600, LRPC_FILE_ERROR, "malformed"},
      {"no mask", valid.substr(valid.find("key ")), 0600, LRPC_FILE_ERROR, "malformed"},
      {"short key", "mask 5a\nkey 0123\n", 0600, LRPC_FILE_ERROR, "malformed"},
      {"not hex", valid + "key 0123456789abcdeg\n", 0600, LRPC_FILE_ERROR, "malformed"},
      {"weak key", weak, 0600, LRPC_FILE_ERROR, "weak DES key"},
  };
  for (const Case& c : cases) {
    lrpctest::TempDir dir;
    std::string path = dir.file("lrpc.keys");
    // The missing case writes nothing, so open fails with LRPC_FILE_OPEN.
    if (!c.content.empty()) {
      dir.write("lrpc.keys", c.content);
      chmod(path.c_str(), c.mode);
    }
    EXPECT_EQ(loadFrom(path), c.code) << c.name;
    EXPECT_NE(std::string(lrpc_keys_error()).find(c.reason), std::string::npos) << c.name << ": " << lrpc_keys_error();
  }
}

TEST(LrpcKeys, SymlinkedKeyFileIsRefused) {
  lrpctest::TempDir dir;
  dir.write("real.keys", validKeyFile());
  chmod(dir.file("real.keys").c_str(), 0600);
  // The target is valid and private, yet O_NOFOLLOW still makes opening the link fail.
  symlink(dir.file("real.keys").c_str(), dir.file("lrpc.keys").c_str());
  EXPECT_EQ(loadFrom(dir.file("lrpc.keys")), LRPC_FILE_OPEN);
}

}  // namespace
