// The ESB message factory ("com.marovek.tulda.esbmessagefactory"): messages
// of tagged items, their byte encoding and bounded message queues. The
// encoding is described in docs/runtime.md ("ESB message encoding").
#ifndef QVMDB_PLATFORM_RUNTIME_ESB_ESB_FACTORY_H_
#define QVMDB_PLATFORM_RUNTIME_ESB_ESB_FACTORY_H_

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "host/annotated_mutex.h"
#include "host/component_ids.h"
#include "host/esb.h"

namespace qvrt {

constexpr const char* kEsbFactoryId = qvid::kEsbFactory;

constexpr int32 kEsbMaxTag = 255;
constexpr int32 kEsbStringsPerItem = 16;
// Most messages a queue holds; Push beyond it is refused (kEsbQueueFull) so
// a stalled consumer cannot make its producers exhaust memory.
constexpr int32 kEsbQueueCapacity = 65536;
// An encoded message is refused above this size (forged lengths included).
constexpr uint32_t kEsbMaxEncoded = 0x40000000u;  // 1 GiB

constexpr int32 kEsbArgument = -1;
constexpr int32 kEsbMalformed = -2;
constexpr int32 kEsbQueueFull = -3;

// One item, owned by its message: AddRef/Release do nothing. Its address
// stays the same for the life of the message, SetBuffer included.
class EsbItem final : public IESBItem {
 public:
  int32 QueryInterface(const char*, void**) override { return 0; }
  int32 AddRef() override { return 1; }
  int32 Release() override { return 1; }
  // The text at index 0..15, valid until that index is set again or the
  // message is loaded or released; nullptr when none was set.
  const char* GetString(int32 index) override;
  int32 reservedItem4() override { return 0; }
  // Only block 0 exists; nullptr and *length 0 when none was set. `length`
  // may be nullptr.
  const void* GetRawData(int32* length, int32 index) override;
  int32 reservedItem6() override { return 0; }
  // 0; kEsbArgument for an index out of range. A nullptr value removes the
  // text.
  int32 SetString(const char* value, int32 index) override;
  int32 reservedItem8() override { return 0; }
  // 0; kEsbArgument for a negative length, or bytes nullptr with length > 0.
  // (nullptr, 0) removes the block; any other length 0 stores an empty one.
  int32 SetRawData(const void* bytes, int32 length) override;

  // What the encoding carries of an item.
  struct Content {
    bool present = false;  // asked for or loaded: encoded even when empty
    uint16_t stringMask = 0;
    std::array<std::string, kEsbStringsPerItem> strings;
    bool hasRaw = false;
    std::string raw;
  };
  Content content;
};

// A message. Counts no references: Release deletes it. Used by one thread
// at a time.
class EsbMessage final : public IESBMessage {
 public:
  EsbMessage() = default;
  int32 QueryInterface(const char*, void**) override { return 0; }
  int32 AddRef() override { return 1; }
  int32 Release() override {
    delete this;
    return 0;
  }
  IESBItem* GetItem(int32 tag) override;
  // 0 when loaded; kEsbMalformed (message unchanged) otherwise.
  int32 SetBuffer(const void* bytes, int32 length) override;
  // malloc'ed; FreeBuffer gives it back. `length` must not be nullptr.
  void* GetBuffer(int32* length) override;
  void FreeBuffer(void* bytes) override;

  // The item with `tag` when it exists; unlike GetItem, creates nothing.
  const EsbItem* findItem(int32 tag) const;
  // The encoding as a string (what GetBuffer copies out).
  std::string encode() const;

 private:
  ~EsbMessage() = default;
  std::array<std::unique_ptr<EsbItem>, kEsbMaxTag + 1> items_;
};

// The text at (tag, index) of any message; for one of ours nothing is
// created by looking. nullptr when absent.
const char* peekString(IESBMessage* message, int32 tag, int32 index);

// A bounded FIFO of messages for any number of threads. Release (or the
// factory's DeleteMessageQueue) deletes it with the messages left in it; no
// thread may still be in Push or Pop then.
class EsbQueue final : public IMessageQueue {
 public:
  explicit EsbQueue(int32 capacity = kEsbQueueCapacity) : capacity_(capacity) {}
  int32 QueryInterface(const char*, void**) override { return 0; }
  int32 AddRef() override { return 1; }
  int32 Release() override {
    delete this;
    return 0;
  }
  IESBMessage* Pop(int32 timeoutMs, int32 reserved1, int32 reserved2) override;
  // kEsbArgument for nullptr, kEsbQueueFull when `capacity` are waiting.
  int32 Push(IESBMessage* message, int32 reserved1, int32 reserved2) override;
  int32 GetCountInQueue() override;
  int32 reservedQueue6() override { return 0; }
  int32 GetMaxInQueue() override;
  int32 reservedQueue8() override { return 0; }
  int32 GetDealtCount() override;

 private:
  ~EsbQueue();
  const int32 capacity_;
  qv::Mutex mutex_;
  std::condition_variable arrived_;
  std::deque<IESBMessage*> messages_ GUARDED_BY(mutex_);
  int32 most_ GUARDED_BY(mutex_) = 0;
  int32 dealt_ GUARDED_BY(mutex_) = 0;
};

// The factory. Counts references: created with one. Callable from any thread.
class EsbMessageFactory final : public IESBMessageFactory {
 public:
  int32 QueryInterface(const char* id, void** out) override;  // kEsbFactoryId
  int32 AddRef() override { return ++refs_; }
  int32 Release() override;
  IMessageQueue* NewMessageQueue() override;
  void DeleteMessageQueue(IMessageQueue* queue) override;
  IESBMessage* NewMessage() override;

 private:
  ~EsbMessageFactory() = default;
  std::atomic<int32> refs_{1};
};

IESBMessageFactory* createEsbMessageFactory();

}  // namespace qvrt

#endif  // QVMDB_PLATFORM_RUNTIME_ESB_ESB_FACTORY_H_
