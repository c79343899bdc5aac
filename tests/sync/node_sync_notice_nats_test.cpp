// Three nodes over real NATS servers, in both sync modes, each case a way a
// notice can go astray: a write made while a node loads, a notice lost or
// delivered twice between sender and receiver, a receiver that restarts,
// and a node cut off from NATS while every node writes. Whatever happened,
// every copy ends equal to the back-end, and the counts show what the
// receivers saw. Then a back-end that goes away for a few seconds under
// three nodes: the tables come back to local answers by themselves.
//
// QVMDB_NOTICE_CUT_MS sets how long the node is cut off (3 s by default, 20
// s for the full run) and QVMDB_PG_DOWN_MS how long the back-end is down (3
// s; 8 s in full).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/report_locations.h"
#include "config/mdb_config.h"
#include "plugin/refresh_retry.h"
#include "store/sys_table.h"
#include "tests/platform/runtime/runtime_test_support.h"
#include "tests/support/fault_injection.h"
#include "tests/sync/sync_peers.h"

namespace {

using Entry = qvtest::RecordingLog::Entry;
using peers::eventually;
using peers::Mode;
using peers::Rows;
using peers::sorted;
using peers::Wire;
using Clock = std::chrono::steady_clock;

const char* const kTables = peers::kWholeAndPartial;
const char* const kGlobalSyncs = peers::kThreeNodes;
constexpr int kRows = 30;
constexpr int kWait = 20000;

long envMs(const char* name, long otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::atol(value) : otherwise;
}

std::vector<std::string> schema() {
  std::vector<std::string> statements = {"CREATE TABLE w_src (id INTEGER, s INTEGER)",
                                         "CREATE TABLE p_src (id INTEGER, s INTEGER)"};
  for (int id = 1; id <= kRows; ++id) {
    statements.push_back("INSERT INTO w_src VALUES (" + std::to_string(id) + ", 0)");
    statements.push_back("INSERT INTO p_src VALUES (" + std::to_string(id) + ", 0)");
  }
  return statements;
}

std::string key(int id) { return "id=" + std::to_string(id); }

// What a receiver counted of the notices it was sent.
struct Counts {
  int gaps = 0;
  int duplicates = 0;
  int repairs = 0;
  std::string text() const {
    return "gaps " + std::to_string(gaps) + ", duplicates " + std::to_string(duplicates) +
           ", repairs " + std::to_string(repairs);
  }
};

Counts countsOf(NodeFixture& node) {
  Counts counts;
  counts.gaps = node.figures().gaps;
  counts.duplicates = node.figures().duplicates;
  counts.repairs = node.figures().repairs;
  if (node.centreWorker() != nullptr) {
    counts.repairs += node.centreWorker()->repairs();
  }
  return counts;
}

// Every local row equals its back-end row: the whole table row for row, the
// partial one in the keys it holds.
bool equalsBackend(NodeFixture& node) {
  Rows whole = sorted(node.backendRows("select id,s from w_src"));
  if (sorted(node.localRows("W")) != whole) return false;
  Rows partial = sorted(node.backendRows("select id,s from p_src"));
  for (const std::string& row : node.localRows("P")) {
    if (!std::binary_search(partial.begin(), partial.end(), row)) return false;
  }
  return true;
}

// How many times the node refreshed the rows of W where id = `id` (a notice
// applied, or the node's own write).
int refreshesOf(NodeFixture& node, int id) {
  const Entry begun{
      qvloc::kImplUpdateLocalTable, 14523, {"缓存表[W]满足条件[" + key(id) + "]的记录开始同步"}};
  int found = 0;
  for (const Entry& entry : node.log.at(qvloc::kImplUpdateLocalTable)) {
    if (entry == begun) ++found;
  }
  return found;
}

// A loopback TCP relay to one port: each connection made to its own port
// is joined to a new one to the target. cut() closes every joined pair and
// refuses new connections until heal(), as a network that loses the link
// would; the target server knows nothing of it.
class Relay {
 public:
  explicit Relay(int target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (const auto& [from, to] : pairs_) {
      ::close(from);
      ::close(to);
    }
    if (listener_ >= 0) ::close(listener_);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  int port() const { return port_; }  // 0: none could be made
  void cut() { cut_ = true; }
  void heal() { cut_ = false; }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
  }
  void closePair(size_t i) {
    ::close(pairs_[i].first);
    ::close(pairs_[i].second);
    pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  void run() {
    char buffer[65536];
    while (!stop_) {
      if (cut_) {
        while (!pairs_.empty()) closePair(0);
      }
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const auto& [from, to] : pairs_) {
        fds.push_back({from, POLLIN, 0});
        fds.push_back({to, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if ((fds[0].revents & POLLIN) != 0) {
        int accepted = ::accept(listener_, nullptr, nullptr);
        int onward = accepted >= 0 && !cut_ ? ::socket(AF_INET, SOCK_STREAM, 0) : -1;
        sockaddr_in address = loopback(target_);
        if (onward >= 0 &&
            ::connect(onward, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
          pairs_.emplace_back(accepted, onward);
        } else {
          if (onward >= 0) ::close(onward);
          if (accepted >= 0) ::close(accepted);
        }
      }
      // Backwards, so that closing a pair leaves the ones still to look at.
      for (size_t i = (fds.size() - 1) / 2; i-- > 0;) {
        const short in = fds[1 + 2 * i].revents | fds[2 + 2 * i].revents;
        if (i >= pairs_.size() || in == 0) continue;
        bool open = true;
        for (int side = 0; side < 2 && open; ++side) {
          if (fds[1 + 2 * i + side].revents == 0) continue;
          const int from = side == 0 ? pairs_[i].first : pairs_[i].second;
          const int to = side == 0 ? pairs_[i].second : pairs_[i].first;
          ssize_t got = ::read(from, buffer, sizeof buffer);
          open = got > 0 && writeAll(to, buffer, static_cast<size_t>(got));
        }
        if (!open) closePair(i);
      }
    }
  }
  static bool writeAll(int fd, const char* bytes, size_t length) {
    while (length > 0) {
      ssize_t put = ::send(fd, bytes, length, MSG_NOSIGNAL);
      if (put <= 0) return false;
      bytes += put;
      length -= static_cast<size_t>(put);
    }
    return true;
  }

  const int target_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> cut_{false};
  std::atomic<bool> stop_{false};
  std::vector<std::pair<int, int>> pairs_;  // the relay's thread's alone
  std::thread thread_;
};

// The port of a server address "scheme://host:port".
int portOf(const std::string& url) { return std::atoi(url.substr(url.rfind(':') + 1).c_str()); }

enum class Case { kStartWindow, kLost, kRepeated, kReceiverRestarts, kCutOff };

struct Param {
  Mode mode;
  Case what;
};

std::string nameOf(const ::testing::TestParamInfo<Param>& info) {
  const char* cases[] = {"StartWindow", "LostNotice", "RepeatedNotice", "ReceiverRestarts",
                         "NodeCutOff"};
  return std::string(info.param.mode == Mode::kReliable ? "Reliable" : "Centre") +
         cases[static_cast<int>(info.param.what)];
}

class NoticeFaults : public ::testing::TestWithParam<Param> {
 protected:
  ~NoticeFaults() override {
    for (NodeFixture* node : nodes) node->stop();
    for (IKnown* wrapper : wrappers) qvfault::destroy(wrapper);
  }
  void SetUp() override {
    ASSERT_TRUE(servers.ok()) << servers.error();
    a.backend(schema());
  }

  Mode mode() const { return GetParam().mode; }
  // Node i (0-based) as app#(i+1); a's sends go through the wrappers that
  // lose or repeat one on demand.
  void start(int i, const qvrt::NatsSettings& settings) {
    NodeFixture& node = *nodes[i];
    node.pubXml = peers::pubOf(i + 1);
    wiring.wire(node, settings);
    if (i == 0) {
      wrappers.push_back(qvfault::wrapCore(node.core));
      node.core = wrappers.back();
      auto inner = node.rtransmitFactory;
      IESBMessageFactory* copies = node.esb;
      node.rtransmitFactory = [inner, copies](const std::string& name) {
        return qvfault::wrapRTransmit(inner(name), copies);
      };
    }
    ASSERT_EQ(node.start(kTables, peers::argsOf(mode()), kGlobalSyncs), 0);
    node.impl->onEvent(1, nullptr);
  }
  void start(int i) { start(i, servers.settings()); }
  void startAll() {
    for (int i = 0; i < 3; ++i) start(i);
    ready();
  }
  // In centre mode: until every worker has subscribed and can publish.
  void ready() {
    if (mode() != Mode::kCentre) return;
    for (NodeFixture* node : nodes) {
      ASSERT_TRUE(eventually([&] { return peers::statusOf(*node).status == "正常工作"; }, kWait))
          << node->appKey();
    }
  }
  // Every node writes once and every other one hears it: from here on each
  // node has heard from each sender, so a number skipped is a gap.
  void warmUp() {
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(nodes[i]->impl->Update("W", "s=1", key(kRows - i).c_str()), 0);
    }
    allEqual();
  }
  void allEqual(int ms = kWait) {
    for (NodeFixture* node : nodes) {
      EXPECT_TRUE(eventually([&] { return equalsBackend(*node); }, ms)) << node->appKey();
    }
  }
  // a's transport is under a wrapper: the receivers are drained.
  bool settled() { return wiring.settle({&b, &c}, mode()); }
  void show(const char* what) {
    std::printf("%s, %s:", mode() == Mode::kReliable ? "reliable transmit" : "message centre",
                what);
    for (NodeFixture* node : nodes) {
      std::printf(" [%s %s]", node->appKey().c_str(), countsOf(*node).text().c_str());
    }
    std::printf("\n");
  }

  void startWindow();
  void lost();
  void repeated();
  void receiverRestarts();
  void cutOff();

  qvtest::NatsServers servers;
  // c's way to the server in the cut; it outlives the links, which would
  // log its loss into the nodes' logs.
  std::unique_ptr<Relay> relay;
  peers::Wiring wiring{Wire::kNats};
  std::vector<IKnown*> wrappers;  // outlive the nodes
  NodeFixture a;
  NodeFixture b{a};
  NodeFixture c{a};
  NodeFixture* nodes[3] = {&a, &b, &c};
};

// a writes while c reads its tables: c's copy of W is the one from before
// the write, and only a's notice can tell it.
void NoticeFaults::startWindow() {
  start(0);
  start(1);
  // Set for c's life: its workers read the hook while the test goes on.
  auto written = std::make_shared<std::atomic<bool>>(false);
  c.recorder->onQuery = [this, written](const std::string& sql,
                                        IR4ResultSet* set) -> IR4ResultSet* {
    if (written->load() || sql.find("w_src") == std::string::npos) return set;
    written->store(true);
    IR4ResultSet* before = snapshotOf(set);  // ends the back-end's read first
    EXPECT_EQ(a.impl->Update("W", "s=5", "id=2"), 0);
    return before;
  };
  start(2);
  ASSERT_TRUE(written->load());
  ready();
  EXPECT_TRUE(eventually([&] { return refreshesOf(c, 2) == 1; }, kWait));
  allEqual();
  Counts counts = countsOf(c);
  EXPECT_EQ(counts.gaps, 0);
  EXPECT_EQ(counts.repairs, 0) << "told by the notice, not by a repair";
  show("a write while a node loads");
}

// One of a's notices is taken by the transport and never delivered: the
// receivers that missed it see the gap at a's next notice and read their
// tables again.
void NoticeFaults::lost() {
  startAll();
  warmUp();
  qvfault::armQuiet(qvfault::Quiet::kLose);
  ASSERT_EQ(a.impl->Update("W", "s=7", "id=1"), 0);
  ASSERT_TRUE(qvfault::quietFired());
  ASSERT_TRUE(settled());
  EXPECT_TRUE(!equalsBackend(b) || !equalsBackend(c)) << "the notice reached both";
  EXPECT_EQ(countsOf(b).gaps + countsOf(c).gaps, 0);

  ASSERT_EQ(a.impl->Update("W", "s=8", "id=3"), 0);
  allEqual();
  Counts seen{countsOf(b).gaps + countsOf(c).gaps, 0, countsOf(b).repairs + countsOf(c).repairs};
  // On the centre both missed it; over the reliable transmit the one
  // destination whose copy was lost.
  EXPECT_EQ(seen.gaps, mode() == Mode::kCentre ? 2 : 1);
  EXPECT_GE(seen.repairs, seen.gaps);
  EXPECT_EQ(countsOf(a).gaps, 0);
  show("a notice lost");
}

// One of a's notices arrives twice: it is applied once and the second
// counted as a duplicate, with no repair.
void NoticeFaults::repeated() {
  startAll();
  warmUp();
  qvfault::armQuiet(qvfault::Quiet::kRepeat);
  ASSERT_EQ(a.impl->Update("W", "s=9", "id=4"), 0);
  ASSERT_TRUE(qvfault::quietFired());
  allEqual();
  ASSERT_TRUE(settled());
  const int duplicates = countsOf(b).duplicates + countsOf(c).duplicates;
  // At least: a transport may deliver again what it was not sure of.
  EXPECT_GE(duplicates, mode() == Mode::kCentre ? 2 : 1);
  for (NodeFixture* node : {&b, &c}) {
    EXPECT_EQ(refreshesOf(*node, 4), 1) << node->appKey();
    EXPECT_EQ(countsOf(*node).gaps, 0);
    EXPECT_EQ(countsOf(*node).repairs, 0);
  }
  show("a notice delivered twice");
}

// b stops and starts again with a new identity while a writes: its peers
// take b's new run as a restart, not a gap, and read again once what b's
// last run may have lost (that reload also brings b's first change), and b
// hears a's later notices.
void NoticeFaults::receiverRestarts() {
  startAll();
  warmUp();
  const std::string firstRun = b.runId();
  b.stop();
  ASSERT_EQ(a.impl->Update("W", "s=11", "id=5"), 0);
  b.log.clear();
  start(1);
  ready();
  EXPECT_NE(b.runId(), firstRun);
  ASSERT_EQ(b.impl->Update("W", "s=12", "id=6"), 0);
  ASSERT_EQ(a.impl->Update("W", "s=13", "id=7"), 0);
  // b hears a's notice: it applies it, or, having first heard a in the
  // middle of a's run after its own load, takes it as a gap and reads again.
  EXPECT_TRUE(eventually([&] { return refreshesOf(b, 7) == 1 || countsOf(b).repairs > 0; }, kWait));
  allEqual();
  ASSERT_TRUE(settled());
  for (NodeFixture* node : {&a, &c}) {
    EXPECT_LE(refreshesOf(*node, 6), 1) << node->appKey();
    EXPECT_EQ(countsOf(*node).gaps, 0) << node->appKey();
    EXPECT_EQ(countsOf(*node).repairs, 1) << node->appKey();
  }
  show("a receiver restarted");
}

// c reaches the server through a relay, which loses the link for a while;
// a and b are on the server itself. Every node writes all along.
void NoticeFaults::cutOff() {
  const long cutMs = envMs("QVMDB_NOTICE_CUT_MS", 3000);
  relay = std::make_unique<Relay>(portOf(servers.urls[0]));
  ASSERT_NE(relay->port(), 0);
  start(0);
  start(1);
  qvrt::NatsSettings relayed = servers.settings();
  relayed.servers = {"tls://127.0.0.1:" + std::to_string(relay->port())};
  start(2, relayed);
  ready();
  warmUp();

  int writes = 0;
  auto writeRound = [&] {
    for (int i = 0; i < 3; ++i) {
      const int id = (writes * 3 + i) % (kRows - 3) + 1;
      const std::string value = "s=" + std::to_string(100 + writes);
      EXPECT_EQ(nodes[i]->impl->Update("W", value.c_str(), key(id).c_str()), 0);
      EXPECT_EQ(nodes[i]->impl->Update("P", value.c_str(), key(id).c_str()), 0);
    }
    ++writes;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  for (int round = 0; round < 5; ++round) writeRound();
  relay->cut();
  ASSERT_TRUE(eventually([&] { return !wiring.links[2]->connected(); }, kWait));
  for (Clock::time_point end = Clock::now() + std::chrono::milliseconds(cutMs);
       Clock::now() < end;) {
    writeRound();
  }
  relay->heal();
  const Clock::time_point healed = Clock::now();
  for (int round = 0; round < 5; ++round) writeRound();
  // Generous for a loaded machine; the time it took is printed.
  allEqual(30000);
  const long converged =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - healed).count();
  std::printf("cut off %ld ms, %d writes by each node, every copy equal %ld ms after the heal\n",
              cutMs, 2 * writes, converged);
  if (mode() == Mode::kCentre) {
    // c missed what its peers published meanwhile: it read its tables again.
    EXPECT_GE(countsOf(c).repairs, 1);
  }
  show("a node cut off");
}

TEST_P(NoticeFaults, EveryCopyEndsEqualToTheBackEndAndTheCountsShowWhatHappened) {
  switch (GetParam().what) {
    case Case::kStartWindow: startWindow(); break;
    case Case::kLost: lost(); break;
    case Case::kRepeated: repeated(); break;
    case Case::kReceiverRestarts: receiverRestarts(); break;
    case Case::kCutOff: cutOff(); break;
  }
}

std::vector<Param> allParams() {
  std::vector<Param> params;
  for (Mode mode : {Mode::kReliable, Mode::kCentre}) {
    for (Case what : {Case::kStartWindow, Case::kLost, Case::kRepeated, Case::kReceiverRestarts,
                      Case::kCutOff}) {
      params.push_back({mode, what});
    }
  }
  return params;
}

INSTANTIATE_TEST_SUITE_P(Cases, NoticeFaults, ::testing::ValuesIn(allParams()), nameOf);

// A PostgreSQL server of the test's own (scripts/pg.sh), in a private
// folder; stopped by its process id and removed with its folder at the end,
// whatever the test's outcome. While it runs, the nodes made over
// PostgreSQL use it rather than the suite's.
class PrivatePg {
 public:
  PrivatePg() {
    const char* suite = std::getenv("QVMDB_PG_CONNINFO");
    if (suite != nullptr) suite_ = suite;
    std::string output;
    if (dir_.path().empty() || run("start", &output) != 0) {
      error_ = output;
      return;
    }
    const std::string marker = "QVMDB_PG_CONNINFO=";
    const size_t at = output.find(marker);
    if (at == std::string::npos) {
      error_ = output;
      return;
    }
    conninfo_ = output.substr(at + marker.size(), output.find('\n', at) - at - marker.size());
    setenv("QVMDB_PG_CONNINFO", conninfo_.c_str(), 1);
  }
  ~PrivatePg() {
    if (!conninfo_.empty()) run("stop");
    if (!suite_.empty()) {
      setenv("QVMDB_PG_CONNINFO", suite_.c_str(), 1);
    } else {
      unsetenv("QVMDB_PG_CONNINFO");
    }
  }
  PrivatePg(const PrivatePg&) = delete;
  PrivatePg& operator=(const PrivatePg&) = delete;

  bool ok() const { return !conninfo_.empty(); }
  const std::string& error() const { return error_; }
  // scripts/pg.sh ACTION on the server's folder: its exit status, and its
  // output (standard error too) into *output when given.
  int run(const std::string& action, std::string* output = nullptr) {
    std::string command =
        "'" QVMDB_SOURCE_ROOT "/scripts/pg.sh' " + action + " '" + dir_.path() + "' 2>&1";
    std::string text;
    int status = -1;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[512];
      while (fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
      status = pclose(pipe);
    }
    if (output != nullptr) *output = text;
    return status;
  }

 private:
  qvtest::TempDir dir_;
  std::string suite_;
  std::string conninfo_;
  std::string error_;
};

// Three nodes over a PostgreSQL server of the test's own, which stops for a
// few seconds; meanwhile every node reads its tables again (as the repair
// after missed notices does) and fails. Once the server is back, every
// table of every node answers from its local copy again by itself.
TEST(BackEndOutage, EveryTableOfEveryNodeIsLocalAgainSoonAfterTheServerReturns) {
  const long downMs = envMs("QVMDB_PG_DOWN_MS", 3000);
  PrivatePg pg;
  if (!pg.ok()) GTEST_SKIP() << "no PostgreSQL server could be started: " << pg.error();
  {
    peers::Wiring wiring{Wire::kInProcess};
    NodeFixture a{Backend::kPostgres, 2000};
    NodeFixture b{a};
    NodeFixture c{a};
    NodeFixture* nodes[3] = {&a, &b, &c};
    ASSERT_TRUE(a.available());
    a.backend(schema());
    for (int i = 0; i < 3; ++i) {
      nodes[i]->pubXml = peers::pubOf(i + 1);
      wiring.wire(*nodes[i]);
      ASSERT_EQ(nodes[i]->start(kTables, "", kGlobalSyncs), 0);
      nodes[i]->impl->onEvent(1, nullptr);
      int32 session = nodes[i]->impl->getUpdateSession();
      NodeFixture::drain(nodes[i]->impl->QueryByKey(session, "P", "*", "id=1"));
      nodes[i]->impl->closeUpdateSession(session);
    }
    auto local = [](NodeFixture& node) {
      for (const char* name : {"W", "P"}) {
        const TableInfo* table = node.table(name);
        if (node.status(name) != 0 || RefreshRetry::needsRetry(*table)) {
          return false;
        }
      }
      return true;
    };

    ASSERT_EQ(pg.run("stop"), 0);
    const Clock::time_point down = Clock::now();
    EXPECT_NE(a.impl->Update("W", "s=1", "id=1"), 0) << "no back-end, no write";
    for (NodeFixture* node : nodes) {
      EXPECT_NE(node->impl->reloadAllTables(false, false, nullptr), 0);
      EXPECT_FALSE(local(*node)) << node->appKey();
    }
    std::this_thread::sleep_until(down + std::chrono::milliseconds(downMs));
    ASSERT_EQ(pg.run("start"), 0);
    const Clock::time_point back = Clock::now();
    // The retry's wait doubles at each failed try, so a table is back
    // within about as long again as the outage lasted.
    const int bound = static_cast<int>(std::max(5000L, 2 * downMs));
    for (NodeFixture* node : nodes) {
      EXPECT_TRUE(eventually([&] { return local(*node); }, bound)) << node->appKey();
    }
    const long took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back).count();
    for (NodeFixture* node : nodes) {
      EXPECT_TRUE(equalsBackend(*node)) << node->appKey();
      EXPECT_GE(node->impl->refreshRetry()->recovered(), 2);
    }
    std::printf(
        "back-end down %ld ms; every table of the three nodes local %ld ms after it "
        "returned (%d, %d, %d retries)\n",
        downMs, took, a.impl->refreshRetry()->attempts(), b.impl->refreshRetry()->attempts(),
        c.impl->refreshRetry()->attempts());
    for (NodeFixture* node : nodes) node->stop();
  }
}

}  // namespace
