// The host's own parts: the texts it converts, the log lines it writes, the
// token file, the console's command splitting and its tables.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/qvmdb-host/console/console_commands.h"
#include "apps/qvmdb-host/http/token_file.h"
#include "apps/qvmdb-host/services/config_paths.h"
#include "apps/qvmdb-host/services/counted_transport.h"
#include "apps/qvmdb-host/services/host_log.h"
#include "apps/qvmdb-host/services/load_progress.h"
#include "apps/qvmdb-host/services/observed_backend.h"
#include "apps/qvmdb-host/text/text_codec.h"
#include "apps/qvmdb-host/text/text_table.h"
#include "host/component_ids.h"
#include "platform/runtime/esb/esb_factory.h"
#include "platform/runtime/qvdb/qvdb_service.h"
#include "platform/runtime/transport/rtransmit_bus.h"

namespace {

// A transport that cannot wait: the runtime's frame, nothing ever received.
class IdleTransport final : public qvrt::RTransmitFrame {
 public:
  // The test sends nothing through this class; it matters because it offers no wait, so
  // rtransmitWaitOf must return null for a CountedTransport wrapped round it.
  int32 AddToSendQueue(IESBMessage*, const char*, int32) override { return -1; }
  IESBMessage* Receive(const char*) override { return nullptr; }
};

// The plug-in's bytes: code page 936, written out here.
const std::string kNotCached = "\xB8\xC3\xB1\xED\xCE\xB4\xB1\xBB\xBB\xBA\xB4\xE6";  // 该表未被缓存
// This piece and the next three are joined round a table name and a condition, as the plug-in's
// messages are: kTableOpen + "t" + kRowsOf + "id = 1" + kStarted reads 缓存表[t]满足条件[id = 1]的记录开始同步.
const std::string kTableOpen = "\xBB\xBA\xB4\xE6\xB1\xED[";                         // 缓存表[
const std::string kRowsOf = "]\xC2\xFA\xD7\xE3\xCC\xF5\xBC\xFE[";  // ]满足条件[
const std::string kStarted =
    "]\xB5\xC4\xBC\xC7\xC2\xBC\xBF\xAA\xCA\xBC\xCD\xAC\xB2\xBD";    // ]的记录开始同步
// A refresh's success message is its start message with this appended. Matching that stops at the
// shorter template would take a finish for a second start.
const std::string kSucceeded = "\xB8\xFC\xD0\xC2\xB3\xC9\xB9\xA6";  // 更新成功

TEST(TextCodec, EachTextFromItsOwnEncoding) {
  const TextCodec utf8("UTF-8");
  const TextCodec gbk("GBK");
  // The codec is held by reference, so both codecs must outlive the table. An empty english means
  // that the text has no known translation and decode must leave that field empty.
  struct Case {
    const char* name;
    const TextCodec& codec;
    std::string bytes;
    std::string text;
    std::string english;
  } cases[] = {
      {"a known text", utf8, kNotCached, "该表未被缓存", "this table is not cached"},
      {"a template with UTF-8 values", utf8,
       kTableOpen + "region" + kRowsOf + "name = '\xE5\x8D\x8E\xE5\x8C\x97'" + kStarted,
       "缓存表[region]满足条件[name = '华北']的记录开始同步",
       "cache table [region], rows matching [name = '华北']: synchronisation started"},
      {"the longer template", utf8, kTableOpen + "t" + kRowsOf + kStarted + kSucceeded,
       "缓存表[t]满足条件[]的记录开始同步更新成功",
       "cache table [t], rows matching []: synchronisation started, update succeeded"},
      {"a template with GBK values", gbk,
       kTableOpen + "region" + kRowsOf + "name = '\xBB\xAA\xB1\xB1'" + kStarted,
       "缓存表[region]满足条件[name = '华北']的记录开始同步",
       "cache table [region], rows matching [name = '华北']: synchronisation started"},
      {"UTF-8 data", utf8, "\xE4\xB8\x9C\xE5\x8C\x97 ok", "东北 ok", ""},
      {"GBK text where UTF-8 data is expected", utf8, "\xB6\xAB\xB1\xB1", "东北", ""},
      {"GBK data", gbk, "\xB6\xAB\xB1\xB1", "东北", ""},
      {"control characters and stray bytes", utf8, "a\nb\t\xFF", "a\\x0Ab\\x09\\xFF", ""},
      {"a stray byte in GBK data", gbk, "x\xFFy", "x\\xFFy", ""},
      {"ASCII alone", utf8, "CMDBImpl::Update", "CMDBImpl::Update", ""},
  };
  for (const Case& c : cases) {
    // The codec's encoding applies to the values inside a message, while the template round them
    // is code page 936 in both cases. One message may therefore mix two encodings, and decode has
    // to treat the parts separately.
    DecodedText decoded = c.codec.decode(c.bytes.c_str());
    EXPECT_EQ(decoded.text, c.text) << c.name;
    EXPECT_EQ(decoded.english, c.english) << c.name;
  }
  EXPECT_EQ(utf8.decode(nullptr).text, "");
  // toData goes the other way, from the console's UTF-8 to the encoding of the data.
  EXPECT_EQ(gbk.toData("华北"), "\xBB\xAA\xB1\xB1");
  // A byte that is no UTF-8 becomes one "?", and the rest still arrives.
  EXPECT_EQ(gbk.toData("x\xFF华"), "x?\xBB\xAA");
  EXPECT_EQ(utf8.toData("华北"), "华北");
  // An unknown encoding name does not throw: the object is built, and the caller has to ask
  // valid().
  EXPECT_FALSE(TextCodec("NO-SUCH-ENCODING").valid());
}

TEST(HostLog, OneWholeLinePerEntryOnTheGivenDescriptor) {
  char path[] = "/tmp/qvmdb-host-log-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  // Something written before, through another descriptor of the same file:
  // the log goes on after it rather than over it.
  ASSERT_EQ(::write(fd, "before\n", 7), 7);
  const TextCodec codec("UTF-8");
  // dup gives the log a descriptor of its own that shares its file offset with fd, so writes
  // through either continue where the other stopped. The test keeps fd to read the file back after
  // the log is released.
  HostLog* log = new HostLog(::dup(fd), true, codec, true);
  // A null argument is skipped and does not end the list: the "x" after it must still be written,
  // giving 该表未被缓存 | t | x.
  log->logError("CMDBMgr::mf_UpDateTable", 14515, kNotCached.c_str(), "t", nullptr, "x");
  log->logError(nullptr, 14523, (kTableOpen + "t" + kRowsOf + "id = 1" + kStarted).c_str());
  log->logError("CMDBImpl::updateLocalTable", 14523,
                (kTableOpen + "t" + kRowsOf + "id = 1" + kStarted + kSucceeded).c_str());
  // The log has not been released yet, so this lands last only if each logError has already put
  // its text into the file. An entry held back in a buffer would come out after it, or be missing
  // here.
  ASSERT_EQ(::write(fd, "after\n", 6), 6);
  EXPECT_EQ(log->entries(), 3u);
  EXPECT_EQ(log->refreshesSucceeded(), 1u);
  // The first argument is the sequence number to start after and is itself excluded: of entries 1,
  // 2 and 3, recent(1, 10) gives 2 and 3.
  auto lines = log->recent(1, 10);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].sequence, 2u);
  log->Release();

  std::string text;
  char buffer[4096];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  ::unlink(path);
  std::vector<std::string> got;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    got.push_back(text.substr(start, end - start));
  }
  // One line before, three entries of two lines each (the text and its "  en: " translation), and
  // one line after: 1 + 3 * 2 + 1 = 8.
  ASSERT_EQ(got.size(), 8u) << text;
  EXPECT_EQ(got[0], "before");
  // The first 29 bytes differ from run to run, so the comparison starts behind them. A prefix of
  // another width breaks this check and the one on got[3].
  EXPECT_EQ(got[1].substr(23 + 6), " [14515] CMDBMgr::mf_UpDateTable | 该表未被缓存 | t | x");
  EXPECT_EQ(got[2], "  en: this table is not cached");
  EXPECT_EQ(got[3].substr(29), " [14523] (null) | 缓存表[t]满足条件[id = 1]的记录开始同步");
  EXPECT_EQ(got[7], "after");
}

// Refreshes of two tables overlap on two threads: each is timed from its
// own start, and its end counts for its own table.
TEST(HostLog, RefreshesAreTimedPerThreadAndTable) {
  const TextCodec codec("UTF-8");
  HostLog* log = new HostLog(::open("/dev/null", O_WRONLY | O_CLOEXEC), true, codec, false);
  const char* where = "CMDBImpl::updateLocalTable";
  auto started = [&](const std::string& table) {
    return kTableOpen + table + kRowsOf + "id = 1" + kStarted;
  };
  std::promise<void> go;
  std::shared_future<void> goSignal = go.get_future().share();
  // Each thread reports its start, and the main thread opens the gate only after both reports.
  // Both refreshes are therefore under way before either ends, which a test without the gate could
  // not promise.
  std::promise<void> aStarted, bStarted;
  std::thread a([&] {
    log->logError(where, 14523, started("a").c_str());
    aStarted.set_value();
    goSignal.wait();
    log->logError(where, 14523, (started("a") + kSucceeded).c_str());
  });
  std::thread b([&] {
    log->logError(where, 14523, started("b").c_str());
    bStarted.set_value();
    goSignal.wait();
    // Puts a known lower limit under b's duration: its sum must reach 0.02 seconds. A time taken
    // from anything later than b's own start could fall short of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // b ends with a failure whose text names no table; the table comes as the first argument
    // instead. It must still close b's refresh, which is counted and timed like a successful one
    // and also adds one failure.
    log->logError(where, 14517, kNotCached.c_str(), "b", "id = 1");
  });
  aStarted.get_future().wait();
  bStarted.get_future().wait();
  go.set_value();
  a.join();
  b.join();

  const auto tables = log->tables().snapshot();
  ASSERT_EQ(tables.size(), 2u);
  const TableFigures::Table& ta = tables.at("a");
  const TableFigures::Table& tb = tables.at("b");
  EXPECT_EQ(ta.refreshes.count, 1u);
  EXPECT_EQ(ta.refreshFailures, 0u);
  EXPECT_GT(ta.lastSuccess, 0);
  EXPECT_EQ(tb.refreshes.count, 1u);
  EXPECT_GE(tb.refreshes.sum, 0.02);
  EXPECT_EQ(tb.refreshFailures, 1u);
  // Zero stands for a table that has had no successful refresh.
  EXPECT_EQ(tb.lastSuccess, 0);
  log->Release();

  // A bound holds the durations equal to it; beyond the last, only the count.
  DurationHistogram h;
  for (double seconds : {0.0, DurationHistogram::kBounds[0], 0.0011, 1e6}) h.observe(seconds);
  // The buckets are not cumulative. 0.0 and the first bound itself fall into counts[0], 0.0011
  // into counts[1], and 1e6 into no bucket, so the buckets checked here hold 3 while count is 4.
  EXPECT_EQ(h.counts[0], 2u);
  EXPECT_EQ(h.counts[1], 1u);
  EXPECT_EQ(h.count, 4u);
}

// Each service the host hands out answers its own identifier only, and its
// last Release destroys it (a leak or a second delete shows under ASan).
TEST(HostServices, AnswerTheirOwnIdentifierAndCountReferences) {
  const TextCodec codec("UTF-8");
  auto* log = new HostLog(-1, false, codec, false);
  auto* config = new FolderConfigService(nullptr, "/tmp");
  auto* backEnd = new ObservedBackEnd(nullptr);
  // self is the address after conversion to the service's own interface. With several base classes
  // that address may differ from the object's, and a caller casts the void* straight back to the
  // interface, so exactly this one must come out.
  const struct {
    IKnown* service;
    const char* id;
    const void* self;
  } cases[] = {
      {log, qvid::kLog, static_cast<ILogService*>(log)},
      {config, qvid::kConfig, static_cast<IConfigService*>(config)},
      {backEnd, qvid::kQVDB, static_cast<IQVDBService*>(backEnd)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    void* out = nullptr;
    EXPECT_EQ(c.service->QueryInterface(c.id, &out), 1);
    EXPECT_EQ(out, c.self);
    for (const char* other : {qvid::kLog, qvid::kConfig, qvid::kQVDB, qvid::kMdb}) {
      if (std::strcmp(other, c.id) == 0) continue;
      EXPECT_EQ(c.service->QueryInterface(other, &out), 0) << other;
      // out still holds the pointer from the successful query when the first foreign identifier is
      // tried, so this shows that a refused query clears it.
      EXPECT_EQ(out, nullptr) << other;
    }
    EXPECT_EQ(c.service->QueryInterface(nullptr, &out), 0);
    // A new service starts with one reference, and the successful query above added none, or this
    // would give 3. A caller that keeps the pointer has to call AddRef itself.
    EXPECT_EQ(c.service->AddRef(), 2);
    EXPECT_EQ(c.service->Release(), 1);
    EXPECT_EQ(c.service->Release(), 0);
  }
}

// The count of a write's changed rows is kept per thread, so the console
// reads its own write's and never another thread's, nor an earlier one's
// once a write failed.
TEST(HostServices, TheObservedBackEndKeepsTheChangedRowsOfEachThreadsLastUpdate) {
  char folder[] = "/tmp/qvmdb-changes-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  qvrt::DataSourceConfig source;
  source.name = "main";
  source.driver = "sqlite";
  source.path_or_conninfo = std::string(folder) + "/main.db";
  auto* backEnd = new ObservedBackEnd(qvrt::createQVDBService({source}, nullptr));
  IQVDBConnection* conn = backEnd->getConnection("main");
  ASSERT_NE(conn, nullptr);
  // executeUpdate returns 0 for success, not a number of rows, which is why the count is read
  // separately.
  ASSERT_EQ(conn->executeUpdate("create table t (n integer)"), 0);
  ASSERT_EQ(conn->executeUpdate("insert into t values (1), (2), (3)"), 0);
  EXPECT_EQ(ObservedBackEnd::changedRowsOnThisThread(), 3);
  // Of 1, 2 and 3 this changes two rows, leaving 1, 12 and 13; the delete further down then finds
  // 12 and 13.
  ASSERT_EQ(conn->executeUpdate("update t set n = n + 10 where n >= 2"), 0);
  EXPECT_EQ(ObservedBackEnd::changedRowsOnThisThread(), 2);
  // launch::async forces a new thread. A deferred task would run inside get() on this thread and
  // see 2 instead of -1, the value for no known count.
  std::async(std::launch::async, [] {
    EXPECT_EQ(ObservedBackEnd::changedRowsOnThisThread(), -1);
  }).get();
  EXPECT_EQ(ObservedBackEnd::changedRowsOnThisThread(), 2);
  EXPECT_NE(conn->executeUpdate("update nowhere set n = 1"), 0);
  EXPECT_EQ(ObservedBackEnd::changedRowsOnThisThread(), -1);
  ASSERT_EQ(conn->executeUpdate("delete from t where n > 10"), 0);
  EXPECT_EQ(ObservedBackEnd::changedRowsOnThisThread(), 2);
  ObservedBackEnd::forgetChangedRows();
  EXPECT_EQ(ObservedBackEnd::changedRowsOnThisThread(), -1);
  conn->closeConnection();
  backEnd->Release();
  // rmdir removes only an empty folder, so the database file has to go first, after the connection
  // and the service have let go of it.
  std::remove(source.path_or_conninfo.c_str());
  ::rmdir(folder);
}

// Notices reach the plug-in by Receive or by the transport's wait; the host
// counts them either way, and offers the wait only where its transport does.
TEST(HostServices, TheCountedTransportCountsWhatEitherReceiveHandsOut) {
  IESBMessageFactory* factory = qvrt::createEsbMessageFactory();
  auto bus = std::make_shared<qvrt::InProcessBus>();
  IRTransmit* sender = qvrt::createRTransmit(bus, "a");
  auto* counted = new CountedTransport(qvrt::createRTransmit(bus, "b"));
  IRTransmitWait* wait = rtransmitWaitOf(counted);
  ASSERT_NE(wait, nullptr);
  // Two messages, one for each way of receiving. Both are keyed to "b", the name under which the
  // counted transport joined the bus.
  for (int i = 0; i < 2; ++i) {
    IESBMessage* message = factory->NewMessage();
    message->GetItem(qvrt::kRtKeyTag)->SetString("b", qvrt::kRtKeyIndex);
    ASSERT_EQ(sender->AddToSendQueue(message, qvid::kMdb, 120), 0);
  }
  IESBMessage* first = counted->Receive(qvid::kMdb);
  IESBMessage* second = wait->ReceiveWait(qvid::kMdb, 0);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // The queue is empty by now and a wait of 0 returns at once. A call that hands out nothing must
  // not count, so three calls leave received() at 2.
  EXPECT_EQ(wait->ReceiveWait(qvid::kMdb, 0), nullptr);
  EXPECT_EQ(counted->received(), 2u);
  first->Release();
  second->Release();
  counted->Release();

  auto* polled = new CountedTransport(new IdleTransport());
  EXPECT_EQ(rtransmitWaitOf(polled), nullptr);
  polled->Release();
  sender->Release();
  factory->Release();
}

TEST(TokenFile, CreatedPrivateReadBackRefusedWhenOthersMayRead) {
  char folder[] = "/tmp/qvmdb-token-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/http.token";
  std::string token, again, error;
  bool created = false;
  ASSERT_TRUE(loadOrCreateToken(path, token, created, error)) << error;
  EXPECT_TRUE(created);
  EXPECT_EQ(token.size(), 64u);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask strips the file type bits from st_mode, leaving the permissions alone to compare.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_TRUE(loadOrCreateToken(path, again, created, error)) << error;
  EXPECT_FALSE(created);
  EXPECT_EQ(again, token);
  EXPECT_TRUE(sameToken(token, again));
  // A token that merely begins with the right one must not match, and an empty string on either
  // side matches nothing.
  EXPECT_FALSE(sameToken(token + "0", again));
  EXPECT_FALSE(sameToken("", again));
  EXPECT_FALSE(sameToken("x", ""));

  ::chmod(path.c_str(), 0644);
  EXPECT_FALSE(loadOrCreateToken(path, again, created, error));
  EXPECT_NE(error.find("chmod 600"), std::string::npos) << error;
  EXPECT_EQ(error.find(token), std::string::npos) << "the token is never shown";
  ::chmod(path.c_str(), 0600);
  // An empty file, and 31 characters with a newline. The newline does not count towards the
  // length: 31 are refused here, while the 32 written after the loop are accepted.
  for (const std::string& content :
       {std::string(), std::string("0123456789abcdef0123456789abcde\n")}) {
    SCOPED_TRACE(content);
    std::FILE* file = std::fopen(path.c_str(), "w");
    std::fputs(content.c_str(), file);
    std::fclose(file);
    EXPECT_FALSE(loadOrCreateToken(path, again, created, error));
    // again was filled by the earlier successful read, so a refusal has to clear it and not just
    // leave it alone.
    EXPECT_TRUE(again.empty()) << "a refused token is not handed out";
  }
  std::FILE* file = std::fopen(path.c_str(), "w");
  std::fputs("0123456789abcdef0123456789abcdef\n", file);
  std::fclose(file);
  EXPECT_TRUE(loadOrCreateToken(path, again, created, error)) << error;
  ::unlink(path.c_str());
  ::rmdir(folder);
}

TEST(LoadProgress, ATableReadShortOfItsEndSaysFailed) {
  std::vector<std::string> lines;
  LoadProgress progress([&lines](const std::string& line) { lines.push_back(line); },
                        [](const std::string&) {}, false);
  struct Case {
    const char* sql;
    std::int64_t rows;
    bool whole;
    const char* shown;
  };
  for (const Case& c :
       {Case{"select * from client", 77, false, "  client: FAILED after 77 rows in "},
        Case{"select * from region", 6, true, "  region: 6 rows in "}}) {
    SCOPED_TRACE(c.sql);
    lines.clear();
    // opened takes the table's name from the SQL and returns the counter that the reader of the
    // rows keeps up to date. closed finds the table again by that same pointer.
    std::atomic<std::int64_t>* rows = progress.opened(c.sql);
    rows->store(c.rows);
    progress.closed(rows, c.whole);
    ASSERT_EQ(lines.size(), 2u);
    // Only the beginning is compared, since the elapsed time that follows "in " varies.
    EXPECT_EQ(lines[1].substr(0, std::strlen(c.shown)), c.shown);
  }
}

TEST(HostLog, ReasonsSinceAreTheEntriesAfterAMarkWithoutTheirTime) {
  int fds[2];
  // Nobody reads the pipe, and the few short lines fit in its buffer. The read end stays open
  // until the log is released, because writing to a pipe without a reader raises SIGPIPE.
  ASSERT_EQ(::pipe(fds), 0);
  TextCodec codec("UTF-8");
  HostLog* log = new HostLog(fds[1], true, codec, false);
  log->logError("before", 1, "old");
  const std::uint64_t mark = log->lastSequence();
  // The mark is the last entry's own number and is excluded, so "old" does not appear and the
  // result is empty until something new is logged.
  EXPECT_EQ(log->reasonsSince(mark), "");
  log->logError("A::b()", 14521, "x");
  log->logError("C::d()", 7, "y", "z");
  EXPECT_EQ(log->reasonsSince(mark), "[14521] A::b() | x; [7] C::d() | y | z");
  log->Release();
  ::close(fds[0]);
}

TEST(ConsoleCommands, SplitAtSemicolonsAndLinesOutsideQuotes) {
  EXPECT_EQ(splitCommands("tables; query t where s = 'a;b'\n  reload all ;;\n"),
            (std::vector<std::string>{"tables", "query t where s = 'a;b'", "reload all"}));
  // A line starting with # is kept whole, semicolon included, and is returned as a command of its
  // own rather than dropped.
  EXPECT_EQ(splitCommands("# a comment; with a semicolon\ntables"),
            (std::vector<std::string>{"# a comment; with a semicolon", "tables"}));
  // A line end closes a command even inside an open quote, so a forgotten quote spoils its own
  // line but does not swallow the next command.
  EXPECT_EQ(splitCommands("query t where s = 'unclosed\ntables"),
            (std::vector<std::string>{"query t where s = 'unclosed", "tables"}));
  EXPECT_TRUE(splitCommands("  \n;\n").empty());
}

TEST(TextTable, ColumnsAlignInDisplayCells) {
  // Each Chinese character takes two cells: 2 * 2 + 1 + 2 = 7, though the string is nine bytes
  // long.
  EXPECT_EQ(displayWidth("华北 ok"), 7u);
  // The flags right-align the second column. Its width is 2, from "10", and two spaces separate
  // the columns, so "x" is followed by 3 cells of padding, the 2 spaces and then "10".
  EXPECT_EQ(formatTable({"name", "n"}, {{"华北", "1"}, {"x", "10"}}, {false, true}),
            "name   n\n"
            "----  --\n"
            "华北   1\n"
            "x     10\n");
  // The last argument limits a cell to 5, and the ellipsis counts towards it: four letters and
  // "…". With no alignment flags the column is left-aligned, and the short header gets no trailing
  // spaces.
  EXPECT_EQ(formatTable({"v"}, {{"abcdefghij"}}, {}, 5), "v\n-----\nabcd…\n");
}

}  // namespace
