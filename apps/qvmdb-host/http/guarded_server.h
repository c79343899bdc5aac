// The HTTP server of the management side, made to hold up against careless
// and hostile clients. cpp-httplib reads a request with a time-out per read
// only, so a client that sends one byte every few seconds would keep a worker
// for ever, and a handful of them would leave none for anyone else. Here
// each request must arrive whole (headers and body) within a deadline, each
// read and write waits a bounded time, a client address holds a bounded
// number of connections at once, and a fixed pool of workers serves them.
// With a certificate it speaks TLS under the same deadlines: cpp-httplib's
// own TLS server reads with blocking sockets and would give the slow client
// its worker back.
#ifndef QVMDB_APPS_QVMDB_HOST_GUARDED_SERVER_H_
#define QVMDB_APPS_QVMDB_HOST_GUARDED_SERVER_H_

#include <httplib.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

struct ServerLimits {
  // Workers serving connections; connections beyond them wait their turn.
  std::size_t workers = 32;
  // Connections one client address may hold at once; more are closed at once.
  int perClient = 16;
  // The longest a request may take to arrive, from its first wait to its
  // last body byte.
  std::chrono::milliseconds requestDeadline{10000};
  // The longest one read or one write may wait.
  std::chrono::milliseconds readTimeout{5000};
  std::chrono::milliseconds writeTimeout{5000};
  // How long an idle kept-alive connection waits for its next request, and
  // how many requests it may carry.
  std::chrono::milliseconds keepAlive{5000};
  std::size_t requestsPerConnection = 100;
};

class GuardedServer final : public httplib::Server {
 public:
  explicit GuardedServer(ServerLimits limits = ServerLimits());
  ~GuardedServer() override;

  // Serves over TLS with the certificate chain and the private key of these
  // PEM files. False with a reason in `error` when either cannot be read or
  // they do not belong together.
  bool useTls(const std::string& certFile, const std::string& keyFile, std::string& error);

  // True once stop() was called: the workers stop waiting for their clients.
  bool stopping() const { return svr_sock_ == INVALID_SOCKET; }

 private:
  bool process_and_close_socket(socket_t sock) override;
  bool claim(const std::string& client);
  void leave(const std::string& client);

  ServerLimits m_limits;
  struct TlsContext;
  std::unique_ptr<TlsContext> m_tls;
  std::mutex m_mutex;  // guards m_clients
  std::map<std::string, int> m_clients;
};

#endif  // QVMDB_APPS_QVMDB_HOST_GUARDED_SERVER_H_
