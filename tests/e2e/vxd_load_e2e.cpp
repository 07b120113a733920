// vxd under load and attack: 50 clients of 1,000 queries each answered while
// other users stall, send oversized or malformed frames, idle and flood; the
// daemon's threads and memory stay bounded; out of descriptors it rests
// instead of spinning, and root keeps its place; a user's connect flood
// costs it little; users other than root are answered but refused
// privileged messages, also when they sign with the mask recovered from a reply.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"
#include "lrpc/lrpc.h"
#include "lrpc/lrpc_internal.h"
#include "lrpc/message_table.h"
#include "qfw/unique_fd.h"

using namespace vx::e2e;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSocket = "/var/quorvanevx/audit";
constexpr size_t kMaxClients = 128;  // the daemon's default connection cap

// Peak resident memory allowed; the sanitizer's shadow and quarantine add their own.
constexpr long kMaxPeakKiB = kSanitizedBuild ? 256 * 1024 : 48 * 1024;

// `prefix` runs in the daemon's shell first; `wrapper` is the program that runs it.
void startDaemon(Background& vxd, const std::string& config, const std::string& prefix = "",
                 const std::string& wrapper = "") {
  makeDirs("/etc/quorvanevx");
  writeFile("/etc/quorvanevx/quorvanevx.conf", config);
  writeFile("/etc/nsswitch.conf", "passwd: files quorvanevx\n");
  writeFile("/usr/sbin/ksagent", "", 0755);
  vxd = start({"/bin/sh", "-c", prefix + "exec " + wrapper + "/usr/sbin/vxd"});
  ASSERT_TRUE(waitForPath(kSocket)) << vxd.log();
}

// ---- what /proc says about the daemon

struct Usage {
  long threads = 0, rssKiB = 0, peakKiB = 0, dataKiB = 0;
};

Usage usageOf(pid_t pid) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  Usage u;
  std::string key;
  long value;
  while (in >> key) {
    if (key == "Threads:" && in >> value) u.threads = value;
    else if (key == "VmRSS:" && in >> value) u.rssKiB = value;
    else if (key == "VmHWM:" && in >> value) u.peakKiB = value;
    else if (key == "VmData:" && in >> value) u.dataKiB = value;
  }
  return u;
}

// User plus system CPU time of the process, in clock ticks.
long cpuTicksOf(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;  // fields 14 and 15
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// Samples the daemon until stopped and keeps the highest figures.
class UsageSampler {
 public:
  explicit UsageSampler(pid_t pid) : thread_([this, pid] {
      while (!stop_) {
        Usage u = usageOf(pid);
        most_.threads = std::max(most_.threads, u.threads);
        most_.rssKiB = std::max(most_.rssKiB, u.rssKiB);
        most_.peakKiB = std::max(most_.peakKiB, u.peakKiB);
        std::this_thread::sleep_for(20ms);
      }
    }) {}
  Usage finish() {
    stop_ = true;
    thread_.join();
    return most_;
  }

 private:
  std::atomic<bool> stop_{false};
  Usage most_;
  std::thread thread_;
};

// ---- raw clients

qfw::unique_fd connectRaw() {
  qfw::unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, kSocket);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
  return fd;
}

bool sendBytes(int fd, const void* data, size_t size) {
  return send(fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

// Version 5, length 8, no signing; true when the daemon answered.
bool handshake(int fd) {
  const uint8_t hello[8] = {5, 0, 0, 0, 8, 0, 0, 0};
  uint8_t reply[16];
  return sendBytes(fd, hello, sizeof hello) && recv(fd, reply, sizeof reply, MSG_WAITALL) == sizeof reply;
}

// A 48-byte frame header announcing `bodyLength` bytes.
std::vector<uint8_t> headerAnnouncing(uint32_t bodyLength) {
  std::vector<uint8_t> h(48, 0);
  uint32_t magic = LRPC_MAGIC, version = 5;
  uint16_t headerLength = 48;
  memcpy(&h[0], &magic, 4);
  memcpy(&h[4], &headerLength, 2);
  memcpy(&h[6], &version, 4);
  memcpy(&h[44], &bodyLength, 4);
  return h;
}

// A VXPing request frame.
std::vector<uint8_t> pingFrame() {
  std::vector<uint8_t> frame = headerAnnouncing(3);
  frame.insert(frame.end(), {kMsgVXPing, 0, 0});
  return frame;
}

// Reads one reply frame from a raw connection; true when its status is 0.
bool answeredRaw(int fd) {
  uint8_t header[48];
  if (recv(fd, header, sizeof header, MSG_WAITALL) != sizeof header) return false;
  uint32_t status, bodyLength;
  memcpy(&status, header + 40, 4);
  memcpy(&bodyLength, header + 44, 4);
  std::vector<uint8_t> body(bodyLength);
  return status == 0 && recv(fd, body.data(), body.size(), MSG_WAITALL) == static_cast<ssize_t>(body.size());
}

// One VXPing frame on a raw connection; true when answered with status 0.
bool pingRaw(int fd) {
  std::vector<uint8_t> frame = pingFrame();
  return sendBytes(fd, frame.data(), frame.size()) && answeredRaw(fd);
}

// True when the daemon closes the connection within `limit`.
bool closedWithin(int fd, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  char sink[256];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

// ---- hostile users: each a child process under its own uid

enum class Attack { Stall, Oversize, Malformed, Idle };

// Opens what one attack leaves open; a closed descriptor when refused.
qfw::unique_fd openAttack(Attack attack, std::mt19937& random) {
  qfw::unique_fd fd = connectRaw();
  if (!fd) return fd;
  switch (attack) {
    case Attack::Stall:  // half a handshake, then nothing
      sendBytes(fd.get(), "\x05\x00\x00", 3);
      break;
    case Attack::Idle:
      handshake(fd.get());
      break;
    case Attack::Oversize: {  // 1 MiB announced, 1 KiB sent
      if (!handshake(fd.get())) break;
      std::vector<uint8_t> frame = headerAnnouncing(1 << 20);
      frame.resize(frame.size() + 1024, 7);
      sendBytes(fd.get(), frame.data(), frame.size());
      break;
    }
    case Attack::Malformed: {  // a header of random bytes and a random tail
      if (!handshake(fd.get())) break;
      std::vector<uint8_t> junk(48 + random() % 64);
      for (auto& b : junk) b = static_cast<uint8_t>(random());
      if (random() % 2) memcpy(junk.data(), headerAnnouncing(static_cast<uint32_t>(junk.size() - 48)).data(), 6);
      sendBytes(fd.get(), junk.data(), junk.size());
      break;
    }
  }
  return fd;
}

// Keeps `slots` connections of one attack open (more than a user may have),
// opening a new one whenever the daemon drops one, until `stopFd` is readable.
[[noreturn]] void attackUntilStopped(const User& user, Attack attack, size_t slots, int stopFd) {
  if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) _exit(3);
  std::mt19937 random(static_cast<unsigned>(getpid()));
  std::vector<qfw::unique_fd> open(slots);
  for (;;) {
    std::vector<struct pollfd> p{{stopFd, POLLIN, 0}};
    for (auto& fd : open) {
      if (!fd) fd = openAttack(attack, random);
      p.push_back({fd.get(), POLLIN, 0});
    }
    if (poll(p.data(), p.size(), 1000) > 0 && p[0].revents != 0) _exit(0);
    for (size_t i = 1; i < p.size(); ++i) {
      if (p[i].revents == 0) continue;
      char sink[512];
      ssize_t n = recv(p[i].fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n <= 0) open[i - 1].reset();  // dropped or refused: try again
    }
    usleep(100000);
  }
}

class Attackers {
 public:
  Attackers() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    stopRead_.reset(fds[0]);
    stopWrite_.reset(fds[1]);
  }
  ~Attackers() { stop(); }
  void add(const User& user, Attack attack, size_t slots) {
    pid_t pid = fork();
    if (pid == 0) {
      stopWrite_.reset();
      attackUntilStopped(user, attack, slots, stopRead_.get());
    }
    children_.push_back(pid);
  }
  // Stops every child; true when each ended normally.
  bool stop() {
    stopWrite_.reset();
    bool clean = true;
    for (pid_t pid : children_) {
      int status = 0;
      waitpid(pid, &status, 0);
      clean = clean && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    children_.clear();
    return clean;
  }

 private:
  qfw::unique_fd stopRead_, stopWrite_;
  std::vector<pid_t> children_;
};

// ---- well-formed clients through the wire library

// Sends `id` (no values); the reply's status code, 0 when answered.
int ask(LrpcSession* session, uint32_t id) {
  int code = 0;
  LrpcMessage* request = lrpc_msg_create(id, vxMessageTable(), LRPC_V5_HEADER, &code);
  if (request == nullptr || lrpc_msg_finish(request) != 0) return -1;
  LrpcMessage* reply = lrpc_send_and_wait(session, request, 10, &code);
  lrpc_msg_free(request);
  lrpc_msg_free(reply);
  return code;
}

LrpcSession* openSession(int* code) {
  return lrpc_open_session(kSocket, vxMessageTable(), 5, 10, 5, LRPC_SIGN_DISABLED, code);
}

// VXQueryIsHooked on a session of its own: 1 hooked, 0 not, -1 no answer.
int hookedOnNewSession() {
  int code = 0;
  LrpcSession* session = openSession(&code);
  if (session == nullptr) return -1;
  LrpcMessage* request = lrpc_msg_create(kMsgVXQueryIsHooked, vxMessageTable(), LRPC_V5_HEADER, &code);
  LrpcMessage* reply = request != nullptr && lrpc_msg_finish(request) == 0
                           ? lrpc_send_and_wait(session, request, 10, &code)
                           : nullptr;
  int hooked = -1;
  if (reply == nullptr || lrpc_msg_read_bool(reply, &hooked) != 0) hooked = -1;
  lrpc_msg_free(request);
  lrpc_msg_free(reply);
  lrpc_close_session(session);
  return hooked;
}

// Queries answered of `queries` asked on one session.
size_t queryMany(size_t queries) {
  int code = 0;
  LrpcSession* session = openSession(&code);
  if (session == nullptr) return 0;
  size_t answered = 0;
  for (size_t i = 0; i < queries; ++i)
    if (ask(session, kMsgVXQueryIsDaemonOnline) == 0) ++answered;
  lrpc_close_session(session);
  return answered;
}

TEST(VxdUnderLoad, EveryWellFormedClientIsAnsweredWhileOtherUsersAttack) {
  Background vxd;
  startDaemon(vxd, "vxd.idle.timeout = 2\nvxd.frame.timeout = 3\n");
  Usage idle = usageOf(vxd.pid());
  Attackers attackers;
  // Each user wants 32 connections: 8 are admitted, the rest refused at once
  // (without the per-user cap the workers alone would pass the thread bound).
  attackers.add(createUser("vxstall"), Attack::Stall, 32);
  attackers.add(createUser("vxhuge"), Attack::Oversize, 32);
  attackers.add(createUser("vxjunk"), Attack::Malformed, 32);
  attackers.add(createUser("vxidle"), Attack::Idle, 32);
  std::this_thread::sleep_for(300ms);

  UsageSampler sampler(vxd.pid());
  auto began = std::chrono::steady_clock::now();
  constexpr size_t kClients = 50, kQueries = 1000;
  std::vector<size_t> answered(kClients);
  std::vector<std::thread> clients;
  for (size_t i = 0; i < kClients; ++i) clients.emplace_back([&answered, i] { answered[i] = queryMany(kQueries); });
  for (auto& c : clients) c.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  Usage most = sampler.finish();
  EXPECT_TRUE(attackers.stop());

  for (size_t i = 0; i < kClients; ++i) EXPECT_EQ(answered[i], kQueries) << "client " << i;
  EXPECT_LE(static_cast<size_t>(most.threads), kMaxClients + 1);
  EXPECT_LE(most.peakKiB, kMaxPeakKiB);
  std::printf("vxd: idle %ld threads, %ld KiB; %zu queries in %.1f s; at most %ld threads, VmRSS %ld KiB, "
              "VmHWM %ld KiB\n", idle.threads, idle.rssKiB, kClients * kQueries, seconds, most.threads, most.rssKiB,
              most.peakKiB);
  EXPECT_EQ(vxd.stop(), 0) << vxd.log();
  EXPECT_FALSE(exists(kSocket));
}

TEST(VxdUnderLoad, IdleAndStalledConnectionsAreDropped) {
  Background vxd;
  startDaemon(vxd, "vxd.idle.timeout = 1\nvxd.frame.timeout = 2\n");
  qfw::unique_fd idle = connectRaw(), stalled = connectRaw(), dribbling = connectRaw();
  ASSERT_TRUE(handshake(idle.get()));
  ASSERT_TRUE(sendBytes(stalled.get(), "\x05\x00", 2));
  ASSERT_TRUE(handshake(dribbling.get()));
  // A header sent a byte at a time keeps the frame open no longer than the frame time-out.
  std::vector<uint8_t> header = headerAnnouncing(16);
  bool droppedWhileDribbling = false;
  for (size_t i = 0; i < header.size() && !droppedWhileDribbling; ++i) {
    droppedWhileDribbling = !sendBytes(dribbling.get(), &header[i], 1) || closedWithin(dribbling.get(), 300ms);
  }
  EXPECT_TRUE(droppedWhileDribbling);
  EXPECT_TRUE(closedWithin(idle.get(), 10s));
  EXPECT_TRUE(closedWithin(stalled.get(), 10s));
  // The daemon still answers.
  EXPECT_EQ(queryMany(10), 10u);
  EXPECT_EQ(vxd.stop(), 0) << vxd.log();
}

// Requests that arrive together, and the first bytes of one behind them, are
// taken from what the daemon has already read: answered without an idle wait,
// which would drop the connection here after a second.
TEST(VxdUnderLoad, RequestsSentTogetherAreAllAnswered) {
  Background vxd;
  startDaemon(vxd, "vxd.idle.timeout = 1\n");
  qfw::unique_fd fd = connectRaw();
  ASSERT_TRUE(handshake(fd.get()));
  const std::vector<uint8_t> ping = pingFrame();
  std::vector<uint8_t> stream;
  for (int i = 0; i < 3; ++i) stream.insert(stream.end(), ping.begin(), ping.end());
  stream.insert(stream.end(), ping.begin(), ping.begin() + 20);
  ASSERT_TRUE(sendBytes(fd.get(), stream.data(), stream.size()));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(answeredRaw(fd.get())) << "request " << i;
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(sendBytes(fd.get(), ping.data() + 20, ping.size() - 20));
  EXPECT_TRUE(answeredRaw(fd.get())) << "request split across two sends";
  EXPECT_EQ(vxd.stop(), 0) << vxd.log();
}

TEST(VxdUnderLoad, AnnouncedBodiesTakeNoMemoryBeforeTheyArrive) {
  Background vxd;
  startDaemon(vxd, "vxd.frame.timeout = 60\n");
  // 64 connections with a worker each that has served one request...
  std::vector<qfw::unique_fd> held;
  for (int i = 0; i < 64; ++i) {
    qfw::unique_fd fd = connectRaw();
    ASSERT_TRUE(handshake(fd.get()));
    ASSERT_TRUE(pingRaw(fd.get()));
    held.push_back(std::move(fd));
  }
  Usage before = usageOf(vxd.pid());
  // ...then each announces a 1 MiB body and sends 1 KiB of it. Counted in
  // VmData, as untouched pages of a reserved buffer never show in VmRSS.
  for (auto& fd : held) {
    std::vector<uint8_t> frame = headerAnnouncing(1 << 20);
    frame.resize(frame.size() + 1024, 1);
    ASSERT_TRUE(sendBytes(fd.get(), frame.data(), frame.size()));
  }
  std::this_thread::sleep_for(500ms);
  Usage after = usageOf(vxd.pid());
  EXPECT_LT(after.dataKiB - before.dataKiB, 16 * 1024) << "VmData " << before.dataKiB << " -> " << after.dataKiB;
  EXPECT_LT(after.rssKiB - before.rssKiB, 16 * 1024) << "VmRSS " << before.rssKiB << " -> " << after.rssKiB;
  std::printf("vxd: 64 frames announcing 1 MiB each: VmData %ld -> %ld KiB, VmRSS %ld -> %ld KiB\n",
              before.dataKiB, after.dataKiB, before.rssKiB, after.rssKiB);
  held.clear();
  EXPECT_EQ(vxd.stop(), 0) << vxd.log();
}

TEST(VxdUnderLoad, OutOfDescriptorsTheDaemonRestsAndKeepsServing) {
  Background vxd;
  startDaemon(vxd, "vxd.frame.timeout = 60\n", "ulimit -n 32; ");
  int code = 0;
  LrpcSession* session = openSession(&code);
  ASSERT_NE(session, nullptr) << code;
  // More connections than the daemon has descriptors: the rest wait in the queue.
  std::vector<qfw::unique_fd> flood;
  for (int i = 0; i < 48; ++i) flood.push_back(connectRaw());
  std::this_thread::sleep_for(300ms);
  long ticks = cpuTicksOf(vxd.pid());
  size_t answered = 0;
  for (int i = 0; i < 200; ++i) {
    if (ask(session, kMsgVXQueryIsDaemonOnline) == 0) ++answered;
    std::this_thread::sleep_for(10ms);
  }
  long used = cpuTicksOf(vxd.pid()) - ticks;
  EXPECT_EQ(answered, 200u);
  // Two seconds of a spinning accept loop cost about 2 * CLK_TCK ticks.
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << used << " ticks";
  std::printf("vxd: out of descriptors, %ld CPU ticks over 200 answered queries\n", used);
  lrpc_close_session(session);
  flood.clear();
  // Once descriptors are free again new clients are served.
  size_t later = 0;
  for (int attempt = 0; attempt < 50 && later == 0; ++attempt) {
    later = queryMany(5);
    if (later == 0) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(later, 5u);
  EXPECT_EQ(vxd.stop(), 0) << vxd.log();
}

TEST(VxdUnderLoad, OtherUsersAreAnsweredButRefusedPrivilegedMessages) {
  Background vxd;
  startDaemon(vxd, "");
  User user = createUser("vxpeer");
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) _exit(3);
    int code = 0;
    LrpcSession* session = openSession(&code);
    if (session == nullptr) _exit(4);
    int plain = ask(session, kMsgVXQueryIsDaemonOnline);
    int privileged = ask(session, kMsgVXStop);
    lrpc_close_session(session);
    _exit(plain == 0 && privileged == LRPC_AUTH_FAILED ? 0 : 5);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Root's privileged request passes the check (the stand-in does not implement it).
  int code = 0;
  LrpcSession* session = openSession(&code);
  ASSERT_NE(session, nullptr) << code;
  EXPECT_EQ(ask(session, kMsgVXStop), LRPC_NOT_IMPLEMENTED);
  lrpc_close_session(session);
  auto st = statPath(kSocket);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_mode & 07777, 0666u);
  EXPECT_EQ(vxd.stop(), 0) << vxd.log();
}

// Root's place holds when other users want more connections than the
// daemon has descriptors: each of 20 sessions is answered, and the answer
// read from /etc/nsswitch.conf is right (its worker had a descriptor for it).
TEST(VxdUnderLoad, RootIsAnsweredWhileUsersWantEveryDescriptor) {
  Background vxd;
  startDaemon(vxd, "", "ulimit -n 32; ");
  Attackers attackers;
  for (const char* name : {"vxfd1", "vxfd2", "vxfd3", "vxfd4"}) attackers.add(createUser(name), Attack::Idle, 8);
  std::this_thread::sleep_for(1s);
  size_t hooked = 0;
  for (int i = 0; i < 20; ++i)
    if (hookedOnNewSession() == 1) ++hooked;
  EXPECT_TRUE(attackers.stop());
  EXPECT_EQ(hooked, 20u);
  std::printf("vxd: nofile 32, 4 users wanting 8 connections each: %zu of 20 root sessions answered\n", hooked);
  EXPECT_EQ(vxd.stop(), 0) << vxd.log();
}

// Out of descriptors (every other accept fails with EMFILE from the second on),
// the spare descriptor lets each connection in to be classified: root's are
// served, and make room by ending a user's; users' are closed at once.
TEST(VxdUnderLoad, OutOfDescriptorsRootGetsInOnTheSpare) {
  Background vxd;
  startDaemon(vxd, "", "",
              // the leak checker cannot run under a tracer
              "env ASAN_OPTIONS=detect_leaks=0 strace -o /dev/null -e trace=accept4 "
              "-e inject=accept4:error=EMFILE:when=2+2 ");
  User user = createUser("vxspare");
  auto userConnects = [&user] {
    pid_t pid = fork();
    if (pid == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) _exit(3);
      qfw::unique_fd fd = connectRaw();
      // 0: answered, then dropped when root came in; 1: closed at once.
      if (handshake(fd.get()) && pingRaw(fd.get())) _exit(closedWithin(fd.get(), 30s) ? 0 : 4);
      _exit(closedWithin(fd.get(), 30s) ? 1 : 5);
    }
    return pid;
  };
  auto exitOf = [](pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  pid_t first = userConnects();           // accept 1: served
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(hookedOnNewSession(), 1);     // accepts 2 and 3: root, on the spare
  EXPECT_EQ(exitOf(first), 0) << "the user's connection is ended for root";
  EXPECT_EQ(exitOf(userConnects()), 1);   // accepts 4 and 5: a user, refused
  EXPECT_EQ(hookedOnNewSession(), 1);     // accepts 6 and 7: root again, on the spare taken back
  pid_t daemon = childOf(vxd.pid());
  ASSERT_GT(daemon, 0);
  kill(daemon, SIGTERM);
  EXPECT_EQ(vxd.stop(0, 10s), 0) << vxd.log();
  EXPECT_FALSE(exists(kSocket));
}

// Each of `processes` children of `user` connects and closes in a loop until
// `seconds` have passed; returns the connections made.
long floodConnects(const User& user, int processes, int seconds) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  qfw::unique_fd countRead(fds[0]), countWrite(fds[1]);
  std::vector<pid_t> children;
  for (int i = 0; i < processes; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) _exit(3);
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      long made = 0;
      while (std::chrono::steady_clock::now() < end && made < 10000000)
        if (connectRaw()) ++made;
      _exit(write(countWrite.get(), &made, sizeof made) == sizeof made ? 0 : 4);
    }
    children.push_back(pid);
  }
  countWrite.reset();
  long total = 0, made = 0;
  while (read(countRead.get(), &made, sizeof made) == sizeof made) total += made;
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  return total;
}

// A user who connects and closes as fast as two processes can gets a few of
// those connections served a second and the rest refused, each refusal
// followed by a short rest of the listener: the daemon stays well below a
// core, and root is still answered meanwhile.
TEST(VxdUnderLoad, AConnectFloodOfOneUserCannotHoldTheDaemon) {
  Background vxd;
  startDaemon(vxd, "");
  User flooder = createUser("vxflood");
  long ticksBefore = cpuTicksOf(vxd.pid());
  auto began = std::chrono::steady_clock::now();
  std::atomic<long> connects{0};
  std::thread flood([&] { connects = floodConnects(flooder, 2, 4); });
  std::this_thread::sleep_for(500ms);
  size_t hooked = 0;
  for (int i = 0; i < 10; ++i)
    if (hookedOnNewSession() == 1) ++hooked;
  flood.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  double share = (cpuTicksOf(vxd.pid()) - ticksBefore) / (seconds * sysconf(_SC_CLK_TCK));
  EXPECT_EQ(hooked, 10u);
  EXPECT_GT(connects, 0);
  // Bounded generously: the point is that the flood does not hold a whole core.
  EXPECT_LT(share, 0.5) << connects << " connections";
  std::printf("vxd: connect flood of one user, %ld connections in %.1f s: daemon at %.0f%% of a core; "
              "%zu of 10 root sessions answered\n", connects.load(), seconds, share * 100, hooked);
  EXPECT_EQ(vxd.stop(), 0) << vxd.log();
}

// The one-byte signing mask, from the one signed reply any user gets: an
// unsigned request on a session that negotiated signing is answered 425,
// signed. Every candidate mask is tried against that reply's signature.
std::vector<int> masksSigning(int fd) {
  const uint8_t hello[8] = {5, 0, 0, 0, 8, 0, LRPC_SIGN_ALLOWED, 0};
  uint8_t reply[16];
  std::vector<uint8_t> ping = pingFrame();
  uint8_t header[48];
  if (!sendBytes(fd, hello, sizeof hello) || recv(fd, reply, sizeof reply, MSG_WAITALL) != sizeof reply ||
      !sendBytes(fd, ping.data(), ping.size()) || recv(fd, header, sizeof header, MSG_WAITALL) != sizeof header)
    return {};
  lrpc::FrameHeader h = lrpc::decodeHeader(header);
  std::vector<int> masks;
  for (int mask = 0; mask < 256; ++mask)
    if ((h.flags & lrpc::kFlagSigned) && lrpc::frameSignature(h, nullptr, 0, static_cast<uint8_t>(mask)) == h.signature)
      masks.push_back(mask);
  return masks;
}

// A key file of the user's own: the recovered mask and DES keys of no value.
std::string ownKeyFile(int mask) {
  char text[64];
  snprintf(text, sizeof text, "mask %02x\n", mask);
  std::string keys = text;
  for (int i = 0; i < 16; ++i) {
    snprintf(text, sizeof text, "key 0123456789ab%02x%02x\n", i, 0x10 + i);
    keys += text;
  }
  return keys;
}

// Signing identifies no one: with signing required by the daemon, a user
// recovers the mask from one reply and signs requests the daemon accepts,
// yet a privileged request is still refused, on the socket's peer credentials.
TEST(VxdSigning, MaskOfOneReplyGivesAUserNoPrivilege) {
  Background vxd;
  startDaemon(vxd, "vxd.message.signing = required\n");
  User user = createUser("vxpeer");
  std::string keyFile = "/tmp/vxpeer.keys";
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) _exit(3);
    qfw::unique_fd fd = connectRaw();
    std::vector<int> masks = masksSigning(fd.get());
    if (masks.size() != 1) _exit(4);
    std::string keys = ownKeyFile(masks[0]);
    qfw::unique_fd out(open(keyFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out || write(out.get(), keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) _exit(5);
    lrpc_keys_set_path(keyFile.c_str());
    int code = 0;
    LrpcSession* session = lrpc_open_session(kSocket, vxMessageTable(), 5, 10, 5, LRPC_SIGN_REQUIRED, &code);
    if (session == nullptr) _exit(6);
    int plain = ask(session, kMsgVXQueryIsDaemonOnline);
    int privileged = ask(session, kMsgVXStop);
    lrpc_close_session(session);
    _exit(plain == 0 ? (privileged == LRPC_AUTH_FAILED ? 0 : 8) : 7);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // 4: the mask was not found; 7: the user's signatures were refused; 8: the privileged request passed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(vxd.stop(), 0) << vxd.log();
}

}  // namespace
