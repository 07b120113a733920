/*
 * Checks the exception layer through its trace hook: the fixture installs recordTrace, which
 * appends each trace line to traces, and removes it after every case. The cases cover message and
 * code, which exceptions leave no trace, the 511-character cut, literal '%' in system texts,
 * catching through each base, death on a formatting failure, and the results expected from
 * runProcessEntry.
 */
#include "qfw/exceptions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qfw/process_entry.h"

namespace {

struct Trace {
  std::string type, message, file;
  int line, code;
};
std::vector<Trace> traces;

void recordTrace(const char* type, const char* message, const char* file, int line, int code) {
  traces.push_back({type, message, file, line, code});
}

class ExceptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    traces.clear();
    qfw::setExceptionTraceHook(&recordTrace);
  }
  // Clearing the hook keeps exceptions raised outside the fixture from appending to traces.
  void TearDown() override { qfw::setExceptionTraceHook(nullptr); }
};

TEST_F(ExceptionTest, FailedSystemCallAppendsTheSystemTextAndLeavesOneTrace) {
  int line = 0;
  try {
    // __LINE__ inside QFW_THROW_ERRNO expands to the line where the macro is used, which is the
    // next one.
    line = __LINE__ + 1;
    QFW_THROW_ERRNO(qfw::SystemException, 3, "OS call failed");
  } catch (const qfw::SystemException& e) {
    EXPECT_EQ(std::string(e.what()), std::string("OS call failed: ") + strerror(3));
    EXPECT_EQ(e.code(), 3);
  }
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].type, "qfw::SystemException");
  EXPECT_EQ(traces[0].message, std::string("OS call failed: ") + strerror(3));
  EXPECT_TRUE(traces[0].file.ends_with("exceptions_test.cpp")) << traces[0].file;
  EXPECT_EQ(traces[0].line, line);
  EXPECT_EQ(traces[0].code, 3);
}

TEST_F(ExceptionTest, OnlyTheBareEndOfFileNameAndAClearLogFlagLeaveNoTrace) {
  // Only the exact type name "EndOfFileException" skips the trace; the qualified name is traced,
  // and a false log flag silences any type.
  qfw::EndOfFileException bare(__FILE__, __LINE__, "no more data", "EndOfFileException", -1);
  EXPECT_TRUE(traces.empty());
  qfw::EndOfFileException qualified(__FILE__, __LINE__, "no more data", "qfw::EndOfFileException", -1);
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].type, "qfw::EndOfFileException");
  qfw::QueueInterrupted quiet(__FILE__, __LINE__, "shut down", "qfw::QueueInterrupted", 0, false);
  EXPECT_EQ(traces.size(), 1u);
}

TEST_F(ExceptionTest, MessagesAreCutAt511Characters) {
  struct Case {
    size_t textLength;
    size_t expected;
  };
  // vformat formats into 512 bytes, leaving 511 characters plus the NUL: 512 and 2000 both give
  // 511, while 511 fits whole.
  for (Case c : {Case{0, 0}, Case{510, 510}, Case{511, 511}, Case{512, 511}, Case{2000, 511}}) {
    std::string text(c.textLength, 'x');
    std::string message = qfw::formatMessage("%s", text.c_str());
    EXPECT_EQ(message.size(), c.expected) << c.textLength;
    EXPECT_EQ(message, text.substr(0, c.expected));
  }
  qfw::IOException e(__FILE__, __LINE__, qfw::formatMessage("%s", std::string(900, 'y').c_str()),
                     "qfw::IOException", -1);
  EXPECT_EQ(std::strlen(e.what()), 511u);
}

TEST_F(ExceptionTest, SystemTextIsCutWithTheWholeMessage) {
  const std::string suffix = std::string(": ") + strerror(2);
  struct Case {
    size_t textLength;
    std::string expected;
  };
  // The suffix is appended before the same 511 cut: 509 characters keep just ': ', 510 keep ':',
  // and 511 keep no suffix at all.
  const Case cases[] = {
      {10, std::string(10, 'p') + suffix},
      {509, std::string(509, 'p') + ": "},
      {510, std::string(510, 'p') + ":"},
      {511, std::string(511, 'p')},
      {800, std::string(511, 'p')},
  };
  for (const Case& c : cases) {
    std::string text(c.textLength, 'p');
    EXPECT_EQ(qfw::formatSystemMessage(2, "%s", text.c_str()), c.expected) << c.textLength;
  }
}

TEST_F(ExceptionTest, PercentSignsInASystemErrorTextStayLiteral) {
  // A path with conversions in it must not be read as a format a second time.
  EXPECT_EQ(qfw::formatSystemMessage(13, "Unable to open \"%s\"", "/tmp/%s%n%%x"),
            std::string("Unable to open \"/tmp/%s%n%%x\": ") + strerror(13));
  // The single format pass turns '%%' into '%', and no second pass touches it afterwards.
  EXPECT_EQ(qfw::formatSystemMessage(13, "100%% done"), std::string("100% done: ") + strerror(13));
}

TEST_F(ExceptionTest, CodesAndMessagesReachEveryCatcher) {
  try {
    QFW_THROW(qfw::TryAgainException, 11, "too many clients waiting for mutex (configure more threads?)");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "too many clients waiting for mutex (configure more threads?)");
    auto* base = dynamic_cast<const qfw::Base_Exception*>(&e);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(base->code(), 11);
  }
  try {
    QFW_THROW(qfw::BadDataException, -1, "Bad distinguished name format %s", "cn=");
  } catch (const QFWException& e) {
    EXPECT_STREQ(e.what(), "Bad distinguished name format cn=");
  }
  try {
    // The class derives from both Base_Exception and std::out_of_range; what() returns the
    // Base_Exception message, and the cross cast reaches its code from the out_of_range catch.
    throw qfw::BufferFullException(__FILE__, __LINE__, "queue full", "qfw::BufferFullException", 105, false);
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "queue full");
    EXPECT_EQ(dynamic_cast<const qfw::Base_Exception&>(e).code(), 105);
  }
}

TEST(ExceptionFormatting, AFormattingFailureEndsTheProcess) {
  // An unencodable wide character makes vsnprintf fail (EILSEQ).
  const wchar_t bad[] = {static_cast<wchar_t>(0xDCFF), 0};
  // vsnprintf returns a negative count, vformat calls std::terminate, and the empty pattern
  // accepts whatever the dying child printed.
  EXPECT_DEATH(qfw::formatMessage("%ls", bad), "");
}

TEST(ProcessEntry, AnEscapingExceptionGivesOneErrorLineAndStatusTwo) {
  struct Case {
    std::function<int()> body;
    int status;
    std::string err;
  };
  // A normal return passes its status through; every escaping exception, even an int, is expected
  // to give status 2 and one "Error: " line with its message or "Unknown exception".
  const Case cases[] = {
      {[] { return 0; }, 0, ""},
      {[] { return 3; }, 3, ""},
      {[]() -> int { QFW_THROW_ERRNO(qfw::IOException, 5, "Unable to read %s", "/etc/shells"); }, 2,
       std::string("Error: Unable to read /etc/shells: ") + strerror(5) + "\n"},
      {[]() -> int { throw std::runtime_error("boom"); }, 2, "Error: boom\n"},
      {[]() -> int { throw qfw::BufferFullException(__FILE__, __LINE__, "full", "BufferFullException", 1); }, 2,
       "Error: full\n"},
      {[]() -> int { throw 42; }, 2, "Error: Unknown exception\n"},
  };
  for (const Case& c : cases) {
    char* text = nullptr;
    size_t size = 0;
    // The memory stream collects what runProcessEntry writes; text and size hold all of it only
    // after fclose, and the buffer is then the caller's to free.
    FILE* err = open_memstream(&text, &size);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(qfw::runProcessEntry(c.body, err), c.status);
    fclose(err);
    EXPECT_EQ(std::string(text, size), c.err);
    free(text);
  }
}

}  // namespace
