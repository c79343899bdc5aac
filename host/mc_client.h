// The message centre: topics with publishers and subscribers, reached from
// the core service ("com.marovek.tulda.r4core") through QueryInterface
// ("mcapi", then "mcclientapi" on the object obtained).
#ifndef QVMDB_HOST_MC_CLIENT_H_
#define QVMDB_HOST_MC_CLIENT_H_

#include "host/packer.h"
#include "host/qv_base.h"

// Codes of IPluginSubCallbackInterface::OnNotice.
// Messages for the subscription were dropped (its delivery queue stayed full).
constexpr int32 kMcNoticeMessagesLost = 1;
// The connection to the centre was lost: nothing is delivered, and what is
// published meanwhile does not reach this subscription.
constexpr int32 kMcNoticeDisconnected = 2;
// The connection is back (after kMcNoticeDisconnected); the subscription
// delivers again.
constexpr int32 kMcNoticeReconnected = 3;

// Implemented by a subscriber's owner; the message centre calls it on its own
// threads, never on a publisher's thread.
class IPluginSubCallbackInterface : public IKnown {
 public:
  // Slot 3. One delivered message: the encoded bytes of an ESB message whose
  // item 8 holds the published record set. The bytes are valid during the
  // call only.
  virtual int32 OnReceived(const char* topic, int32 subscription, int32 flags, const void* bytes,
                           int32 length) = 0;
  // Slot 4. A notice of the centre about the subscription: one of the
  // kMcNotice codes above (others may come and are to be ignored).
  virtual int32 OnNotice(const char* topic, int32 subscription, int32 code) = 0;

 protected:
  ~IPluginSubCallbackInterface() = default;
};

// Parameters of one subscription. Released once by its owner.
class ISubscribeParam : public IKnown {
 public:
  virtual int32 SetTopicName(const char* topic) = 0;  // 3: 0 on success
  virtual int32 reservedParam4() = 0;                 // 4
  virtual int32 reservedParam5() = 0;                 // 5
  virtual int32 reservedParam6() = 0;                 // 6
  virtual int32 SetParamFlag(int32 flag) = 0;         // 7: 0 on success

 protected:
  ~ISubscribeParam() = default;
};

// A subscriber: delivers the messages of its subscriptions to its callback.
// Released once by its owner, which cancels every subscription left.
class ISubscriber : public IKnown {
 public:
  // Slot 3. Subscribes to the parameter's topic; a subscription number above
  // 0, or a negative error code.
  virtual int32 SubscribeTopicPlugin(ISubscribeParam* param, int32 timeoutMs, int32 reserved) = 0;
  // Slot 4. Ends a subscription; when it returns, no further call of the
  // callback for it starts. 0 on success.
  virtual int32 CancelSubscribe(int32 subscription) = 0;

 protected:
  ~ISubscriber() = default;
};

// A publisher of record sets. Released once by its owner.
class IPublisher : public IKnown {
 public:
  // Slot 3. Publishes the record set to every subscriber of the topic. 0 on
  // success, a negative error code otherwise. Returns without waiting for the
  // deliveries.
  virtual int32 PublishPacked(const char* topic, IPackedView* view, int32 timeoutMs,
                              bool reserved) = 0;

 protected:
  ~IPublisher() = default;
};

// "mcclientapi". Callable from any thread.
class IMcClientApi : public IKnown {
 public:
  virtual int32 reservedMc3() = 0;  // 3
  // Slot 4. A new subscription parameter owned by the caller, or NULL.
  virtual ISubscribeParam* NewSubscribeParam() = 0;
  // Slot 5. A new subscriber calling `callback` (borrowed: it must outlive the
  // subscriber), or NULL.
  virtual ISubscriber* NewSubscribe(IPluginSubCallbackInterface* callback,
                                    const char* subscriberName, int32 timeoutMs, bool reserved) = 0;
  // Slot 6. A new publisher owned by the caller, or NULL.
  virtual IPublisher* NewPublish(int32 queueSize, int32 reserved) = 0;
  virtual int32 reservedMc7() = 0;  // 7
  // Slot 8. A constant text for an error code.
  virtual const char* GetErrorText(int32 code) = 0;
  // Slot 9. The text of the last error on the calling thread ("" when none);
  // valid until the thread's next call of this client. NewSubscribe and
  // NewPublish give NULL with such a text while the centre cannot be reached.
  virtual const char* GetLastErrorText() = 0;

 protected:
  ~IMcClientApi() = default;
};

#endif  // QVMDB_HOST_MC_CLIENT_H_
