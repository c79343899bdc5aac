// The log services under several threads. Labelled "concurrent" by its file
// name, so it also runs under ThreadSanitizer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/log/file_log.h"
#include "tests/platform/runtime/runtime_checks.h"
#include "tests/support/recording_log.h"

namespace {

using qvtest::readLines;

// Several writers on one file: every entry arrives as one whole line.
TEST(LogConcurrentTest, ThreadsNeverInterleaveWithinALine) {
  const std::string path = "/tmp/qvrt_log_" + std::to_string(getpid()) + "_concurrent.log";
  // The file log appends, so lines left by an earlier run with the same process id would upset the
  // count.
  std::remove(path.c_str());
  qvrt::LogService* log = qvrt::createFileLog(path.c_str());
  ASSERT_NE(log, nullptr);
  constexpr int kThreads = 8;
  constexpr int kEntries = 400;
  const std::string padding(200, 'p');  // long lines make torn writes likely
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([&, n] {
      for (int i = 0; i < kEntries; ++i) {
        const std::string a = std::to_string(n);
        const std::string b = std::to_string(i);
        // The thread and entry numbers make each line unique, and the two GBK bytes send every
        // entry through the conversion as well.
        log->logError("T", 14523, a.c_str(), b.c_str(), "\xB1\xED", padding.c_str());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  log->Release();

  const std::vector<std::string> lines = readLines(path);
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEntries));
  // The first group of non-blanks takes the time stamp, which differs from line to line; the rest
  // must match to the last padding letter, so a torn or mixed line fails.
  const std::regex form(R"(\S+ \[14523\] T \| (\d+) \| (\d+) \| 表 \| p{200})");
  std::set<std::pair<int, int>> seen;
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    seen.emplace(std::stoi(m[1]), std::stoi(m[2]));
  }
  // Together with the line count of 8 * 400 = 3200 this shows that each pair came exactly once,
  // since a repeated pair would make the set smaller.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEntries));
  std::remove(path.c_str());
}

TEST(LogConcurrentTest, RecordingLogKeepsEveryEntry) {
  qvtest::RecordingLog log;
  std::vector<std::thread> threads;
  for (int n = 0; n < 8; ++n) {
    // The thread number is copied because the loop goes on changing it. The log is shared by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&log, n] {
      for (int i = 0; i < 500; ++i) log.logError("T", n, "v");
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(log.size(), 4000u);
  for (int n = 0; n < 8; ++n) EXPECT_EQ(log.withNumber(n).size(), 500u);
}

}  // namespace
