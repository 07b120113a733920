// The daemon's listener and per-client workers.
#include "vxd_server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "lrpc/msg_wrap.h"
#include "passwd_line.h"
#include "qfw/path.h"
#include "qfw/stdio_holders.h"

namespace vxd {
namespace {

std::runtime_error systemError(const std::string& what) {
  return std::runtime_error(what + ": " + strerror(errno));
}

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path);
  memcpy(addr.sun_path, path.c_str(), path.size());
  return addr;
}

// True when a daemon already answers on the socket.
bool socketIsLive(const std::string& path) {
  sockaddr_un addr = addressOf(path);
  qfw::unique_fd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return probe && connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// Milliseconds the listener rests when the process is out of descriptors.
constexpr int kAcceptBackoffMs = 100;
// Milliseconds the listener rests after refusing a connection: a user who
// connects and closes in a loop costs the daemon at most one accept per rest.
constexpr int kRefusalRestMs = 1;
// Descriptors one connection may need: its socket and a file its worker reads.
constexpr size_t kDescriptorsPerClient = 2;

bool isOutOfDescriptors(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

qfw::unique_fd openSpare() { return qfw::unique_fd(open("/dev/null", O_RDONLY | O_CLOEXEC)); }

// Descriptors the process holds now.
size_t openDescriptors() {
  qfw::unique_dir dir(opendir("/proc/self/fd"));
  if (!dir) return 0;
  size_t count = 0;
  while (const dirent* entry = readdir(dir.get()))
    if (entry->d_name[0] != '.') ++count;
  return count - 1;  // the directory's own
}

Peer peerOf(int fd) {
  Peer peer;
  socklen_t length = sizeof peer.cred;
  peer.known = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer.cred, &length) == 0;
  if (!peer.known) peer.cred.uid = static_cast<uid_t>(-1);
  return peer;
}

bool isRoot(const Peer& peer) { return peer.known && peer.cred.uid == 0; }

// Waits until a request starts (true), or the daemon stops or the client
// stays idle past the time-out (false).
bool waitForRequest(int fd, int stopFd, unsigned idleSeconds) {
  struct pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  int ms = static_cast<int>(std::min(idleSeconds, 2000000u) * 1000);
  for (;;) {
    int n = poll(p, 2, ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && p[1].revents == 0;
  }
}

bool isIoFailure(int rc) { return rc == LRPC_CLOSED || rc == LRPC_SOCKET_ERROR || rc == LRPC_TIMEOUT; }

// Builds the reply to one request: a finished message, or a status.
uint32_t buildReply(const Options& options, bool fromRoot, uint16_t id, MsgWrap& reply) {
  const MessageDescriptor* d = lrpc_find_message(vxMessageTable(), id);
  if (d == nullptr) return LRPC_VERSION;
  if ((d->flags & kMsgFlagPrivileged) == kMsgFlagPrivileged) {
    // Identified by the socket's peer credentials; only root may ask.
    if (!fromRoot) return LRPC_AUTH_FAILED;
    return LRPC_NOT_IMPLEMENTED;
  }
  switch (id) {
    case kMsgVXPing:
      reply.createRequest(id, vxMessageTable());
      break;
    case kMsgVXQueryIsDaemonOnline:
      reply.createRequest(id, vxMessageTable());
      reply.writeBool(true);
      break;
    case kMsgVXQueryIsHooked:
      reply.createRequest(id, vxMessageTable());
      reply.writeBool(IsModuleInPasswdLine(options.nsswitchPath, options.agentPath));
      break;
    default:
      return LRPC_NOT_IMPLEMENTED;
  }
  reply.finish();
  return 0;
}

// Asks the client to authenticate: an empty challenge under the request's
// sequence number, answered by an empty challenge with the same number.
bool challenge(lrpc::ServerConnection& c, const lrpc::FrameHeader& request) {
  MsgWrap ask;
  ask.createRequest(kMsgProcessAuthChallenge2, vxMessageTable());
  ask.finish();
  if (lrpc::serverSendReply(c, request, ask.get(), 0) != 0) return false;
  lrpc::FrameHeader h;
  bool headerRead = false;
  LrpcMessage* raw = nullptr;
  if (lrpc::serverReadRequest(c, h, headerRead, &raw) != 0) return false;
  MsgWrap answer(raw);
  uint16_t id = 0;
  lrpc_msg_id(answer.get(), &id);
  return id == kMsgProcessAuthChallenge2 && h.sequence == request.sequence && h.pid == request.pid;
}

}  // namespace

Server::Server(Options options) : options_(std::move(options)) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw systemError("pipe");
  stopPipeRead_.reset(fds[0]);
  stopPipeWrite_.reset(fds[1]);
}

Server::~Server() {
  stopPipeWrite_.reset();
  reapWorkers(true);
}

void Server::listen() {
  std::string dir = qfw::dirName(options_.socketPath);
  if (!dir.empty() && mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) throw systemError("mkdir " + dir);
  struct stat st;
  if (lstat(options_.socketPath.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) throw std::runtime_error(options_.socketPath + " exists and is not a socket");
    if (socketIsLive(options_.socketPath)) throw std::runtime_error("another daemon listens on " + options_.socketPath);
    unlink(options_.socketPath.c_str());
  }
  sockaddr_un addr = addressOf(options_.socketPath);
  listener_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener_) throw systemError("socket");
  // Everything else is ready before the bind, so the socket is listening as
  // soon as clients can see its name.
  spare_ = openSpare();
  if (!spare_) throw systemError("open /dev/null");
  baseDescriptors_ = openDescriptors();
  // Audited sessions and name-service lookups of every user reach the daemon
  // here, so anyone may connect: plain queries are answered, privileged ones
  // are checked per request, and connections are capped per user. The socket
  // is born with its mode 0666 (no thread runs yet to share the umask), so no
  // change by path follows the bind.
  mode_t umaskBefore = umask(0111);
  int bound = bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int bindError = errno;
  umask(umaskBefore);
  errno = bindError;
  if (bound != 0) throw systemError("bind " + options_.socketPath);
  if (::listen(listener_.get(), 64) != 0) throw systemError("listen");
}

void Server::run(int stopFd) {
  int restMs = 0;
  for (;;) {
    // While resting the listener is left out: its queue waits instead of waking the loop at once.
    struct pollfd p[2] = {{stopFd, POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    int n = poll(p, restMs > 0 ? 1 : 2, restMs > 0 ? restMs : 1000);
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && p[0].revents != 0) break;
    reapWorkers(false);
    if (!spare_) spare_ = openSpare();
    restMs = n > 0 && (p[1].revents & POLLIN) != 0 ? acceptClient() : 0;
  }
  // Shutdown: wake every worker, wait for them, remove the socket.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [fd, uid] : clients_) shutdown(fd, SHUT_RDWR);
  }
  stopPipeWrite_.reset();
  reapWorkers(true);
  listener_.reset();
  unlink(options_.socketPath.c_str());
}

int Server::acceptClient() {
  bool spareUsed = false;
  qfw::unique_fd client = acceptWithSpare(spareUsed);
  if (!client) {
    int rest = isOutOfDescriptors(errno) ? kAcceptBackoffMs : 0;
    if (spareUsed) spare_ = openSpare();
    return rest;
  }
  Peer peer = peerOf(client.get());
  std::lock_guard<std::mutex> lock(mutex_);
  if (!admit(peer, spareUsed)) {
    // A refused connection is closed at once: the client learns it without waiting.
    client.reset();
    if (spareUsed) spare_ = openSpare();
    return kRefusalRestMs;
  }
  // Root came in on the spare: a user's connection makes room for the next spare.
  if (spareUsed) evictOneUserConnection();
  startWorker(std::move(client), peer);
  return 0;
}

qfw::unique_fd Server::acceptWithSpare(bool& spareUsed) {
  qfw::unique_fd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (client || !isOutOfDescriptors(errno) || !spare_) return client;
  // Out of descriptors: the spare lets one connection in, to learn whether it is root's.
  spare_.reset();
  spareUsed = true;
  client.reset(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return client;
}

void Server::startWorker(qfw::unique_fd client, const Peer& peer) {
  int fd = client.get();
  clients_.emplace(fd, peer.cred.uid);
  Worker& w = workers_.emplace_back();
  try {
    w.thread = std::thread(&Server::serveClient, this, std::move(client), peer, &w);
  } catch (const std::system_error&) {
    // No thread: the connection was closed with the thread's arguments.
    workers_.pop_back();
    forgetClient(fd, peer.cred.uid);
  }
}

bool Server::admit(const Peer& peer, bool outOfDescriptors) {
  // Connections without readable credentials count as one unknown user (-1).
  // A quarter of the places, and of the descriptors, is kept for root, so
  // other users cannot shut the tool out; when descriptors have run out
  // anyway, only root is let in.
  if (clients_.size() >= options_.maxClients) return false;
  if (isRoot(peer)) {
    ++clientsPerUser_[0];
    return true;
  }
  if (outOfDescriptors || !spendConnect(peer.cred.uid)) return false;
  size_t places = std::min<size_t>(options_.maxClients, descriptorPlaces());
  if (clients_.size() + std::max<size_t>(places / 4, 1) >= places) return false;
  auto mine = clientsPerUser_.find(peer.cred.uid);
  if (mine != clientsPerUser_.end() && mine->second >= options_.maxClientsPerUser) return false;
  ++clientsPerUser_[peer.cred.uid];
  return true;
}

bool Server::spendConnect(uid_t uid) {
  // A bucket per user, refilled at the allowed rate up to one second's worth.
  const double rate = options_.connectRatePerUser;
  auto now = std::chrono::steady_clock::now();
  auto [it, fresh] = connectBudgets_.try_emplace(uid, ConnectBudget{rate, now});
  ConnectBudget& budget = it->second;
  double seconds = std::chrono::duration<double>(now - budget.refilled).count();
  budget.tokens = std::min(rate, budget.tokens + seconds * rate);
  budget.refilled = now;
  if (budget.tokens < 1) return false;
  budget.tokens -= 1;
  return true;
}

size_t Server::descriptorPlaces() const {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return options_.maxClients;
  if (limit.rlim_cur <= baseDescriptors_) return 0;
  return static_cast<size_t>(limit.rlim_cur - baseDescriptors_) / kDescriptorsPerClient;
}

void Server::evictOneUserConnection() {
  auto heaviest = clientsPerUser_.end();
  for (auto it = clientsPerUser_.begin(); it != clientsPerUser_.end(); ++it)
    if (it->first != 0 && (heaviest == clientsPerUser_.end() || it->second > heaviest->second)) heaviest = it;
  if (heaviest == clientsPerUser_.end()) return;
  // Its worker wakes, closes the connection and frees the descriptor.
  for (const auto& [fd, uid] : clients_)
    if (uid == heaviest->first) {
      shutdown(fd, SHUT_RDWR);
      return;
    }
}

void Server::forgetClient(int fd, uid_t uid) {
  clients_.erase(fd);
  if (--clientsPerUser_[uid] == 0) clientsPerUser_.erase(uid);
}

void Server::reapWorkers(bool all) {
  std::list<Worker> finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (all || it->done) finished.splice(finished.end(), workers_, it);
      it = next;
    }
  }
  for (Worker& w : finished)
    if (w.thread.joinable()) w.thread.join();
}

void serveConnection(const Options& options, int fd, bool fromRoot, int stopFd) {
  lrpc::ServerConnection c;
  c.fd = fd;
  c.table = vxMessageTable();
  c.ownMode = options.signingMode;
  c.timeout = options.frameTimeout;
  c.keys = options.keys;
  if (lrpc::serverHandshake(c) != 0) return;
  // Bytes of the next request already read ahead mean a started frame: no idle wait.
  while (lrpc::serverHasBufferedRequest(c) || waitForRequest(fd, stopFd, options.idleTimeout)) {
    lrpc::FrameHeader h;
    bool headerRead = false;
    LrpcMessage* raw = nullptr;
    int rc = lrpc::serverReadRequest(c, h, headerRead, &raw);
    if (rc != 0) {
      // A bad frame is answered when possible; the stream is not trusted afterwards.
      if (headerRead && !isIoFailure(rc)) lrpc::serverSendReply(c, h, nullptr, static_cast<uint32_t>(rc));
      return;
    }
    MsgWrap request(raw);
    uint16_t id = 0;
    lrpc_msg_id(request.get(), &id);
    if (id == kMsgDisconnect) return;
    if (options.challenge && !challenge(c, h)) return;
    MsgWrap reply;
    uint32_t status = buildReply(options, fromRoot, id, reply);
    if (lrpc::serverSendReply(c, h, status == 0 ? reply.get() : nullptr, status) != 0) return;
  }
}

void Server::serveClient(qfw::unique_fd fd, Peer peer, Worker* self) {
  try {
    serveConnection(options_, fd.get(), isRoot(peer), stopPipeRead_.get());
  } catch (const std::exception& e) {
    fprintf(stderr, "vxd: client dropped: %s\n", e.what());
  }
  std::lock_guard<std::mutex> lock(mutex_);
  forgetClient(fd.get(), peer.cred.uid);
  fd.reset();
  self->done = true;
}

}  // namespace vxd
