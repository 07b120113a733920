// The wire format checked against hand-assembled bytes: what the library
// writes must be exactly these bytes, and these bytes must be accepted. The
// peer here is a raw socket that shares no code with the library.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lrpc/lrpc.h"
#include "lrpc/lrpc_test_support.h"
#include "lrpc/message_table.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Little-endian pieces (the test host's order; the wire uses the host's own).
void u8(Bytes& b, uint8_t v) { b.push_back(v); }
void u16(Bytes& b, uint16_t v) {
  for (int i = 0; i < 2; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void u32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void u64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void text(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
uint32_t getU32(const Bytes& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint64_t getU64(const Bytes& b, size_t at) { return getU32(b, at) | static_cast<uint64_t>(getU32(b, at + 4)) << 32; }

std::string hex(const Bytes& b) {
  std::string out;
  char pair[4];
  for (uint8_t c : b) {
    snprintf(pair, sizeof pair, "%02x ", c);
    out += pair;
  }
  return out;
}

const uint8_t kMask = 0x5a;
const int kKeyIndex = 3;

// Sixteen keys "1a2b3c4d5e6f70XX" with XX = 7e + index, and the mask.
void writeFixedKeys(const lrpctest::TempDir& dir) {
  std::string content = "mask 5a\n";
  char line[32];
  for (int i = 0; i < 16; ++i) {
    snprintf(line, sizeof line, "key 1a2b3c4d5e6f70%02x\n", 0x7e + i);
    content += line;
  }
  std::string path = dir.file("lrpc.keys");
  dir.write("lrpc.keys", content);
  chmod(path.c_str(), 0600);
  lrpc_keys_set_path(path.c_str());
  ASSERT_EQ(lrpc_keys_load(), 0) << lrpc_keys_error();
}

// A 48-byte frame header as its table lays it out.
Bytes header(uint64_t pid, uint32_t sequence, uint64_t stamp, uint16_t flags, uint64_t signature, uint32_t status,
             uint32_t bodyLength) {
  Bytes h;
  u32(h, 0xABCD8012u);
  u16(h, 48);
  u32(h, 5);
  u64(h, pid);
  u32(h, sequence);
  u64(h, stamp);
  u16(h, flags);
  u64(h, signature);
  u32(h, status);
  u32(h, bodyLength);
  return h;
}

// XXH64 seeded with the sequence number over the header (signature zero), the
// body and the masked key block: sequence + 1, process id, time stamp.
uint64_t signature(const Bytes& unsignedHeader, const Bytes& body, uint32_t sequence, uint64_t pid, uint64_t stamp) {
  Bytes all = unsignedHeader;
  all.insert(all.end(), body.begin(), body.end());
  Bytes block;
  u32(block, sequence + 1);
  u64(block, pid);
  u64(block, stamp);
  for (uint8_t& c : block) c ^= kMask;
  all.insert(all.end(), block.begin(), block.end());
  return XXH64(all.data(), all.size(), sequence);
}

Bytes signedFrame(uint64_t pid, uint32_t sequence, uint64_t stamp, uint32_t status, const Bytes& body) {
  Bytes h = header(pid, sequence, stamp, 1, 0, status, static_cast<uint32_t>(body.size()));
  Bytes frame = header(pid, sequence, stamp, 1, signature(h, body, sequence, pid, stamp), status,
                       static_cast<uint32_t>(body.size()));
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

bool readExactly(int fd, Bytes& out, size_t n) {
  out.resize(n);
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::read(fd, out.data() + done, n - done);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}
void writeBytes(int fd, const Bytes& b) { ASSERT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size())); }

// A daemon made of raw reads and writes: records what the client sent and
// answers with the given reply body.
class RawPeer {
 public:
  // `signedBody`, when given, is what the signature covers instead of the reply body.
  RawPeer(const lrpctest::TempDir& dir, uint16_t ownBits, Bytes replyBody, bool signReply, Bytes signedBody = {})
      : path_(dir.file("raw")),
        ownBits_(ownBits),
        replyBody_(std::move(replyBody)),
        signedBody_(std::move(signedBody)),
        signReply_(signReply) {
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path_.c_str());
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener_, 1) != 0) abort();
    thread_ = std::thread([this] { serve(); });
  }
  ~RawPeer() {
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  void join() { thread_.join(); }
  const std::string& path() const { return path_; }

  Bytes handshake, request;
  uint64_t stamp = 0;

 private:
  void serve() {
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    Bytes reply;
    u32(reply, 1);         // accepted
    u32(reply, 0x100000);  // largest body
    u16(reply, 16);        // reply length
    u32(reply, 0);         // status
    u16(reply, ownBits_);  // peer signing bits
    if (readExactly(fd, handshake, 8)) {
      writeBytes(fd, reply);
      Bytes body;
      if (readExactly(fd, request, 48) && readExactly(fd, body, getU32(request, 44))) {
        request.insert(request.end(), body.begin(), body.end());
        uint64_t pid = getU64(request, 10);
        uint32_t sequence = getU32(request, 18);
        stamp = 1700000000;  // any time stamp will do in a reply
        Bytes frame = signReply_ ? signedFrame(pid, sequence, stamp, 0, signedBody_.empty() ? replyBody_ : signedBody_)
                                 : header(pid, sequence, stamp, 0, 0, 0, static_cast<uint32_t>(replyBody_.size()));
        frame.resize(48);
        frame.insert(frame.end(), replyBody_.begin(), replyBody_.end());
        writeBytes(fd, frame);
      }
    }
    close(fd);
  }

  std::string path_;
  uint16_t ownBits_;
  Bytes replyBody_;
  Bytes signedBody_;
  bool signReply_;
  int listener_ = -1;
  std::thread thread_;
};

class WireBytes : public ::testing::Test {
 protected:
  void SetUp() override { writeFixedKeys(dir_); }
  lrpctest::TempDir dir_;
};

// VXQueryIsHooked over a raw peer: the handshake request, the request frame
// and the answer's bool, unsigned and signed.
TEST_F(WireBytes, QueryIsHookedRoundTrip) {
  struct Case {
    const char* name;
    int clientMode;
    uint16_t peerBits;
    bool sign;
  } cases[] = {{"unsigned", LRPC_SIGN_DISABLED, 0, false}, {"signed", LRPC_SIGN_REQUIRED, 1, true}};
  // Reply body: id 600, bool true, end.
  Bytes replyBody = {0x58, 0x02, 0x01, 0x01, 0x00};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(dir_, c.peerBits, replyBody, c.sign);
    int code = -1;
    LrpcSession* session = lrpc_open_session(peer.path().c_str(), vxMessageTable(), 5, 5, 5, c.clientMode, &code);
    ASSERT_NE(session, nullptr) << code;
    EXPECT_EQ(lrpc_session_signed(session), c.sign);

    LrpcMessage* request = lrpc_msg_create(600, vxMessageTable(), LRPC_V5_HEADER, &code);
    ASSERT_EQ(lrpc_msg_finish(request), 0);
    uint64_t before = static_cast<uint64_t>(time(nullptr));
    LrpcMessage* reply = lrpc_send_and_wait(session, request, 5, &code);
    uint64_t after = static_cast<uint64_t>(time(nullptr));
    peer.join();

    Bytes hello = {0x05, 0x00, 0x00, 0x00, 0x08, 0x00, static_cast<uint8_t>(c.clientMode), 0x00};
    EXPECT_EQ(hex(peer.handshake), hex(hello));

    ASSERT_EQ(peer.request.size(), 48u + 3u);
    uint32_t sequence = getU32(peer.request, 18);
    uint64_t stamp = getU64(peer.request, 22);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    Bytes body = {0x58, 0x02, 0x00};  // id 600, end
    Bytes expected = c.sign ? signedFrame(getpid(), sequence, stamp, 0, body)
                            : header(getpid(), sequence, stamp, 0, 0, 0, 3);
    if (!c.sign) expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(hex(peer.request), hex(expected));

    ASSERT_NE(reply, nullptr) << code;
    int hooked = 0;
    EXPECT_EQ(lrpc_msg_read_bool(reply, &hooked), 0);
    EXPECT_EQ(hooked, 1);
    lrpc_msg_free(reply);
    lrpc_msg_free(request);
    lrpc_close_session(session);
  }
}

// The daemon's end: its handshake answer and its signed reply frame are
// exactly the tables' bytes, and it takes a hand-assembled signed request.
TEST_F(WireBytes, DaemonEndBothWays) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  lrpctest::PeerConnection server;
  server.conn.fd = fds[1];
  server.conn.table = vxMessageTable();
  server.conn.timeout = 5;

  writeBytes(fds[0], {0x05, 0x00, 0x00, 0x00, 0x08, 0x00, 0x01, 0x00});  // version 5, length 8, signing allowed
  ASSERT_EQ(server.handshake(LRPC_SIGN_ALLOWED), 0);
  Bytes answer, expected;
  ASSERT_TRUE(readExactly(fds[0], answer, 16));
  u32(expected, 1), u32(expected, 0x100000), u16(expected, 16), u32(expected, 0), u16(expected, 1);
  EXPECT_EQ(hex(answer), hex(expected));

  writeBytes(fds[0], signedFrame(4242, 7, 1700000000, 0, {0x58, 0x02, 0x00}));
  ASSERT_TRUE(server.readRequest());
  EXPECT_EQ(server.id, 600);
  EXPECT_EQ(server.header.pid, 4242u);
  EXPECT_EQ(server.header.sequence, 7u);

  server.reply(600, [](MsgWrap& m) { m.writeBool(true); });
  Bytes frame, body;
  ASSERT_TRUE(readExactly(fds[0], frame, 48));
  ASSERT_TRUE(readExactly(fds[0], body, getU32(frame, 44)));
  frame.insert(frame.end(), body.begin(), body.end());
  EXPECT_EQ(hex(frame), hex(signedFrame(4242, 7, getU64(frame, 22), 0, {0x58, 0x02, 0x01, 0x01, 0x00})));
  close(fds[0]);
  close(fds[1]);
}

// A reply signed over other bytes than it carries is refused.
TEST_F(WireBytes, ReplySignedOverOtherBytesIsRefused) {
  Bytes replyBody = {0x58, 0x02, 0x01, 0x01, 0x00};
  RawPeer peer(dir_, 1, replyBody, true, {0x58, 0x02, 0x01, 0x00, 0x00});
  int code = -1;
  LrpcSession* session = lrpc_open_session(peer.path().c_str(), vxMessageTable(), 5, 5, 5, LRPC_SIGN_REQUIRED, &code);
  ASSERT_NE(session, nullptr) << code;
  LrpcMessage* request = lrpc_msg_create(600, vxMessageTable(), LRPC_V5_HEADER, &code);
  ASSERT_EQ(lrpc_msg_finish(request), 0);
  EXPECT_EQ(lrpc_send_and_wait(session, request, 5, &code), nullptr);
  EXPECT_EQ(code, LRPC_ACCESS_DENIED);
  peer.join();
  lrpc_msg_free(request);
  lrpc_close_session(session);
}

// The body of a finished message: header reserve, id, values, end tag.
Bytes bodyOf(LrpcMessage* msg) {
  size_t length = 0;
  const uint8_t* bytes = lrpc_msg_bytes(msg, &length);
  return Bytes(bytes + LRPC_V5_HEADER, bytes + length);
}

// Typed values as their table lays them out, written and read back.
TEST_F(WireBytes, TypedValuesBothWays) {
  int code = 0;
  LrpcMessage* msg = lrpc_msg_create(1700, vxMessageTable(), LRPC_V5_HEADER, &code);
  ASSERT_NE(msg, nullptr);
  const char* set[] = {"a", "bc", nullptr};
  const char* pairs[] = {"k", "v", "key", "", nullptr, nullptr};
  EXPECT_EQ(lrpc_msg_add_string_set(msg, set), 0);
  EXPECT_EQ(lrpc_msg_add_kv_set(msg, pairs), 0);
  EXPECT_EQ(lrpc_msg_add_string(msg, nullptr), 0);
  EXPECT_EQ(lrpc_msg_add_int32(msg, -2), 0);
  ASSERT_EQ(lrpc_msg_finish(msg), 0);

  Bytes b;
  u16(b, 1700);
  u8(b, 7), u32(b, 2), u32(b, 1), text(b, "a"), u32(b, 2), text(b, "bc");
  u8(b, 8), u32(b, 2), u32(b, 1), text(b, "k"), u32(b, 1), text(b, "v"), u32(b, 3), text(b, "key"), u32(b, 0);
  u8(b, 4), u32(b, 0xFFFFFFFFu);
  u8(b, 2), u32(b, 0xFFFFFFFEu);
  u8(b, 0);
  EXPECT_EQ(hex(bodyOf(msg)), hex(b));
  lrpc_msg_free(msg);

  LrpcMessage* in = lrpc_msg_from_body(vxMessageTable(), LRPC_V5_HEADER, b.data(), b.size(), &code);
  ASSERT_NE(in, nullptr) << code;
  uint16_t id = 0;
  EXPECT_EQ(lrpc_msg_id(in, &id), 0);
  EXPECT_EQ(id, 1700);
  char** strings = nullptr;
  ASSERT_EQ(lrpc_msg_read_string_set(in, &strings), 0);
  EXPECT_STREQ(strings[0], "a");
  EXPECT_STREQ(strings[1], "bc");
  EXPECT_EQ(strings[2], nullptr);
  lrpc_free_string_set(strings);
  char** kv = nullptr;
  ASSERT_EQ(lrpc_msg_read_kv_set(in, &kv), 0);
  EXPECT_STREQ(kv[0], "k");
  EXPECT_STREQ(kv[1], "v");
  EXPECT_STREQ(kv[2], "key");
  EXPECT_STREQ(kv[3], "");
  EXPECT_EQ(kv[4], nullptr);
  lrpc_free_kv_set(kv);
  char* none = reinterpret_cast<char*>(1);
  EXPECT_EQ(lrpc_msg_read_string(in, &none), 0);
  EXPECT_EQ(none, nullptr);
  int32_t number = 0;
  EXPECT_EQ(lrpc_msg_read_int32(in, &number), 0);
  EXPECT_EQ(number, -2);
  lrpc_msg_free(in);
}

// An encrypted value: IV length, IV, suite 1, filler, key index, padding
// count, cipher length, DES-CBC cipher text with the key at that index.
TEST_F(WireBytes, EncryptedValueBothWays) {
  // "secret!" and one zero byte under key 3 (1a2b3c4d5e6f7081) and IV 0011223344556677.
  Bytes cipher = {0x05, 0x10, 0x15, 0xb3, 0x32, 0x25, 0xca, 0xfc};
  Bytes b;
  u16(b, 600);
  u8(b, 9), u32(b, 2 + 8 + 8 + 8);
  u16(b, 8);
  for (uint8_t v : {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}) u8(b, v);
  u8(b, 1), u8(b, 0xa5), u16(b, kKeyIndex), u16(b, 1), u16(b, 8);
  b.insert(b.end(), cipher.begin(), cipher.end());
  u8(b, 0);
  int code = 0;
  LrpcMessage* in = lrpc_msg_from_body(vxMessageTable(), LRPC_V5_HEADER, b.data(), b.size(), &code);
  ASSERT_NE(in, nullptr) << code;
  uint8_t* plain = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(lrpc_msg_read_encrypted(in, &plain, &length), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), length), "secret!");
  lrpc_free_secret(plain, length);
  lrpc_msg_free(in);

  // Written: the layout above around a random IV and key index; the cipher
  // text deciphers with that key to the plain text and zero filling.
  LrpcMessage* out = lrpc_msg_create(600, vxMessageTable(), LRPC_V5_HEADER, &code);
  ASSERT_EQ(lrpc_msg_add_encrypted(out, "0123456789", 10), 0);
  ASSERT_EQ(lrpc_msg_finish(out), 0);
  Bytes w = bodyOf(out);
  lrpc_msg_free(out);
  ASSERT_EQ(w.size(), 2u + 1 + 4 + 2 + 8 + 8 + 16 + 1);
  EXPECT_EQ(w[2], 9);
  EXPECT_EQ(getU32(w, 3), 2u + 8 + 8 + 16);
  EXPECT_EQ(w[7] | w[8] << 8, 8);  // IV length
  EXPECT_EQ(w[17], 1);             // suite
  unsigned keyIndex = w[19] | w[20] << 8;
  EXPECT_LT(keyIndex, 16u);
  EXPECT_EQ(w[21] | w[22] << 8, 6);   // padding count
  EXPECT_EQ(w[23] | w[24] << 8, 16);  // cipher length
  EXPECT_EQ(w.back(), 0);

  char keyText[24];
  snprintf(keyText, sizeof keyText, "1a2b3c4d5e6f70%02x", 0x7e + keyIndex);
  DES_cblock key, iv;
  for (int i = 0; i < 8; ++i) {
    unsigned v;
    sscanf(keyText + 2 * i, "%2x", &v);
    key[i] = static_cast<uint8_t>(v);
  }
  memcpy(iv, w.data() + 9, 8);
  DES_key_schedule schedule;
  DES_set_key_unchecked(&key, &schedule);
  uint8_t deciphered[16];
  DES_ncbc_encrypt(w.data() + 25, deciphered, 16, &schedule, &iv, DES_DECRYPT);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(deciphered), 16), std::string("0123456789\0\0\0\0\0\0", 16));
}

}  // namespace
