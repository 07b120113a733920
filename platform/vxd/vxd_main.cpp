// The audit daemon stand-in: reads its settings and the shared key file,
// listens on /var/quorvanevx/<vxd.socket> and serves until SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "config/name_settings.h"
#include "config/properties2.h"
#include "config/setting_keys.h"
#include "lrpc/lrpc.h"
#include "passwd_line.h"
#include "qfw/unique_fd.h"
#include "vxd_server.h"

namespace {

int signalWrite = -1;

void onTerminate(int) {
  char b = 1;
  [[maybe_unused]] ssize_t n = write(signalWrite, &b, 1);
}

void usage() {
  fprintf(stderr,
          "usage: vxd [-c config] [-d socket-dir] [-n nsswitch-file]\n"
          "       vxd -k [-c config]    create the key file when missing, then exit\n"
          "  settings: vxd.socket (audit), vxd.message.signing (allowed),\n"
          "  vxd.auth.challenge (false), %s (%s),\n"
          "  vxd.frame.timeout (10), vxd.idle.timeout (60), vxd.max.clients (128),\n"
          "  vxd.max.clients.per.user (8), vxd.connect.rate.per.user (32)\n",
          vx::kLrpcKeyFile.key, vx::kLrpcKeyFile.fallback);
}

// Creates the key file when it is missing; false with a message when that fails.
bool createKeys(const std::string& path) {
  char error[512] = "";
  if (lrpc_keys_create(path.c_str(), error, sizeof error) == 0) return true;
  fprintf(stderr, "vxd: %s\n", error);
  return false;
}

// Creates the key file when it is missing, then loads it; false with a message when unusable.
bool loadKeys(const std::string& path, vxd::Options& options) {
  lrpc_keys_set_path(path.c_str());
  if (!createKeys(path)) return false;
  if (lrpc_keys_load() != 0) {
    fprintf(stderr, "vxd: %s\n", lrpc_keys_error());
    return false;
  }
  options.keys = lrpc::currentKeys();
  return options.keys != nullptr;
}

// A whole number above 0 from the settings; anything else keeps the default.
unsigned positiveSetting(CProperties2& props, const char* name, unsigned def) {
  int value = props.getInt(name, static_cast<int>(def));
  return value > 0 ? static_cast<unsigned>(value) : def;
}

vxd::Options readOptions(CProperties2& props, const std::string& socketDir, const std::string& nsswitch) {
  vxd::Options options;
  options.socketPath = socketDir + "/" + vx::plainNameSetting(props, vx::kDaemonSocketName);
  options.signingMode = lrpc_signing_mode(props.getString("vxd.message.signing", "allowed").c_str());
  options.challenge = props.getBool("vxd.auth.challenge");
  options.frameTimeout = positiveSetting(props, "vxd.frame.timeout", options.frameTimeout);
  options.idleTimeout = positiveSetting(props, "vxd.idle.timeout", options.idleTimeout);
  options.maxClients = positiveSetting(props, "vxd.max.clients", options.maxClients);
  options.maxClientsPerUser = positiveSetting(props, "vxd.max.clients.per.user", options.maxClientsPerUser);
  options.connectRatePerUser = positiveSetting(props, "vxd.connect.rate.per.user", options.connectRatePerUser);
  options.nsswitchPath = nsswitch;
  options.agentPath = vxd::kAgentPath;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  std::string configPath = kMainConfigPath, socketDir = "/var/quorvanevx", nsswitch = vxd::kNsswitchPath;
  bool keysOnly = false;
  int opt;
  while ((opt = getopt(argc, argv, "c:d:kn:h")) != -1) {
    switch (opt) {
      case 'c': configPath = optarg; break;
      case 'd': socketDir = optarg; break;
      case 'k': keysOnly = true; break;
      case 'n': nsswitch = optarg; break;
      default: usage(); return 1;
    }
  }
  CProperties2 props;
  props.load(configPath, true);
  std::string keyFile = props.getString(vx::kLrpcKeyFile.key, vx::kLrpcKeyFile.fallback);
  // The service's unit runs this step with write access to the key file's
  // folder, and the daemon itself without.
  if (keysOnly) return createKeys(keyFile) ? 0 : 2;

  vxd::Options options = readOptions(props, socketDir, nsswitch);
  if (!loadKeys(keyFile, options)) {
    if (options.signingMode != LRPC_SIGN_DISABLED) return 2;
    fprintf(stderr, "vxd: signing disabled, going on without keys\n");
  }

  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    perror("vxd: pipe");
    return 2;
  }
  qfw::unique_fd signalRead(fds[0]), signalWriteHolder(fds[1]);
  signalWrite = fds[1];
  struct sigaction sa = {};
  sa.sa_handler = onTerminate;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    vxd::Server server(options);
    server.listen();
    server.run(signalRead.get());
  } catch (const std::exception& e) {
    fprintf(stderr, "vxd: %s\n", e.what());
    return 2;
  }
  return 0;
}
