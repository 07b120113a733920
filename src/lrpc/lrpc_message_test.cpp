// Message codec: round trips of every value type, body validation, read
// errors, message states and the growth of the buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lrpc/lrpc.h"
#include "lrpc/lrpc_test_support.h"

namespace {

// Lets unique_ptr release messages through lrpc_msg_free, so each test frees its messages even
// when an ASSERT leaves the test early.
struct MsgDeleter {
  void operator()(LrpcMessage* m) const { lrpc_msg_free(m); }
};
using MsgPtr = std::unique_ptr<LrpcMessage, MsgDeleter>;

// Builds a message for `id` from the VX table with a version-5 header reserve; a nonzero rc is
// only flagged by EXPECT, and the pointer, null or not, is still returned.
MsgPtr create(uint32_t id = kMsgVXPing) {
  int rc = -1;
  MsgPtr m(lrpc_msg_create(id, vxMessageTable(), LRPC_V5_HEADER, &rc));
  EXPECT_EQ(rc, 0);
  return m;
}

// The body of a finished message (after the header reserve).
std::vector<uint8_t> bodyOf(LrpcMessage* m) {
  // lrpc_msg_bytes reports the header reserve and the body together, so the body is the span from
  // LRPC_V5_HEADER to `length`; in WireLayoutOfIdStringAndSet that is the last 19 bytes.
  size_t length = 0;
  const uint8_t* bytes = lrpc_msg_bytes(m, &length);
  return {bytes + LRPC_V5_HEADER, bytes + length};
}

// Re-reads a finished message's body as a received one.
MsgPtr received(LrpcMessage* m) {
  // The body is copied into a separate vector before parsing, so the reads that follow go through
  // lrpc_msg_from_body and not through the writer's own buffer.
  std::vector<uint8_t> body = bodyOf(m);
  int rc = -1;
  MsgPtr r(lrpc_msg_from_body(vxMessageTable(), LRPC_V5_HEADER, body.data(), body.size(), &rc));
  EXPECT_EQ(rc, 0);
  return r;
}

// Hand-built raw body, starting with the id bytes low byte first (600 appears as 0x58 0x02 in
// WireLayoutOfIdStringAndSet). text writes a 4-byte length and then the characters with no
// terminator, the same shape a set element has on the wire.
struct Body {
  std::vector<uint8_t> bytes{0x0A, 0x00};  // id 10
  Body& u8(uint8_t v) { bytes.push_back(v); return *this; }
  Body& u32(uint32_t v) {
    uint8_t b[4];
    memcpy(b, &v, 4);
    bytes.insert(bytes.end(), b, b + 4);
    return *this;
  }
  Body& text(const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
};

// Reads back what EveryValueTypeRoundTripsInOrder wrote.
void expectAllValues(LrpcMessage* r) {
  const char secret[] = "s3cret password";
  int b = 0;
  int32_t i = 0;
  uint32_t u = 0;
  char* s = nullptr;
  void* blob = nullptr;
  uint32_t blobLength = 0;
  char** strings = nullptr;
  uint8_t* plain = nullptr;
  uint32_t plainLength = 0;
  // Values come back strictly in the order they were written, so each ASSERT stops at the first
  // misread, since every later read depends on where the cursor stands.
  ASSERT_EQ(lrpc_msg_read_bool(r, &b), 0);
  // The bool was written as 7 and reads back as 1.
  EXPECT_EQ(b, 1);
  ASSERT_EQ(lrpc_msg_read_int32(r, &i), 0);
  EXPECT_EQ(i, -42);
  ASSERT_EQ(lrpc_msg_read_uint32(r, &u), 0);
  EXPECT_EQ(u, 0xFFFFFFFEu);
  ASSERT_EQ(lrpc_msg_read_string(r, &s), 0);
  EXPECT_STREQ(s, "hello");
  lrpc_free(s);
  // A null string and an empty string are kept apart on the wire (length 0xFFFFFFFF against 0), so
  // they read back as nullptr and "".
  ASSERT_EQ(lrpc_msg_read_string(r, &s), 0);
  EXPECT_EQ(s, nullptr);
  ASSERT_EQ(lrpc_msg_read_string(r, &s), 0);
  EXPECT_STREQ(s, "");
  lrpc_free(s);
  ASSERT_EQ(lrpc_msg_read_blob(r, &blob, &blobLength), 0);
  ASSERT_EQ(blobLength, 3u);
  EXPECT_EQ(memcmp(blob, "\0\1\2", 3), 0);
  lrpc_free(blob);
  ASSERT_EQ(lrpc_msg_read_blob(r, &blob, &blobLength), 0);
  EXPECT_EQ(blob, nullptr);
  // A string set reads back as a null-terminated array, so an empty set is an array holding only
  // the terminator.
  ASSERT_EQ(lrpc_msg_read_string_set(r, &strings), 0);
  ASSERT_STREQ(strings[0], "alpha");
  ASSERT_STREQ(strings[1], "");
  ASSERT_STREQ(strings[2], "gamma");
  EXPECT_EQ(strings[3], nullptr);
  lrpc_free_string_set(strings);
  ASSERT_EQ(lrpc_msg_read_string_set(r, &strings), 0);
  EXPECT_EQ(strings[0], nullptr);
  lrpc_free_string_set(strings);
  // The set built element by element had a null added; it comes back as "".
  ASSERT_EQ(lrpc_msg_read_string_set(r, &strings), 0);
  ASSERT_STREQ(strings[0], "one");
  ASSERT_STREQ(strings[1], "");
  EXPECT_EQ(strings[2], nullptr);
  lrpc_free_string_set(strings);
  // A kv set ends with two nulls, one in place of a key and one in place of a value.
  ASSERT_EQ(lrpc_msg_read_kv_set(r, &strings), 0);
  EXPECT_STREQ(strings[0], "k1");
  EXPECT_STREQ(strings[1], "v1");
  EXPECT_STREQ(strings[2], "k2");
  EXPECT_STREQ(strings[3], "");
  EXPECT_EQ(strings[4], nullptr);
  EXPECT_EQ(strings[5], nullptr);
  lrpc_free_kv_set(strings);
  ASSERT_EQ(lrpc_msg_read_kv_set(r, &strings), 0);
  EXPECT_EQ(strings[0], nullptr);
  EXPECT_EQ(strings[1], nullptr);
  lrpc_free_kv_set(strings);
  // sizeof counts the terminating NUL, so 16 plaintext bytes go in and the same 16 must come back.
  ASSERT_EQ(lrpc_msg_read_encrypted(r, &plain, &plainLength), 0);
  ASSERT_EQ(plainLength, sizeof secret);
  EXPECT_EQ(memcmp(plain, secret, sizeof secret), 0);
  // lrpc_free_secret is given the length so that it can wipe the plaintext before releasing it.
  lrpc_free_secret(plain, plainLength);
  ASSERT_EQ(lrpc_msg_read_encrypted(r, &plain, &plainLength), 0);
  ASSERT_EQ(plainLength, 8u);
  EXPECT_EQ(memcmp(plain, "12345678", 8), 0);
  lrpc_free_secret(plain, plainLength);
  EXPECT_EQ(lrpc_msg_read_bool(r, &b), LRPC_MSG_END);
}

// useFreshKeys sets up the key material add_encrypted needs. The same reads then run twice: on the
// finished message itself and on a copy parsed from its body.
TEST(LrpcMessage, EveryValueTypeRoundTripsInOrder) {
  lrpctest::TempDir dir;
  lrpctest::useFreshKeys(dir);
  MsgPtr m = create();
  const char* set[] = {"alpha", "", "gamma", nullptr};
  const char* emptySet[] = {nullptr};
  const char* pairs[] = {"k1", "v1", "k2", "", nullptr, nullptr};
  const char secret[] = "s3cret password";
  ASSERT_EQ(lrpc_msg_add_bool(m.get(), 7), 0);
  ASSERT_EQ(lrpc_msg_add_int32(m.get(), -42), 0);
  ASSERT_EQ(lrpc_msg_add_uint32(m.get(), 0xFFFFFFFEu), 0);
  ASSERT_EQ(lrpc_msg_add_string(m.get(), "hello"), 0);
  ASSERT_EQ(lrpc_msg_add_string(m.get(), nullptr), 0);
  ASSERT_EQ(lrpc_msg_add_string(m.get(), ""), 0);
  ASSERT_EQ(lrpc_msg_add_blob(m.get(), "\0\1\2", 3), 0);
  ASSERT_EQ(lrpc_msg_add_blob(m.get(), nullptr, 0), 0);
  ASSERT_EQ(lrpc_msg_add_string_set(m.get(), set), 0);
  ASSERT_EQ(lrpc_msg_add_string_set(m.get(), emptySet), 0);
  // The set opened here stays open for add_to_string_set until a value of another kind is added;
  // the add_kv_set two lines down closes it.
  ASSERT_EQ(lrpc_msg_begin_string_set(m.get()), 0);
  ASSERT_EQ(lrpc_msg_add_to_string_set(m.get(), "one"), 0);
  ASSERT_EQ(lrpc_msg_add_to_string_set(m.get(), nullptr), 0);  // null goes out empty
  ASSERT_EQ(lrpc_msg_add_kv_set(m.get(), pairs), 0);
  ASSERT_EQ(lrpc_msg_begin_kv_set(m.get()), 0);
  ASSERT_EQ(lrpc_msg_add_encrypted(m.get(), secret, sizeof secret), 0);  // closes the empty kv set
  ASSERT_EQ(lrpc_msg_add_encrypted(m.get(), "12345678", 8), 0);        // whole block, no padding
  ASSERT_EQ(lrpc_msg_finish(m.get()), 0);

  expectAllValues(m.get());
  MsgPtr again = received(m.get());
  expectAllValues(again.get());
}

// Body trace: id 600 (0x58 0x02), tag 4 with length 0xFFFFFFFF for the null string, tag 7 with
// count 1, element length 2, 'a' 'b', then the 0 end tag that finish appends.
TEST(LrpcMessage, WireLayoutOfIdStringAndSet) {
  MsgPtr m = create(kMsgVXQueryIsHooked);
  lrpc_msg_add_string(m.get(), nullptr);
  lrpc_msg_begin_string_set(m.get());
  lrpc_msg_add_to_string_set(m.get(), "ab");
  lrpc_msg_finish(m.get());
  std::vector<uint8_t> expected = {0x58, 0x02, 4, 0xFF, 0xFF, 0xFF, 0xFF, 7, 1, 0, 0, 0, 2, 0, 0, 0, 'a', 'b', 0};
  EXPECT_EQ(bodyOf(m.get()), expected);
  uint16_t id = 0;
  ASSERT_EQ(lrpc_msg_id(m.get(), &id), 0);
  EXPECT_EQ(id, 600);
  size_t length = 0;
  const uint8_t* bytes = lrpc_msg_bytes(m.get(), &length);
  EXPECT_EQ(length, LRPC_V5_HEADER + expected.size());
  // The codec leaves the header reserve zeroed; only the framing code fills it in.
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + LRPC_V5_HEADER), std::vector<uint8_t>(LRPC_V5_HEADER, 0));
}

// lrpc_body_valid and lrpc_msg_from_body must agree on every case, and a rejection must give a
// null message and LRPC_MSG_INVALID.
TEST(LrpcMessage, BodyValidationRejectsMalformedBodies) {
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    bool valid;
  };
  // Each invalid case breaks exactly one rule, for example a declared string length of 100 with
  // one byte present, or a set count of 0x7FFFFFFF with no elements behind it.
  const Case cases[] = {
      {"id and end", Body().u8(0).bytes, true},
      {"values and end", Body().u8(1).u8(1).u8(4).text("abc").u8(7).u32(1).text("x").u8(0).bytes, true},
      {"null string and null set", Body().u8(4).u32(0xFFFFFFFF).u8(8).u32(0xFFFFFFFF).u8(0).bytes, true},
      {"empty", {}, false},
      {"id only", {0x0A, 0x00}, false},
      {"no end tag", Body().u8(1).u8(1).bytes, false},
      {"tag 0 not last", Body().u8(0).u8(1).u8(1).u8(0).bytes, false},
      {"unknown tag", Body().u8(10).u8(0).bytes, false},
      {"string past the end", Body().u8(4).u32(100).u8('a').u8(0).bytes, false},
      {"int32 cut short", Body().u8(2).u8(1).u8(0).bytes, false},
      {"set element past the end", Body().u8(7).u32(2).text("a").u8(0).bytes, false},
      {"huge set count", Body().u8(8).u32(0x7FFFFFFF).u8(0).bytes, false},
      {"encrypted past the end", Body().u8(9).u32(30).u8(0).bytes, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lrpc_body_valid(c.body.data(), c.body.size()), c.valid) << c.name;
    int rc = 0;
    MsgPtr m(lrpc_msg_from_body(vxMessageTable(), LRPC_V5_HEADER, c.body.data(), c.body.size(), &rc));
    EXPECT_EQ(m != nullptr, c.valid) << c.name;
    EXPECT_EQ(rc, c.valid ? 0 : LRPC_MSG_INVALID) << c.name;
  }
}

TEST(LrpcMessage, ReadErrors) {
  int rc = 0;
  auto parse = [&](const Body& b) {
    return MsgPtr(lrpc_msg_from_body(vxMessageTable(), LRPC_V5_HEADER, b.bytes.data(), b.bytes.size(), &rc));
  };
  int32_t i;
  char** set = nullptr;
  MsgPtr m = parse(Body().u8(4).text("s").u8(0));
  // The failed read leaves the cursor in place, which is why the string after it still reads.
  EXPECT_EQ(lrpc_msg_read_int32(m.get(), &i), LRPC_MSG_BADTYPE);  // a string stands there
  char* s = nullptr;
  ASSERT_EQ(lrpc_msg_read_string(m.get(), &s), 0);
  lrpc_free(s);
  EXPECT_EQ(lrpc_msg_read_string(m.get(), &s), LRPC_MSG_END);  // past the last value

  // A string set with count 0xFFFFFFFF passes the parse but is refused when it is read.
  m = parse(Body().u8(7).u32(0xFFFFFFFF).u8(0));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(lrpc_msg_read_string_set(m.get(), &set), LRPC_MSG_INVALID);  // count 0xFFFFFFFF

  EXPECT_EQ(lrpc_msg_read_bool(nullptr, nullptr), LRPC_MSG_INVALID);
  MsgPtr building = create();
  int b;
  // A message still being built cannot be read; it reports LRPC_MSG_INCOMPLETE.
  EXPECT_EQ(lrpc_msg_read_bool(building.get(), &b), LRPC_MSG_INCOMPLETE);
}

// An encrypted value: IV length 8, IV, suite, filler, key index, padding, cipher length, cipher.
Body encrypted(uint8_t suite, uint16_t padding, uint16_t cipherLength, uint32_t outer, int extra = 0) {
  // `outer` is the length written after tag 9. The cases pass 2 (IV length field) + 8 (IV) + 8
  // (suite, filler, key index 3, padding, cipher length) + the cipher bytes. `extra` appends that
  // many bytes beyond `cipherLength`.
  Body b;
  b.u8(9).u32(outer);
  uint16_t words[] = {8};
  b.bytes.insert(b.bytes.end(), reinterpret_cast<uint8_t*>(words), reinterpret_cast<uint8_t*>(words) + 2);
  for (int k = 0; k < 8; ++k) b.u8(0x11);
  b.u8(suite).u8(0x5A);
  uint16_t rest[] = {3, padding, cipherLength};
  b.bytes.insert(b.bytes.end(), reinterpret_cast<uint8_t*>(rest), reinterpret_cast<uint8_t*>(rest) + 6);
  for (int k = 0; k < cipherLength + extra; ++k) b.u8(0x22);
  b.u8(0);
  return b;
}

// Each body passes the parse (the ASSERT_NE), so every rejection below comes from
// lrpc_msg_read_encrypted itself.
TEST(LrpcMessage, EncryptedValueRejects) {
  lrpctest::TempDir dir;
  lrpctest::useFreshKeys(dir);
  struct Case {
    const char* name;
    Body body;
    int code;
  };
  // With `extra` 1 the outer length does cover the bytes present, but the cipher length inside
  // still says 8, and the value is refused.
  const Case cases[] = {
      {"padding equals cipher length", encrypted(1, 8, 8, 2 + 8 + 8 + 8), LRPC_MSG_INVALID},
      {"padding above cipher length", encrypted(1, 9, 8, 2 + 8 + 8 + 8), LRPC_MSG_INVALID},
      {"outer length mismatch", encrypted(1, 0, 8, 2 + 8 + 8 + 8 + 1, 1), LRPC_MSG_INVALID},
      {"unknown suite", encrypted(2, 0, 8, 2 + 8 + 8 + 8), LRPC_MSG_CIPHER_SUITE},
      {"cipher not whole blocks", encrypted(1, 0, 7, 2 + 8 + 8 + 7), LRPC_MSG_CRYPTO},
  };
  for (const Case& c : cases) {
    const Body& body = c.body;
    int rc = 0;
    MsgPtr m(lrpc_msg_from_body(vxMessageTable(), LRPC_V5_HEADER, body.bytes.data(), body.bytes.size(), &rc));
    ASSERT_NE(m, nullptr) << c.name;
    uint8_t* plain = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(lrpc_msg_read_encrypted(m.get(), &plain, &length), c.code) << c.name;
  }
}

// Once an append fails, the message stays broken: later appends and finish return
// LRPC_MSG_INVALID.
TEST(LrpcMessage, StatesAndAppendErrors) {
  MsgPtr m = create();
  EXPECT_EQ(lrpc_msg_add_to_string_set(m.get(), "x"), LRPC_MSG_UNEXPECTED);  // no open set
  EXPECT_EQ(lrpc_msg_add_bool(m.get(), 1), LRPC_MSG_INVALID);               // broken from now on
  EXPECT_EQ(lrpc_msg_finish(m.get()), LRPC_MSG_INVALID);

  m = create();
  ASSERT_EQ(lrpc_msg_begin_kv_set(m.get()), 0);
  // A kv pair with a null key is refused with BADTYPE, and the int32 that follows then finds the
  // message broken.
  EXPECT_EQ(lrpc_msg_add_to_kv_set(m.get(), nullptr, nullptr), LRPC_MSG_BADTYPE);
  EXPECT_EQ(lrpc_msg_add_int32(m.get(), 1), LRPC_MSG_INVALID);

  m = create();
  ASSERT_EQ(lrpc_msg_finish(m.get()), 0);
  // After finish, appends report LRPC_MSG_END while reads still work.
  EXPECT_EQ(lrpc_msg_add_bool(m.get(), 1), LRPC_MSG_END);
  int b;
  EXPECT_EQ(lrpc_msg_read_bool(m.get(), &b), LRPC_MSG_END);  // finished message stays readable

  int rc = 0;
  // Creation fails with LRPC_MSG_INVALID for an id missing from the table or for a null table.
  EXPECT_EQ(lrpc_msg_create(32, vxMessageTable(), LRPC_V5_HEADER, &rc), nullptr);  // no id 32
  EXPECT_EQ(rc, LRPC_MSG_INVALID);
  EXPECT_EQ(lrpc_msg_create(10, nullptr, LRPC_V5_HEADER, &rc), nullptr);
  EXPECT_EQ(rc, LRPC_MSG_INVALID);
  EXPECT_EQ(lrpc_msg_add_bool(nullptr, 1), LRPC_MSG_INVALID);
}

TEST(LrpcMessage, GrowsPastFirstCapacityAndKeepsEveryByte) {
  MsgPtr m = create();
  // Each string is 5001 bytes, so the three together are over 15000 bytes; comparing every string
  // whole would catch any byte lost when the buffer is reallocated.
  std::string big(5000, 'x');
  for (int k = 0; k < 3; ++k) ASSERT_EQ(lrpc_msg_add_string(m.get(), (big + char('a' + k)).c_str()), 0);
  ASSERT_EQ(lrpc_msg_finish(m.get()), 0);
  for (int k = 0; k < 3; ++k) {
    char* s = nullptr;
    ASSERT_EQ(lrpc_msg_read_string(m.get(), &s), 0);
    EXPECT_EQ(std::string(s), big + char('a' + k));
    lrpc_free(s);
  }
}

TEST(LrpcMessage, EncryptionFailsWithoutUsableKeys) {
  lrpctest::TempDir dir;
  // The key path points to a file that is not there, so the encrypted append fails with
  // LRPC_MSG_CRYPTO, and lrpc_keys_error reports the file that could not be opened.
  lrpc_keys_set_path(dir.file("missing.keys").c_str());
  MsgPtr m = create();
  EXPECT_EQ(lrpc_msg_add_encrypted(m.get(), "pw", 3), LRPC_MSG_CRYPTO);
  EXPECT_NE(std::string(lrpc_keys_error()).find("cannot open LRPC key file"), std::string::npos);
}

}  // namespace
