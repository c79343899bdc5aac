// The runtime's log service: line form, GBK to UTF-8 conversion, file and
// standard-error targets, concurrent writers; and the recording log.
#include "platform/runtime/log/file_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/platform/runtime/runtime_checks.h"
#include "tests/support/recording_log.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// Sets TZ for one test and restores it afterwards.
class ScopedTimeZone {
 public:
  // The old value is copied into a string before setenv runs, because that call may change or free
  // the text getenv pointed to. The C library takes up the new zone with tzset.
  explicit ScopedTimeZone(const char* zone) {
    const char* old = std::getenv("TZ");
    m_bHad = old != nullptr;
    if (m_bHad) m_old = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    // A variable that was not set must be removed again; setting it to an empty string would be a
    // different state.
    if (m_bHad) {
      setenv("TZ", m_old.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool m_bHad;
  std::string m_old;
};

// The process id keeps test programs running at the same time out of each other's files.
std::string tempPath(const char* name) {
  return std::string("/tmp/qvrt_log_") + std::to_string(getpid()) + "_" + name;
}

using qvtest::readLines;

// The line form, at a fixed time.

TEST(LogLineTest, TimeNumberLocationAndValues) {
  qvrt::LogService* log = qvrt::createStderrLog();
  ASSERT_NE(log, nullptr);
  // 2024-02-29 23:59:58.007 UTC
  const system_clock::time_point when = system_clock::from_time_t(1709251198) + milliseconds(7);
  // Null values are left out together with their separator and do not end the list: gap prints as
  // "b | d".
  const char* const two[4] = {"t1", "dup", nullptr, nullptr};
  const char* const none[4] = {nullptr, nullptr, nullptr, nullptr};
  const char* const gap[4] = {nullptr, "b", nullptr, "d"};
  struct Case {
    const char* zone;
    const char* where;
    int32 number;
    const char* const* values;
    const char* expected;
  };
  // The sign in TZ is the reverse of the printed offset: CST-8 lies eight hours ahead, which
  // carries the time into 1 March, and NST3:30 lies behind, so 23:59 becomes 20:29. A null
  // location prints as (null).
  const std::vector<Case> cases = {
      {"UTC0", "CMdbConfig::getTableList()", 14509, two,
       "2024-02-29T23:59:58.007+00:00 [14509] CMdbConfig::getTableList() | t1 | dup\n"},
      {"CST-8", "X::y():z()", 14507, none, "2024-03-01T07:59:58.007+08:00 [14507] X::y():z()\n"},
      // A zone name of letters: the Windows C runtime reads no <-0330> form.
      {"NST3:30", "w", -1, gap, "2024-02-29T20:29:58.007-03:30 [-1] w | b | d\n"},
      {"UTC0", nullptr, 0, none, "2024-02-29T23:59:58.007+00:00 [0] (null)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Made anew for each case, so the zone is restored before the next one begins.
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(log->formatLine(when, c.where, c.number, c.values), c.expected);
  }
  EXPECT_EQ(log->Release(), 0);
}

TEST(LogLineTest, MillisecondsAreThreeDigits) {
  ScopedTimeZone zone("UTC0");
  qvrt::LogService* log = qvrt::createStderrLog();
  ASSERT_NE(log, nullptr);
  const char* const none[4] = {nullptr, nullptr, nullptr, nullptr};
  const system_clock::time_point base = system_clock::from_time_t(0);
  EXPECT_EQ(log->formatLine(base, "w", 1, none), "1970-01-01T00:00:00.000+00:00 [1] w\n");
  EXPECT_EQ(log->formatLine(base + milliseconds(999), "w", 1, none),
            "1970-01-01T00:00:00.999+00:00 [1] w\n");
  // 61010 milliseconds are 61 seconds and 10 milliseconds, which tests both the carry into the
  // minute and the leading zero of the fraction.
  EXPECT_EQ(log->formatLine(base + milliseconds(61010), "w", 1, none),
            "1970-01-01T00:01:01.010+00:00 [1] w\n");
  log->Release();
}

// GBK to UTF-8

TEST(GbkToUtf8Test, ConvertsAndShowsWhatItCannot) {
  // A byte that cannot be converted is shown as \x and two hex digits, and reading goes on with
  // the very next byte: after FF the pair B1 ED still converts, and after a lone B1 the blank is
  // kept. Control characters are shown the same way, so that a value can never break a log line in
  // two.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain ascii ()", "plain ascii ()"},
      {"\xB1\xED\xC3\xFB\xC5\xE4\xD6\xC3\xD6\xD8\xB8\xB4!", u8"表名配置重复!"},
      {"NULL \xBB\xF2 \xBF\xD5\xB4\xAE", u8"NULL 或 空串"},
      {"logic_name\xC5\xE4\xB4\xED", u8"logic_name配错"},
      {"\x81\x5C", u8"乗"},           // trail byte in the ASCII range
      {"ab\xB1", "ab\\xB1"},          // lead byte at the end
      {"\xB1 x", "\\xB1 x"},          // lead byte before a blank
      {"\xFF\xB1\xED", u8"\\xFF表"},  // no lead byte, then a good pair
      {"\x80", "\\x80"},
      {"\xB1\x7F", "\\xB1\\x7F"},  // 0x7F is no trail byte
      {"line\nbreak\ttab\r", "line\\x0Abreak\\x09tab\\x0D"},
      {"", ""},
  };
  for (const auto& [gbk, utf8] : cases) {
    EXPECT_EQ(qvrt::gbkToUtf8(gbk.c_str()), utf8);
  }
  EXPECT_EQ(qvrt::gbkToUtf8(nullptr), "");
}

// Targets

TEST(LogServiceTest, FileLogAppendsWholeConvertedLines) {
  const std::string path = tempPath("append.log");
  { std::ofstream(path, std::ios::binary) << "earlier entry\n"; }
  // Opened on a file that already has a line, which must survive as the first of three.
  qvrt::LogService* log = qvrt::createFileLog(path.c_str());
  ASSERT_NE(log, nullptr);
  log->logError("CMdbConfig::getTableList()", 14509, "t1",
                "\xB1\xED\xC3\xFB\xC5\xE4\xD6\xC3\xD6\xD8\xB8\xB4!");
  log->logError("w", 14507, "a\nb");
  // The log is released before the file is read back.
  EXPECT_EQ(log->Release(), 0);

  const std::vector<std::string> lines = readLines(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "earlier entry");
  // The time of a real entry is not known beforehand, so only its form is checked, anchored at the
  // start of the line; the fixed rest is compared from the end.
  const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d )");
  EXPECT_TRUE(std::regex_search(lines[1], time, std::regex_constants::match_continuous))
      << lines[1];
  EXPECT_THAT(lines[1],
              testing::EndsWith(u8" [14509] CMdbConfig::getTableList() | t1 | 表名配置重复!"));
  EXPECT_THAT(lines[2], testing::EndsWith(" [14507] w | a\\x0Ab"));
  std::remove(path.c_str());
}

// A file that cannot be opened is reported at creation by a null result, so callers must check it
// before logging.
TEST(LogServiceTest, UnopenableFileGivesNoService) {
  EXPECT_EQ(qvrt::createFileLog("/nonexistent-dir/x/log.txt"), nullptr);
  EXPECT_EQ(qvrt::createFileLog(nullptr), nullptr);
}

TEST(LogServiceTest, StderrLogWritesOneLinePerEntry) {
  qvrt::LogService* log = qvrt::createStderrLog();
  ASSERT_NE(log, nullptr);
  testing::internal::CaptureStderr();
  // The two null pointers in the middle vanish, but the text "(null)" is an ordinary value and is
  // printed.
  log->logError("where", 14523, "\xB1\xED", nullptr, nullptr, "(null)");
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_THAT(out, testing::EndsWith(u8" [14523] where | 表 | (null)\n"));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  log->Release();
}

TEST(LogServiceTest, AnswersToItsIdentifierAndCountsReferences) {
  qvrt::LogService* log = qvrt::createStderrLog();
  ASSERT_NE(log, nullptr);
  qvtest::expectServiceIdentity(log, "com.marovek.tulda.log", static_cast<ILogService*>(log),
                                {"com.marovek.tulda.config"});
}

// The recording log

TEST(RecordingLogTest, KeepsNonNullValuesAsReceived) {
  qvtest::RecordingLog log;
  // This log keeps the bytes as they came, without conversion to UTF-8, so tests can compare them
  // with the GBK text passed in. Null values are dropped, and a null location is stored as
  // "(null)".
  log.logError("a", 1, "x", nullptr, "\xB1\xED");
  log.logError("b", 2);
  log.logError(nullptr, 3, "(null)");
  using Entry = qvtest::RecordingLog::Entry;
  EXPECT_EQ(
      log.entries(),
      (std::vector<Entry>{{"a", 1, {"x", "\xB1\xED"}}, {"b", 2, {}}, {"(null)", 3, {"(null)"}}}));
  EXPECT_EQ(log.at("b"), (std::vector<Entry>{{"b", 2, {}}}));
  EXPECT_EQ(log.withNumber(3).size(), 1u);
  EXPECT_TRUE(log.contains({"a", 1, {"x", "\xB1\xED"}}));
  // An entry matches only as a whole; having the first of its values is not enough.
  EXPECT_FALSE(log.contains({"a", 1, {"x"}}));
  std::ostringstream shown;
  shown << log.entries()[0];
  // Printing an entry escapes the bytes outside ASCII, which keeps failure messages readable.
  EXPECT_EQ(shown.str(), "{\"a\", 1, \"x\", \"\\xB1\\xED\"}");
  log.clear();
  EXPECT_EQ(log.size(), 0u);
}

}  // namespace
