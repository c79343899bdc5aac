// One node's connection to its NATS servers, shared by the node's message
// centre and reliable transmit over NATS.
//
//   none --connection(): attempt fails--> none (next attempt after the pause)
//     \--attempt succeeds--> up <--server lost / back--> reconnecting
//
// The first connection is made on demand, at most one attempt per reconnect
// pause, so a caller that retries on its own schedule is not held up. Once
// made, the connection is never given up: the client reconnects to any
// server of the list, without end, and keeps its subscriptions; what is
// published meanwhile is held (up to the reconnect buffer) and sent on
// reconnection. Every message is written at once, not held for a batch.
//
// Listeners hear of disconnections, reconnections and of messages a slow
// subscription dropped, on the client's event thread.
// Thread-safe; the link outlives every object made over it (they hold it
// by shared_ptr).
#ifndef QVMDB_PLATFORM_RUNTIME_TRANSPORT_NATS_LINK_H_
#define QVMDB_PLATFORM_RUNTIME_TRANSPORT_NATS_LINK_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nats/nats.h>

#include "host/log_service.h"
#include "platform/runtime/transport/nats_settings.h"

namespace qvrt {

enum class LinkEvent {
  kDisconnected,  // the server went away; the client is reconnecting
  kReconnected,   // connected again, subscriptions restored
  kMessagesLost,  // `subscription` was too slow and the client dropped messages
};

// The client's text for `status` with its detail for the calling thread
// (servers and reasons, never credentials). Any thread.
std::string natsStatusText(natsStatus status);

class NatsLink {
 public:
  // `logService` (borrowed, may be NULL) hears of connections, losses and
  // failures; it never receives a secret.
  NatsLink(NatsSettings settings, ILogService* logService);
  NatsLink(const NatsLink&) = delete;
  NatsLink& operator=(const NatsLink&) = delete;
  // Closes the connection and waits for the client's last event.
  ~NatsLink();

  // The connection, made now when there is none (unless the last attempt is
  // less than a reconnect pause ago). nullptr with the reason in *error
  // (may be NULL) when there is none. A connection handed out may be
  // reconnecting at the moment (see connected()); it stays valid for the
  // life of the link.
  natsConnection* connection(std::string* error);
  // The JetStream context of the connection; nullptr before connection()
  // succeeded.
  jsCtx* jetStream();
  // True while connected to a server.
  bool connected() const;
  // The reason of the last failed attempt, or "" (no secret in it).
  std::string lastError() const;
  // A round trip to the server: true once the server has answered a ping
  // written after everything this link wrote before the call. What this
  // link published before has then reached the server and been passed on,
  // and what the server passed to this link before the ping has been read
  // into the client's subscription queues. False without a connection or
  // without an answer within timeoutMs. Any thread but a delivery thread of
  // this link.
  bool flush(int32 timeoutMs);
  // The configured servers, comma-separated.
  std::string serverList() const;

  const NatsSettings& settings() const { return settings_; }
  // "<prefix>.<kind>.<tokens...>": a subject of this link's prefix.
  std::string subject(const std::string& kind, const std::string& token) const;

  // Listeners are called one at a time on the client's event thread.
  // removeListener waits for a running call of that listener unless it is
  // called from one.
  using Listener = std::function<void(LinkEvent event, natsSubscription* subscription)>;
  int addListener(Listener listener);
  void removeListener(int id);

  // Times the connection came back after a loss (for tests and status).
  int reconnections() const { return reconnections_.load(); }

 private:
  // The client's callbacks (nats_link.cpp) reach the handlers below.
  friend struct LinkCallbacks;
  void handleDisconnected();
  void handleReconnected();
  void handleClosed();
  void handleSlowConsumer(natsSubscription* subscription);
  void dispatch(LinkEvent event, natsSubscription* subscription);
  void log(int32 number, const std::string& text) const;

  const NatsSettings settings_;
  ILogService* log_;
  natsOptions* options_ = nullptr;
  std::string optionsError_;  // set when the settings could not be applied
  std::atomic<bool> closing_{false};

  // State below is guarded by mutex_.
  mutable std::mutex mutex_;
  natsConnection* connection_ = nullptr;
  jsCtx* jetStream_ = nullptr;
  std::chrono::steady_clock::time_point lastAttempt_{};
  bool attempted_ = false;
  std::string lastError_;

  // The listeners; calls run with dispatchMutex_ held, on dispatchThread_.
  std::mutex listenersMutex_;
  std::map<int, std::shared_ptr<Listener>> listeners_;
  int nextListener_ = 0;
  std::mutex dispatchMutex_;
  std::atomic<std::thread::id> dispatchThread_{};

  std::atomic<bool> up_{false};
  std::atomic<int> reconnections_{0};
  std::mutex closedMutex_;
  std::condition_variable closedCv_;
  bool closed_ = false;
};

}  // namespace qvrt

#endif  // QVMDB_PLATFORM_RUNTIME_TRANSPORT_NATS_LINK_H_
