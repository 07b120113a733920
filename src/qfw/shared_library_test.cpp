// The dlopen owner: the reason of a failed open, and required and optional
// symbols bound from a library that has one and lacks the other.
#include "qfw/shared_library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

TEST(SharedLibrary, FailedOpenKeepsTheLoaderReason) {
  char path[] = "/tmp/vx_not_elf_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "text", 4), 4);
  close(fd);
  qfw::SharedLibrary library(path, qfw::Residency::UnmapOnClose);
  EXPECT_FALSE(library.isOpen());
  EXPECT_NE(library.error().find(path), std::string::npos) << library.error();
  EXPECT_EQ(library.symbol("strlen"), nullptr);
  unlink(path);
}

TEST(SharedLibrary, RequiredAndOptionalSymbols) {
  qfw::SharedLibrary library("libc.so.6", qfw::Residency::StayMapped);
  ASSERT_TRUE(library.isOpen()) << library.error();
  EXPECT_TRUE(library.error().empty());
  size_t (*length)(const char*) = nullptr;
  void (*absent)() = reinterpret_cast<void (*)()>(&abort);
  EXPECT_TRUE(library.bind(length, "strlen", qfw::SymbolNeed::Required));
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("four"), 4u);
  EXPECT_TRUE(library.bind(absent, "vx_no_such_symbol", qfw::SymbolNeed::Optional));
  EXPECT_EQ(absent, nullptr);
  EXPECT_FALSE(library.bind(absent, "vx_no_such_symbol", qfw::SymbolNeed::Required));

  // Moving hands the handle over; the moved-from owner is closed.
  qfw::SharedLibrary moved = std::move(library);
  EXPECT_TRUE(moved.isOpen());
  EXPECT_FALSE(library.isOpen());  // NOLINT(bugprone-use-after-move)
}

}  // namespace
