// The reliable transmit over NATS JetStream. One stream (settings.stream)
// holds the messages of every node under the subjects
// "<prefix>.rt.<node key>.<component>" (keys and components as subject
// tokens, nats_subject.h); it keeps a message until it is taken (work-queue
// retention) or grows older than settings.maxAgeSeconds. Each node takes its
// messages through a durable consumer named after its key (and the
// component it receives for), so a message for a node that is down, or has
// never run yet, waits in the stream until that node comes.
//
//   auto link = std::make_shared<qvrt::NatsLink>(settings, log);
//   IRTransmit* rt = qvrt::createNatsRTransmit(link, "app#1", log);
//
// AddToSendQueue returns 0 once the stream has acknowledged the message, or
// once the message is held in a bounded local outbox because no server
// takes it now; a thread of the service sends the outbox, in order, as soon
// as a server does. Each message carries an id of its own, so a send that
// is repeated after a lost acknowledgement is stored once. Receive asks the
// server for the next messages (a batch of them; the rest wait in the
// service for the next calls), waiting a few milliseconds at most for its
// answer, and acknowledges each to the stream as it hands it out: what the
// caller has received is never delivered again, and what it has not stays in
// the stream (at least once: a message whose acknowledgement is lost with
// the connection comes once more; what a batch left when the service goes
// away is offered again at once). The service offers the wait extension
// (IRTransmitWait): ReceiveWait waits on the server for a message, and an
// Interrupt ends it within 50 ms.
#ifndef QVMDB_PLATFORM_RUNTIME_TRANSPORT_NATS_RTRANSMIT_H_
#define QVMDB_PLATFORM_RUNTIME_TRANSPORT_NATS_RTRANSMIT_H_

#include <memory>
#include <string>

#include "host/log_service.h"
#include "host/rtransmit.h"
#include "platform/runtime/transport/nats_link.h"
#include "platform/runtime/transport/rtransmit_bus.h"  // the codes shared with it

namespace qvrt {

constexpr int32 kRtOutboxFull = -3;  // no server took it and the outbox is full
constexpr int32 kRtEncode = -4;      // the message could not be encoded

// The rtransmit service of node `nodeKey` over `link`. Counts references
// (created with one). nullptr for a NULL link or an empty key. Does not wait
// for a server: sends are held and receives find nothing until one is
// reached. `log` (borrowed, may be NULL) hears of failures and of messages
// still held when the service goes away.
IRTransmit* createNatsRTransmit(std::shared_ptr<NatsLink> link, const std::string& nodeKey,
                                ILogService* log);

// Figures of a service made by createNatsRTransmit (for tests and status):
// messages held in its outbox now.
int natsOutboxSize(IRTransmit* service);

// Returns 0 once every message `service` was given before the call has been
// stored by the stream (its outbox is empty), and the stream holds nothing
// more for this node and `componentId`: every message for them has been
// handed out by Receive and acknowledged. A message sent by another node is
// covered once that node's AddToSendQueue has returned and its outbox is
// empty. -1 for a service not made by createNatsRTransmit, when the stream
// has no consumer for this node and `componentId` yet (none of its holders
// has called Receive for it so far), or when that does not come within
// timeoutMs. Any thread; for tests and orderly
// shut-downs.
int32 natsRTransmitDrain(IRTransmit* service, const char* componentId, int32 timeoutMs);

}  // namespace qvrt

#endif  // QVMDB_PLATFORM_RUNTIME_TRANSPORT_NATS_RTRANSMIT_H_
