// Whole reads and writes on a socket pair: bytes already there, bytes that
// come later, a silent peer, a peer that hung up (each on a blocking and a
// non-blocking socket and on a pipe), the receive time-out a read waits
// under, and a write larger than the socket buffer.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lrpc/lrpc_internal.h"
#include "qfw/unique_fd.h"

namespace {

// What a read is done on: a socket in either mode, or a pipe.
struct Transport {
  const char* name;
  bool socket;
  bool nonBlocking;
};
constexpr Transport kTransports[] = {
    {"blocking socket", true, false}, {"non-blocking socket", true, true}, {"pipe", false, false}};

// Our end and the peer's end of a transport.
struct Ends {
  qfw::unique_fd ours, peer;
  explicit Ends(const Transport& t = kTransports[0]) {
    int fds[2];
    int flags = SOCK_CLOEXEC | (t.nonBlocking ? SOCK_NONBLOCK : 0);
    if ((t.socket ? socketpair(AF_UNIX, SOCK_STREAM | flags, 0, fds) : pipe2(fds, O_CLOEXEC)) != 0) abort();
    ours.reset(fds[0]);
    peer.reset(fds[1]);
  }
};

int readText(int fd, size_t length, unsigned timeout, std::string& out, bool socket = true) {
  out.assign(length, '\0');
  return lrpc::readAll(fd, out.data(), length, timeout, socket);
}

TEST(LrpcSocketIo, ReadEndings) {
  struct Case {
    const char* name;
    std::string sent;     // written by the peer before the read
    bool peerCloses;      // the peer hangs up after writing
    size_t wanted;        // bytes asked for
    int code;
  };
  const Case cases[] = {
      {"bytes already there", "hello", false, 5, 0},
      {"last bytes of a peer that hung up", "bye", true, 3, 0},
      {"peer hung up before the whole read", "by", true, 3, LRPC_CLOSED},
      {"silent peer", "", false, 1, LRPC_TIMEOUT},
  };
  for (const Case& c : cases) {
    for (const Transport& t : kTransports) {
      SCOPED_TRACE(std::string(c.name) + ", " + t.name);
      Ends e(t);
      ASSERT_EQ(write(e.peer.get(), c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
      if (c.peerCloses) e.peer.reset();
      std::string got;
      EXPECT_EQ(readText(e.ours.get(), c.wanted, 1, got, t.socket), c.code);
      if (c.code == 0) {
        EXPECT_EQ(got, c.sent);
      }
    }
  }
}

// A partial read answers 0 and the count; a failing one the code, as readAll does.
TEST(LrpcSocketIo, ReadSomeKeepsTheCountApartFromTheCode) {
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.name);
    Ends e(t);
    ASSERT_EQ(write(e.peer.get(), "abc", 3), 3);
    e.peer.reset();
    char buffer[8];
    lrpc::ReceiveTimeout timeout;
    size_t got = 0;
    EXPECT_EQ(lrpc::readSome(e.ours.get(), buffer, sizeof buffer, 1, t.socket, timeout, &got), 0);
    EXPECT_EQ(got, 3u);
    got = 99;
    EXPECT_EQ(lrpc::readSome(e.ours.get(), buffer, sizeof buffer, 1, t.socket, timeout, &got), LRPC_CLOSED);
    EXPECT_EQ(got, 99u);
  }
}

TEST(LrpcSocketIo, BytesThatComeLaterAndInPiecesAreWaitedFor) {
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.name);
    Ends s(t);
    std::thread peer([&] {
      for (const char* piece : {"ab", "cd", "e"}) {
        usleep(20000);
        if (write(s.peer.get(), piece, strlen(piece)) < 0) return;
      }
    });
    std::string got;
    EXPECT_EQ(readText(s.ours.get(), 5, 5, got, t.socket), 0);
    EXPECT_EQ(got, "abcde");
    peer.join();
  }
}

// A read waits in the read itself, bounded by the socket's receive time-out,
// and not in poll; a read without limit clears the limit of the read before.
TEST(LrpcSocketIo, AReadWaitsUnderTheSocketsReceiveTimeout) {
  Ends s;
  for (unsigned timeout : {3u, 0u}) {
    SCOPED_TRACE("time-out " + std::to_string(timeout));
    std::thread peer([&] {
      usleep(20000);
      EXPECT_EQ(write(s.peer.get(), "x", 1), 1);
    });
    std::string got;
    EXPECT_EQ(readText(s.ours.get(), 1, timeout, got), 0);
    peer.join();
    struct timeval tv = {};
    socklen_t length = sizeof tv;
    ASSERT_EQ(getsockopt(s.ours.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, &length), 0);
    long long ms = tv.tv_sec * 1000LL + tv.tv_usec / 1000;
    if (timeout == 0) {
      EXPECT_EQ(ms, 0);
    } else {
      EXPECT_GT(ms, 0);
      EXPECT_LE(ms, timeout * 1000LL);
    }
  }
}

TEST(LrpcSocketIo, WriteLargerThanTheBufferWaitsForTheReader) {
  Ends s;
  std::vector<char> data(4 << 20, 'x');
  std::thread reader([&] {
    std::vector<char> sink(data.size());
    usleep(20000);
    lrpc::readAll(s.peer.get(), sink.data(), sink.size(), 0, true);
  });
  EXPECT_EQ(lrpc::writeAll(s.ours.get(), data.data(), data.size(), 5, true), 0);
  reader.join();
  // The descriptor's own mode is left as it was.
  EXPECT_EQ(fcntl(s.ours.get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(LrpcSocketIo, WriteToAPeerThatHungUpIsClosedNotASignal) {
  Ends s;
  s.peer.reset();
  EXPECT_EQ(lrpc::writeAll(s.ours.get(), "x", 1, 1, true), LRPC_CLOSED);
  EXPECT_EQ(lrpc::writeAll(s.ours.get(), "x", 1, 0, true), LRPC_CLOSED);
}

}  // namespace
