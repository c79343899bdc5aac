/*
 * Makes chosen calls on the host's services fail or misbehave, so that tests can see how their
 * caller copes. Wrappers stand in front of the real objects, ask failHere before passing a named
 * call on, and wrap many of the objects those calls return, so a fault can reach connections,
 * packers, messages, queues and publishers. A second, independent fault lets a send report success
 * while its message is lost or repeated. Both count down in process-wide atomics: a test arms a
 * fault, runs the calls, then asks fired, firedAt or quietFired what happened.
 */
#include "tests/support/fault_injection.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "common/fallible_new.h"

// Given by the sanitizers when the test runs under them.
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

namespace qvfault {
namespace {

// QVMDB_FAULT_TRACE set: the stack of every failed call goes to stderr, to
// find where a failing run's fault came from.
const bool g_trace = std::getenv("QVMDB_FAULT_TRACE") != nullptr;

std::atomic<bool> g_armed{false};
// Matching calls left, up to and including the one that fails. It runs on to zero and below
// afterwards, so one arming gives one fault, and arming with 0 gives none.
std::atomic<long> g_left{0};
// The test's thread may ask fired or firedAt while a worker's call is failing, and a std::string,
// unlike the atomics here, cannot be shared without a lock.
std::mutex g_firedMutex;
std::string g_firedAt;  // guarded by g_firedMutex
// Only calls of this name are counted; NULL: every call.
std::atomic<const char*> g_only{nullptr};

// State of the quiet fault, kept apart from the one above: arm and disarm leave it alone, and both
// faults can be pending at once.
std::atomic<bool> g_quietArmed{false};
std::atomic<long> g_quietLeft{0};
std::atomic<Quiet> g_quietHow{Quiet::kLose};
std::atomic<bool> g_quietFired{false};

// True, with what to do, when the send at hand is the quiet fault's.
bool quietHere(Quiet* how) {
  // fetch_sub gives the value before the subtraction: armed with 2, the first send reads 2 and
  // passes, the second reads 1 and is the one. The armed test comes first so that sends made while
  // unarmed leave the count alone.
  if (!g_quietArmed.load() || g_quietLeft.fetch_sub(1) != 1) return false;
  g_quietArmed = false;
  *how = g_quietHow.load();
  // Set before the caller acts, so it tells that a send was picked, not that the message has
  // already been lost or repeated.
  g_quietFired = true;
  return true;
}

void armFor(const char* only, long nth) {
  // Down first and up again last: a call that begins in between sees no fault armed and is not
  // counted against a half-written one.
  g_armed = false;
  {
    std::lock_guard<std::mutex> lock(g_firedMutex);
    g_firedAt.clear();
  }
  // Only the pointer is kept, so the name must outlive the arming; a string literal does.
  g_only = only;
  g_left = nth;
  g_armed = true;
}

// Reference calls of the wrappers the test owns.
template <class Base>
class Borrowed : public Base {
 public:
  virtual ~Borrowed() = default;
  // Refuses every interface, which hides the optional ones of the inner object: behind QVDB, a
  // service that offers IQVDBSources looks like one that does not.
  int32 QueryInterface(const char*, void**) override { return 0; }
  int32 AddRef() override { return 1; }
  // References are not counted. These wrappers go when destroy, DeleteMessageQueue, or the Message
  // or Lookup holding them deletes them.
  int32 Release() override { return 1; }
};

// Wrappers handed to the plug-in as its own objects: released once, they
// release what they wrap.
template <class Base, class Inner>
class Owned : public Base {
 public:
  explicit Owned(Inner* inner) : m_inner(inner) {}
  // Release and detach delete through this base, so the destructor must be virtual for the members
  // of a derived wrapper, such as Message's item map, to be freed too.
  virtual ~Owned() = default;
  int32 QueryInterface(const char* id, void** out) override {
    // The answer is the inner object's own interface, not a wrapper, so calls made through it are
    // not counted.
    return m_inner->QueryInterface(id, out);
  }
  // Counts on the inner object alone; the wrapper still ends at its first Release.
  int32 AddRef() override { return m_inner->AddRef(); }
  int32 Release() override {
    // The inner object goes first, since m_inner cannot be read once the wrapper is deleted.
    m_inner->Release();
    delete this;
    return 0;
  }
  Inner* inner() const { return m_inner; }
  // The inner object now belongs to someone else: only the wrapper goes.
  void detach() { delete this; }

 protected:
  Inner* m_inner;
};

// ---- back-end ----

class Connection final : public IQVDBConnection {
 public:
  explicit Connection(IQVDBConnection* inner) : m_inner(inner) {}
  int32 QueryInterface(const char* id, void** out) override {
    return m_inner->QueryInterface(id, out);
  }
  int32 AddRef() override { return m_inner->AddRef(); }
  // Leaves the wrapper in place: its life ends in closeConnection, not here.
  int32 Release() override { return m_inner->Release(); }
  int32 reservedConn3() override { return 0; }
  int32 executeUpdate(const char* sql) override {
    // The fault is asked for first, so a statement made to fail never reaches the back-end, and
    // the call is counted whether or not the real one would have worked.
    return failHere("qvdb.executeUpdate") ? -1 : m_inner->executeUpdate(sql);
  }
  IR4ResultSet* executeQuery(const char* sql) override {
    // The result set is passed on unwrapped, so reading its rows is not a point where a fault can
    // strike.
    return failHere("qvdb.executeQuery") ? nullptr : m_inner->executeQuery(sql);
  }
  int32 reservedConn6() override { return 0; }
  int32 reservedConn7() override { return 0; }
  int32 closeConnection() override {
    // The result is held in a local because the wrapper is gone before the return. The caller must
    // not use the connection afterwards.
    int32 result = m_inner->closeConnection();
    delete this;
    return result;
  }

 private:
  IQVDBConnection* m_inner;
};

class QVDB final : public Borrowed<IQVDBService> {
 public:
  explicit QVDB(IQVDBService* inner) : m_inner(inner) {}
  IQVDBConnection* getConnection(const char* dataSource) override {
    if (failHere("qvdb.getConnection")) return nullptr;
    IQVDBConnection* connection = m_inner->getConnection(dataSource);
    // A NULL from the real service stays NULL, so the caller sees a refused connection the same
    // way whether it was injected or real.
    return connection != nullptr ? new Connection(connection) : nullptr;
  }

 private:
  IQVDBService* m_inner;
};

// ---- packer ----

class Packer final : public Owned<IPacker, IPacker> {
 public:
  using Owned::Owned;
  int32 reservedPacker3() override { return 0; }
  int32 StartPacking() override {
    return failHere("packer.StartPacking") ? -1 : m_inner->StartPacking();
  }
  int32 reservedPacker5() override { return 0; }
  int32 AddColumn(const char* name, char type, int32 width, int32 scale) override {
    return failHere("packer.AddColumn") ? -1 : m_inner->AddColumn(name, type, width, scale);
  }
  int32 PutString(const char* value) override {
    return failHere("packer.PutString") ? -1 : m_inner->PutString(value);
  }
  int32 PutInteger(int32 value) override {
    return failHere("packer.PutInteger") ? -1 : m_inner->PutInteger(value);
  }
  int32 reservedPacker9() override { return 0; }
  int32 reservedPacker10() override { return 0; }
  int32 reservedPacker11() override { return 0; }
  int32 FinishPacking() override {
    return failHere("packer.FinishPacking") ? -1 : m_inner->FinishPacking();
  }
  void* PackedBuffer() override {
    return failHere("packer.PackedBuffer") ? nullptr : m_inner->PackedBuffer();
  }
  int32 PackedLength() override { return m_inner->PackedLength(); }
  int32 reservedPacker15() override { return 0; }
  int32 reservedPacker16() override { return 0; }
  int32 reservedPacker17() override { return 0; }
  IPackedView* PackedView() override {
    // The view is the inner packer's own, so Publisher can pass it to the real PublishPacked
    // without unwrapping it.
    return failHere("packer.PackedView") ? nullptr : m_inner->PackedView();
  }
  // PackedBuffer gave out the inner packer's pointer unchanged, so it can go straight back.
  // Freeing is no fault point: clean-up after a fault still works.
  void FreePacked(void* bytes) override { m_inner->FreePacked(bytes); }
};

class PackService final : public Borrowed<IPackService> {
 public:
  explicit PackService(IPackService* inner) : m_inner(inner) {}
  int32 reservedPack3() override { return 0; }
  IPacker* GetPacker(int32 version) override {
    if (failHere("pack.GetPacker")) return nullptr;
    IPacker* packer = m_inner->GetPacker(version);
    return packer != nullptr ? new Packer(packer) : nullptr;
  }
  IR4ResultSet* OpenUnpacker(const void* bytes, int32 length) override {
    return failHere("pack.OpenUnpacker") ? nullptr : m_inner->OpenUnpacker(bytes, length);
  }

 private:
  IPackService* m_inner;
};

// ---- ESB ----

class Item final : public Borrowed<IESBItem> {
 public:
  explicit Item(IESBItem* inner) : m_inner(inner) {}
  const char* GetString(int32 index) override { return m_inner->GetString(index); }
  int32 reservedItem4() override { return 0; }
  const void* GetRawData(int32* length, int32 index) override {
    return m_inner->GetRawData(length, index);
  }
  int32 reservedItem6() override { return 0; }
  int32 SetString(const char* value, int32 index) override {
    return failHere("esb.SetString") ? -1 : m_inner->SetString(value, index);
  }
  int32 reservedItem8() override { return 0; }
  int32 SetRawData(const void* bytes, int32 length) override {
    return failHere("esb.SetRawData") ? -1 : m_inner->SetRawData(bytes, length);
  }

 private:
  IESBItem* m_inner;
};

class Message final : public Owned<IESBMessage, IESBMessage> {
 public:
  using Owned::Owned;
  IESBItem* GetItem(int32 tag) override {
    if (failHere("esb.GetItem")) return nullptr;
    IESBItem* item = m_inner->GetItem(tag);
    if (item == nullptr) return nullptr;
    // Keyed by the real item, so asking again for a tag whose item is unchanged gives the same
    // wrapper. The message owns the wrappers: an item pointer is good only until the message is
    // released or handed over. No lock guards the map.
    std::unique_ptr<Item>& wrapper = m_items[item];
    if (wrapper == nullptr) wrapper = std::make_unique<Item>(item);
    return wrapper.get();
  }
  int32 SetBuffer(const void* bytes, int32 length) override {
    return failHere("esb.SetBuffer") ? -1 : m_inner->SetBuffer(bytes, length);
  }
  void* GetBuffer(int32* length) override {
    if (failHere("esb.GetBuffer")) {
      // A failed read leaves a length of 0 with the NULL, not whatever the caller's variable held.
      if (length != nullptr) *length = 0;
      return nullptr;
    }
    return m_inner->GetBuffer(length);
  }
  void FreeBuffer(void* bytes) override { m_inner->FreeBuffer(bytes); }

 private:
  std::map<IESBItem*, std::unique_ptr<Item>> m_items;
};

// The runtime's own message under a wrapper, for the calls that take one.
IESBMessage* innerOf(IESBMessage* message) {
  // The cast gives NULL for a message that is not wrapped, such as one from Pop or Receive, which
  // is then passed on as it is.
  auto* wrapper = dynamic_cast<Message*>(message);
  return wrapper != nullptr ? wrapper->inner() : message;
}

// Hands `message` (a wrapper or the runtime's own) to `take`, which is
// given the runtime's message. Accepted (0), it is the runtime's now, which
// may have freed it already: only the wrapper, told apart beforehand, goes.
template <class Take>
int32 handOver(IESBMessage* message, Take take) {
  auto* wrapper = dynamic_cast<Message*>(message);
  int32 result = take(wrapper != nullptr ? wrapper->inner() : message);
  // On any other result the wrapper stays, and the caller still owns the message and must release
  // it or try again.
  if (result == 0 && wrapper != nullptr) wrapper->detach();
  return result;
}

class Queue final : public Borrowed<IMessageQueue> {
 public:
  explicit Queue(IMessageQueue* inner) : m_inner(inner) {}
  IMessageQueue* inner() const { return m_inner; }
  IESBMessage* Pop(int32 timeoutMs, int32 reserved1, int32 reserved2) override {
    // Messages come out unwrapped, because Push queued the inner ones; calls on a received message
    // are therefore not counted.
    return m_inner->Pop(timeoutMs, reserved1, reserved2);
  }
  int32 Push(IESBMessage* message, int32 reserved1, int32 reserved2) override {
    // Fails before handOver, so the message is untouched and remains the caller's.
    if (failHere("esb.Push")) return -1;
    return handOver(message,
                    [&](IESBMessage* inner) { return m_inner->Push(inner, reserved1, reserved2); });
  }
  int32 GetCountInQueue() override { return m_inner->GetCountInQueue(); }
  int32 reservedQueue6() override { return 0; }
  int32 GetMaxInQueue() override { return m_inner->GetMaxInQueue(); }
  int32 reservedQueue8() override { return 0; }
  int32 GetDealtCount() override { return m_inner->GetDealtCount(); }

 private:
  IMessageQueue* m_inner;
};

class EsbFactory final : public Borrowed<IESBMessageFactory> {
 public:
  explicit EsbFactory(IESBMessageFactory* inner) : m_inner(inner) {}
  IMessageQueue* NewMessageQueue() override {
    if (failHere("esb.NewMessageQueue")) return nullptr;
    IMessageQueue* queue = m_inner->NewMessageQueue();
    return queue != nullptr ? new Queue(queue) : nullptr;
  }
  void DeleteMessageQueue(IMessageQueue* queue) override {
    auto* wrapper = dynamic_cast<Queue*>(queue);
    // The real factory must be given the queue it made, not the wrapper. A queue that was never
    // wrapped goes through as it is, and deleting the NULL wrapper does nothing.
    m_inner->DeleteMessageQueue(wrapper != nullptr ? wrapper->inner() : queue);
    delete wrapper;
  }
  IESBMessage* NewMessage() override {
    if (failHere("esb.NewMessage")) return nullptr;
    IESBMessage* message = m_inner->NewMessage();
    return message != nullptr ? new Message(message) : nullptr;
  }

 private:
  IESBMessageFactory* m_inner;
};

// ---- reliable transmit ----

class RTransmit final : public Owned<IRTransmit, IRTransmit> {
 public:
  // `copies` makes the second message for a repeated send. It may be NULL, in which case the
  // message is sent only once.
  RTransmit(IRTransmit* inner, IESBMessageFactory* copies) : Owned(inner), m_copies(copies) {}
  int32 reservedRt3() override { return 0; }
  int32 reservedRt4() override { return 0; }
  int32 reservedRt5() override { return 0; }
  int32 reservedRt6() override { return 0; }
  int32 reservedRt7() override { return 0; }
  int32 reservedRt8() override { return 0; }
  int32 reservedRt9() override { return 0; }
  int32 reservedRt10() override { return 0; }
  int32 reservedRt11() override { return 0; }
  int32 AddToSendQueue(IESBMessage* message, const char* componentId, int32 priority) override {
    // Asked before quietHere, so a send that fails openly does not use up a count of the quiet
    // fault.
    if (failHere("rtransmit.AddToSendQueue")) return -1;
    Quiet how;
    if (quietHere(&how)) {
      if (how == Quiet::kLose) {
        // Success means the message has been taken, so the caller will not release it; it has to
        // be released here or it would leak.
        message->Release();
        return 0;
      }
      // Copied and sent ahead of the original, because once the original is accepted the runtime
      // may have freed it. Reading through the inner message also keeps this GetBuffer out of the
      // fault count.
      IESBMessage* copy = copyOf(innerOf(message));
      if (copy != nullptr && m_inner->AddToSendQueue(copy, componentId, priority) != 0) {
        // A copy that was not accepted still belongs to this function. Its failure is not
        // reported: the caller gets the result of the original send below.
        copy->Release();
      }
    }
    return handOver(message, [&](IESBMessage* inner) {
      return m_inner->AddToSendQueue(inner, componentId, priority);
    });
  }
  IESBMessage* Receive(const char* componentId) override { return m_inner->Receive(componentId); }

 private:
  // A second message with the same encoded items, or NULL.
  IESBMessage* copyOf(IESBMessage* message) {
    if (m_copies == nullptr) return nullptr;
    int32 length = 0;
    void* bytes = message->GetBuffer(&length);
    if (bytes == nullptr) return nullptr;
    IESBMessage* copy = m_copies->NewMessage();
    if (copy != nullptr && copy->SetBuffer(bytes, length) != 0) {
      copy->Release();
      copy = nullptr;
    }
    // The bytes go back to the message that made them, whether or not the copy succeeded.
    message->FreeBuffer(bytes);
    return copy;
  }

  IESBMessageFactory* m_copies;
};

// ---- message centre ----

class SubscribeParam final : public Owned<ISubscribeParam, ISubscribeParam> {
 public:
  using Owned::Owned;
  int32 SetTopicName(const char* topic) override {
    return failHere("mc.SetTopicName") ? -1 : m_inner->SetTopicName(topic);
  }
  int32 reservedParam4() override { return 0; }
  int32 reservedParam5() override { return 0; }
  int32 reservedParam6() override { return 0; }
  int32 SetParamFlag(int32 flag) override {
    return failHere("mc.SetParamFlag") ? -1 : m_inner->SetParamFlag(flag);
  }
};

class Subscriber final : public Owned<ISubscriber, ISubscriber> {
 public:
  using Owned::Owned;
  int32 SubscribeTopicPlugin(ISubscribeParam* param, int32 timeoutMs, int32 reserved) override {
    if (failHere("mc.SubscribeTopicPlugin")) return -1;
    // The real subscriber gets the real parameter object; the wrapper remains the caller's to
    // release.
    auto* wrapper = dynamic_cast<SubscribeParam*>(param);
    return m_inner->SubscribeTopicPlugin(wrapper != nullptr ? wrapper->inner() : param, timeoutMs,
                                         reserved);
  }
  int32 CancelSubscribe(int32 subscription) override {
    return m_inner->CancelSubscribe(subscription);
  }
};

class Publisher final : public Owned<IPublisher, IPublisher> {
 public:
  using Owned::Owned;
  int32 PublishPacked(const char* topic, IPackedView* view, int32 timeoutMs,
                      bool reserved) override {
    if (failHere("mc.PublishPacked")) return -1;
    Quiet how;
    if (quietHere(&how)) {
      // Sends here and in AddToSendQueue share one count: with armQuiet(Quiet::kLose, 2), one
      // AddToSendQueue followed by one PublishPacked loses the publication.
      if (how == Quiet::kLose) return 0;
      // The extra publication. Its result is dropped, and the caller sees that of the second one.
      m_inner->PublishPacked(topic, view, timeoutMs, reserved);
    }
    return m_inner->PublishPacked(topic, view, timeoutMs, reserved);
  }
};

class McClient final : public Borrowed<IMcClientApi> {
 public:
  explicit McClient(IMcClientApi* inner) : m_inner(inner) {}
  int32 reservedMc3() override { return 0; }
  ISubscribeParam* NewSubscribeParam() override {
    if (failHere("mc.NewSubscribeParam")) return nullptr;
    ISubscribeParam* param = m_inner->NewSubscribeParam();
    return param != nullptr ? new SubscribeParam(param) : nullptr;
  }
  ISubscriber* NewSubscribe(IPluginSubCallbackInterface* callback, const char* subscriberName,
                            int32 timeoutMs, bool reserved) override {
    if (failHere("mc.NewSubscribe")) return nullptr;
    ISubscriber* subscriber = m_inner->NewSubscribe(callback, subscriberName, timeoutMs, reserved);
    return subscriber != nullptr ? new Subscriber(subscriber) : nullptr;
  }
  IPublisher* NewPublish(int32 queueSize, int32 reserved) override {
    if (failHere("mc.NewPublish")) return nullptr;
    IPublisher* publisher = m_inner->NewPublish(queueSize, reserved);
    return publisher != nullptr ? new Publisher(publisher) : nullptr;
  }
  int32 reservedMc7() override { return 0; }
  const char* GetErrorText(int32 code) override { return m_inner->GetErrorText(code); }
  const char* GetLastErrorText() override { return m_inner->GetLastErrorText(); }

 private:
  IMcClientApi* m_inner;
};

// An object reached by QueryInterface whose named interface is wrapped; the
// wrappers live as long as it does.
class Lookup final : public IKnown {
 public:
  // Keeps the pointer to the id, not a copy, so the string must live as long as the Lookup.
  Lookup(IKnown* inner, const char* wrappedId) : m_inner(inner), m_wrappedId(wrappedId) {}
  int32 QueryInterface(const char* id, void** out) override {
    // Counted for every id and at both levels. With armAt("mc.QueryInterface", 2), a caller that
    // asks the core for "mcapi" and then that object for "mcclientapi" gets the first and is
    // refused the second.
    if (failHere("mc.QueryInterface")) {
      if (out != nullptr) *out = nullptr;
      return 0;
    }
    void* found = nullptr;
    if (m_inner->QueryInterface(id, &found) != 1) {
      if (out != nullptr) *out = nullptr;
      return 0;
    }
    if (id != nullptr && std::strcmp(id, m_wrappedId) == 0) {
      // Two threads asking for the first time at once must end up with one wrapper, since
      // replacing it would leave the other thread with a dangling pointer.
      std::lock_guard<std::mutex> lock(m_mutex);
      // Two steps deep: the core's Lookup wraps "mcapi" in another Lookup, whose own wrapped id is
      // "mcclientapi" and which therefore takes the other branch and gives out a McClient. Other
      // ids pass through unwrapped.
      if (std::strcmp(m_wrappedId, "mcapi") == 0) {
        if (m_api == nullptr) {
          m_api = std::make_unique<Lookup>(static_cast<IKnown*>(found), "mcclientapi");
        }
        found = m_api.get();
      } else {
        if (m_client == nullptr)
          m_client = std::make_unique<McClient>(static_cast<IMcClientApi*>(found));
        // Converted to the interface type before it becomes a void pointer, since the caller will
        // cast it back to IMcClientApi and not to McClient.
        found = static_cast<IMcClientApi*>(m_client.get());
      }
    }
    if (out != nullptr) *out = found;
    return 1;
  }
  int32 AddRef() override { return 1; }
  int32 Release() override { return 1; }
  virtual ~Lookup() = default;

 private:
  IKnown* m_inner;
  const char* m_wrappedId;
  std::mutex m_mutex;
  std::unique_ptr<Lookup> m_api;
  std::unique_ptr<McClient> m_client;
};

}  // namespace

void armAt(const char* what, long nth) { armFor(what, nth); }

// Counts all names together, including "allocation" in programs built with the allocation hook;
// firedAt then tells which call was hit.
void arm(long nth) { armFor(nullptr, nth); }

// Leaves the recorded name in place, so fired and firedAt can still be asked afterwards; the next
// arming clears it.
void disarm() { g_armed = false; }

void armQuiet(Quiet how, long nth) {
  // Same order as in armFor: off while the fields change, on when all are set.
  g_quietArmed = false;
  g_quietFired = false;
  g_quietHow = how;
  g_quietLeft = nth;
  g_quietArmed = true;
}

bool quietFired() { return g_quietFired.load(); }

bool fired() {
  std::lock_guard<std::mutex> lock(g_firedMutex);
  // An empty name stands for no fault, so failHere must not be given an empty one.
  return !g_firedAt.empty();
}

std::string firedAt() {
  std::lock_guard<std::mutex> lock(g_firedMutex);
  return g_firedAt;
}

bool failHere(const char* what) {
  if (!g_armed.load()) return false;
  const char* only = g_only.load();
  // Calls of other names return before the count is touched, so `nth` counts only the calls of the
  // armed name.
  if (only != nullptr && std::strcmp(only, what) != 0) return false;
  // Armed with 3, the calls read 3, 2 and 1, and the third fails; later ones read 0, -1 and so on.
  // The subtraction is atomic, so exactly one of several threads reads the 1.
  if (g_left.fetch_sub(1) != 1) return false;
  if (g_trace && __sanitizer_print_stack_trace != nullptr) __sanitizer_print_stack_trace();
  std::lock_guard<std::mutex> lock(g_firedMutex);
  // Recorded before the failure is returned, so code that has seen the call fail will find fired()
  // true.
  g_firedAt = what;
  return true;
}

IQVDBService* wrapQVDB(IQVDBService* inner) { return new QVDB(inner); }
IPackService* wrapPackService(IPackService* inner) { return new PackService(inner); }
IESBMessageFactory* wrapEsbFactory(IESBMessageFactory* inner) { return new EsbFactory(inner); }
IRTransmit* wrapRTransmit(IRTransmit* inner, IESBMessageFactory* copies) {
  return new RTransmit(inner, copies);
}
// Start of the chain to the message centre: only what is reached through this object's "mcapi" is
// wrapped.
IKnown* wrapCore(IKnown* inner) { return new Lookup(inner, "mcapi"); }
IPacker* wrapPacker(IPacker* inner) { return new Packer(inner); }

// Deletes the wrapper and not the service behind it. A Lookup takes its nested wrappers along, so
// the plug-in must be done with them. NULL and objects of other kinds are left alone; packers and
// RTransmit end by their own Release.
void destroy(IKnown* wrapper) {
  // Every wrapper the test owns has a virtual destructor through its
  // concrete class; they are told apart here, where they are known.
  if (auto* w = dynamic_cast<QVDB*>(wrapper)) delete w;
  else if (auto* p = dynamic_cast<PackService*>(wrapper)) delete p;
  else if (auto* e = dynamic_cast<EsbFactory*>(wrapper)) delete e;
  else if (auto* l = dynamic_cast<Lookup*>(wrapper)) delete l;
}

}  // namespace qvfault

// The plug-in's units built with the allocation hook ask here; a program
// over the plain plug-in uses the wrappers alone.
#if defined(QVMDB_ALLOCATION_FAULTS)
bool qvalloc::refuse() { return qvfault::failHere("allocation"); }
#endif
