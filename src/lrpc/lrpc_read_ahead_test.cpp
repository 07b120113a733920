// Frames read through the read-ahead of both ends: two frames in one read, a
// stream split into two reads at every byte, frames longer than the buffer,
// and the whole-frame time-out of a frame whose first bytes are buffered or
// whose pieces come slowly.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lrpc/lrpc.h"
#include "lrpc/lrpc_server.h"
#include "lrpc/lrpc_test_support.h"
#include "lrpc/msg_wrap.h"
#include "qfw/unique_fd.h"

namespace {

using lrpctest::FakePeer;
using lrpctest::PeerConnection;
using lrpctest::TempDir;

// The wire bytes of a frame carrying `msg`, under the given process id and sequence number.
std::string frameOf(const MsgWrap& msg, uint64_t pid, uint32_t sequence) {
  size_t length = 0;
  const uint8_t* bytes = lrpc_msg_bytes(msg.get(), &length);
  std::string frame(reinterpret_cast<const char*>(bytes), length);
  lrpc::FrameHeader h;
  h.pid = pid;
  h.sequence = sequence;
  h.bodyLength = static_cast<uint32_t>(length - LRPC_V5_HEADER);
  lrpc::encodeHeader(h, reinterpret_cast<uint8_t*>(frame.data()));
  return frame;
}

// A VXQueryIsHooked frame: a bool, or a blob when `blob` is not empty.
std::string hookedFrame(uint64_t pid, uint32_t sequence, bool hooked, const std::string& blob = "") {
  MsgWrap msg;
  msg.createRequest(kMsgVXQueryIsHooked, vxMessageTable());
  if (blob.empty()) {
    msg.writeBool(hooked);
  } else {
    msg.writeBlob(blob);
  }
  msg.finish();
  return frameOf(msg, pid, sequence);
}

// A blob longer than the read-ahead, with bytes that differ from place to place.
std::string longBlob() {
  std::string blob(3 * lrpc::ReadAhead::kCapacity + 17, '\0');
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 7 + i / 251);
  return blob;
}

bool sendAll(int fd, const char* p, size_t length) {
  while (length > 0) {
    ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Sends `stream` in two pieces split at `at`; the second goes only once the
// reader has taken every byte of the first, so its read sees the first alone.
bool sendSplit(int fd, const std::string& stream, size_t at) {
  if (!sendAll(fd, stream.data(), at)) return false;
  for (int waited = 0;; ++waited) {
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0 || waited > 50000) return false;
    if (queued == 0) break;
    usleep(100);
  }
  return sendAll(fd, stream.data() + at, stream.size() - at);
}

// Every split point of a stream of `first` bytes followed by a second frame,
// for streams too long to split at every byte: around the header, the buffer
// size and the frame boundary.
std::vector<size_t> splitPoints(size_t first, size_t total) {
  const size_t cap = lrpc::ReadAhead::kCapacity;
  std::vector<size_t> at;
  for (size_t p : {size_t{1}, size_t{LRPC_V5_HEADER} - 1, size_t{LRPC_V5_HEADER}, size_t{LRPC_V5_HEADER} + 1, cap - 1,
                   cap, cap + 1, first - 1, first, first + 1, first + LRPC_V5_HEADER, total - 1})
    if (p > 0 && p < total) at.push_back(p);
  return at;
}

// ---- the daemon's end

struct ServerSide {
  qfw::unique_fd client, daemon;
  lrpc::ServerConnection conn;
  ServerSide() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
    client.reset(fds[0]);
    daemon.reset(fds[1]);
    conn.fd = daemon.get();
    conn.table = vxMessageTable();
    conn.timeout = 5;
  }
  // Reads one request: the code, and its sequence number and body.
  int read(uint32_t& sequence, MsgWrap& request) {
    lrpc::FrameHeader h;
    bool headerRead = false;
    LrpcMessage* raw = nullptr;
    int rc = lrpc::serverReadRequest(conn, h, headerRead, &raw);
    request.attach(raw);
    sequence = h.sequence;
    return rc;
  }
};

// Reads the two requests of `stream` sent in two pieces split at `at`: the
// first carries `blob` (or the bool true when empty), the second false.
void expectTwoRequests(const std::string& stream, size_t at, const std::string& blob) {
  SCOPED_TRACE("split at " + std::to_string(at));
  ServerSide s;
  std::thread writer([&] { EXPECT_TRUE(sendSplit(s.client.get(), stream, at)); });
  uint32_t firstSequence = 0, secondSequence = 0;
  MsgWrap first, second;
  int firstCode = s.read(firstSequence, first);
  int secondCode = s.read(secondSequence, second);
  writer.join();
  ASSERT_EQ(firstCode, 0);
  ASSERT_EQ(secondCode, 0);
  EXPECT_EQ(firstSequence, 7u);
  EXPECT_EQ(secondSequence, 8u);
  if (blob.empty()) {
    EXPECT_TRUE(first.readBool());
  } else {
    EXPECT_EQ(first.readBlob(), blob);
  }
  EXPECT_FALSE(second.readBool());
  EXPECT_FALSE(lrpc::serverHasBufferedRequest(s.conn));
}

TEST(LrpcReadAhead, DaemonReadsTwoRequestsSplitAtEveryByte) {
  const std::string stream = hookedFrame(1, 7, true) + hookedFrame(1, 8, false);
  for (size_t at = 0; at < stream.size(); ++at) expectTwoRequests(stream, at, "");
}

TEST(LrpcReadAhead, DaemonReadsARequestLongerThanTheBufferAndTheOneBehindIt) {
  const std::string blob = longBlob();
  const std::string first = hookedFrame(1, 7, true, blob);
  const std::string stream = first + hookedFrame(1, 8, false);
  expectTwoRequests(stream, 0, blob);
  for (size_t at : splitPoints(first.size(), stream.size())) expectTwoRequests(stream, at, blob);
}

// Two requests in one read: the second is taken from the buffer without
// waiting for the socket, and a third begun there but never finished still
// times out as a whole frame does.
TEST(LrpcReadAhead, BufferedRequestsAreServedAndABufferedPartialFrameStillTimesOut) {
  ServerSide s;
  s.conn.timeout = 1;
  const std::string third = hookedFrame(1, 9, true);
  const std::string stream = hookedFrame(1, 7, true) + hookedFrame(1, 8, false) + third.substr(0, 20);
  ASSERT_TRUE(sendAll(s.client.get(), stream.data(), stream.size()));
  uint32_t sequence = 0;
  MsgWrap a, b, c;
  ASSERT_EQ(s.read(sequence, a), 0);
  EXPECT_TRUE(lrpc::serverHasBufferedRequest(s.conn));
  ASSERT_EQ(s.read(sequence, b), 0);
  EXPECT_EQ(sequence, 8u);
  EXPECT_TRUE(lrpc::serverHasBufferedRequest(s.conn));
  EXPECT_EQ(s.read(sequence, c), LRPC_TIMEOUT);
}

// Each piece of a frame comes within the time-out of the one before, the
// last one after the frame's time-out: the wait for it is bounded by what is
// left of the frame's time, and the frame times out as a whole.
TEST(LrpcReadAhead, AFrameWhosePiecesComeSlowlyTimesOutAsAWhole) {
  ServerSide s;
  s.conn.timeout = 1;
  const std::string frame = hookedFrame(1, 7, true);
  std::thread writer([&] {
    const struct {
      useconds_t after;  // pause before the piece
      size_t from, to;
    } pieces[] = {{0, 0, 10}, {800000, 10, 20}, {600000, 20, frame.size()}};  // at 0, 0.8 and 1.4 s
    for (const auto& p : pieces) {
      usleep(p.after);
      if (!sendAll(s.client.get(), frame.data() + p.from, p.to - p.from)) return;
    }
  });
  uint32_t sequence = 0;
  MsgWrap request;
  EXPECT_EQ(s.read(sequence, request), LRPC_TIMEOUT);
  writer.join();
}

// ---- the client's end

// A daemon that answers each pair of requests at once with both replies,
// the stream split at the points `at` gives, one pair after the other.
FakePeer::Script answeringInPairs(std::vector<size_t> splits, std::string blob) {
  return [splits = std::move(splits), blob = std::move(blob)](PeerConnection& c) {
    if (c.handshake(LRPC_SIGN_DISABLED) != 0) return;
    for (size_t at : splits) {
      if (!c.readRequest()) return;
      std::string stream = hookedFrame(c.header.pid, c.header.sequence, true, blob) +
                           hookedFrame(c.header.pid, c.header.sequence + 1, false);
      if (!sendSplit(c.conn.fd, stream, at) || !c.readRequest()) return;
    }
    c.readRequest();  // until the client leaves
  };
}

struct Asked {
  int code = -1;
  std::string value;  // the blob, or "0"/"1" for the bool
};

Asked askHooked(LrpcSession* s, bool blob) {
  MsgWrap request;
  request.createRequest(kMsgVXQueryIsHooked, vxMessageTable());
  request.finish();
  Asked asked;
  MsgWrap reply(lrpc_send_and_wait(s, request.get(), 5, &asked.code));
  if (reply.get() != nullptr) asked.value = blob ? reply.readBlob() : std::string(reply.readBool() ? "1" : "0");
  return asked;
}

void expectPairs(const std::vector<size_t>& splits, const std::string& blob) {
  TempDir dir;
  FakePeer peer(dir, answeringInPairs(splits, blob));
  int code = 0;
  LrpcSession* s = lrpc_open_session(peer.path().c_str(), vxMessageTable(), 2, 5, 5, LRPC_SIGN_DISABLED, &code);
  ASSERT_NE(s, nullptr) << code;
  for (size_t at : splits) {
    SCOPED_TRACE("split at " + std::to_string(at));
    Asked first = askHooked(s, !blob.empty()), second = askHooked(s, false);
    EXPECT_EQ(first.code, 0);
    EXPECT_EQ(first.value, blob.empty() ? "1" : blob);
    EXPECT_EQ(second.code, 0);
    EXPECT_EQ(second.value, "0");
  }
  lrpc_close_session(s);
}

TEST(LrpcReadAhead, ClientReadsTwoRepliesSplitAtEveryByte) {
  const size_t total = 2 * hookedFrame(0, 0, true).size();
  std::vector<size_t> splits;
  for (size_t at = 0; at < total; ++at) splits.push_back(at);
  expectPairs(splits, "");
}

TEST(LrpcReadAhead, ClientReadsAReplyLongerThanTheBufferAndTheOneBehindIt) {
  const std::string blob = longBlob();
  const size_t first = hookedFrame(0, 0, true, blob).size();
  std::vector<size_t> splits = splitPoints(first, first + hookedFrame(0, 0, false).size());
  splits.insert(splits.begin(), 0);
  expectPairs(splits, blob);
}

}  // namespace
