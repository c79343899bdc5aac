/*
 * Serves HTTP connections through cpp-httplib with bounds on how long and how often one client can
 * hold a worker. process_and_close_socket() first counts the connection against its peer address
 * with claim(), then hands httplib a DeadlineStream for one request after another, and gives the
 * place back with leave(). The stream turns the limits into poll() time-outs, so a slow peer shows
 * up in httplib as a failed read or write. Connections share only the per-client counts, which a
 * mutex guards, and the stopping state, which both the request loop and the waits look at.
 */
#include "apps/qvmdb-host/guarded_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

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

// A connection's socket whose reads stop at the current request's deadline.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(int sock, const ServerLimits& limits, const GuardedServer& server)
      : m_sock(sock), m_limits(limits), m_server(server) {}

  // The next request must have arrived whole by `wait` from now.
  void startRequest() { m_deadline = Clock::now() + m_limits.requestDeadline; }
  // Whether a byte arrives within `wait` (an idle kept-alive connection).
  bool waitReadable(std::chrono::milliseconds wait) const { return poll(POLLIN, wait); }

  bool is_readable() const override { return poll(POLLIN, readWait()); }
  bool is_writable() const override { return poll(POLLOUT, m_limits.writeTimeout); }

  ssize_t read(char* ptr, size_t size) override {
    const std::chrono::milliseconds wait = readWait();
    // The test for a spent deadline has to come before the poll: a poll of zero length still
    // succeeds when bytes are waiting, so a client sending them one at a time could go on past the
    // deadline.
    if (wait.count() <= 0 || !poll(POLLIN, wait)) return -1;
    ssize_t n;
    do {
      n = ::recv(m_sock, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      // MSG_NOSIGNAL makes a connection closed by the peer an error return; without it SIGPIPE
      // would by default end the whole process. Fewer than `size` bytes may be sent, and the count
      // goes back to the caller.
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
      // Waiting 450 ms takes slices of about 200, 200 and 50 ms. The lower bound of 0 matters
      // because ::poll takes a negative time-out as "wait forever".
      const auto slice = std::max<std::int64_t>(std::min<std::int64_t>(left.count(), 200), 0);
      pollfd fd{m_sock, events, 0};
      const int ready = ::poll(&fd, 1, static_cast<int>(slice));
      // A hang-up or socket error counts as ready, so that the recv or send that follows reports
      // it at once.
      if (ready > 0) return (fd.revents & (events | POLLHUP | POLLERR)) != 0;
      if (ready < 0 && errno != EINTR) return false;
      if (left.count() <= 200 || m_server.stopping()) return false;
    }
  }

  int m_sock;
  const ServerLimits& m_limits;
  const GuardedServer& m_server;
  // Already spent at construction: reads fail until startRequest() sets a real deadline.
  Clock::time_point m_deadline = Clock::now();
};

}  // namespace

GuardedServer::GuardedServer(ServerLimits limits) : m_limits(limits) {
  const std::size_t workers = m_limits.workers;
  new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
}

bool GuardedServer::claim(const std::string& client) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A client not seen before starts at 0 here.
  int& held = m_clients[client];
  if (held >= m_limits.perClient) return false;
  ++held;
  return true;
}

void GuardedServer::leave(const std::string& client) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto found = m_clients.find(client);
  // Dropping the entry at zero keeps the map to clients that hold connections, however many
  // addresses come by over time.
  if (found != m_clients.end() && --found->second <= 0) m_clients.erase(found);
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  DeadlineStream stream(sock, m_limits, *this);
  std::string client;
  int port = 0;
  stream.get_remote_ip_and_port(client, port);
  bool served = false;
  if (claim(client)) {
    for (std::size_t n = 0; n < m_limits.requestsPerConnection && !stopping(); ++n) {
      if (n > 0 && !stream.waitReadable(m_limits.keepAlive)) break;
      // Set only after the keep-alive wait, so idle time does not use up the next request's
      // deadline.
      stream.startRequest();
      bool closed = false;
      // The second argument tells httplib to close after this answer: with a limit of 3 it is true
      // at n = 2.
      served = process_request(stream, n + 1 == m_limits.requestsPerConnection, closed, nullptr);
      if (!served || closed) break;
    }
    leave(client);
  } else {
    static const char kBusy[] =
        "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    stream.write(kBusy, sizeof kBusy - 1);
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return served;
}
