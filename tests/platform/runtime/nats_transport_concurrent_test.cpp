// The NATS transports: subject tokens, the host's settings, and both
// services against real servers that scripts/nats.sh starts (TLS with a
// client certificate, a user and password or a token, JetStream).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/config/config_service.h"
#include "platform/runtime/esb/esb_factory.h"
#include "platform/runtime/packer/packer_service.h"
#include "platform/runtime/transport/nats_link.h"
#include "platform/runtime/transport/nats_message_centre.h"
#include "platform/runtime/transport/nats_rtransmit.h"
#include "platform/runtime/transport/nats_subject.h"
#include "tests/platform/runtime/nats_servers.h"
#include "tests/platform/runtime/runtime_test_support.h"
#include "tests/support/eventually.h"
#include "tests/support/mc_test_client.h"

namespace {

using qvtest::BytesView;
using qvtest::clientOf;

// Servers restarted under a loaded machine may take a while to answer.
template <typename Predicate>
bool eventually(Predicate done, int ms = 10000) {
  // Polls with a default limit of 10 s; a caller that expects a slower recovery passes its own, as
  // the stalled-server test does with 20000. Some predicates below take a message each time they
  // run, so a predicate may have side effects but must cope with being run again.
  return qvtest::eventually(done, ms);
}

TEST(NatsSubject, AnyTextBecomesOneValidTokenAndDistinctTextsStayDistinct) {
  // A byte outside letters, digits and "-" is written as "_" and two upper-case hex digits: "#" is
  // 0x23, so "app#1" becomes "app" + "_23" + "1" = "app_231". The underscore is escaped too
  // ("_5F"), which leaves the lone "_" free to stand for the empty text.
  struct Case {
    std::string text;
    std::string token;
  } cases[] = {
      {"", "_"},
      {"app#1", "app_231"},
      {"a.b", "a_2Eb"},
      {"x_y", "x_5Fy"},
      {"a b*>", "a_20b_2A_3E"},
      {"-Az09", "-Az09"},
      {"\xE4\xB8\xAD", "_E4_B8_AD"},
      {std::string("\0", 1), "_00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qvrt::subjectToken(c.text), c.token) << c.text;
    EXPECT_TRUE(qvrt::isPlainSubject(qvrt::subjectToken(c.text))) << c.text;
    // A "_" in a token is either the whole token or the start of an escape followed by hex digits,
    // so two can never stand side by side. "x_y" would break this if its underscore were kept as
    // it is.
    EXPECT_EQ(qvrt::subjectToken(c.text).find("__"), std::string::npos);
  }
  // Every text of up to two bytes over a small alphabet maps to its own token.
  const std::string alphabet = std::string("a_2E.#\0-", 8);
  // The alphabet has the characters that escapes are made of ("_", "2", "E") next to ones that
  // need escaping, where a collision would be likeliest. Its length is given as 8 because the zero
  // byte inside would otherwise end the string early.
  std::set<std::string> texts;
  std::set<std::string> tokens;
  for (char x : alphabet) {
    texts.insert(std::string(1, x));
    for (char y : alphabet) texts.insert(std::string(1, x) + y);
  }
  for (const std::string& text : texts) tokens.insert(qvrt::subjectToken(text));
  // 8 texts of one byte and 64 of two give 72 texts. Two texts sharing a token would make the
  // second set smaller.
  EXPECT_EQ(tokens.size(), texts.size());
  // Refused are an empty subject, an empty token at the start, end or middle, a space, and the
  // wildcards "*" and ">", which would address more than one subject.
  for (const char* subject : {"", ".", "a.", ".a", "a..b", "a b", "a.*", "a.>"}) {
    EXPECT_FALSE(qvrt::isPlainSubject(subject)) << subject;
  }
  EXPECT_TRUE(qvrt::isPlainSubject("qvmdb.rt.a_231.b-2"));
}

class NatsSettingsTest : public ::testing::Test {
 protected:
  // Prepares one secret source for each outcome: "pass" is usable, "empty" holds nothing but its
  // line end, and "loose" has the same content as "pass" and differs only in its mode. One
  // environment variable is set and another is surely absent, whatever the caller's environment
  // holds.
  void SetUp() override {
    dir_ = temp_.path();
    // The stream is a temporary, so the file is written and closed by the end of the statement,
    // before chmod and any read. The line end is there on purpose: it must not become part of the
    // password.
    std::ofstream(dir_ + "/pass") << "s3cret-pass\n";
    std::ofstream(dir_ + "/empty") << "\n";
    std::ofstream(dir_ + "/loose") << "s3cret-pass\n";
    // The modes are set explicitly because the umask decides what a new file gets, and a secret
    // file that others may read is refused.
    chmod((dir_ + "/pass").c_str(), 0600);
    chmod((dir_ + "/empty").c_str(), 0600);
    chmod((dir_ + "/loose").c_str(), 0644);
    setenv("QVMDB_TEST_NATS_TOKEN", "tok-from-env", 1);
    unsetenv("QVMDB_TEST_NATS_UNSET");
  }
  // Parses the text and reads the settings from its root node, with dir_ as the folder that
  // relative paths start from. The node is released here, so the tests look at the settings after
  // the configuration is gone.
  bool read(const std::string& xml, qvrt::NatsSettings* settings, std::string* error) {
    IConfigNode* node = qvrt::loadConfigString(xml.c_str());
    EXPECT_NE(node, nullptr) << xml;
    bool ok = qvrt::readNatsSettings(node, dir_, settings, error);
    node->Release();
    return ok;
  }
  qvtest::TempDir temp_;
  std::string dir_;
};

TEST_F(NatsSettingsTest, ReadsServersCredentialsTlsAndStream) {
  qvrt::NatsSettings settings;
  std::string error;
  ASSERT_TRUE(
      read("<transport kind=\"nats\" servers=\" tls://h1:4222 , nats://h2:4222,\" "
           "name=\"n1\" prefix=\"qv.test\" reconnect_wait_ms=\"50\">"
           "<auth user=\"qv\" password_file=\"pass\"/>"
           "<tls ca=\"ca.pem\" cert=\"/abs/c.pem\" key=\"c.key\"/>"
           "<jetstream stream=\"RT1\" replicas=\"3\" outbox=\"5\" max_age_s=\"60\"/>"
           "</transport>",
           &settings, &error))
      << error;
  // The blanks around each address are trimmed and the empty entry after the last comma is
  // dropped, so the list has two servers and not three.
  EXPECT_EQ(settings.servers, (std::vector<std::string>{"tls://h1:4222", "nats://h2:4222"}));
  EXPECT_EQ(settings.name, "n1");
  EXPECT_EQ(settings.prefix, "qv.test");
  EXPECT_EQ(settings.reconnectWaitMs, 50);
  EXPECT_EQ(settings.user, "qv");
  // The file holds "s3cret-pass" and a line end; only the text before the line end counts.
  EXPECT_EQ(settings.password, "s3cret-pass");
  EXPECT_TRUE(settings.tls);
  // Relative names are joined to the configuration folder, while the absolute certificate path
  // below stays as written.
  EXPECT_EQ(settings.caFile, dir_ + "/ca.pem");
  EXPECT_EQ(settings.certFile, "/abs/c.pem");
  EXPECT_EQ(settings.keyFile, dir_ + "/c.key");
  EXPECT_EQ(settings.stream, "RT1");
  EXPECT_EQ(settings.replicas, 3);
  EXPECT_EQ(settings.outboxLimit, 5);
  EXPECT_EQ(settings.maxAgeSeconds, 60);

  // The same settings object is read into again, on purpose. The user, TLS and prefix of the first
  // read must go back to their defaults, or a reloaded configuration would mix old values with new
  // ones.
  ASSERT_TRUE(
      read("<transport servers=\"nats://h:1\"><auth token_env=\"QVMDB_TEST_NATS_TOKEN\"/>"
           "</transport>",
           &settings, &error))
      << error;
  EXPECT_EQ(settings.token, "tok-from-env");
  EXPECT_EQ(settings.user, "");
  EXPECT_FALSE(settings.tls);
  EXPECT_EQ(settings.prefix, "qvmdb");
}

TEST_F(NatsSettingsTest, RefusesUnusableOrUnsafeSettingsWithoutShowingSecrets) {
  // Each reason is a fragment looked for in the error, so the rest of the wording may change
  // freely. A secret written straight into the XML is refused even where its value would work; it
  // has to come from a file or an environment variable.
  struct Case {
    const char* xml;
    const char* reason;
  } cases[] = {
      {"<transport/>", "no server"},
      {"<transport servers=\"nats://qv:s3cret-pass@h:1\"/>", "holds credentials"},
      {"<transport servers=\"nats://h:1\"><auth user=\"qv\" password=\"s3cret-pass\"/></transport>",
       "password= is not accepted"},
      {"<transport servers=\"nats://h:1\"><auth token=\"s3cret-pass\"/></transport>",
       "token= is not accepted"},
      {"<transport servers=\"nats://h:1\"><auth user=\"qv\"/></transport>", "has no password"},
      {"<transport servers=\"nats://h:1\"><auth password_file=\"pass\"/></transport>",
       "needs a user"},
      {"<transport servers=\"nats://h:1\"><auth user=\"qv\" password_file=\"nope\"/></transport>",
       "cannot read the secret file"},
      {"<transport servers=\"nats://h:1\"><auth user=\"qv\" password_file=\"empty\"/></transport>",
       "is empty"},
      {"<transport servers=\"nats://h:1\"><auth user=\"qv\" password_file=\"loose\"/></transport>",
       "may be read by others"},
      {"<transport servers=\"nats://h:1\"><auth token_env=\"QVMDB_TEST_NATS_UNSET\"/></transport>",
       "is not set"},
      {"<transport servers=\"nats://h:1\"><auth user=\"qv\" password_file=\"pass\" "
       "token_env=\"QVMDB_TEST_NATS_TOKEN\"/></transport>",
       "not both"},
      {"<transport servers=\"nats://h:1\" prefix=\"a.*\"/>", "not a plain subject"},
      {"<transport servers=\"nats://h:1\"><jetstream stream=\"a.b\"/></transport>",
       "not a plain name"},
      {"<transport servers=\"nats://h:1\"><tls cert=\"c.pem\"/></transport>", "both cert and key"},
      {"<transport servers=\"nats://h:1\"><jetstream replicas=\"9\"/></transport>",
       "replicas=\"9\""},
      {"<transport servers=\"nats://h:1\" reconnect_wait_ms=\"soon\"/>", "not a number"},
  };
  for (const Case& c : cases) {
    // New for each case, so a value accepted in one cannot hide a refusal in the next.
    qvrt::NatsSettings settings;
    std::string error;
    EXPECT_FALSE(read(c.xml, &settings, &error)) << c.xml;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.xml << " gave: " << error;
    // Several cases put the password in the XML or in the file they name. An error that quoted the
    // address, the attribute or the file's content would be caught here.
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
  }
}

// Deliveries of a subscriber, with the centre's notices.
class Inbox final : public IPluginSubCallbackInterface {
 public:
  Inbox() = default;
  virtual ~Inbox() = default;
  // The inbox lives on the test's stack, so the counting methods count nothing and never delete
  // it. It must therefore outlive its subscriber: the tests release the subscribers and the core
  // before the inbox goes out of scope.
  int32 QueryInterface(const char*, void**) override { return 0; }
  int32 AddRef() override { return 1; }
  int32 Release() override { return 1; }
  // Called from outside the test's own thread, hence the lock. Topic and message are added under
  // one lock, so the same index in both lists belongs to the same delivery. The bytes are copied
  // by length, which keeps zero bytes and lets the test read them after the call has returned.
  int32 OnReceived(const char* topic, int32, int32, const void* bytes, int32 length) override {
    std::lock_guard<std::mutex> lock(mutex);
    topics.emplace_back(topic);
    messages.emplace_back(static_cast<const char*>(bytes), static_cast<size_t>(length));
    return 0;
  }
  // Codes are kept in order of arrival, so the last one tells the state of the connection as the
  // subscriber knows it.
  int32 OnNotice(const char*, int32, int32 code) override {
    std::lock_guard<std::mutex> lock(mutex);
    notices.push_back(code);
    return 0;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return messages.size();
  }
  // Returns a copy, so a caller can look through it without the lock while more notices arrive.
  std::vector<int32> seenNotices() {
    std::lock_guard<std::mutex> lock(mutex);
    return notices;
  }
  std::mutex mutex;
  std::vector<std::string> topics;
  std::vector<std::string> messages;
  std::vector<int32> notices;
};

class NatsLive : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so a test never uses the address list
  // of servers that did not start.
  void SetUp() override { ASSERT_TRUE(servers.ok()) << servers.error(); }
  // Each call makes a link of its own. Two objects built from two calls can reach each other only
  // through the server, as two processes would. The link keeps a pointer to the fixture's log, so
  // it must be gone before the fixture is.
  std::shared_ptr<qvrt::NatsLink> link(qvrt::NatsSettings settings) {
    return std::make_shared<qvrt::NatsLink>(std::move(settings), &log);
  }
  // Declared before the servers and so destroyed after them: the log is still there while the
  // servers are being stopped.
  qvtest::RecordingLog log;
  qvtest::NatsServers servers;
};

TEST_F(NatsLive, PublishedRecordsReachEverySubscriberOfTheTopicUntilCancelled) {
  IKnown* coreA = qvrt::createNatsCoreService(link(servers.settings()));
  IKnown* coreB = qvrt::createNatsCoreService(link(servers.settings()));
  IMcClientApi* a = clientOf(coreA);
  IMcClientApi* b = clientOf(coreB);
  ASSERT_NE(a, nullptr);
  Inbox onA, onB, elsewhere;
  ISubscriber* subA = a->NewSubscribe(&onA, "a", 3000, false);
  ISubscriber* subB = b->NewSubscribe(&onB, "b", 3000, false);
  ISubscriber* subC = b->NewSubscribe(&elsewhere, "c", 3000, false);
  ASSERT_NE(subA, nullptr) << a->GetLastErrorText();
  ASSERT_NE(subB, nullptr);
  // Returns the subscription's id, which is positive on success and is what CancelSubscribe takes
  // later. The parameter object is released as soon as the subscription is made.
  auto subscribe = [&](IMcClientApi* api, ISubscriber* sub, const char* topic) {
    ISubscribeParam* param = api->NewSubscribeParam();
    param->SetTopicName(topic);
    param->SetParamFlag(0);
    int32 id = sub->SubscribeTopicPlugin(param, 3000, 0);
    param->Release();
    return id;
  };
  int32 idA = subscribe(a, subA, "qvmdb_sync");
  int32 idB = subscribe(b, subB, "qvmdb_sync");
  ASSERT_GT(idA, 0);
  ASSERT_GT(idB, 0);
  // A topic that differs only by what a subject cannot hold stays apart.
  ASSERT_GT(subscribe(b, subC, "qvmdb.sync"), 0);

  IPublisher* publisher = a->NewPublish(100, 0);
  ASSERT_NE(publisher, nullptr);
  BytesView view("record-set-bytes");
  EXPECT_EQ(publisher->PublishPacked("qvmdb_sync", &view, 1000, false), 0);
  ASSERT_TRUE(eventually([&] { return onA.count() == 1 && onB.count() == 1; }));
  // A subscriber gets a packed ESB message, not the bare bytes that were published. Item 8 carries
  // both: the record set as raw data and the topic as its string.
  IESBMessageFactory* factory = qvrt::createEsbMessageFactory();
  IESBMessage* message = factory->NewMessage();
  ASSERT_EQ(message->SetBuffer(onB.messages[0].data(), static_cast<int32>(onB.messages[0].size())),
            0);
  int32 length = 0;
  const void* raw = message->GetItem(8)->GetRawData(&length, 0);
  EXPECT_EQ(std::string(static_cast<const char*>(raw), static_cast<size_t>(length)),
            "record-set-bytes");
  EXPECT_STREQ(message->GetItem(8)->GetString(0), "qvmdb_sync");
  EXPECT_EQ(onB.topics[0], "qvmdb_sync");
  message->Release();
  factory->Release();

  EXPECT_EQ(subB->CancelSubscribe(idB), 0);
  // The first cancel removed the id, so a second one is told that it is unknown and does not
  // succeed silently.
  EXPECT_EQ(subB->CancelSubscribe(idB), qvrt::kMcUnknownSubscription);
  EXPECT_EQ(publisher->PublishPacked("qvmdb_sync", &view, 1000, false), 0);
  // A's second delivery shows that the publication went through the server. That alone says
  // nothing about B, which has its own connection; hence the drains before B's count is checked.
  ASSERT_TRUE(eventually([&] { return onA.count() == 2; }));
  // A's link carried the publication; B's flush comes back after whatever
  // the server passed on to B.
  EXPECT_EQ(qvrt::natsCentreDrain(coreA, 5000), 0);
  EXPECT_EQ(qvrt::natsCentreDrain(coreB, 5000), 0);
  // Still the one message from before the cancel. Without the drains this could pass merely
  // because a second one was late.
  EXPECT_EQ(onB.count(), 1u);
  EXPECT_EQ(elsewhere.count(), 0u);
  publisher->Release();
  subA->Release();
  subB->Release();
  subC->Release();
  coreA->Release();
  coreB->Release();
}

TEST_F(NatsLive, ALostServerIsNoticedAndTheSubscriptionDeliversAgainAfterItsReturn) {
  IKnown* core = qvrt::createNatsCoreService(link(servers.settings()));
  IMcClientApi* api = clientOf(core);
  Inbox inbox;
  ISubscriber* sub = api->NewSubscribe(&inbox, "n", 3000, false);
  ASSERT_NE(sub, nullptr) << api->GetLastErrorText();
  ISubscribeParam* param = api->NewSubscribeParam();
  param->SetTopicName("t");
  ASSERT_GT(sub->SubscribeTopicPlugin(param, 3000, 0), 0);
  param->Release();
  IPublisher* publisher = api->NewPublish(100, 0);
  ASSERT_NE(publisher, nullptr);

  ASSERT_TRUE(servers.stop());
  // Looks at the last notice and not at the number of them, so repeated notices do no harm.
  ASSERT_TRUE(eventually([&] {
    auto seen = inbox.seenNotices();
    return !seen.empty() && seen.back() == kMcNoticeDisconnected;
  }));
  // While no server is there, no new subscriber or publisher is made.
  EXPECT_EQ(api->NewSubscribe(&inbox, "m", 3000, false), nullptr);
  EXPECT_NE(std::string(api->GetLastErrorText()).find("not reachable"), std::string::npos);
  EXPECT_EQ(api->NewPublish(100, 0), nullptr);
  // The existing publisher's message is held and sent on reconnection.
  BytesView view("during the outage");
  EXPECT_EQ(publisher->PublishPacked("t", &view, 1000, false), 0);

  ASSERT_TRUE(servers.restart());
  ASSERT_TRUE(eventually([&] {
    auto seen = inbox.seenNotices();
    return !seen.empty() && seen.back() == kMcNoticeReconnected;
  }));
  BytesView after("after the outage");
  EXPECT_EQ(publisher->PublishPacked("t", &after, 1000, false), 0);
  // Two messages are expected: the one published during the outage and the one after it. One alone
  // would mean that the held message was lost or that the subscription was not renewed.
  EXPECT_TRUE(eventually([&] { return inbox.count() == 2; })) << inbox.count();
  publisher->Release();
  sub->Release();
  core->Release();
}

TEST_F(NatsLive, APublishToAServerThatStopsReadingFailsInsteadOfHangingTheLink) {
  auto own = link(servers.settings());
  // The link has to be up before the server is stopped, otherwise the publisher would fail for
  // lack of a connection and the full socket would never be tested.
  ASSERT_TRUE(eventually([&] { return own->connection(nullptr) != nullptr && own->connected(); }));
  std::ifstream pidFile(servers.dir + "/s1/pid");
  pid_t server = 0;
  ASSERT_TRUE(pidFile >> server);
  // The stopped server reads nothing: the socket fills within a few
  // messages of half a megabyte.
  ASSERT_EQ(::kill(server, SIGSTOP), 0);
  // Shared with the publisher thread by reference, so these stand before it and live until it is
  // joined. The mutex guards done and last.
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  natsStatus last = NATS_OK;
  std::thread publisher([&] {
    // At most 400 messages of 512 KiB, 200 MiB in all, so the loop ends even if no publish ever
    // fails. In that case last stays NATS_OK and the test fails below.
    const std::string payload(512 * 1024, 'x');
    natsStatus status = NATS_OK;
    for (int i = 0; i < 400 && status == NATS_OK; ++i) {
      natsConnection* connection = own->connection(nullptr);
      // A link that has already given up its connection counts as a failed publish; this ends the
      // loop and keeps a null connection away from the client library.
      status = connection == nullptr ? NATS_CONNECTION_CLOSED
                                     : natsConnection_Publish(connection, "stalled", payload.data(),
                                                              static_cast<int>(payload.size()));
    }
    std::lock_guard<std::mutex> lock(mutex);
    last = status;
    done = true;
    ended.notify_all();
  });
  bool failed;
  {
    std::unique_lock<std::mutex> lock(mutex);
    // True if the publisher ended within 20 s, false if it still hangs. The predicate also covers
    // a publisher that ended before the wait began, whose notification would otherwise be missed.
    failed = ended.wait_for(lock, std::chrono::seconds(20), [&] { return done; });
  }
  // Resumed either way, so that a hung publisher ends too.
  ::kill(server, SIGCONT);
  // Can only follow SIGCONT: a publisher blocked on the full socket would never end while the
  // server sleeps, and the join would hang the whole test run.
  publisher.join();
  EXPECT_TRUE(failed) << "the publisher was still held by the stopped server after 20 s";
  EXPECT_NE(last, NATS_OK);
  // The resumed server has a backlog to read and the link has to connect again, so this gets twice
  // the usual limit.
  EXPECT_TRUE(eventually([&] { return own->connected(); }, 20000)) << "the link came back";
}

TEST_F(NatsLive, WrongCredentialsOrNoAuthorityAreRefusedWithoutShowingTheSecret) {
  // Each case spoils one part of otherwise good settings. "uthoriz" leaves out the first letter so
  // that either case matches, and the empty reason matches any text, because the wording of that
  // refusal is not fixed here.
  struct Case {
    const char* name;
    void (*spoil)(qvrt::NatsSettings&);
    const char* reason;
  } cases[] = {
      {"wrong password", [](qvrt::NatsSettings& s) { s.password = "wrong-pass-123"; }, "uthoriz"},
      {"no authority", [](qvrt::NatsSettings& s) { s.caFile.clear(); }, "SSL"},
      {"no client certificate",
       [](qvrt::NatsSettings& s) {
         s.certFile.clear();
         s.keyFile.clear();
       },
       ""},
  };
  for (const Case& c : cases) {
    // Taken afresh from the servers, so the damage of one case does not carry over to the next.
    qvrt::NatsSettings settings = servers.settings();
    c.spoil(settings);
    IKnown* core = qvrt::createNatsCoreService(link(settings));
    IMcClientApi* api = clientOf(core);
    Inbox inbox;
    // Making the core succeeds even with bad settings; the refusal shows at the first call that
    // needs a connection, with the reason in GetLastErrorText.
    EXPECT_EQ(api->NewSubscribe(&inbox, "x", 3000, false), nullptr) << c.name;
    std::string text = api->GetLastErrorText();
    EXPECT_NE(text.find(c.reason), std::string::npos) << c.name << ": " << text;
    // In the first case this is the wrong password, in the others the real one. Neither may appear
    // in the text.
    EXPECT_EQ(text.find(settings.password), std::string::npos) << c.name;
    core->Release();
  }
  // The same rule for the log, which all three cases share: the servers' real password must not be
  // in it.
  EXPECT_FALSE(log.contains(servers.settings().password));
}

TEST(NatsToken, ATokenServerTakesItsTokenAndRefusesAnother) {
  // Started here and not by the fixture, whose servers ask for a user and password. The settings
  // notice the token file in the servers' folder and fill in the token in their place.
  qvtest::NatsServers servers(1, true);
  ASSERT_TRUE(servers.ok()) << servers.error();
  qvrt::NatsLink good(servers.settings(), nullptr);
  std::string error;
  EXPECT_NE(good.connection(&error), nullptr) << error;
  qvrt::NatsSettings wrong = servers.settings();
  wrong.token = "not-the-token";
  qvrt::NatsLink bad(wrong, nullptr);
  // The server is the same and only the token differs, so the null result comes from the token and
  // not from an unreachable server or from TLS.
  EXPECT_EQ(bad.connection(&error), nullptr);
}

// Builds a message as the transport expects it: item 9 names the receiving node's key, item 8
// holds the body. The caller owns the result until AddToSendQueue returns 0; after any other
// result it must still release it.
IESBMessage* addressed(IESBMessageFactory* factory, const std::string& key,
                       const std::string& body) {
  IESBMessage* message = factory->NewMessage();
  message->GetItem(9)->SetString(key.c_str(), 0);
  message->GetItem(8)->SetRawData(body.data(), static_cast<int32>(body.size()));
  return message;
}

std::string bodyOf(IESBMessage* message) {
  int32 length = 0;
  const void* raw = message->GetItem(8)->GetRawData(&length, 0);
  return std::string(static_cast<const char*>(raw), static_cast<size_t>(length));
}

TEST_F(NatsLive, MessagesWaitInTheStreamForTheirNodeAndAreTakenOnce) {
  IESBMessageFactory* factory = qvrt::createEsbMessageFactory();
  auto senderLink = link(servers.settings());
  IRTransmit* sender = qvrt::createNatsRTransmit(senderLink, "app#1", &log);
  // Sends made before the link is up would go to the outbox, and the check below that it is empty
  // would depend on timing.
  ASSERT_TRUE(eventually([&] { return senderLink->connection(nullptr) != nullptr; }));
  // Keys that no subject could hold as they are.
  const std::string keys[] = {"app#2", "a.b *>", "\xD6\xD0#3"};
  for (const std::string& key : keys) {
    for (int i = 0; i < 2; ++i) {
      IESBMessage* message = addressed(factory, key, key + "/" + std::to_string(i));
      ASSERT_EQ(sender->AddToSendQueue(message, "com.example.c", 120), 0);
    }
  }
  // Six messages were sent to nodes that do not exist yet, and none is left with the sender: they
  // wait on the server, not in this process.
  EXPECT_EQ(qvrt::natsOutboxSize(sender), 0) << "stored at once while the server is up";
  IESBMessage* unaddressed = factory->NewMessage();
  // Without a key in item 9 there is no node to send to. The message is refused and stays the
  // caller's, hence the release.
  EXPECT_EQ(sender->AddToSendQueue(unaddressed, "com.example.c", 120), qvrt::kRtNoKey);
  unaddressed->Release();

  // The nodes start only now; each finds its own messages, in order, once.
  for (const std::string& key : keys) {
    auto own = link(servers.settings());
    IRTransmit* node = qvrt::createNatsRTransmit(own, key, &log);
    std::vector<std::string> got;
    // Each poll takes at most one message and keeps it in got, so the loop gathers the node's two
    // messages over several polls and stops at exactly two.
    ASSERT_TRUE(eventually([&] {
      IESBMessage* message = node->Receive("com.example.c");
      if (message != nullptr) {
        got.push_back(bodyOf(message));
        message->Release();
      }
      return got.size() == 2;
    })) << key;
    EXPECT_EQ(got, (std::vector<std::string>{key + "/0", key + "/1"}));
    // The second name separates queues of one node: nothing sent for "com.example.c" shows up
    // under another name.
    EXPECT_EQ(node->Receive("com.example.other"), nullptr);
    node->Release();
    // A later holder of the key finds nothing more: what was received was
    // acknowledged.
    IRTransmit* again = qvrt::createNatsRTransmit(link(servers.settings()), key, &log);
    // Drained first, so that an empty Receive means that nothing is left and not that nothing has
    // arrived yet.
    EXPECT_EQ(qvrt::natsRTransmitDrain(again, "com.example.c", 5000), 0) << key;
    IESBMessage* late = again->Receive("com.example.c");
    EXPECT_EQ(late, nullptr) << key;
    if (late != nullptr) late->Release();
    again->Release();
  }
  sender->Release();
  factory->Release();
}

TEST_F(NatsLive, AWaitingReceiverTakesABurstInOrderAndAnInterruptEndsItsWait) {
  using Clock = std::chrono::steady_clock;
  IESBMessageFactory* factory = qvrt::createEsbMessageFactory();
  auto senderLink = link(servers.settings());
  IRTransmit* sender = qvrt::createNatsRTransmit(senderLink, "app#1", &log);
  IRTransmit* receiver = qvrt::createNatsRTransmit(link(servers.settings()), "app#2", &log);
  // The waiting interface belongs to the receiver and is not released by itself, so it is used
  // only while the receiver lives.
  IRTransmitWait* wait = rtransmitWaitOf(receiver);
  ASSERT_NE(wait, nullptr);
  ASSERT_TRUE(eventually([&] { return senderLink->connection(nullptr) != nullptr; }));
  // The consumer exists once the receiver has asked.
  ASSERT_TRUE(eventually([&] {
    EXPECT_EQ(receiver->Receive("c"), nullptr);
    return qvrt::natsRTransmitDrain(receiver, "c", 100) == 0;
  }));

  // A message sent while the receiver waits ends the wait, long before its
  // 10 s are out.
  IESBMessage* woken = nullptr;
  auto began = Clock::now();
  std::thread waiting([&] { woken = wait->ReceiveWait("c", 10000); });
  // Gives the other thread time to enter its wait. Should it be slower, it finds the message
  // already there and the test still holds.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(sender->AddToSendQueue(addressed(factory, "app#2", "woken"), "c", 120), 0);
  waiting.join();
  ASSERT_NE(woken, nullptr);
  EXPECT_EQ(bodyOf(woken), "woken");
  woken->Release();
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(5));

  // An interrupt given before the wait ends it at once, empty.
  wait->Interrupt();
  began = Clock::now();
  EXPECT_EQ(wait->ReceiveWait("c", 10000), nullptr);
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(5));

  // A burst comes whole, in order, once; what is handed out is acknowledged.
  constexpr int kBurst = 300;
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_EQ(sender->AddToSendQueue(addressed(factory, "app#2", std::to_string(i)), "c", 120), 0);
  }
  std::vector<std::string> got;
  // The 30 s limit is for the whole burst. A single wait of 200 ms that comes back empty is no
  // failure, just another round, and a lost message ends the loop instead of keeping it going for
  // ever.
  for (auto end = Clock::now() + std::chrono::seconds(30);
       got.size() < static_cast<size_t>(kBurst) && Clock::now() < end;) {
    IESBMessage* message = wait->ReceiveWait("c", 200);
    if (message == nullptr) continue;
    got.push_back(bodyOf(message));
    message->Release();
  }
  // Fatal on purpose: the loop below reads got[0] to got[299] and must not run on a shorter list.
  ASSERT_EQ(got.size(), static_cast<size_t>(kBurst));
  for (int i = 0; i < kBurst; ++i) EXPECT_EQ(got[i], std::to_string(i));
  // After the drain one more Receive must be empty, which shows that no message of the burst was
  // delivered a second time.
  EXPECT_EQ(qvrt::natsRTransmitDrain(receiver, "c", 5000), 0);
  EXPECT_EQ(receiver->Receive("c"), nullptr);
  receiver->Release();
  sender->Release();
  factory->Release();
}

TEST_F(NatsLive, SendsAreHeldWhileNoServerTakesThemAndDeliveredAfterItsReturn) {
  IESBMessageFactory* factory = qvrt::createEsbMessageFactory();
  qvrt::NatsSettings settings = servers.settings();
  // Small enough to fill: "held 0" to "held 2" take the three places and the fourth message meets
  // the limit.
  settings.outboxLimit = 3;
  auto senderLink = link(settings);
  IRTransmit* sender = qvrt::createNatsRTransmit(senderLink, "app#1", &log);
  IRTransmit* receiver = qvrt::createNatsRTransmit(link(settings), "app#2", &log);
  ASSERT_TRUE(eventually([&] { return senderLink->connection(nullptr) != nullptr; }));
  // The receiver's consumer exists before the outage.
  EXPECT_EQ(receiver->Receive("c"), nullptr);

  ASSERT_TRUE(servers.stop());
  // Waits until the sender's link itself has noticed the loss, since the servers being down is not
  // yet known to it. The outbox count of 3 below relies on that.
  ASSERT_TRUE(eventually([&] { return !senderLink->connected(); }));
  for (int i = 0; i < 3; ++i) {
    IESBMessage* message = addressed(factory, "app#2", "held " + std::to_string(i));
    ASSERT_EQ(sender->AddToSendQueue(message, "c", 120), 0) << i;
  }
  EXPECT_EQ(qvrt::natsOutboxSize(sender), 3);
  // A full outbox refuses, and the message stays the caller's.
  IESBMessage* refused = addressed(factory, "app#2", "refused");
  // The refused message is read again afterwards to show that the failed call neither released nor
  // changed it.
  EXPECT_EQ(sender->AddToSendQueue(refused, "c", 120), qvrt::kRtOutboxFull);
  EXPECT_EQ(bodyOf(refused), "refused");
  refused->Release();
  EXPECT_EQ(receiver->Receive("c"), nullptr);

  ASSERT_TRUE(servers.restart());
  // No further send is made after the restart, so the outbox has to empty itself once the link is
  // back.
  EXPECT_TRUE(eventually([&] { return qvrt::natsOutboxSize(sender) == 0; }));
  std::vector<std::string> got;
  EXPECT_TRUE(eventually([&] {
    IESBMessage* message = receiver->Receive("c");
    if (message != nullptr) {
      got.push_back(bodyOf(message));
      message->Release();
    }
    return got.size() >= 3;
  }));
  // Compares the whole list, so a lost message, a repeated one or a changed order all fail here.
  EXPECT_EQ(got, (std::vector<std::string>{"held 0", "held 1", "held 2"}));
  receiver->Release();
  sender->Release();
  factory->Release();
}

// A receiver that waits over NATS is woken by its message or an interrupt,
// not by the end of its wait. The wait is long; "well before" its end is a
// generous bound that only a missed wake-up fails.
TEST_F(NatsLive, AWaitingReceiverWakesForItsMessageOrAnInterrupt) {
  using Clock = std::chrono::steady_clock;
  constexpr int32 kLong = 20000;
  // Half of the 20 s wait, so 10 s. A receiver that missed its wake-up returns only after 20 s and
  // fails clearly, while a slow machine still has ample room.
  constexpr auto kWellBefore = std::chrono::milliseconds(kLong / 2);
  IESBMessageFactory* factory = qvrt::createEsbMessageFactory();
  IRTransmit* sender = qvrt::createNatsRTransmit(link(servers.settings()), "app#1", &log);
  auto ownLink = link(servers.settings());
  IRTransmit* node = qvrt::createNatsRTransmit(ownLink, "app#2", &log);
  ASSERT_TRUE(eventually([&] { return ownLink->connection(nullptr) != nullptr; }));
  IRTransmitWait* wait = rtransmitWaitOf(node);
  ASSERT_NE(wait, nullptr);
  // The consumer is made by the first receive.
  EXPECT_EQ(node->Receive("com.example.c"), nullptr);

  // std::function is needed because the actions capture the sender, the factory and the wait. Both
  // cases run on the same node, so each must leave nothing behind: the message is taken and the
  // interrupt is used up by the wait it ends.
  const struct {
    const char* what;
    std::function<void()> meanwhile;  // on another thread, while the node waits
    const char* expected;             // the body received, or NULL for none
  } cases[] = {
      {"a message for it",
       [&] { sender->AddToSendQueue(addressed(factory, "app#2", "hello"), "com.example.c", 120); },
       "hello"},
      {"an interrupt", [&] { wait->Interrupt(); }, nullptr},
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    std::thread other([&] {
      // Lets the main thread enter ReceiveWait first, so that the usual run tests waking a blocked
      // receiver and not finding something already there.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      c.meanwhile();
    });
    IESBMessage* got = wait->ReceiveWait("com.example.c", kLong);
    // Joined before the checks, because a fatal one returns from the test and destroying a thread
    // that is still joinable ends the process.
    other.join();
    EXPECT_LT(Clock::now() - start, kWellBefore) << c.what;
    if (c.expected == nullptr) {
      EXPECT_EQ(got, nullptr) << c.what;
    } else {
      ASSERT_NE(got, nullptr) << c.what;
      EXPECT_EQ(bodyOf(got), c.expected);
      got->Release();
    }
  }
  // An interrupt that comes before the wait ends the next one.
  wait->Interrupt();
  const auto start = Clock::now();
  EXPECT_EQ(wait->ReceiveWait("com.example.c", kLong), nullptr);
  EXPECT_LT(Clock::now() - start, kWellBefore);
  node->Release();
  sender->Release();
  factory->Release();
}

}  // namespace
