/*
 * Wraps the NATS C client so that one long-lived connection, its JetStream context and its events
 * can be shared by several users. The constructor turns the settings into client options and keeps
 * the first error. connection() then connects on demand and stores both handles under mutex_.
 * Client events arrive through static callbacks, update up_ and pass through dispatch() to the
 * listeners one round at a time. Destruction first blocks new rounds, then closes the connection
 * and waits for the closed event before freeing the handles.
 */
#include "platform/runtime/transport/nats_link.h"

#include <nats/nats.h>

#include <vector>

#include "platform/runtime/transport/nats_subject.h"

namespace qvrt {

namespace {

constexpr const char* kWhere = "NatsLink";
constexpr int32 kLogInfo = 0;
constexpr int32 kLogFailure = -1;
constexpr int64_t kPingIntervalMs = 5000;
// With a ping every 5000 ms and two allowed unanswered, a server that goes silent just after a
// reply leaves the pings at 5 s and 10 s open, and the tick at about 15 s gives the connection up.
constexpr int kMaxPingsOut = 2;
// A server that stops reading (stopped, or itself held up by a cut route)
// fills the socket; without a deadline the write blocked for as long as
// that lasted, holding the connection's lock, so every publish, request and
// subscription of the node (and the write that sent the notice) hung with
// it. Past the deadline the write fails and the link reconnects; what was
// not sent waits in the outboxes.
constexpr int64_t kWriteDeadlineMs = 2000;
// Bounds the destructor's wait, so a closed event that does not come cannot block it for good.
constexpr auto kCloseWait = std::chrono::seconds(10);

}  // namespace

std::string natsStatusText(natsStatus status) {
  natsStatus last = NATS_OK;
  // The client keeps this detail per thread, so it has to be read on the thread whose call failed,
  // before another client call there replaces it.
  const char* detail = nats_GetLastError(&last);
  std::string text = natsStatus_GetText(status);
  // The detail is added just when it says something new: status text "Timeout" with detail
  // "Timeout" stays "Timeout".
  if (detail != nullptr && detail[0] != '\0' && text.find(detail) == std::string::npos) {
    text += ": ";
    text += detail;
  }
  return text;
}

struct LinkCallbacks {
  static void disconnected(natsConnection*, void* closure) {
    static_cast<NatsLink*>(closure)->handleDisconnected();
  }
  static void reconnected(natsConnection*, void* closure) {
    static_cast<NatsLink*>(closure)->handleReconnected();
  }
  static void closed(natsConnection*, void* closure) {
    static_cast<NatsLink*>(closure)->handleClosed();
  }
  static void error(natsConnection*, natsSubscription* sub, natsStatus status, void* closure) {
    // Other asynchronous errors are not passed on. The subscription must be non-null because
    // listeners compare it with their own to see whether the loss concerns them.
    if (status == NATS_SLOW_CONSUMER && sub != nullptr) {
      static_cast<NatsLink*>(closure)->handleSlowConsumer(sub);
    }
  }
};

NatsLink::NatsLink(NatsSettings settings, ILogService* logService)
    : settings_(std::move(settings)), log_(logService) {
  natsStatus status = natsOptions_Create(&options_);
  // Keeps the first failure: later setters still run, but their results no longer change status or
  // optionsError_. The text is built right after the failing setter, while the client's error
  // detail still belongs to it.
  auto apply = [&](natsStatus step, const char* what) {
    if (status == NATS_OK && step != NATS_OK) {
      status = step;
      optionsError_ = std::string(what) + ": " + natsStatusText(step);
    }
  };
  if (status != NATS_OK) {
    optionsError_ = "NATS options: " + natsStatusText(status);
    options_ = nullptr;
    return;
  }
  std::vector<const char*> servers;
  for (const std::string& server : settings_.servers) servers.push_back(server.c_str());
  apply(natsOptions_SetServers(options_, servers.data(), static_cast<int>(servers.size())),
        "NATS servers");
  apply(natsOptions_SetNoRandomize(options_, !settings_.randomize), "NATS servers");
  if (!settings_.name.empty())
    apply(natsOptions_SetName(options_, settings_.name.c_str()), "NATS name");
  apply(natsOptions_SetTimeout(options_, settings_.connectTimeoutMs), "NATS timeout");
  apply(natsOptions_SetAllowReconnect(options_, true), "NATS reconnect");
  // A negative limit means endless attempts, which lets callers keep the handed-out connection
  // pointer through an outage of any length.
  apply(natsOptions_SetMaxReconnect(options_, -1), "NATS reconnect");
  apply(natsOptions_SetReconnectWait(options_, settings_.reconnectWaitMs), "NATS reconnect");
  apply(natsOptions_SetReconnectBufSize(options_, settings_.reconnectBufferBytes),
        "NATS reconnect buffer");
  // A lost server is noticed within a few pings even when its socket stays
  // open (a hung server, a cut network).
  apply(natsOptions_SetPingInterval(options_, kPingIntervalMs), "NATS ping");
  apply(natsOptions_SetMaxPingsOut(options_, kMaxPingsOut), "NATS ping");
  apply(natsOptions_SetWriteDeadline(options_, kWriteDeadlineMs), "NATS write deadline");
  // Without this the client holds small messages for its flusher: about a
  // millisecond per message instead of tens of microseconds.
  apply(natsOptions_SetSendAsap(options_, true), "NATS send");
  // Requests waiting for a reply (JetStream acks) fail at a disconnection
  // instead of waiting out their time.
  apply(natsOptions_SetFailRequestsOnDisconnect(options_, true), "NATS requests");
  // A user name takes precedence: when both are configured, the token is ignored.
  if (!settings_.user.empty()) {
    apply(natsOptions_SetUserInfo(options_, settings_.user.c_str(), settings_.password.c_str()),
          "NATS user");
  } else if (!settings_.token.empty()) {
    apply(natsOptions_SetToken(options_, settings_.token.c_str()), "NATS token");
  }
  if (settings_.tls) {
    apply(natsOptions_SetSecure(options_, true), "NATS TLS");
    if (!settings_.caFile.empty()) {
      apply(natsOptions_LoadCATrustedCertificates(options_, settings_.caFile.c_str()),
            ("NATS TLS CA " + settings_.caFile).c_str());
    }
    if (!settings_.certFile.empty()) {
      apply(natsOptions_LoadCertificatesChain(options_, settings_.certFile.c_str(),
                                              settings_.keyFile.c_str()),
            ("NATS TLS certificate " + settings_.certFile).c_str());
    }
  }
  apply(natsOptions_SetDisconnectedCB(options_, &LinkCallbacks::disconnected, this),
        "NATS callbacks");
  apply(natsOptions_SetReconnectedCB(options_, &LinkCallbacks::reconnected, this),
        "NATS callbacks");
  apply(natsOptions_SetClosedCB(options_, &LinkCallbacks::closed, this), "NATS callbacks");
  apply(natsOptions_SetErrorHandler(options_, &LinkCallbacks::error, this), "NATS callbacks");
  if (!optionsError_.empty()) log(kLogFailure, optionsError_);
}

NatsLink::~NatsLink() {
  closing_ = true;
  natsConnection* connection = nullptr;
  jsCtx* jetStream = nullptr;
  {
    // The handles are taken out under the lock but closed without it. handleReconnected() locks
    // mutex_ on the client's thread, so holding it here could keep the closed event from arriving.
    std::lock_guard<std::mutex> lock(mutex_);
    connection = connection_;
    jetStream = jetStream_;
    connection_ = nullptr;
    jetStream_ = nullptr;
  }
  if (connection != nullptr) {
    natsConnection_Close(connection);
    // The closed callback is the client's last call with this object.
    std::unique_lock<std::mutex> lock(closedMutex_);
    closedCv_.wait_for(lock, kCloseWait, [this] { return closed_; });
  }
  if (jetStream != nullptr) jsCtx_Destroy(jetStream);
  if (connection != nullptr) natsConnection_Destroy(connection);
  if (options_ != nullptr) natsOptions_Destroy(options_);
}

// mutex_ stays held through the whole attempt, so simultaneous callers cannot make two
// connections; they wait, then get the new one or the pause's error.
natsConnection* NatsLink::connection(std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (connection_ != nullptr) return connection_;
  auto fail = [&](const std::string& text) -> natsConnection* {
    if (error != nullptr) *error = text;
    return nullptr;
  };
  if (options_ == nullptr || !optionsError_.empty()) return fail(optionsError_);
  auto now = std::chrono::steady_clock::now();
  // The pause counts from the start of an attempt. With reconnectWaitMs at 2000, an attempt begun
  // at 0 ms makes a call at 1500 ms return the stored error, and a call at 2000 ms tries again.
  if (attempted_ && now - lastAttempt_ < std::chrono::milliseconds(settings_.reconnectWaitMs)) {
    return fail(lastError_);
  }
  attempted_ = true;
  lastAttempt_ = now;
  natsConnection* made = nullptr;
  natsStatus status = natsConnection_Connect(&made, options_);
  if (status != NATS_OK) {
    std::string text = "NATS servers " + serverList() + " not reachable: " + natsStatusText(status);
    // A caller retrying against a dead server logs the same text once, until it changes or a
    // success clears lastError_.
    if (text != lastError_) log(kLogFailure, text);
    lastError_ = text;
    return fail(text);
  }
  jsOptions jsOpts;
  jsOptions_Init(&jsOpts);
  jsOpts.Wait = settings_.ackWaitMs;
  jsCtx* jetStream = nullptr;
  status = natsConnection_JetStream(&jetStream, made, &jsOpts);
  if (status != NATS_OK) {
    std::string text = "NATS JetStream context: " + natsStatusText(status);
    natsConnection_Destroy(made);
    lastError_ = text;
    log(kLogFailure, text);
    return fail(text);
  }
  // Both handles are stored together, after both were made, so jetStream() is non-null exactly
  // when a connection is stored.
  connection_ = made;
  jetStream_ = jetStream;
  lastError_.clear();
  up_ = true;
  char url[256] = "";
  natsConnection_GetConnectedUrl(made, url, sizeof(url));
  log(kLogInfo, std::string("connected to ") + url);
  return connection_;
}

bool NatsLink::flush(int32 timeoutMs) {
  natsConnection* connection = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Does not connect by itself. The lock is dropped before the round trip, which may take the
    // full timeout.
    connection = connection_;
  }
  return connection != nullptr && natsConnection_FlushTimeout(connection, timeoutMs) == NATS_OK;
}

jsCtx* NatsLink::jetStream() {
  std::lock_guard<std::mutex> lock(mutex_);
  return jetStream_;
}

bool NatsLink::connected() const { return up_.load(); }

std::string NatsLink::lastError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !optionsError_.empty() ? optionsError_ : lastError_;
}

std::string NatsLink::subject(const std::string& kind, const std::string& token) const {
  // Nothing is escaped here, so the token must already be valid in a subject: "p", "mc" and "t"
  // give "p.mc.t".
  return settings_.prefix + "." + kind + "." + token;
}

int NatsLink::addListener(Listener listener) {
  std::lock_guard<std::mutex> lock(listenersMutex_);
  int id = ++nextListener_;
  listeners_.emplace(id, std::make_shared<Listener>(std::move(listener)));
  return id;
}

void NatsLink::removeListener(int id) {
  {
    std::lock_guard<std::mutex> lock(listenersMutex_);
    listeners_.erase(id);
  }
  // A call under way ends before this returns, unless this is that call.
  if (dispatchThread_.load() == std::this_thread::get_id()) return;
  // Taking the mutex is the wait. It covers the whole round, other listeners included, so the
  // caller must not hold a lock that a listener needs.
  std::lock_guard<std::mutex> wait(dispatchMutex_);
}

void NatsLink::dispatch(LinkEvent event, natsSubscription* subscription) {
  if (closing_.load()) return;
  std::lock_guard<std::mutex> running(dispatchMutex_);
  dispatchThread_ = std::this_thread::get_id();
  std::vector<std::pair<int, std::shared_ptr<Listener>>> targets;
  {
    std::lock_guard<std::mutex> lock(listenersMutex_);
    // The round works on a copy whose shared pointers keep each function alive, so listeners may
    // add or remove entries while being called. One added now hears the next event.
    targets.assign(listeners_.begin(), listeners_.end());
  }
  for (auto& [id, listener] : targets) {
    {
      // Removed by an earlier listener of this round: skipped.
      std::lock_guard<std::mutex> lock(listenersMutex_);
      if (listeners_.count(id) == 0) continue;
    }
    (*listener)(event, subscription);
  }
  // Cleared before dispatchMutex_ is released; a stale id would let a later removeListener() on
  // this thread skip its wait.
  dispatchThread_ = std::thread::id();
}

void NatsLink::handleDisconnected() {
  // Set before the listeners run, so connected() already answers false inside them.
  up_ = false;
  if (closing_.load()) return;
  log(kLogFailure, "disconnected from the NATS server; reconnecting to " + serverList());
  dispatch(LinkEvent::kDisconnected, nullptr);
}

void NatsLink::handleReconnected() {
  up_ = true;
  ++reconnections_;
  if (closing_.load()) return;
  natsConnection* connection = nullptr;
  {
    // If the connection drops while connection() is still finishing, this waits until the pointer
    // is stored. It is null once the destructor has taken it.
    std::lock_guard<std::mutex> lock(mutex_);
    connection = connection_;
  }
  char url[256] = "";
  if (connection != nullptr) natsConnection_GetConnectedUrl(connection, url, sizeof(url));
  log(kLogInfo, std::string("reconnected to ") + url);
  dispatch(LinkEvent::kReconnected, nullptr);
}

void NatsLink::handleClosed() {
  up_ = false;
  std::lock_guard<std::mutex> lock(closedMutex_);
  closed_ = true;
  // Notifying under the lock keeps the destructor from leaving its wait and destroying closedCv_
  // during this call.
  closedCv_.notify_all();
}

void NatsLink::handleSlowConsumer(natsSubscription* subscription) {
  log(kLogFailure, "a subscription was too slow; the client dropped messages for it");
  dispatch(LinkEvent::kMessagesLost, subscription);
}

void NatsLink::log(int32 number, const std::string& text) const {
  if (log_ != nullptr) log_->logError(kWhere, number, text.c_str(), nullptr, nullptr, nullptr);
}

std::string NatsLink::serverList() const {
  std::string list;
  for (const std::string& server : settings_.servers) {
    if (!list.empty()) list += ",";
    list += server;
  }
  return list;
}

}  // namespace qvrt
