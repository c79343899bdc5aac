// ESB messages, their encoding, and the message queues.
#include "platform/runtime/esb/esb_factory.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/runtime/packer/byte_codec.h"

namespace qvrt {

namespace {
constexpr char kMagic[4] = {'Q', 'V', 'E', 'M'};
constexpr uint16_t kVersion = 1;
}  // namespace

// The mask, not the text, tells whether a string exists: one set to "" gives "", one never set or
// removed gives nullptr.
const char* EsbItem::GetString(int32 index) {
  if (index < 0 || index >= kEsbStringsPerItem) return nullptr;
  if ((content.stringMask & (1u << index)) == 0) return nullptr;
  return content.strings[static_cast<size_t>(index)].c_str();
}

const void* EsbItem::GetRawData(int32* length, int32 index) {
  if (index != 0 || !content.hasRaw) {
    if (length != nullptr) *length = 0;
    return nullptr;
  }
  if (length != nullptr) *length = static_cast<int32>(content.raw.size());
  return content.raw.data();
}

int32 EsbItem::SetString(const char* value, int32 index) {
  if (index < 0 || index >= kEsbStringsPerItem) return kEsbArgument;
  auto bit = static_cast<uint16_t>(1u << index);
  if (value == nullptr) {
    content.stringMask = static_cast<uint16_t>(content.stringMask & ~bit);
    content.strings[static_cast<size_t>(index)].clear();
    return 0;
  }
  content.strings[static_cast<size_t>(index)] = value;
  content.stringMask = static_cast<uint16_t>(content.stringMask | bit);
  return 0;
}

int32 EsbItem::SetRawData(const void* bytes, int32 length) {
  if (length < 0 || (bytes == nullptr && length > 0)) return kEsbArgument;
  if (bytes == nullptr) {
    content.hasRaw = false;
    content.raw.clear();
    return 0;
  }
  content.raw.assign(static_cast<const char*>(bytes), static_cast<size_t>(length));
  content.hasRaw = true;
  return 0;
}

// Asking for an item creates it and marks it present, so even an untouched one is then encoded, in
// 4 bytes: tag, mask and raw flag. findItem looks without this effect.
IESBItem* EsbMessage::GetItem(int32 tag) {
  if (tag < 0 || tag > kEsbMaxTag) return nullptr;
  std::unique_ptr<EsbItem>& item = items_[static_cast<size_t>(tag)];
  if (!item) item = std::make_unique<EsbItem>();
  item->content.present = true;
  return item.get();
}

const EsbItem* EsbMessage::findItem(int32 tag) const {
  if (tag < 0 || tag > kEsbMaxTag) return nullptr;
  const EsbItem* item = items_[static_cast<size_t>(tag)].get();
  // SetBuffer keeps the objects of items it drops and only clears their content, `present`
  // included, so a non-null pointer alone does not prove that the item is there.
  return item != nullptr && item->content.present ? item : nullptr;
}

// Writes a 12-byte header (magic, version, a zero field, item count), then the present items. A
// message whose one item holds just "ab" at index 1 takes 22 bytes: the header, then tag 1, mask 2
// (0x0002), size 4, text 2 and raw flag 1.
std::string EsbMessage::encode() const {
  std::string out;
  out.append(kMagic, sizeof kMagic);
  putU16(out, kVersion);
  putU16(out, 0);
  // The count is known only after the loop, so a zero holds its place until patchU32 overwrites
  // it.
  size_t countAt = out.size();
  putU32(out, 0);
  uint32_t count = 0;
  // Walking the array gives rising tags, the order SetBuffer insists on.
  for (size_t tag = 0; tag < items_.size(); ++tag) {
    const EsbItem* item = items_[tag].get();
    if (item == nullptr || !item->content.present) continue;
    ++count;
    putU8(out, static_cast<uint8_t>(tag));
    putU16(out, item->content.stringMask);
    for (int32 i = 0; i < kEsbStringsPerItem; ++i) {
      if ((item->content.stringMask & (1u << i)) == 0) continue;
      const std::string& text = item->content.strings[static_cast<size_t>(i)];
      putU32(out, static_cast<uint32_t>(text.size()));
      out.append(text);
    }
    putU8(out, item->content.hasRaw ? 1 : 0);
    if (item->content.hasRaw) {
      putU32(out, static_cast<uint32_t>(item->content.raw.size()));
      out.append(item->content.raw);
    }
  }
  patchU32(out, countAt, count);
  return out;
}

void* EsbMessage::GetBuffer(int32* length) {
  std::string bytes = encode();
  // SetBuffer applies the same limit, so a buffer handed out is not too long to load again, and
  // its size fits the int32 length.
  if (bytes.size() > kEsbMaxEncoded) return nullptr;
  void* copy = std::malloc(bytes.size());
  if (copy == nullptr) return nullptr;
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result): bytes, their length goes with them
  std::memcpy(copy, bytes.data(), bytes.size());
  if (length != nullptr) *length = static_cast<int32>(bytes.size());
  return copy;
}

void EsbMessage::FreeBuffer(void* bytes) { std::free(bytes); }

int32 EsbMessage::SetBuffer(const void* bytes, int32 length) {
  if (bytes == nullptr || length <= 0 || static_cast<uint32_t>(length) > kEsbMaxEncoded) {
    return kEsbMalformed;
  }
  ByteReader in(static_cast<const unsigned char*>(bytes), static_cast<size_t>(length));
  const unsigned char* magic = in.bytes(sizeof kMagic);
  if (magic == nullptr || std::memcmp(magic, kMagic, sizeof kMagic) != 0) return kEsbMalformed;
  if (in.u16() != kVersion || in.u16() != 0) return kEsbMalformed;
  uint32_t count = in.u32();
  // Each item takes at least 4 bytes (tag, mask, raw flag).
  if (!in.ok() || count > static_cast<uint32_t>(kEsbMaxTag) + 1 ||
      static_cast<uint64_t>(count) * 4 > in.remaining()) {
    return kEsbMalformed;
  }

  // Decoded aside first: the message changes only when all of it is sound.
  std::vector<std::pair<int, EsbItem::Content>> loaded;
  // The count is at most 256 by now, so a forged one cannot ask for a large reservation.
  loaded.reserve(count);
  // Starts at -1 so that tag 0 may come first; after tag 5, another 5 or a 4 is refused.
  int previous = -1;
  for (uint32_t n = 0; n < count; ++n) {
    int tag = in.u8();
    if (!in.ok() || tag <= previous) return kEsbMalformed;  // order fixed, no repeats
    previous = tag;
    loaded.emplace_back(tag, EsbItem::Content());
    EsbItem::Content& content = loaded.back().second;
    content.present = true;
    content.stringMask = in.u16();
    for (int32 i = 0; i < kEsbStringsPerItem; ++i) {
      if ((content.stringMask & (1u << i)) == 0) continue;
      uint32_t size = in.u32();
      const unsigned char* text = in.bytes(size);
      // A zero byte inside a text is refused because GetString hands out a C string, which would
      // end there. Raw blocks may hold zeros.
      if (text == nullptr || std::memchr(text, 0, size) != nullptr) return kEsbMalformed;
      content.strings[static_cast<size_t>(i)].assign(reinterpret_cast<const char*>(text), size);
    }
    uint8_t hasRaw = in.u8();
    if (!in.ok() || hasRaw > 1) return kEsbMalformed;
    if (hasRaw == 1) {
      uint32_t size = in.u32();
      const unsigned char* raw = in.bytes(size);
      if (raw == nullptr) return kEsbMalformed;
      content.raw.assign(reinterpret_cast<const char*>(raw), size);
      content.hasRaw = true;
    }
  }
  if (!in.atEnd()) return kEsbMalformed;

  for (std::unique_ptr<EsbItem>& item : items_) {
    // Kept, not freed: a caller may still hold the item's address.
    if (item) item->content = EsbItem::Content();
  }
  // Tags were read from one byte, so each is a valid index into items_. Items whose tags the
  // buffer lacks stay cleared by the loop above.
  for (auto& [tag, content] : loaded) {
    std::unique_ptr<EsbItem>& item = items_[static_cast<size_t>(tag)];
    if (!item) item = std::make_unique<EsbItem>();
    item->content = std::move(content);
  }
  return 0;
}

const char* peekString(IESBMessage* message, int32 tag, int32 index) {
  if (message == nullptr) return nullptr;
  if (auto* ours = dynamic_cast<EsbMessage*>(message)) {
    const EsbItem* item = ours->findItem(tag);
    return item != nullptr ? const_cast<EsbItem*>(item)->GetString(index) : nullptr;
  }
  IESBItem* item = message->GetItem(tag);
  return item != nullptr ? item->GetString(index) : nullptr;
}

EsbQueue::~EsbQueue() {
  for (IESBMessage* message : messages_) message->Release();
}

// A negative timeout waits without limit, 0 does not wait, and a positive one is the longest wait
// in milliseconds. The message leaves the queue, so releasing it passes to the caller.
IESBMessage* EsbQueue::Pop(int32 timeoutMs, int32, int32) {
  qv::MutexLock lock(mutex_);
  if (timeoutMs < 0) {
    // The condition is checked again after a wake-up, as another consumer may have taken the
    // message or the wake-up may be spurious.
    arrived_.wait(lock.native(), [this]() REQUIRES(mutex_) { return !messages_.empty(); });
  } else if (timeoutMs > 0) {
    arrived_.wait_for(lock.native(), std::chrono::milliseconds(timeoutMs),
                      [this]() REQUIRES(mutex_) { return !messages_.empty(); });
  }
  if (messages_.empty()) return nullptr;
  IESBMessage* message = messages_.front();
  messages_.pop_front();
  ++dealt_;
  return message;
}

// On success the queue keeps the pointer without an AddRef and releases it in its destructor if no
// Pop takes it; on refusal the message stays with the caller.
int32 EsbQueue::Push(IESBMessage* message, int32, int32) {
  if (message == nullptr) return kEsbArgument;
  {
    qv::MutexLock lock(mutex_);
    if (static_cast<int32>(messages_.size()) >= capacity_) return kEsbQueueFull;
    messages_.push_back(message);
    // A high-water mark that Pop does not lower: three pushes, two pops and another push leave it
    // at 3.
    if (static_cast<int32>(messages_.size()) > most_) most_ = static_cast<int32>(messages_.size());
  }
  // Notified after the lock's scope has ended, so the woken thread need not wait for this one to
  // let go of the mutex. One message serves one consumer, hence notify_one.
  arrived_.notify_one();
  return 0;
}

int32 EsbQueue::GetCountInQueue() {
  qv::MutexLock lock(mutex_);
  return static_cast<int32>(messages_.size());
}

int32 EsbQueue::GetMaxInQueue() {
  qv::MutexLock lock(mutex_);
  return most_;
}

int32 EsbQueue::GetDealtCount() {
  qv::MutexLock lock(mutex_);
  return dealt_;
}

// Success hands out the pointer without adding a reference; on failure `out` is left as it was.
int32 EsbMessageFactory::QueryInterface(const char* id, void** out) {
  if (id != nullptr && out != nullptr &&
      (std::strcmp(id, kEsbFactoryId) == 0 || std::strcmp(id, "IESBMessageFactory") == 0)) {
    *out = static_cast<IESBMessageFactory*>(this);
    return 1;
  }
  return 0;
}

int32 EsbMessageFactory::Release() {
  // Kept in a local because the object, refs_ included, is gone after the delete.
  int32 left = --refs_;
  if (left == 0) delete this;
  return left;
}

IMessageQueue* EsbMessageFactory::NewMessageQueue() { return new EsbQueue(); }

void EsbMessageFactory::DeleteMessageQueue(IMessageQueue* queue) {
  if (queue != nullptr) queue->Release();
}

IESBMessage* EsbMessageFactory::NewMessage() { return new EsbMessage(); }

IESBMessageFactory* createEsbMessageFactory() { return new EsbMessageFactory(); }

}  // namespace qvrt
