// ESB messages: items, the byte encoding, bytes cut short or forged, and a
// queue used by one thread.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/runtime/esb/esb_factory.h"
#include "platform/runtime/packer/byte_codec.h"

namespace {

// Checks messages made of numbered items, their byte encoding and the queue that carries them. The
// fixture supplies a factory, a filled sample message and a helper that turns a message into
// comparable bytes. The round trip loads those bytes into a second message and encodes it again;
// the truncated and forged cases then show that a refused load leaves the target's contents alone.
// The last test follows ownership: a pushed message belongs to the queue, a popped or refused one
// to the caller.
class EsbTest : public ::testing::Test {
 protected:
  void SetUp() override { factory_ = qvrt::createEsbMessageFactory(); }
  void TearDown() override { factory_->Release(); }

  // The block from GetBuffer goes back through FreeBuffer, so the bytes are copied out first and
  // the caller has nothing to free.
  std::vector<unsigned char> encode(IESBMessage* message) {
    int32 length = 0;
    void* bytes = message->GetBuffer(&length);
    EXPECT_NE(bytes, nullptr);
    const auto* begin = static_cast<const unsigned char*>(bytes);
    std::vector<unsigned char> copy(begin, begin + length);
    message->FreeBuffer(bytes);
    return copy;
  }
  // Item 9 with a key, item 8 with raw bytes (a NUL inside), item 0 empty.
  IESBMessage* sample() {
    // The items are created out of tag order and use the ends of the ranges, item 0 and 255 and
    // text index 15. This also makes the encoder sort, as a load refuses descending tags.
    IESBMessage* message = factory_->NewMessage();
    message->GetItem(9)->SetString("node-b", 0);
    message->GetItem(9)->SetString("fifteen", 15);
    const char raw[] = {'r', 0, 'w', '\xff'};
    message->GetItem(8)->SetRawData(raw, sizeof raw);
    // GetItem creates the item when it is not there yet, so this bare call puts an empty item into
    // the message.
    message->GetItem(0);
    message->GetItem(255)->SetString("", 3);
    return message;
  }

  IESBMessageFactory* factory_ = nullptr;
};

TEST_F(EsbTest, ItemsHoldIndexedTextsAndRawBytes) {
  IESBMessage* message = factory_->NewMessage();
  EXPECT_EQ(message->GetItem(-1), nullptr);
  EXPECT_EQ(message->GetItem(256), nullptr);
  IESBItem* item = message->GetItem(3);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(message->GetItem(3), item);  // the same item every time
  EXPECT_EQ(item->GetString(0), nullptr);
  EXPECT_EQ(item->SetString("abc", 0), 0);
  EXPECT_STREQ(item->GetString(0), "abc");
  // Text indexes run from 0 to 15, and setting outside them reports an error, whereas reading
  // outside them only gives null.
  EXPECT_EQ(item->SetString("x", 16), qvrt::kEsbArgument);
  EXPECT_EQ(item->SetString("x", -1), qvrt::kEsbArgument);
  EXPECT_EQ(item->GetString(16), nullptr);
  EXPECT_EQ(item->SetString(nullptr, 0), 0);  // removed
  EXPECT_EQ(item->GetString(0), nullptr);

  // A value other than 0 shows that the call sets the length even when there is no block.
  int32 length = 5;
  EXPECT_EQ(item->GetRawData(&length, 0), nullptr);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(item->SetRawData("xyz", 3), 0);
  EXPECT_EQ(std::memcmp(item->GetRawData(&length, 0), "xyz", 3), 0);
  EXPECT_EQ(length, 3);
  EXPECT_EQ(item->GetRawData(&length, 1), nullptr);
  EXPECT_EQ(item->SetRawData(nullptr, 4), qvrt::kEsbArgument);
  EXPECT_EQ(item->SetRawData("x", -1), qvrt::kEsbArgument);
  EXPECT_EQ(item->SetRawData("", 0), 0);  // an empty block is still a block
  // With a length of 0 in both cases, only the pointer tells an empty block from none.
  EXPECT_NE(item->GetRawData(&length, 0), nullptr);
  EXPECT_EQ(length, 0);
  message->Release();
}

TEST_F(EsbTest, EncodingRoundTripsEveryItem) {
  IESBMessage* original = sample();
  std::vector<unsigned char> bytes = encode(original);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "QVEM");

  IESBMessage* copy = factory_->NewMessage();
  IESBItem* held = copy->GetItem(9);  // held across the load
  held->SetString("stale", 4);
  copy->GetItem(7)->SetString("gone after load", 0);
  ASSERT_EQ(copy->SetBuffer(bytes.data(), static_cast<int32>(bytes.size())), 0);
  // Loading refills an item that already exists and does not replace it, so pointers held by
  // callers stay good. Its old texts go, as index 4 shows.
  EXPECT_EQ(copy->GetItem(9), held);
  EXPECT_STREQ(held->GetString(0), "node-b");
  EXPECT_STREQ(held->GetString(15), "fifteen");
  EXPECT_EQ(held->GetString(4), nullptr);
  EXPECT_STREQ(copy->GetItem(255)->GetString(3), "");
  int32 length = 0;
  const void* raw = copy->GetItem(8)->GetRawData(&length, 0);
  ASSERT_EQ(length, 4);
  EXPECT_EQ(std::memcmp(raw, "r\0w\xff", 4), 0);
  // Loaded then encoded again: the very same bytes.
  auto* ours = dynamic_cast<qvrt::EsbMessage*>(copy);
  // The cast reaches findItem, which looks without creating. GetItem(7) would add an empty item
  // and so change the bytes compared below.
  ASSERT_NE(ours, nullptr);
  EXPECT_EQ(ours->findItem(7), nullptr);  // not in the bytes: gone, and looking creates nothing
  EXPECT_EQ(encode(copy), bytes);
  original->Release();
  copy->Release();
}

TEST_F(EsbTest, TruncatedBytesLeaveTheMessageUnchanged) {
  IESBMessage* original = sample();
  std::vector<unsigned char> bytes = encode(original);
  IESBMessage* target = factory_->NewMessage();
  target->GetItem(1)->SetString("keep me", 2);
  std::vector<unsigned char> before = encode(target);
  // Tries every proper prefix, starting with no bytes at all, for which a null pointer is passed.
  for (size_t length = 0; length < bytes.size(); ++length) {
    std::vector<unsigned char> cut(bytes.begin(), bytes.begin() + length);
    EXPECT_EQ(target->SetBuffer(length ? cut.data() : nullptr, static_cast<int32>(length)),
              qvrt::kEsbMalformed)
        << length;
  }
  std::vector<unsigned char> longer = bytes;
  // One byte too many is refused as well: the encoding must fill the given length exactly.
  longer.push_back(0);
  EXPECT_EQ(target->SetBuffer(longer.data(), static_cast<int32>(longer.size())),
            qvrt::kEsbMalformed);
  EXPECT_EQ(encode(target), before);
  original->Release();
  target->Release();
}

// Layout of one item: tag, 16-bit mask, the masked texts (length + bytes),
// raw flag, raw block (length + bytes).
std::string header(uint32_t items) {
  // Builds the 12 bytes before the first item: magic at 0, version at 4, flags at 6 and item count
  // at 8, numbers with the low byte first.
  std::string out = "QVEM";
  qvrt::putU16(out, 1);
  qvrt::putU16(out, 0);
  qvrt::putU32(out, items);
  return out;
}

TEST_F(EsbTest, ForgedBytesAreRefused) {
  // Offsets used for forging below: tag at 12, mask at 13, text length at 15, text at 19 and raw
  // flag at 21, which is the last byte.
  std::string oneText = header(1);
  qvrt::putU8(oneText, 9);
  qvrt::putU16(oneText, 1);
  qvrt::putU32(oneText, 2);
  oneText += "ok";
  qvrt::putU8(oneText, 0);
  IESBMessage* message = factory_->NewMessage();
  ASSERT_EQ(message->SetBuffer(oneText.data(), static_cast<int32>(oneText.size())), 0);
  EXPECT_STREQ(message->GetItem(9)->GetString(0), "ok");

  // Overwrites bytes in place without changing the length. The string is taken by value, so
  // oneText stays good for the next case.
  auto forge = [](std::string bytes, size_t at, std::string with) {
    bytes.replace(at, with.size(), with);
    return bytes;
  };
  // An item without texts or raw data takes 4 bytes, so the second tag stands at 12 + 4 = 16.
  std::string twoItems = header(2);
  for (int tag : {5, 5}) {
    qvrt::putU8(twoItems, static_cast<uint8_t>(tag));
    qvrt::putU16(twoItems, 0);
    qvrt::putU8(twoItems, 0);
  }
  std::string descending = twoItems;
  descending[12 + 4] = 4;  // second tag below the first
  std::string rawPast = header(1);
  qvrt::putU8(rawPast, 1);
  qvrt::putU16(rawPast, 0);
  qvrt::putU8(rawPast, 1);
  qvrt::putU32(rawPast, 0x7fffffff);
  // The length of 2 is still right, but GetString hands out C strings and a reader would see only
  // "o".
  std::string nulText = forge(oneText, 19, std::string("o\0", 2));
  struct {
    const char* what;
    std::string bytes;
  } forged[] = {
      {"magic", forge(oneText, 0, "X")},
      {"version", forge(oneText, 4, "\x02")},
      {"flags", forge(oneText, 6, "\x01")},
      {"item count huge", forge(oneText, 8, "\xff\xff\xff\xff")},
      {"item count 257", forge(oneText, 8, std::string("\x01\x01\0\0", 4))},
      {"text length past the end", forge(oneText, 15, "\xff\xff\xff\x7f")},
      {"text mask names a missing text", forge(oneText, 13, "\x03")},
      {"raw flag not 0 or 1", forge(oneText, 21, "\x02")},
      {"repeated tag", twoItems},
      {"tags out of order", descending},
      {"raw length past the end", rawPast},
      {"NUL inside a text", nulText},
  };
  // With mask 3 a second text is expected at offset 21, where a single byte is left for its 4-byte
  // length. After each refusal the text loaded from the good bytes must still be there.
  for (const auto& f : forged) {
    SCOPED_TRACE(f.what);
    EXPECT_EQ(message->SetBuffer(f.bytes.data(), static_cast<int32>(f.bytes.size())),
              qvrt::kEsbMalformed);
    EXPECT_STREQ(message->GetItem(9)->GetString(0), "ok");
  }
  message->Release();
}

TEST_F(EsbTest, QueueKeepsOrderCountsAndBound) {
  IMessageQueue* queue = factory_->NewMessageQueue();
  EXPECT_EQ(queue->Pop(0, 0, 0), nullptr);
  EXPECT_EQ(queue->Pop(20, 0, 0), nullptr);  // waits, then nothing
  EXPECT_EQ(queue->Push(nullptr, 0, 0), qvrt::kEsbArgument);
  std::vector<IESBMessage*> sent;
  for (int i = 0; i < 3; ++i) {
    sent.push_back(factory_->NewMessage());
    ASSERT_EQ(queue->Push(sent.back(), 0, 0), 0);
  }
  EXPECT_EQ(queue->GetCountInQueue(), 3);
  IESBMessage* first = queue->Pop(0, 0, 0);
  EXPECT_EQ(first, sent[0]);
  first->Release();
  EXPECT_EQ(queue->GetCountInQueue(), 2);
  // The maximum is a high-water mark and stays at 3 after the pop, while the dealt count goes up
  // by one for the message taken out.
  EXPECT_EQ(queue->GetMaxInQueue(), 3);
  EXPECT_EQ(queue->GetDealtCount(), 1);
  factory_->DeleteMessageQueue(queue);  // the two left go with it

  IMessageQueue* bounded = new qvrt::EsbQueue(2);
  IESBMessage* extra = factory_->NewMessage();
  // The queue is built for two messages, so these two fill it and the third is refused.
  ASSERT_EQ(bounded->Push(factory_->NewMessage(), 0, 0), 0);
  ASSERT_EQ(bounded->Push(factory_->NewMessage(), 0, 0), 0);
  EXPECT_EQ(bounded->Push(extra, 0, 0), qvrt::kEsbQueueFull);  // still ours
  extra->GetItem(1)->SetString("usable", 0);
  extra->Release();
  bounded->Release();
}

}  // namespace
