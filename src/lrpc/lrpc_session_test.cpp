// Sessions against a scriptable fake daemon on a Unix socket: connect
// failures, handshake negotiation, how both ends wait, every reply check of
// an exchange, the challenge answer, and the client class on top.
#include <fcntl.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "config/properties2.h"
#include "lrpc/lrpc.h"
#include "lrpc/lrpc2_client.h"
#include "lrpc/lrpc_test_support.h"
#include "lrpc/nss_query.h"
#include "qfw/exceptions.h"

namespace {

using lrpctest::FakePeer;
using lrpctest::PeerConnection;
using lrpctest::TempDir;

// Deleter that lets unique_ptr close sessions at scope end, including when an ASSERT leaves the
// test early.
struct SessionCloser {
  void operator()(LrpcSession* s) const { lrpc_close_session(s); }
};
using SessionPtr = std::unique_ptr<LrpcSession, SessionCloser>;

// Connect time-out 2 seconds, exchange time-out 3 seconds, protocol version 5.
SessionPtr open(const std::string& path, int mode, int* code) {
  return SessionPtr(lrpc_open_session(path.c_str(), vxMessageTable(), 2, 3, 5, mode, code));
}

// Sends VXQueryIsHooked; returns the code and the bool of the reply (-1 without one).
std::pair<int, int> askHooked(LrpcSession* s) {
  MsgWrap request;
  request.createRequest(kMsgVXQueryIsHooked, vxMessageTable());
  request.finish();
  int code = -1;
  MsgWrap reply(lrpc_send_and_wait(s, request.get(), 3, &code));
  // The value stays -1 when no reply came back, for example after an error code.
  int value = -1;
  if (reply.get() != nullptr) value = reply.readBool();
  return {code, value};
}

// A peer that answers every VXQueryIsHooked with `hooked` until the client leaves.
FakePeer::Script answering(bool hooked, int mode = LRPC_SIGN_DISABLED) {
  // Captures by copy because the script runs after answering has returned.
  return [=](PeerConnection& c) {
    if (c.handshake(mode) != 0) return;
    while (c.readRequest()) c.reply(c.id, [&](MsgWrap& m) { m.writeBool(hooked); });
  };
}

TEST(LrpcSession, ConnectFailures) {
  TempDir dir;
  int code = 0;
  // A relative name fails the absolute-path check before any socket is made.
  EXPECT_EQ(open("audit", 0, &code), nullptr);
  EXPECT_EQ(code, LRPC_NOPATH);
  // Connecting to a path with no socket fails with an error other than EAGAIN or EINPROGRESS,
  // which gives LRPC_SOCKET_ERROR.
  EXPECT_EQ(open(dir.file("missing"), 0, &code), nullptr);
  EXPECT_EQ(code, LRPC_SOCKET_ERROR);

  // A listener that never accepts: once its backlog is full, connecting waits for the time-out.
  std::string path = dir.file("busy");
  qfw::unique_fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Backlog 0: the non-blocking connects below fill the queue until one fails, with at most 64
  // tries.
  ASSERT_EQ(listen(listener.get(), 0), 0);
  std::vector<qfw::unique_fd> fillers;
  for (int i = 0; i < 64; ++i) {
    qfw::unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
    fillers.push_back(std::move(fd));
  }
  // Only 8 bytes, so the EINPROGRESS and SendWait messages must be cut short to fit with their
  // terminator.
  char diag[8] = "";
  EXPECT_EQ(lrpc_open_session(path.c_str(), vxMessageTable(), 1, 1, diag, sizeof diag, 5, 0, &code), nullptr);
  EXPECT_EQ(code, LRPC_CONNECT_TIMEOUT);
  EXPECT_LT(strlen(diag), sizeof diag);

  // The same full backlog, reached through the client class with a 1-second connect time-out,
  // shows up as timedOut().
  CProperties2 props;
  dir.write("conf", "vxd.socket = busy\nlrpc.connect.timeout = 1\n");
  props.load(dir.file("conf"));
  Lrpc2Client client(&props, dir.path());
  EXPECT_FALSE(client.connect());
  EXPECT_TRUE(client.timedOut());
}

TEST(LrpcSession, ExchangeAdvancesTheSequenceAndKeepsTheProcessId) {
  TempDir dir;
  std::vector<lrpc::FrameHeader> seen;
  FakePeer peer(dir, [&](PeerConnection& c) {
    if (c.handshake(LRPC_SIGN_DISABLED) != 0) return;
    while (c.readRequest()) {
      seen.push_back(c.header);
      c.reply(c.id, [](MsgWrap& m) { m.writeBool(true); });
    }
  });
  int code = 0;
  SessionPtr s = open(peer.path(), LRPC_SIGN_DISABLED, &code);
  ASSERT_NE(s, nullptr) << code;
  EXPECT_EQ(askHooked(s.get()), std::make_pair(0, 1));
  EXPECT_EQ(askHooked(s.get()), std::make_pair(0, 1));
  // Closing ends the peer's read loop. Both entries are already in seen, because the peer records
  // each request before it sends the reply the client got.
  s.reset();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].sequence, seen[0].sequence + 1);
  EXPECT_EQ(seen[0].pid, static_cast<uint64_t>(getpid()));
  // Flags stay 0 with signing off and no one-way request.
  EXPECT_EQ(seen[0].flags, 0);
}

// This process's socket whose own name is `self` and whose peer's is `peer`
// (empty: unnamed); -1 when there is none.
int socketNamed(const std::string& self, const std::string& peer) {
  // Asks for the descriptor's own name or its peer's name. An unnamed socket gives an empty
  // sun_path, which matches an empty `name`.
  auto nameIs = [](int fd, const std::string& name, bool own) {
    sockaddr_un addr = {};
    socklen_t length = sizeof addr;
    int rc = own ? getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length)
                 : getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    return rc == 0 && addr.sun_family == AF_UNIX && name == addr.sun_path;
  };
  // Each open descriptor is tried; ones that are not Unix sockets fail getsockname or getpeername
  // and are skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    if (nameIs(fd, self, true) && nameIs(fd, peer, false)) return fd;
  }
  return -1;
}

// Both ends wait for the other in the read itself, on a blocking socket
// bounded by its receive time-out: the exchange's on the client, the frame's
// on the daemon. A poll before each read costs a tenth of a round trip.
TEST(LrpcSession, BothEndsWaitInRecvUnderTheirTimeOuts) {
  TempDir dir;
  FakePeer peer(dir, answering(true));
  int code = 0;
  SessionPtr s = open(peer.path(), LRPC_SIGN_DISABLED, &code);
  ASSERT_NE(s, nullptr) << code;
  EXPECT_EQ(askHooked(s.get()), std::make_pair(0, 1));
  const struct {
    const char* name;
    std::string self, peer;
    long long ms;  // the time-out, at most
  } ends[] = {{"client", "", peer.path(), 3000}, {"daemon", peer.path(), "", 5000}};
  for (const auto& end : ends) {
    SCOPED_TRACE(end.name);
    int fd = socketNamed(end.self, end.peer);
    ASSERT_GE(fd, 0);
    // The socket must be blocking, so the wait happens in recv under SO_RCVTIMEO.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    struct timeval tv = {};
    socklen_t length = sizeof tv;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &length), 0);
    long long ms = tv.tv_sec * 1000LL + tv.tv_usec / 1000;
    EXPECT_GT(ms, 0);
    EXPECT_LE(ms, end.ms);
  }
}

TEST(LrpcSession, ReplyChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(PeerConnection&)> answer;
    int code;
  };
  // Answers with a one-bool reply and hands `tweak` to reply, which the cases use to change single
  // header fields.
  auto withHeader = [](std::function<void(lrpc::FrameHeader&)> tweak) {
    return [tweak](PeerConnection& c) { c.reply(c.id, [](MsgWrap& m) { m.writeBool(true); }, tweak); };
  };
  // Each case breaks one field, and the expected code shows which check fires. "magic before
  // sequence" breaks two fields and shows the magic check runs first.
  const Case cases[] = {
      {"byte-swapped magic", withHeader([](lrpc::FrameHeader& h) { h.magic = __builtin_bswap32(LRPC_MAGIC); }),
       LRPC_BAD_MAGIC},
      {"header length", withHeader([](lrpc::FrameHeader& h) { h.headerLength = 34; }), LRPC_BAD_HEADER_LENGTH},
      {"version", withHeader([](lrpc::FrameHeader& h) { h.version = 4; }), LRPC_VERSION},
      {"process id", withHeader([](lrpc::FrameHeader& h) { h.pid += 1; }), LRPC_PID_MISMATCH},
      {"sequence", withHeader([](lrpc::FrameHeader& h) { h.sequence += 1; }), LRPC_SEQUENCE},
      {"magic before sequence",
       withHeader([](lrpc::FrameHeader& h) {
         h.magic = 0;
         h.sequence += 1;
       }),
       LRPC_BAD_MAGIC},
      {"status", [](PeerConnection& c) { c.replyEmpty(LRPC_AUTH_FAILED); }, LRPC_AUTH_FAILED},
      {"empty body", [](PeerConnection& c) { c.replyEmpty(0); }, LRPC_BAD_LENGTH},
      {"body over the maximum",
       withHeader([](lrpc::FrameHeader& h) { h.bodyLength = LRPC_DEFAULT_MAX_BODY + 1; }), LRPC_BAD_LENGTH},
      {"tag 0 not last",
       [](PeerConnection& c) {
         uint8_t frame[LRPC_V5_HEADER + 6] = {};
         uint8_t body[] = {0x58, 0x02, 0, 1, 1, 0};
         memcpy(frame + LRPC_V5_HEADER, body, sizeof body);
         c.sendFrame(frame, sizeof body, {}, true);
       },
       LRPC_SOCKET_ERROR},
      {"string past the end",
       [](PeerConnection& c) {
         uint8_t frame[LRPC_V5_HEADER + 9] = {};
         uint8_t body[] = {0x58, 0x02, 4, 9, 0, 0, 0, 'a', 0};
         memcpy(frame + LRPC_V5_HEADER, body, sizeof body);
         c.sendFrame(frame, sizeof body, {}, true);
       },
       LRPC_SOCKET_ERROR},
  };
  // A fresh directory and peer per case, so one case's leftover connection cannot change the next.
  for (const Case& c : cases) {
    TempDir dir;
    FakePeer peer(dir, [&](PeerConnection& pc) {
      if (pc.handshake(LRPC_SIGN_DISABLED) == 0 && pc.readRequest()) c.answer(pc);
    });
    int code = 0;
    SessionPtr s = open(peer.path(), LRPC_SIGN_DISABLED, &code);
    ASSERT_NE(s, nullptr) << c.name;
    EXPECT_EQ(askHooked(s.get()).first, c.code) << c.name;
  }
}

// The peer's announced maximum bounds what the client sends; what it takes
// in stays within the protocol's 1 MiB, so a peer announcing 3 GB cannot make
// the client reserve them.
TEST(LrpcSession, ReplyBodyStaysWithinOneMiBWhateverThePeerAnnounces) {
  TempDir dir;
  FakePeer peer(dir, [](PeerConnection& pc) {
    // A huge maximum in the handshake, so only the client's own 1 MiB bound can refuse the
    // 0xC0000000 body.
    pc.conn.maxBody = 0xF0000000u;
    if (pc.handshake(LRPC_SIGN_DISABLED) != 0 || !pc.readRequest()) return;
    pc.reply(pc.id, [](MsgWrap& m) { m.writeBool(true); },
             [](lrpc::FrameHeader& h) { h.bodyLength = 0xC0000000u; });
  });
  int code = 0;
  SessionPtr s = open(peer.path(), LRPC_SIGN_DISABLED, &code);
  ASSERT_NE(s, nullptr) << code;
  EXPECT_EQ(askHooked(s.get()).first, LRPC_BAD_LENGTH);
}

TEST(LrpcSession, UnsignedOrForgedReplyOnASignedSessionIsDeniedAndClosesIt) {
  // Without forgery the reply comes unsigned on a signing session; with forgery it is signed but
  // fails the signature check. Both end in LRPC_ACCESS_DENIED.
  for (bool forge : {false, true}) {
    TempDir dir;
    lrpctest::useFreshKeys(dir);
    FakePeer peer(dir, [&](PeerConnection& c) {
      if (c.handshake(LRPC_SIGN_REQUIRED) != 0 || !c.readRequest()) return;
      c.forgery = forge ? 1 : 0;
      c.reply(c.id, [](MsgWrap& m) { m.writeBool(true); }, {}, /*sign=*/forge);
    });
    int code = 0;
    SessionPtr s = open(peer.path(), LRPC_SIGN_ALLOWED, &code);
    ASSERT_NE(s, nullptr) << code;
    ASSERT_TRUE(lrpc_session_signed(s.get()));
    EXPECT_EQ(askHooked(s.get()).first, LRPC_ACCESS_DENIED) << forge;
    // The denial closed the descriptors, so the next exchange stops at the descriptor check.
    EXPECT_EQ(askHooked(s.get()).first, LRPC_SOCKET_ERROR) << "session closed after 425";
  }
}

TEST(LrpcSession, ChallengeIsAnsweredUnderTheSameSequenceNumber) {
  TempDir dir;
  std::vector<std::pair<uint16_t, uint32_t>> seen;  // id, sequence
  FakePeer peer(dir, [&](PeerConnection& c) {
    if (c.handshake(LRPC_SIGN_DISABLED) != 0) return;
    while (c.readRequest()) {
      seen.emplace_back(c.id, c.header.sequence);
      if (c.id == kMsgProcessAuthChallenge2) {
        EXPECT_EQ(lrpc_msg_read_bool(c.request.get(), nullptr), LRPC_MSG_END) << "the answer carries no values";
        c.reply(kMsgVXQueryIsHooked, [](MsgWrap& m) { m.writeBool(true); });
      } else {
        // Every first request gets a challenge in reply. The second request the peer sees is the
        // client's empty answer, which it answers with the real reply.
        c.reply(kMsgProcessAuthChallenge2);
      }
    }
  });
  int code = 0;
  SessionPtr s = open(peer.path(), LRPC_SIGN_DISABLED, &code);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(askHooked(s.get()), std::make_pair(0, 1));
  EXPECT_EQ(askHooked(s.get()), std::make_pair(0, 1));
  s.reset();
  ASSERT_EQ(seen.size(), 4u);
  // Entries: request, answer under the same sequence number, next request one higher, its answer
  // under that same number. So each exchange advances the sequence once, however many challenges
  // it met.
  EXPECT_EQ(seen[0], std::make_pair(uint16_t{600}, seen[0].second));
  EXPECT_EQ(seen[1], std::make_pair(uint16_t{3}, seen[0].second));
  EXPECT_EQ(seen[2].second, seen[0].second + 1);
  EXPECT_EQ(seen[3].second, seen[2].second);
}

TEST(LrpcSession, SigningNegotiationOnBothSides) {
  // client mode x peer mode -> client code, signing on
  struct Case {
    int client, peer, code;
    bool on;
  };
  // Here the modes double as the signing bits each side sends. Example: client 2 against peer 0
  // sees no peer bits and gets LRPC_SIGNING_REFUSED.
  const Case cases[] = {
      {0, 0, 0, false}, {0, 1, 0, false}, {0, 2, LRPC_ACCESS_DENIED, false},
      {1, 0, 0, false}, {1, 1, 0, true},  {1, 2, 0, true},
      {2, 0, LRPC_SIGNING_REFUSED, false}, {2, 1, 0, true}, {2, 2, 0, true},
  };
  TempDir keys;
  lrpctest::useFreshKeys(keys);
  for (const Case& c : cases) {
    // Starting from the opposite of the expected value proves the function writes *signingOn on
    // every path, failures included.
    bool on = !c.on;
    EXPECT_EQ(lrpc::clientNegotiate(c.client, static_cast<uint16_t>(c.peer), &on), c.code) << c.client << c.peer;
    EXPECT_EQ(on, c.on);
    bool peerOn = !c.on;
    // The peer refuses exactly what the client would refuse, with the same code.
    EXPECT_EQ(lrpc::peerNegotiate(c.peer, static_cast<uint16_t>(c.client), &peerOn), c.code) << c.client << c.peer;
    EXPECT_EQ(peerOn, c.on) << c.client << c.peer;

    // Over a socket: a refusal arrives as the handshake status; a good session exchanges.
    TempDir dir;
    // The same modes over a real handshake; a refusal reaches the client as the handshake status.
    FakePeer peer(dir, answering(true, c.peer));
    int code = 0;
    SessionPtr s = open(peer.path(), c.client, &code);
    if (c.code != 0) {
      EXPECT_EQ(s, nullptr);
      EXPECT_EQ(code, c.code) << c.client << c.peer;
      continue;
    }
    ASSERT_NE(s, nullptr) << code;
    EXPECT_EQ(lrpc_session_signed(s.get()), c.on);
    EXPECT_EQ(askHooked(s.get()), std::make_pair(0, 1)) << c.client << c.peer;
  }
}

TEST(LrpcSession, SigningWithoutAKeyFileFailsToOpen) {
  TempDir dir;
  // The peer's keys are default-constructed; only the client's key file path is missing.
  auto peerKeys = std::make_shared<lrpc::Keys>();
  FakePeer peer(dir, [&](PeerConnection& c) {
    c.conn.keys = peerKeys;  // the peer has keys, the client has none
    c.handshake(LRPC_SIGN_ALLOWED);
  });
  lrpc_keys_set_path(dir.file("absent.keys").c_str());
  int code = 0;
  EXPECT_EQ(open(peer.path(), LRPC_SIGN_REQUIRED, &code), nullptr);
  EXPECT_EQ(code, LRPC_FILE_ERROR);
  // The key-loading error text names the missing file.
  EXPECT_NE(std::string(lrpc_keys_error()).find("absent.keys"), std::string::npos);
}

// ---- Lrpc2Client --------------------------------------------------------------

struct ClientFixture {
  TempDir dir;
  CProperties2 props;
  explicit ClientFixture(const std::string& config = "") {
    dir.write("conf", config);
    props.load(dir.file("conf"));
  }
};

TEST(Lrpc2Client, ConfigurationKeysAndDefaults) {
  // Empty values fall back to the defaults checked below: 30, 60, 300 and 5 seconds, socket name
  // audit, and signing mode 0.
  ClientFixture empty("lrpc2.timeout =\nlrpc.connect.timeout =\n");
  Lrpc2Client a(&empty.props, "/var/quorvanevx");
  EXPECT_EQ(a.defaultTimeout(), 30u);
  EXPECT_EQ(a.spoolQueryTimeout(), 60u);
  EXPECT_EQ(a.rebindTimeout(), 300u);
  EXPECT_EQ(a.connectTimeout(), 5u);
  EXPECT_EQ(a.socketPath(), "/var/quorvanevx/audit");
  EXPECT_EQ(a.configuredSigningMode(), 0);

  // Shows that keys match in any case (LRPC2.TIMEOUT) and that "Required" maps to signing mode 2.
  ClientFixture set(
      "LRPC2.TIMEOUT = 7\nlrpc2.spool.query.timeout = 8\nlrpc2.rebind.timeout = 9\nvxd.socket = other\n"
      "lrpc.connect.timeout = 2\nlrpc2.message.signing = Required\n");
  Lrpc2Client b(&set.props, "/var/quorvanevx");
  EXPECT_EQ(b.defaultTimeout(), 7u);
  EXPECT_EQ(b.spoolQueryTimeout(), 8u);
  EXPECT_EQ(b.rebindTimeout(), 9u);
  EXPECT_EQ(b.connectTimeout(), 2u);
  EXPECT_EQ(b.socketPath(), "/var/quorvanevx/other");
  EXPECT_EQ(b.configuredSigningMode(), 2);

  // The socket is a name inside the folder: anything else gives the default.
  for (const char* refused : {"../run/other", "/run/other", "..", "."}) {
    ClientFixture outside(std::string("vxd.socket = ") + refused + "\n");
    EXPECT_EQ(Lrpc2Client(&outside.props, "/var/quorvanevx").socketPath(), "/var/quorvanevx/audit") << refused;
  }
}

TEST(Lrpc2Client, SendWithoutSessionAndPingFailure) {
  ClientFixture f;
  Lrpc2Client client(&f.props, f.dir.path());
  MsgWrap request, reply;
  request.createRequest(kMsgVXPing, vxMessageTable());
  request.finish();
  try {
    client.send(request, reply);
    FAIL();
  } catch (const qfw::SystemException& e) {
    EXPECT_STREQ(e.what(), "Can't send an lrpc2 message yet, not connected");
  }
  // With no daemon listening, connect fails at once without counting as a time-out.
  EXPECT_FALSE(client.connect());
  EXPECT_FALSE(client.timedOut());

  // A daemon that hangs up on every request: VXPing answers false, nothing thrown.
  FakePeer peer(f.dir, [](PeerConnection& c) {
    if (c.handshake(0) == 0) c.readRequest();
  });
  ASSERT_TRUE(client.connect());
  // The daemon closes after reading the request; VXPing turns that failure into false.
  EXPECT_FALSE(client.VXPing(2));
}

// Waits until the client hangs up (or 5 seconds pass) without answering.
void waitForHangUp(PeerConnection& c) {
  // Reads and discards until the client closes, a read fails, or 5 seconds pass with no data.
  struct pollfd p = {c.conn.fd, POLLIN, 0};
  char byte;
  while (poll(&p, 1, 5000) > 0 && read(c.conn.fd, &byte, 1) > 0) {
  }
}

// A daemon that stalls in the handshake or on a request: both end in 409,
// the first as a timed-out connect, the second as the exchange's error.
TEST(Lrpc2Client, StalledDaemonTimesOut) {
  ClientFixture f;
  Lrpc2Client client(&f.props, f.dir.path());
  {
    // This peer never answers the handshake, so the 1-second handshake read times out and connect
    // reports timedOut().
    FakePeer peer(f.dir, waitForHangUp);
    EXPECT_FALSE(client.connect(1));
    EXPECT_TRUE(client.timedOut());
  }
  // Removes the first peer's socket file so the path is free for the second peer to bind.
  unlink(f.dir.file("audit").c_str());
  FakePeer peer(f.dir, [](PeerConnection& c) {
    if (c.handshake(0) == 0) waitForHangUp(c);
  });
  ASSERT_TRUE(client.connect(1));
  EXPECT_FALSE(client.timedOut());
  MsgWrap request, reply;
  request.createRequest(kMsgVXQueryIsHooked, vxMessageTable());
  request.finish();
  try {
    client.send(request, reply, 1);
    FAIL();
  } catch (const qfw::IOException& e) {
    // This time the handshake succeeds, so the stall hits the exchange and surfaces as an
    // IOException carrying LRPC_TIMEOUT.
    EXPECT_EQ(e.code(), LRPC_TIMEOUT);
    EXPECT_STREQ(e.what(), "Unable to send lrpc2 message: 409 (Timeout during operation)");
  }
  client.disconnect();
}

TEST(Lrpc2Client, SequenceMismatchReconnectsOnce) {
  for (int mismatches : {1, 2}) {
    ClientFixture f("vxd.socket = alt\n");
    FakePeer peer(f.dir, [&, n = 0](PeerConnection& c) mutable {
      if (c.handshake(0) != 0) return;
      while (c.readRequest()) {
        // The first `mismatches` replies carry a sequence shifted by 7, which fails the client's
        // sequence check.
        bool wrong = n++ < mismatches;
        c.reply(c.id, [](MsgWrap& m) { m.writeBool(true); },
                [&](lrpc::FrameHeader& h) { h.sequence += wrong ? 7 : 0; });
      }
    }, "alt");
    Lrpc2Client client(&f.props, f.dir.path());
    ASSERT_TRUE(client.connect());
    if (mismatches == 1) {
      EXPECT_TRUE(client.VXQueryIsHooked());
    } else {
      try {
        client.VXQueryIsHooked();
        FAIL();
      } catch (const qfw::IOException& e) {
        EXPECT_STREQ(e.what(), "Unable to send lrpc2 message: 423 (Message sequence number mismatch)");
      }
    }
    client.disconnect();
    // One mismatch is retried on a new connection and succeeds; two fail after that single
    // reconnect. Both cases open exactly 2 connections.
    EXPECT_EQ(peer.connections(), 2);
  }
}

TEST(Lrpc2Client, ReconnectFailureIsReported) {
  ClientFixture f;
  std::string socketPath = f.dir.file("audit");
  // The daemon goes away while answering with a wrong sequence number.
  FakePeer peer(f.dir, [&](PeerConnection& c) {
    if (c.handshake(0) != 0 || !c.readRequest()) return;
    // Removing the socket file before replying leaves nothing to reconnect to after the sequence
    // mismatch.
    unlink(socketPath.c_str());
    c.reply(c.id, {}, [](lrpc::FrameHeader& h) { h.sequence += 1; });
  });
  Lrpc2Client client(&f.props, f.dir.path());
  ASSERT_TRUE(client.connect());
  try {
    client.VXQueryIsHooked();
    FAIL();
  } catch (const qfw::IOException& e) {
    EXPECT_STREQ(e.what(), "Unable to send lrpc2 message: (Failed to reconnect)");
  }
  // After the failed reconnect the client reports itself not connected.
  EXPECT_FALSE(client.connected());
}

TEST(MsgWrap, ReaderAndWriterTexts) {
  MsgWrap m;
  m.createRequest(kMsgVXPing, vxMessageTable());
  m.writeString("");
  m.writeString("text");
  m.writeStringSet({"a", ""});
  m.writeKeyValuePairs({{"k", ""}, {"", "v"}});
  m.finish();
  // Writing to a finished message throws.
  EXPECT_THROW(m.writeBool(true), qfw::SystemException);
  char* raw = nullptr;
  ASSERT_EQ(lrpc_msg_read_string(m.get(), &raw), 0);
  // The raw reader shows that an empty string is sent as a null string, yet readString gives ""
  // for it, as the set and pair entries show.
  EXPECT_EQ(raw, nullptr) << "empty text goes out as a null string";
  EXPECT_EQ(m.readString(), "text");
  EXPECT_EQ(m.readStringSet(), (MsgWrap::StringSet{"a", ""}));
  EXPECT_EQ(m.readKeyValuePairs(), (MsgWrap::KeyValuePairs{{"k", ""}, {"", "v"}}));
  try {
    m.readBool();
    FAIL();
  } catch (const qfw::EndOfFileException& e) {
    // Reading past the last value throws EndOfFileException with code 0.
    EXPECT_STREQ(e.what(), "No more data while reading bool");
    EXPECT_EQ(e.code(), 0);
  }

  MsgWrap s;
  s.createRequest(kMsgVXPing, vxMessageTable());
  s.writeString("x");
  s.finish();
  try {
    // A type mismatch (Int32 asked, string present) throws SystemException instead of
    // EndOfFileException.
    s.readInt32();
    FAIL();
  } catch (const qfw::SystemException& e) {
    EXPECT_STREQ(e.what(), "Error reading Int32 from request message");
  }
  EXPECT_THROW(MsgWrap().createRequest(32, vxMessageTable()), qfw::SystemException);
}

TEST(MsgWrap, RecordLists) {
  MsgWrap none;
  none.createRequest(kMsgVXQueryConnectionStatistics, vxMessageTable());
  none.finish();
  // A message with no records yields an empty list, not an exception.
  EXPECT_TRUE(none.readConnectionInfoList()->empty());

  MsgWrap two;
  two.createRequest(kMsgVXQuerySpoolInfo, vxMessageTable());
  // Each spool record is read back as four values: name, two bools and a text.
  for (const char* name : {"main", "at"}) {
    two.writeString(name);
    two.writeBool(true);
    two.writeBool(false);
    two.writeString("ok");
  }
  two.finish();
  auto spools = two.readSpoolInfoList();
  ASSERT_EQ(spools->size(), 2u);
  EXPECT_EQ(spools->back()->spoolName, "at");
  EXPECT_TRUE(spools->front()->flag1);

  MsgWrap bad;
  bad.createRequest(kMsgVXQueryConnectionStatistics, vxMessageTable());
  bad.writeString("");
  bad.finish();
  try {
    bad.readConnectionInfoList();
    FAIL();
  } catch (const qfw::SystemException& e) {
    // A connection record with an empty first string is refused with this message.
    EXPECT_STREQ(e.what(), "hostPortSpn may not be empty");
  }
}

TEST(MsgWrap, PasswordDropsItsTerminator) {
  TempDir dir;
  lrpctest::useFreshKeys(dir);
  MsgWrap m;
  m.createRequest(kMsgVXPing, vxMessageTable());
  // The length 6 includes the terminating zero, which readPassword drops.
  ASSERT_EQ(lrpc_msg_add_encrypted(m.get(), "pw123", 6), 0);
  m.finish();
  EXPECT_EQ(m.readPassword(), "pw123");
  // The password is the message's only value, so a second read hits the end.
  EXPECT_THROW(m.readPassword(), qfw::EndOfFileException);
}

// ---- IsNSSHookedByDaemon ------------------------------------------------------

TEST(NssQuery, ContainerReadsLocallyAndNeverAsksTheDaemon) {
  ClientFixture f;
  f.dir.write("cgroup-docker", "0::/system.slice/docker-1234.scope\n");
  f.dir.write("cgroup-host", "0::/user.slice/user-0.slice/session-1.scope\n");
  FakePeer peer(f.dir, answering(false));
  Lrpc2Client client(&f.props, f.dir.path());
  int localReads = 0;
  auto local = [&] { return ++localReads > 0; };
  // A cgroup naming docker reads locally, and no connection is ever made.
  EXPECT_TRUE(IsNSSHookedByDaemon(local, client, f.dir.file("cgroup-docker").c_str()));
  EXPECT_EQ(peer.connections(), 0);
  // A host cgroup, and a cgroup file that does not exist, both ask the daemon, which answers
  // false; localReads shows the local reader ran only once.
  EXPECT_FALSE(IsNSSHookedByDaemon(local, client, f.dir.file("cgroup-host").c_str()));
  EXPECT_FALSE(IsNSSHookedByDaemon(local, client, f.dir.file("no-cgroup").c_str()));
  EXPECT_EQ(localReads, 1);
  EXPECT_FALSE(client.connected()) << "disconnected after the query";
  EXPECT_TRUE(IsRunningInContainer(f.dir.file("cgroup-docker").c_str()));
  f.dir.write("cgroup-docker2", "12:cpu:/docker/abcdef\n");
  EXPECT_TRUE(IsRunningInContainer(f.dir.file("cgroup-docker2").c_str()));
}

TEST(NssQuery, DaemonDownAndChallengedQuery) {
  ClientFixture f;
  Lrpc2Client client(&f.props, f.dir.path());
  try {
    // With no daemon, the query throws instead of falling back to the local reader.
    IsNSSHookedByDaemon([] { return true; }, client, "/nonexistent");
    FAIL();
  } catch (const qfw::SystemException& e) {
    EXPECT_STREQ(e.what(), "Query NSS status from vxd failed");
  }
  FakePeer peer(f.dir, [](PeerConnection& c) {
    if (c.handshake(0) != 0) return;
    while (c.readRequest()) {
      if (c.id == kMsgProcessAuthChallenge2) {
        c.reply(kMsgVXQueryIsHooked, [](MsgWrap& m) { m.writeBool(true); });
      } else {
        c.reply(kMsgProcessAuthChallenge2);
      }
    }
  });
  // A challenge followed by the real reply yields the daemon's true, not the local reader's false.
  EXPECT_TRUE(IsNSSHookedByDaemon([] { return false; }, client, "/nonexistent"));
}

TEST(NssQuery, ReplyWithoutTheBool) {
  ClientFixture f;
  FakePeer peer(f.dir, [](PeerConnection& c) {
    // The reply has an empty body, so reading the bool hits the end of the data.
    if (c.handshake(0) == 0 && c.readRequest()) c.reply(c.id);
  });
  Lrpc2Client client(&f.props, f.dir.path());
  try {
    IsNSSHookedByDaemon([] { return true; }, client, "/nonexistent");
    FAIL();
  } catch (const qfw::EndOfFileException& e) {
    EXPECT_STREQ(e.what(), "No more data while reading bool");
  }
  // The failed query still leaves the client disconnected.
  EXPECT_FALSE(client.connected());
}

}  // namespace

namespace {

// Older protocol versions: short handshakes and headers, checked by a raw peer.
TEST(LrpcSession, ShortFormsOfVersions2To4) {
  for (int version : {2, 3, 4}) {
    TempDir dir;
    uint32_t seenVersion = 0;
    FakePeer peer(dir, [&](PeerConnection& c) {
      int fd = c.conn.fd;
      // maxBody is sent only to version 4, whose handshake reads a second word.
      uint32_t accepted = 1, maxBody = 4096;
      if (lrpc::readAll(fd, &seenVersion, 4, 5, true) != 0) return;
      lrpc::writeAll(fd, &accepted, 4, 5, true);
      if (version == 4) lrpc::writeAll(fd, &maxBody, 4, 5, true);
      size_t headerSize = version == 4 ? 34 : 8;
      uint8_t header[34];
      if (lrpc::readAll(fd, header, headerSize, 5, true) != 0) return;
      uint32_t bodyLength;
      memcpy(&bodyLength, header + (version == 4 ? 30 : 4), 4);
      // Versions 2 and 3 count the 8 header bytes in their length, so they are taken off here.
      if (version != 4) bodyLength -= 8;
      std::vector<uint8_t> body(bodyLength);
      lrpc::readAll(fd, body.data(), body.size(), 5, true);
      // Reply: id 600, bool true, end; the version-4 header echoes process id and sequence.
      uint8_t reply[] = {0x58, 0x02, 1, 1, 0};
      uint32_t length = sizeof reply;
      // The received header is sent back with only its length changed, so the version-4 pid and
      // sequence checks pass; versions 2 and 3 add the 8 header bytes to the length again.
      if (version == 4) {
        memcpy(header + 30, &length, 4);
      } else {
        length += 8;
        memcpy(header + 4, &length, 4);
      }
      lrpc::writeAll(fd, header, headerSize, 5, true);
      lrpc::writeAll(fd, reply, sizeof reply, 5, true);
    });
    int code = 0;
    SessionPtr s(lrpc_open_session(peer.path().c_str(), vxMessageTable(), 2, 3, version, 0, &code));
    ASSERT_NE(s, nullptr) << version << ": " << code;
    EXPECT_EQ(askHooked(s.get()), std::make_pair(0, 1)) << version;
    s.reset();
    // The handshake carried the asked version number unchanged.
    EXPECT_EQ(seenVersion, static_cast<uint32_t>(version));
  }
}

}  // namespace
