// ESB messages, their items and message queues.
#ifndef QVMDB_HOST_ESB_H_
#define QVMDB_HOST_ESB_H_

#include "host/qv_base.h"

// One tagged item of a message: indexed texts and one block of raw bytes.
// Owned by its message.
class IESBItem : public IKnown {
 public:
  // Slot 3. The text at `index`, NULL when none was set.
  virtual const char* GetString(int32 index) = 0;
  virtual int32 reservedItem4() = 0;  // 4
  // Slot 5. The raw bytes (index 0 is the only block) with their length in
  // *length; NULL and *length 0 when none were set.
  virtual const void* GetRawData(int32* length, int32 index) = 0;
  virtual int32 reservedItem6() = 0;  // 6
  // Slot 7. Stores a copy of the text at `index` (0 to 15); 0 on success.
  virtual int32 SetString(const char* value, int32 index) = 0;
  virtual int32 reservedItem8() = 0;  // 8
  // Slot 9. Stores a copy of the bytes; 0 on success.
  virtual int32 SetRawData(const void* bytes, int32 length) = 0;

 protected:
  ~IESBItem() = default;
};

// A message of tagged items. Owned by whoever holds it; released once.
class IESBMessage : public IKnown {
 public:
  // Slot 3. The item with `tag` (0 to 255), created empty when first asked
  // for; NULL for a tag out of range.
  virtual IESBItem* GetItem(int32 tag) = 0;
  // Slot 4. Replaces the message's items by those encoded in the bytes; 0 when
  // loaded, a negative code (message unchanged) when the bytes are malformed.
  virtual int32 SetBuffer(const void* bytes, int32 length) = 0;
  // Slot 5. The encoded message: a new buffer of *length bytes, freed with
  // FreeBuffer; NULL when memory is short.
  virtual void* GetBuffer(int32* length) = 0;
  // Slot 6. Gives back a buffer of GetBuffer.
  virtual void FreeBuffer(void* bytes) = 0;

 protected:
  ~IESBMessage() = default;
};

// A queue of messages, safe for any number of threads.
class IMessageQueue : public IKnown {
 public:
  // Slot 3. The oldest message, now owned by the caller, or NULL when none
  // arrives within `timeoutMs` (0: do not wait; -1: wait without limit).
  virtual IESBMessage* Pop(int32 timeoutMs, int32 reserved1, int32 reserved2) = 0;
  // Slot 4. 0 when accepted (the queue then owns the message); a negative code
  // when the queue is full, the message stays the caller's.
  virtual int32 Push(IESBMessage* message, int32 reserved1, int32 reserved2) = 0;
  virtual int32 GetCountInQueue() = 0;  // 5: messages waiting now
  virtual int32 reservedQueue6() = 0;   // 6
  virtual int32 GetMaxInQueue() = 0;    // 7: most messages ever waiting
  virtual int32 reservedQueue8() = 0;   // 8
  virtual int32 GetDealtCount() = 0;    // 9: messages taken out by Pop

 protected:
  ~IMessageQueue() = default;
};

// "com.marovek.tulda.esbmessagefactory". Callable from any thread.
class IESBMessageFactory : public IKnown {
 public:
  // Slot 3. A new queue, given back with DeleteMessageQueue; NULL on failure.
  virtual IMessageQueue* NewMessageQueue() = 0;
  // Slot 4. Destroys a queue and the messages still in it.
  virtual void DeleteMessageQueue(IMessageQueue* queue) = 0;
  // Slot 5. A new empty message owned by the caller; NULL on failure.
  virtual IESBMessage* NewMessage() = 0;

 protected:
  ~IESBMessageFactory() = default;
};

#endif  // QVMDB_HOST_ESB_H_
