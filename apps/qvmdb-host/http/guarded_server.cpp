#include "apps/qvmdb-host/http/guarded_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace {

using Clock = std::chrono::steady_clock;

std::string addressText(const sockaddr_storage& address, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  port = 0;
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  return text;
}

// A connection's socket whose reads stop at the current request's deadline;
// over TLS when given a session (its socket then does not block, and every
// wait is a poll under the same bounds).
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(int sock, const ServerLimits& limits, const GuardedServer& server,
                 SSL* tls = nullptr)
      : m_sock(sock), m_limits(limits), m_server(server), m_tls(tls) {}

  // The TLS handshake, bounded like a request.
  bool handshake() {
    startRequest();
    for (;;) {
      const int done = SSL_accept(m_tls);
      if (done == 1) return true;
      if (!waitTls(done)) return false;
    }
  }

  // The next request must have arrived whole by `wait` from now.
  void startRequest() { m_deadline = Clock::now() + m_limits.requestDeadline; }
  // Whether a byte arrives within `wait` (an idle kept-alive connection).
  bool waitReadable(std::chrono::milliseconds wait) const {
    // A pipelined request may already be decrypted and waiting in the session.
    if (m_tls != nullptr && SSL_pending(m_tls) > 0) return true;
    return poll(POLLIN, wait);
  }

  bool is_readable() const override {
    if (m_tls != nullptr && SSL_pending(m_tls) > 0) return true;
    return poll(POLLIN, readWait());
  }
  bool is_writable() const override { return poll(POLLOUT, m_limits.writeTimeout); }

  ssize_t read(char* ptr, size_t size) override {
    if (m_tls != nullptr) {
      for (;;) {
        const int n = SSL_read(m_tls, ptr, static_cast<int>(std::min<size_t>(size, INT_MAX)));
        if (n > 0) return n;
        if (!waitTls(n)) return -1;
      }
    }
    const std::chrono::milliseconds wait = readWait();
    if (wait.count() <= 0 || !poll(POLLIN, wait)) return -1;
    ssize_t n;
    do {
      n = ::recv(m_sock, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (m_tls != nullptr) {
      for (;;) {
        const int n = SSL_write(m_tls, ptr, static_cast<int>(std::min<size_t>(size, INT_MAX)));
        if (n > 0) return n;
        if (!waitTls(n)) return -1;
      }
    }
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(m_sock, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(::getsockname, ip, port);
  }

  socket_t socket() const override { return m_sock; }

 private:
  // After a TLS call that returned `result`: waits for what the session
  // needs, reads under the request's deadline and writes under the write
  // time-out. False when the session failed or the wait ran out.
  bool waitTls(int result) const {
    switch (SSL_get_error(m_tls, result)) {
      case SSL_ERROR_WANT_READ: {
        const std::chrono::milliseconds wait = readWait();
        return wait.count() > 0 && poll(POLLIN, wait);
      }
      case SSL_ERROR_WANT_WRITE: return poll(POLLOUT, m_limits.writeTimeout);
      default: ERR_clear_error(); return false;
    }
  }

  void address(int (*ask)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage found{};
    socklen_t length = sizeof found;
    port = 0;
    ip.clear();
    if (ask(m_sock, reinterpret_cast<sockaddr*>(&found), &length) == 0) {
      ip = addressText(found, port);
    }
  }

  // A read waits at most the read time-out, and never past the deadline.
  std::chrono::milliseconds readWait() const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - Clock::now());
    return std::min(left, m_limits.readTimeout);
  }

  // Waits in short slices, so that a stopping server does not wait for a
  // slow client's time-out.
  bool poll(short events, std::chrono::milliseconds wait) const {
    const Clock::time_point end = Clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      const auto slice = std::max<std::int64_t>(std::min<std::int64_t>(left.count(), 200), 0);
      pollfd fd{m_sock, events, 0};
      const int ready = ::poll(&fd, 1, static_cast<int>(slice));
      if (ready > 0) return (fd.revents & (events | POLLHUP | POLLERR)) != 0;
      if (ready < 0 && errno != EINTR) return false;
      if (left.count() <= 200 || m_server.stopping()) return false;
    }
  }

  int m_sock;
  const ServerLimits& m_limits;
  const GuardedServer& m_server;
  SSL* m_tls;
  Clock::time_point m_deadline = Clock::now();
};

}  // namespace

struct GuardedServer::TlsContext {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  ~TlsContext() { SSL_CTX_free(context); }
};

GuardedServer::~GuardedServer() = default;

bool GuardedServer::useTls(const std::string& certFile, const std::string& keyFile,
                           std::string& error) {
  auto tls = std::make_unique<TlsContext>();
  SSL_CTX* context = tls->context;
  auto failed = [&error](const std::string& what) {
    const unsigned long code = ERR_get_error();
    char reason[256] = "";
    if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
    ERR_clear_error();
    error = what + (code != 0 ? std::string(" (") + reason + ")" : std::string());
    return false;
  };
  if (context == nullptr) return failed("no TLS context");
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(context, certFile.c_str()) != 1) {
    return failed("cannot use the TLS certificate file " + certFile);
  }
  if (SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return failed("cannot use the TLS key file " + keyFile);
  }
  if (SSL_CTX_check_private_key(context) != 1) {
    return failed("the TLS key " + keyFile + " does not belong to the certificate " + certFile);
  }
  m_tls = std::move(tls);
  return true;
}

GuardedServer::GuardedServer(ServerLimits limits) : m_limits(limits) {
  const std::size_t workers = m_limits.workers;
  new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
}

bool GuardedServer::claim(const std::string& client) {
  std::lock_guard<std::mutex> lock(m_mutex);
  int& held = m_clients[client];
  if (held >= m_limits.perClient) return false;
  ++held;
  return true;
}

void GuardedServer::leave(const std::string& client) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto found = m_clients.find(client);
  if (found != m_clients.end() && --found->second <= 0) m_clients.erase(found);
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  SSL* tls = nullptr;
  if (m_tls != nullptr) {
    tls = SSL_new(m_tls->context);
    const int flags = ::fcntl(sock, F_GETFL);
    if (tls == nullptr || flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0 ||
        SSL_set_fd(tls, sock) != 1) {
      SSL_free(tls);
      ERR_clear_error();
      ::close(sock);
      return false;
    }
  }
  DeadlineStream stream(sock, m_limits, *this, tls);
  std::string client;
  int port = 0;
  stream.get_remote_ip_and_port(client, port);
  bool served = false;
  if (claim(client)) {
    if (tls != nullptr && !stream.handshake()) {
      leave(client);
      SSL_free(tls);
      ::close(sock);
      return false;
    }
    for (std::size_t n = 0; n < m_limits.requestsPerConnection && !stopping(); ++n) {
      if (n > 0 && !stream.waitReadable(m_limits.keepAlive)) break;
      stream.startRequest();
      bool closed = false;
      served = process_request(stream, n + 1 == m_limits.requestsPerConnection, closed, nullptr);
      if (!served || closed) break;
    }
    leave(client);
    // Tells the client the answer ended whole; it does not wait for the
    // client's own close.
    if (tls != nullptr) SSL_shutdown(tls);
  } else if (tls == nullptr) {
    // A TLS client cannot read the plain answer before a handshake that a
    // busy server will not spend: it is only closed.
    static const char kBusy[] =
        "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    stream.write(kBusy, sizeof kBusy - 1);
  }
  SSL_free(tls);
  ERR_clear_error();
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return served;
}
