// The numbering of notices and the outbox on their own: the receiver's
// verdict on each number it is sent, the stamps through packing and
// reading (and the notices of peers that do not number theirs), and the
// outbox's order, bound and markers.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/esb/esb_factory.h"
#include "platform/runtime/packer/packer_service.h"
#include "sync/notice_outbox.h"
#include "sync/notice_sequence.h"
#include "sync/sync_notice.h"

namespace {

using qvsync::SequenceVerdict;

TEST(NoticeSequence, EachNumberIsAppliedSkippedOrFoundAfterAGap) {
  struct Step {
    const char* sender;
    const char* run;
    std::uint64_t seq;
    bool coveredByLoad;  // came before this node's load began
    SequenceVerdict verdict;
  };
  const Step steps[] = {
      // First heard from the middle of its run, after the load: what came
      // before it may have been sent after the load and lost.
      {"a", "r1", 7, false, SequenceVerdict::kGap},
      {"a", "r1", 8, false, SequenceVerdict::kApply},      // the next
      {"a", "r1", 8, false, SequenceVerdict::kDuplicate},  // a resend
      {"a", "r1", 3, true, SequenceVerdict::kDuplicate},   // a replay of an older one
      {"b", "r9", 1, false, SequenceVerdict::kApply},      // first heard from its start
      {"c", "r4", 6, true, SequenceVerdict::kApply},       // its earlier ones are in the load
      {"a", "r1", 11, true, SequenceVerdict::kGap},        // 9 and 10 went missing
      {"a", "r1", 12, false, SequenceVerdict::kApply},     // counted on from the gap
      {"a", "r2", 1, false, SequenceVerdict::kRestart},    // a new start: r1's last may be lost
      {"a", "r2", 2, false, SequenceVerdict::kApply},
      {"a", "r1", 13, false, SequenceVerdict::kGap},  // the old run again: not trusted
      {"a", "r3", 4, true, SequenceVerdict::kGap},    // a new start heard from its middle
      {"b", "r9", 2, false, SequenceVerdict::kApply},
  };
  qvsync::SequenceTracker tracker;
  int line = 0;
  for (const Step& step : steps) {
    std::string detail;
    EXPECT_EQ(tracker.note(step.sender, step.run, step.seq, step.coveredByLoad, &detail),
              step.verdict)
        << "step " << line;
    const bool told =
        step.verdict == SequenceVerdict::kGap || step.verdict == SequenceVerdict::kRestart;
    EXPECT_EQ(detail.empty(), !told) << "step " << line;
    ++line;
  }
  EXPECT_EQ(tracker.gaps.load(), 4);
  EXPECT_EQ(tracker.duplicates.load(), 2);
  EXPECT_EQ(tracker.newIdentities.load(), 6) << "a r1, b, c, a r2, a r1 again, a r3";
  std::vector<std::string> heard;
  for (const auto& peer : tracker.peers()) {
    heard.push_back(peer.sender + " " + peer.run + " #" + std::to_string(peer.seq));
  }
  EXPECT_EQ(heard, (std::vector<std::string>{"a r3 #4", "b r9 #2", "c r4 #6"}));
  EXPECT_NE(qvsync::newRunIdentity(), qvsync::newRunIdentity());
  EXPECT_EQ(qvsync::newRunIdentity().size(), 16u);
}

class NoticeFields : public ::testing::Test {
 protected:
  ~NoticeFields() override {
    esb->Release();
    packs->Release();
  }
  // Packs with `pack`, then reads the notice back as the receiver does.
  qvsync::NoticeFault roundTrip(IPacker* packer, bool withPuber, qvsync::Notice* notice) {
    if (packer == nullptr) return qvsync::NoticeFault::kEmpty;
    void* bytes = packer->PackedBuffer();
    IESBMessage* message = esb->NewMessage();
    message->GetItem(qvsync::kItemBody)->SetRawData(bytes, packer->PackedLength());
    packer->FreePacked(bytes);
    packer->Release();
    qvsync::NoticeFault fault = qvsync::readNotice(packs, message, withPuber, notice);
    message->Release();
    return fault;
  }
  // A record set of the test's own fields, all text.
  IPacker* packed(const std::vector<std::pair<const char*, const char*>>& fields) {
    IPacker* packer = packs->GetPacker(1);
    packer->StartPacking();
    for (const auto& field : fields) packer->AddColumn(field.first, 'S', 255, 4);
    for (const auto& field : fields) packer->PutString(field.second);
    packer->FinishPacking();
    return packer;
  }

  IPackService* packs = qvrt::createPackService();
  IESBMessageFactory* esb = qvrt::createEsbMessageFactory();
};

TEST_F(NoticeFields, StampsTravelInBothFormsAndUnnumberedNoticesStillRead) {
  qvsync::NoticeStamp stamp;
  stamp.origin = "app#1_svr#2";
  stamp.run = "0123456789abcdef";
  stamp.seq = 42;
  qvsync::Notice notice;
  ASSERT_EQ(
      roundTrip(qvsync::packNotice(packs, nullptr, "W", "id=1", nullptr, &stamp), false, &notice),
      qvsync::NoticeFault::kNone);
  EXPECT_TRUE(notice.sequenced);
  EXPECT_EQ(notice.origin, "app#1_svr#2");
  EXPECT_EQ(notice.run, "0123456789abcdef");
  EXPECT_EQ(notice.seq, 42u);
  EXPECT_EQ(notice.where, "id=1");
  EXPECT_FALSE(notice.wholeTable);

  // On the centre the puber names the sender; a marker is for every row.
  stamp.origin = nullptr;
  qvsync::Notice centre;
  ASSERT_EQ(roundTrip(qvsync::packNotice(packs, "app#3_svr#2", "W", "id=1", nullptr, &stamp, true),
                      true, &centre),
            qvsync::NoticeFault::kNone);
  EXPECT_TRUE(centre.sequenced);
  EXPECT_EQ(centre.origin, "app#3_svr#2");
  EXPECT_TRUE(centre.wholeTable);
  EXPECT_EQ(centre.where, "");

  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> fields;
    qvsync::NoticeFault fault;
    bool sequenced;
  };
  const std::vector<Case> cases = {
      {"an older peer's", {{"table_name", "W"}, {"where", ""}}, qvsync::NoticeFault::kNone, false},
      {"no origin",
       {{"table_name", "W"}, {"where", ""}, {"run", "r"}, {"seq", "1"}},
       qvsync::NoticeFault::kIncomplete,
       false},
      {"no run",
       {{"table_name", "W"}, {"where", ""}, {"origin", "o"}, {"seq", "1"}},
       qvsync::NoticeFault::kIncomplete,
       false},
      {"number 0",
       {{"table_name", "W"}, {"where", ""}, {"origin", "o"}, {"run", "r"}, {"seq", "0"}},
       qvsync::NoticeFault::kIncomplete,
       false},
      {"no number",
       {{"table_name", "W"}, {"where", ""}, {"origin", "o"}, {"run", "r"}, {"seq", "x1"}},
       qvsync::NoticeFault::kIncomplete,
       false},
      {"numbered",
       {{"table_name", "W"}, {"where", ""}, {"origin", "o"}, {"run", "r"}, {"seq", "18446744"}},
       qvsync::NoticeFault::kNone,
       true},
  };
  for (const Case& item : cases) {
    qvsync::Notice read;
    EXPECT_EQ(roundTrip(packed(item.fields), false, &read), item.fault) << item.name;
    EXPECT_EQ(read.sequenced, item.sequenced) << item.name;
  }
}

// A sender that fails while `down` is set and records what it sent.
struct Wire {
  bool down = false;
  std::vector<std::string> sent;
  qvsync::NoticeOutbox::Sender sender() {
    return [this](const qvsync::OutboxNotice& notice, std::string* reason) {
      if (down) {
        *reason = "down";  // never NULL: a sender always says why
        return false;
      }
      sent.push_back(notice.tableName + (notice.wholeTable ? "*" : ":" + notice.where));
      return true;
    };
  }
};

qvsync::OutboxNotice noticeOf(const std::string& table, const std::string& where) {
  qvsync::OutboxNotice notice;
  notice.tableName = table;
  notice.where = where;
  return notice;
}

TEST(NoticeOutbox, HoldsWhatCannotGoInOrderAndReplacesAnOverflowByMarkers) {
  Wire wire;
  qvsync::NoticeOutbox outbox(3);
  auto markers = [] {
    std::vector<qvsync::OutboxNotice> all(2);
    all[0].tableName = "W";
    all[1].tableName = "P";
    for (auto& marker : all) marker.wholeTable = true;
    return all;
  };
  using Posted = qvsync::NoticeOutbox::Posted;
  std::string reason;
  EXPECT_EQ(outbox.post(noticeOf("W", "1"), wire.sender(), markers, &reason), Posted::kSent);
  wire.down = true;
  EXPECT_EQ(outbox.post(noticeOf("W", "2"), wire.sender(), markers, &reason), Posted::kHeld);
  EXPECT_EQ(reason, "down");
  EXPECT_EQ(outbox.post(noticeOf("W", "3"), wire.sender(), markers, &reason), Posted::kHeld);
  EXPECT_EQ(outbox.size(), 2u);
  EXPECT_GE(outbox.oldestAgeMs(), 0);
  EXPECT_EQ(outbox.flush(wire.sender()), 0u);
  // The link is back: what waits goes first, then the new one.
  wire.down = false;
  EXPECT_EQ(outbox.post(noticeOf("W", "4"), wire.sender(), markers, &reason), Posted::kSent);
  EXPECT_EQ(wire.sent, (std::vector<std::string>{"W:1", "W:2", "W:3", "W:4"}));
  EXPECT_EQ(outbox.size(), 0u);
  EXPECT_EQ(outbox.oldestAgeMs(), 0);

  // Full: the backlog and the new notice give way to the markers, sent
  // before anything later.
  wire.down = true;
  wire.sent.clear();
  for (const char* where : {"5", "6", "7"}) {
    EXPECT_EQ(outbox.post(noticeOf("W", where), wire.sender(), markers, &reason), Posted::kHeld);
  }
  EXPECT_EQ(outbox.post(noticeOf("W", "8"), wire.sender(), markers, &reason), Posted::kOverflowed);
  EXPECT_EQ(outbox.overflows(), 1);
  EXPECT_EQ(outbox.size(), 2u);
  EXPECT_EQ(outbox.post(noticeOf("W", "9"), wire.sender(), markers, &reason), Posted::kHeld);
  wire.down = false;
  EXPECT_EQ(outbox.flush(wire.sender()), 3u);
  EXPECT_EQ(wire.sent, (std::vector<std::string>{"W*", "P*", "W:9"}));
}

}  // namespace
