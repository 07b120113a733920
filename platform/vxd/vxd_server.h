// The daemon's listener and per-client workers: handshake, frame checks,
// the few messages it serves, peer-credential checks, limits, clean shutdown.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "lrpc/lrpc_server.h"
#include "qfw/unique_fd.h"

namespace vxd {

struct Options {
  std::string socketPath;
  int signingMode = LRPC_SIGN_ALLOWED;
  bool challenge = false;          // answer every request with _ProcessAuthChallenge2 first
  unsigned frameTimeout = 10;      // seconds a started frame may take
  unsigned idleTimeout = 60;       // seconds a connection may wait between requests
  unsigned maxClients = 128;       // connections served at once; the last quarter only for root
  unsigned maxClientsPerUser = 8;  // connections of one user other than root
  unsigned connectRatePerUser = 32;  // new connections a second of one user other than root
  std::string nsswitchPath;
  std::string agentPath;
  std::shared_ptr<const lrpc::Keys> keys;
};

// Who is at the other end of a connection (SO_PEERCRED); unknown counts as user -1.
struct Peer {
  bool known = false;
  ucred cred = {};
};

// Serves one accepted connection until the client leaves or sends a bad
// frame, or stopFd becomes readable: the handshake, then each request
// (challenged first when asked) and its reply. `fromRoot`: the peer's
// credentials say root. Throws what the message wrapper throws.
void serveConnection(const Options& options, int fd, bool fromRoot, int stopFd);

class Server {
 public:
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the socket (a stale one is replaced, a live one refused); throws std::runtime_error.
  void listen();
  // Serves until stop() or a byte on stopFd; then closes every client and removes the socket.
  void run(int stopFd);

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  struct ConnectBudget {
    double tokens = 0;
    std::chrono::steady_clock::time_point refilled;
  };
  // Accepts one waiting connection; returns the milliseconds the listener rests before the next.
  int acceptClient();
  // Accepts with the spare descriptor when the process is out of them; `errno` as accept's.
  qfw::unique_fd acceptWithSpare(bool& spareUsed);
  // Whether a peer may have one more connection; counts it when so. Needs mutex_.
  bool admit(const Peer& peer, bool outOfDescriptors);
  // Whether a user other than root may open a connection now; spends one. Needs mutex_.
  bool spendConnect(uid_t uid);
  // Connections the descriptor limit leaves room for.
  size_t descriptorPlaces() const;
  // Ends a connection of the user other than root that holds the most. Needs mutex_.
  void evictOneUserConnection();
  void startWorker(qfw::unique_fd client, const Peer& peer);
  void serveClient(qfw::unique_fd fd, Peer peer, Worker* self);
  void reapWorkers(bool all);
  void forgetClient(int fd, uid_t uid);

  Options options_;
  qfw::unique_fd listener_;
  qfw::unique_fd spare_;  // given up to accept one connection when descriptors run out
  size_t baseDescriptors_ = 0;  // open before the first client
  qfw::unique_fd stopPipeRead_, stopPipeWrite_;
  std::mutex mutex_;
  std::map<int, uid_t> clients_;  // descriptor -> user
  std::map<uid_t, unsigned> clientsPerUser_;
  std::map<uid_t, ConnectBudget> connectBudgets_;
  std::list<Worker> workers_;
};

}  // namespace vxd
