// The daemon's listener and per-client workers: handshake, frame checks,
// the few messages it serves, peer-credential checks, clean shutdown.
#pragma once

#include <sys/types.h>

#include <list>
#include <memory>
#include <mutex>
#include <set>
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
  std::string nsswitchPath;
  std::string agentPath;
  std::shared_ptr<const lrpc::Keys> keys;
};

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
  void serveClient(qfw::unique_fd fd, Worker* self);
  void reapWorkers(bool all);

  Options options_;
  qfw::unique_fd listener_;
  qfw::unique_fd stopPipeRead_, stopPipeWrite_;
  std::mutex mutex_;
  std::set<int> clients_;
  std::list<Worker> workers_;
};

}  // namespace vxd
