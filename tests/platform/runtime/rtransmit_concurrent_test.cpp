// The in-process reliable transmit between nodes of one process.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/component_ids.h"
#include "platform/runtime/esb/esb_factory.h"
#include "platform/runtime/transport/rtransmit_bus.h"
#include "tests/support/eventually.h"

namespace {

constexpr const char* kComponent = qvid::kMdb;

class RTransmitTest : public ::testing::Test {
 protected:
  void SetUp() override { factory_ = qvrt::createEsbMessageFactory(); }
  void TearDown() override { factory_->Release(); }
  IESBMessage* to(const char* key, const char* body) {
    IESBMessage* message = factory_->NewMessage();
    if (key != nullptr) message->GetItem(qvrt::kRtKeyTag)->SetString(key, qvrt::kRtKeyIndex);
    message->GetItem(1)->SetString(body, 0);
    return message;
  }
  static std::string body(IESBMessage* message) {
    const char* text = message->GetItem(1)->GetString(0);
    return text != nullptr ? text : "";
  }

  std::shared_ptr<qvrt::InProcessBus> bus_ = std::make_shared<qvrt::InProcessBus>();
  IESBMessageFactory* factory_ = nullptr;
};

TEST_F(RTransmitTest, DeliversToTheNamedNodeAndComponentInOrder) {
  IRTransmit* a = qvrt::createRTransmit(bus_, "node-a");
  IRTransmit* b = qvrt::createRTransmit(bus_, "node-b");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->AddToSendQueue(to("node-b", "one"), kComponent, 120), 0);
  EXPECT_EQ(a->AddToSendQueue(to("node-b", "two"), kComponent, 120), 0);
  EXPECT_EQ(a->AddToSendQueue(to("node-b", "other"), "other.component", 120), 0);
  EXPECT_EQ(b->AddToSendQueue(to("node-a", "back"), kComponent, 120), 0);

  EXPECT_EQ(a->Receive("other.component"), nullptr);  // not a's
  IESBMessage* first = b->Receive(kComponent);
  IESBMessage* second = b->Receive(kComponent);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(body(first), "one");
  EXPECT_EQ(body(second), "two");
  EXPECT_EQ(b->Receive(kComponent), nullptr);  // does not block
  IESBMessage* other = b->Receive("other.component");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(body(other), "other");
  IESBMessage* back = a->Receive(kComponent);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(body(back), "back");
  for (IESBMessage* m : {first, second, other, back}) m->Release();
  a->Release();
  b->Release();
}

TEST_F(RTransmitTest, MessagesWaitForANodeThatRegistersLater) {
  IRTransmit* a = qvrt::createRTransmit(bus_, "node-a");
  ASSERT_EQ(a->AddToSendQueue(to("node-late", "early bird"), kComponent, 120), 0);
  EXPECT_EQ(bus_->waiting("node-late"), 1u);
  IRTransmit* late = qvrt::createRTransmit(bus_, "node-late");
  ASSERT_NE(late, nullptr);
  IESBMessage* got = late->Receive(kComponent);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(body(got), "early bird");
  got->Release();

  // A node that goes away leaves what it did not take for the next holder
  // of its key.
  ASSERT_EQ(a->AddToSendQueue(to("node-late", "while away"), kComponent, 120), 0);
  late->Release();
  ASSERT_EQ(a->AddToSendQueue(to("node-late", "after"), kComponent, 120), 0);
  IRTransmit* again = qvrt::createRTransmit(bus_, "node-late");
  ASSERT_NE(again, nullptr);
  IESBMessage* one = again->Receive(kComponent);
  IESBMessage* two = again->Receive(kComponent);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(body(one), "while away");
  EXPECT_EQ(body(two), "after");
  one->Release();
  two->Release();
  again->Release();
  // Left undelivered when the bus goes: released with it (no leak under ASan).
  ASSERT_EQ(a->AddToSendQueue(to("nobody", "never read"), kComponent, 120), 0);
  a->Release();
}

TEST_F(RTransmitTest, RefusalsLeaveTheMessageWithTheCaller) {
  IRTransmit* a = qvrt::createRTransmit(bus_, "node-a");
  EXPECT_EQ(qvrt::createRTransmit(bus_, "node-a"), nullptr);  // key taken
  EXPECT_EQ(qvrt::createRTransmit(bus_, ""), nullptr);
  EXPECT_EQ(qvrt::createRTransmit(nullptr, "x"), nullptr);

  IESBMessage* noKey = to(nullptr, "no key");
  IESBMessage* emptyKey = to("", "empty key");
  IESBMessage* fine = to("node-a", "fine");
  EXPECT_EQ(a->AddToSendQueue(noKey, kComponent, 120), qvrt::kRtNoKey);
  EXPECT_EQ(a->AddToSendQueue(emptyKey, kComponent, 120), qvrt::kRtNoKey);
  EXPECT_EQ(a->AddToSendQueue(nullptr, kComponent, 120), qvrt::kRtArgument);
  EXPECT_EQ(a->AddToSendQueue(fine, nullptr, 120), qvrt::kRtArgument);
  EXPECT_EQ(a->AddToSendQueue(fine, "", 120), qvrt::kRtArgument);
  // Looking for the key created no item on the refused message.
  EXPECT_EQ(dynamic_cast<qvrt::EsbMessage*>(noKey)->findItem(qvrt::kRtKeyTag), nullptr);
  for (IESBMessage* m : {noKey, emptyKey, fine}) m->Release();
  EXPECT_EQ(a->Receive(nullptr), nullptr);
  void* self = nullptr;
  EXPECT_EQ(a->QueryInterface("rtransmit", &self), 1);
  a->Release();
}

TEST_F(RTransmitTest, SendersOnManyThreadsLoseNothing) {
  IRTransmit* receiver = qvrt::createRTransmit(bus_, "sink");
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      IRTransmit* sender = qvrt::createRTransmit(bus_, "src-" + std::to_string(t));
      for (int i = 0; i < kEach; ++i) {
        ASSERT_EQ(sender->AddToSendQueue(to("sink", "m"), kComponent, 120), 0);
      }
      sender->Release();
    });
  }
  // Received while the senders run; bounded, so that a lost message fails
  // the test instead of hanging it.
  int received = 0;
  EXPECT_TRUE(qvtest::eventually([&] {
    while (IESBMessage* m = receiver->Receive(kComponent)) {
      ++received;
      m->Release();
    }
    return received >= kThreads * kEach;
  }));
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(received, kThreads * kEach);
  EXPECT_EQ(receiver->Receive(kComponent), nullptr);
  receiver->Release();
}

// A receiver that waits is woken by what concerns it and by nothing else.
// The waits are long; "well before" their end is a generous bound that only
// a missed wake-up fails.
TEST_F(RTransmitTest, AWaitingReceiverWakesForItsMessageOrAnInterrupt) {
  using Clock = std::chrono::steady_clock;
  constexpr int32 kLong = 20000;
  constexpr auto kWellBefore = std::chrono::milliseconds(kLong / 2);
  IRTransmit* a = qvrt::createRTransmit(bus_, "node-a");
  IRTransmit* b = qvrt::createRTransmit(bus_, "node-b");
  IRTransmitWait* wait = rtransmitWaitOf(b);
  ASSERT_NE(wait, nullptr);
  EXPECT_EQ(wait->Release(), 0);  // a part of the service: nothing ends
  EXPECT_EQ(rtransmitWaitOf(b), wait);

  struct Case {
    const char* what;
    std::function<void()> meanwhile;  // on another thread, while b waits
    const char* expected;             // the body received, or NULL for none
  };
  const Case cases[] = {
      {"a message for it", [&] { a->AddToSendQueue(to("node-b", "hello"), kComponent, 120); },
       "hello"},
      {"an interrupt", [&] { wait->Interrupt(); }, nullptr},
  };
  for (const Case& c : cases) {
    const auto start = Clock::now();
    std::thread other([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      c.meanwhile();
    });
    IESBMessage* got = wait->ReceiveWait(kComponent, kLong);
    other.join();
    EXPECT_LT(Clock::now() - start, kWellBefore) << c.what;
    if (c.expected == nullptr) {
      EXPECT_EQ(got, nullptr) << c.what;
    } else {
      ASSERT_NE(got, nullptr) << c.what;
      EXPECT_EQ(body(got), c.expected);
      got->Release();
    }
  }

  // An interrupt that comes before the wait is not lost, and ends one wait.
  wait->Interrupt();
  const auto start = Clock::now();
  EXPECT_EQ(wait->ReceiveWait(kComponent, kLong), nullptr);
  EXPECT_LT(Clock::now() - start, kWellBefore);

  // What is another component's or another node's leaves the wait waiting.
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    a->AddToSendQueue(to("node-b", "elsewhere"), "other.component", 120);
    a->AddToSendQueue(to("node-a", "not b's"), kComponent, 120);
  });
  EXPECT_EQ(wait->ReceiveWait(kComponent, 200), nullptr);
  other.join();
  for (IESBMessage* m : {b->Receive("other.component"), a->Receive(kComponent)}) {
    ASSERT_NE(m, nullptr);
    m->Release();
  }
  a->Release();
  b->Release();
}

}  // namespace
