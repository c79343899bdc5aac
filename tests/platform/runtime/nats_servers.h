// Private NATS servers for one test or benchmark, started by scripts/nats.sh
// in a folder of their own (TLS, authentication and JetStream on), stopped
// by their process ids and removed with the folder at the end. Header-only,
// without a test framework, so benchmarks use it too. Needs
// QVMDB_SOURCE_ROOT (the source tree, where the script is).
#ifndef QVMDB_TESTS_RUNTIME_NATS_SERVERS_H_
#define QVMDB_TESTS_RUNTIME_NATS_SERVERS_H_

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/runtime/transport/nats_settings.h"

namespace qvtest {

class NatsServers {
 public:
  // `count` servers (a cluster when more than one); `token` protects them
  // with a token instead of a user and password.
  explicit NatsServers(int count = 1, bool token = false) {
    char pattern[] = "/tmp/qvmdb-nats.XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) {
      error_ = "no folder for the NATS servers";
      return;
    }
    dir = made;
    std::string output;
    // A test that dies before its destructor runs leaves no server behind.
    std::string env = "QVMDB_NATS_OWNER=" + std::to_string(::getpid()) + " ";
    if (token) env += "QVMDB_NATS_AUTH=token ";
    if (!script(env, "start", std::to_string(count), &output)) return;
    std::istringstream lines(output);
    std::string line;
    const std::string key = "QVMDB_NATS_URLS=";
    while (std::getline(lines, line)) {
      if (line.rfind(key, 0) != 0) continue;
      std::stringstream list(line.substr(key.size()));
      std::string url;
      while (std::getline(list, url, ',')) urls.push_back(url);
    }
    if (urls.empty()) error_ = "scripts/nats.sh printed no server";
  }
  ~NatsServers() {
    if (dir.empty()) return;
    std::string ignored;
    script("", "stop", "", &ignored);
    std::error_code code;
    std::filesystem::remove_all(dir, code);
  }
  NatsServers(const NatsServers&) = delete;
  NatsServers& operator=(const NatsServers&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Server n (1-based), or every server for 0.
  bool stop(int n = 0) {
    std::string ignored;
    return script("", "stop", n > 0 ? std::to_string(n) : "", &ignored);
  }
  bool restart(int n = 0) {
    std::string ignored;
    return script("", "restart", n > 0 ? std::to_string(n) : "", &ignored);
  }
  bool running(int n) {
    std::string ignored;
    return script("", "status", std::to_string(n), &ignored);
  }

  // Client settings for these servers, with everything the servers ask
  // for: the CA, the client's certificate and the credentials (read from
  // their files as a host reads them).
  qvrt::NatsSettings settings(const std::string& prefix = "qvmdb") const {
    qvrt::NatsSettings made;
    made.servers = urls;
    made.prefix = prefix;
    made.tls = true;
    made.caFile = dir + "/ca.pem";
    made.certFile = dir + "/client.pem";
    made.keyFile = dir + "/client.key";
    std::string problem;
    if (std::filesystem::exists(dir + "/token")) {
      qvrt::readSecretFile(dir + "/token", &made.token, &problem);
    } else {
      qvrt::readSecretFile(dir + "/user", &made.user, &problem);
      qvrt::readSecretFile(dir + "/password", &made.password, &problem);
    }
    made.reconnectWaitMs = 100;
    made.connectTimeoutMs = 1000;
    made.replicas = static_cast<int>(urls.size()) >= 3 ? 3 : 1;
    return made;
  }

  std::string dir;
  std::vector<std::string> urls;

 private:
  bool script(const std::string& env, const std::string& action, const std::string& arg,
              std::string* output) {
    std::string command = env + std::string(QVMDB_SOURCE_ROOT) + "/scripts/nats.sh " + action +
                          " '" + dir + "' " + arg + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
      error_ = "cannot run scripts/nats.sh";
      return false;
    }
    char buffer[512];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) *output += buffer;
    int status = pclose(pipe);
    if (status != 0 && action != "status") {
      error_ = "scripts/nats.sh " + action + " failed: " + *output;
      return false;
    }
    return status == 0;
  }

  std::string error_;
};

}  // namespace qvtest

#endif  // QVMDB_TESTS_RUNTIME_NATS_SERVERS_H_
