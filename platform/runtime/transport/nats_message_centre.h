// The message centre over NATS: each node's core service
// ("com.marovek.tulda.r4core") leads to an IMcClientApi whose topics are the
// NATS subjects "<prefix>.mc.<topic as token>" (nats_subject.h), on the
// node's own NatsLink:
//
//   auto link = std::make_shared<qvrt::NatsLink>(settings, log);
//   IKnown* core = qvrt::createNatsCoreService(link);
//
// What a subscriber receives is what the in-process centre delivers: the
// encoding of an ESB message whose item 8 holds the record set as raw data
// and the topic as text 0. Every subscription delivers on a thread of the
// client's own, one message at a time, in the order the server passes them
// on. Subscriptions outlive disconnections: the client subscribes again when
// it reconnects, and OnNotice tells every subscription of the loss
// (kMcNoticeDisconnected) and of the return (kMcNoticeReconnected), and a
// subscription of the messages the client dropped for it
// (kMcNoticeMessagesLost).
//
// While no server can be reached, NewSubscribe and NewPublish give NULL and
// GetLastErrorText says why; a publisher made earlier keeps working through
// a disconnection, its messages held by the client and sent on
// reconnection (up to the link's reconnect buffer, beyond which
// PublishPacked fails).
#ifndef QVMDB_PLATFORM_RUNTIME_TRANSPORT_NATS_MESSAGE_CENTRE_H_
#define QVMDB_PLATFORM_RUNTIME_TRANSPORT_NATS_MESSAGE_CENTRE_H_

#include <memory>

#include "host/mc_client.h"
#include "platform/runtime/transport/message_centre.h"  // the codes shared with it
#include "platform/runtime/transport/nats_link.h"

namespace qvrt {

// Codes beyond those of the in-process centre (message_centre.h).
constexpr int32 kMcUnreachable = -6;   // no NATS server could be reached
constexpr int32 kMcClientFailed = -7;  // the NATS client refused the call

// The core service of one node over `link`. Counts references (created with
// one); the client API object is part of it, and every object made through
// the API holds the link. nullptr for a NULL link.
IKnown* createNatsCoreService(std::shared_ptr<NatsLink> link);

// Returns 0 once every message the server had passed to this node's
// subscriptions before the call has been through their callbacks (handed
// over, or dropped for a subscription cancelled meanwhile): the node's link
// is flushed (NatsLink::flush), and then each subscription is waited for
// until its callback has seen as many messages as the client had taken for
// it. A message another node published is covered once that node's link has
// been flushed before this call. -1 for a core not made by
// createNatsCoreService, or when the server does not answer or the
// callbacks do not finish within timeoutMs. Any thread but a delivery thread
// of this node; for tests and orderly shut-downs.
int32 natsCentreDrain(IKnown* core, int32 timeoutMs);

}  // namespace qvrt

#endif  // QVMDB_PLATFORM_RUNTIME_TRANSPORT_NATS_MESSAGE_CENTRE_H_
