// The configuration service under several threads. Labelled "concurrent"
// by its file name, so it also runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/config/config_service.h"

namespace {

// A finished document walked from several threads at once: node objects are
// made on first use, so the walk itself must not race.
TEST(ConfigConcurrentTest, ThreadsWalkingOneDocumentSeeTheSameNodes) {
  std::string xml = "<root>";
  for (int i = 0; i < 200; ++i) {
    xml += "<t id=\"" + std::to_string(i) + "\"><s><v>" + std::to_string(i) + "</v></s></t>";
  }
  xml += "</root>";
  IConfigNode* root = qvrt::loadConfigString(xml.c_str());
  ASSERT_NE(root, nullptr);
  constexpr int kThreads = 8;
  std::vector<std::vector<IConfigNode*>> seen(kThreads);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([&, n] {
      root->AddRef();
      int i = 0;
      for (IConfigNode* t = root->getFirstChild(); t != nullptr; t = t->getNextSibling(), ++i) {
        IConfigNode* v = t->getChildByPath("s/v");
        if (v == nullptr || std::to_string(i) != v->getText()) ++bad;
        seen[n].push_back(v);
      }
      root->Release();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  for (int n = 1; n < kThreads; ++n) EXPECT_EQ(seen[n], seen[0]);
  EXPECT_EQ(root->Release(), 0);
}

}  // namespace
