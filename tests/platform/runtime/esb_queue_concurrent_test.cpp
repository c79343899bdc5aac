// A message queue shared by many producer and consumer threads: every
// message comes out exactly once, and each producer's order is kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/esb/esb_factory.h"

namespace {

// Shares one queue between four producer and four consumer threads. Each producer writes its own
// number and a running number into item 1, so that a consumer can sort what it pops by producer
// and check the order. The consumers merge their lists under a mutex, and after all threads have
// joined the main thread checks that nothing was lost or doubled. A second test lets a push end a
// wait that has no time limit.
TEST(EsbQueueConcurrent, ManyProducersAndConsumers) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 4;
  constexpr int kEach = 2000;
  IESBMessageFactory* factory = qvrt::createEsbMessageFactory();
  IMessageQueue* queue = factory->NewMessageQueue();

  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        IESBMessage* message = factory->NewMessage();
        message->GetItem(1)->SetString(std::to_string(p).c_str(), 0);
        // Both texts are set before the push, because afterwards a consumer may already have
        // released the message.
        message->GetItem(1)->SetString(std::to_string(i).c_str(), 1);
        while (queue->Push(message, 0, 0) != 0) std::this_thread::yield();
      }
    });
  }
  std::mutex mutex;
  std::map<int, std::vector<int>> seen;  // producer -> sequence numbers in arrival order
  std::atomic<int> taken{0};
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      std::map<int, std::vector<int>> mine;
      while (taken.load() < kProducers * kEach) {
        // The wait must be bounded: another consumer may take the last message after this one has
        // read the counter, and an endless wait would then never return.
        IESBMessage* message = queue->Pop(10, 0, 0);
        if (message == nullptr) continue;
        ++taken;
        mine[std::stoi(message->GetItem(1)->GetString(0))].push_back(
            std::stoi(message->GetItem(1)->GetString(1)));
        message->Release();
      }
      std::lock_guard<std::mutex> lock(mutex);
      for (auto& [producer, numbers] : mine) {
        // One consumer's view of one producer is in order.
        for (size_t i = 1; i < numbers.size(); ++i) EXPECT_LT(numbers[i - 1], numbers[i]);
        seen[producer].insert(seen[producer].end(), numbers.begin(), numbers.end());
      }
    });
  }
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(queue->GetCountInQueue(), 0);
  EXPECT_EQ(queue->GetDealtCount(), kProducers * kEach);
  EXPECT_GE(queue->GetMaxInQueue(), 1);
  EXPECT_LE(queue->GetMaxInQueue(), kProducers * kEach);
  for (int p = 0; p < kProducers; ++p) {
    std::vector<int>& numbers = seen[p];
    // The lists of several consumers were appended one after another, so only the sorted numbers
    // can be compared with 0 to 1999.
    std::sort(numbers.begin(), numbers.end());
    ASSERT_EQ(numbers.size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(numbers[static_cast<size_t>(i)], i);
  }
  factory->DeleteMessageQueue(queue);
  factory->Release();
}

TEST(EsbQueueConcurrent, BlockedPopIsWokenByPush) {
  IESBMessageFactory* factory = qvrt::createEsbMessageFactory();
  IMessageQueue* queue = factory->NewMessageQueue();
  IESBMessage* got = nullptr;
  // The push may come before or after the consumer starts to wait, and both must work. Joining
  // first makes it right to read got here.
  std::thread consumer([&] { got = queue->Pop(-1, 0, 0); });
  IESBMessage* message = factory->NewMessage();
  ASSERT_EQ(queue->Push(message, 0, 0), 0);
  consumer.join();
  EXPECT_EQ(got, message);
  got->Release();
  factory->DeleteMessageQueue(queue);
  factory->Release();
}

}  // namespace
