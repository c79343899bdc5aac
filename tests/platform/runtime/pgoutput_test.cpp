// The change capture's reading of the replication stream: pgoutput messages
// and stream frames built byte by byte, what a cut or forged message does,
// and the notices a committed transaction becomes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/runtime/capture/change_set.h"
#include "platform/runtime/capture/pgoutput.h"

namespace {

using qvrt::capture::ChangeSet;
using qvrt::capture::Message;
using qvrt::capture::TableNotice;

// Writes the wire's big-endian fields.
struct Bytes {
  std::vector<std::uint8_t> data;
  // Returns the buffer itself, as the other writers do, so a message is written as one chain in
  // wire order.
  Bytes& c(char value) { return u(static_cast<std::uint8_t>(value), 1); }
  // Writes the low `width` bytes of the value, highest first: u(734, 4) shifts by 24, 16, 8 and 0
  // and appends 00 00 02 DE. Bits above the width are dropped without notice. The shift has to be
  // signed, since the loop ends when it falls below zero.
  Bytes& u(std::uint64_t value, int width) {
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
      data.push_back(static_cast<std::uint8_t>(value >> shift));
    }
    return *this;
  }
  // A name ends at its NUL, with no length before it, so the text must not hold a NUL of its own.
  // Tuple values are counted instead.
  Bytes& s(const std::string& text) {
    data.insert(data.end(), text.begin(), text.end());
    data.push_back(0);
    return *this;
  }
  // A tuple of text values; "\x01" stands for null, "\x02" for unchanged.
  Bytes& tuple(const std::vector<std::string>& values) {
    // The column count takes two bytes, so a tuple built here can hold at most 65535 values.
    u(values.size(), 2);
    for (const std::string& value : values) {
      if (value == "\x01") {
        c('n');
      } else if (value == "\x02") {
        c('u');
      } else {
        // Four bytes of length and then the text without a terminator. An empty string becomes 't'
        // with length 0, which keeps it apart from a null, written as 'n' alone.
        c('t').u(value.size(), 4);
        data.insert(data.end(), value.begin(), value.end());
      }
    }
    return *this;
  }
};

// One column of a relation message; `key` becomes the flag byte in front of the column's name.
struct Column {
  std::string name;
  std::uint32_t oid;
  bool key;
};

// 21 bytes: the kind, the final position, a fixed time and the transaction id. The chain yields a
// reference to a temporary, which is copied into the result before the temporary ends; the other
// builders written as one chain rely on the same.
Bytes begin(std::uint64_t finalLsn, std::uint32_t xid) {
  return Bytes().c('B').u(finalLsn, 8).u(700000000, 8).u(xid, 4);
}
// The zero after the kind is the flags byte. `end` is the position that ChangeSet later reports as
// commitEnd(), and the time is one more than begin's, so the two cannot be mistaken for each
// other.
Bytes commit(std::uint64_t lsn, std::uint64_t end) {
  return Bytes().c('C').u(0, 1).u(lsn, 8).u(end, 8).u(700000001, 8);
}
// The schema is fixed to "public", which is why the expected notices start with it. Each column is
// its flag, name, type oid and a type modifier of all ones, which is -1, no modifier.
Bytes relation(std::uint32_t id, const std::string& name, char identity,
               const std::vector<Column>& columns) {
  Bytes out;
  out.c('R').u(id, 4).s("public").s(name).c(identity).u(columns.size(), 2);
  for (const Column& column : columns) {
    out.u(column.key ? 1 : 0, 1).s(column.name).u(column.oid, 4).u(0xffffffff, 4);
  }
  return out;
}
Bytes insert(std::uint32_t id, const std::vector<std::string>& values) {
  return Bytes().c('I').u(id, 4).c('N').tuple(values);
}
// An empty `oldKey` leaves out the old tuple altogether, as when the key did not change; it does
// not write a tuple of no columns.
Bytes update(std::uint32_t id, const std::vector<std::string>& oldKey,
             const std::vector<std::string>& values) {
  Bytes out;
  out.c('U').u(id, 4);
  if (!oldKey.empty()) out.c('K').tuple(oldKey);
  return out.c('N').tuple(values);
}
// The old tuple is marked 'K' for every relation, even for one whose identity is 'f'.
Bytes erase(std::uint32_t id, const std::vector<std::string>& key) {
  return Bytes().c('D').u(id, 4).c('K').tuple(key);
}
// The count comes first, then one options byte, and only then the ids.
Bytes truncate(const std::vector<std::uint32_t>& ids) {
  Bytes out;
  out.c('T').u(ids.size(), 4).u(0, 1);
  for (std::uint32_t id : ids) out.u(id, 4);
  return out;
}

// Expects rather than asserts, because a fatal assertion cannot be used in a function that returns
// a value. After a failure the test goes on with whatever the decoder left in the message.
Message decoded(const Bytes& bytes) {
  Message message;
  std::string fault;
  EXPECT_TRUE(qvrt::capture::decodeMessage(bytes.data.data(), bytes.data.size(), &message, &fault))
      << fault;
  return message;
}

TEST(PgoutputTest, DecodesEachKindOfMessage) {
  // The position needs more than 32 bits, so a reader that took only half of the field would be
  // noticed.
  Message m = decoded(begin(0x1600000A8ull, 734));
  EXPECT_EQ(m.kind, 'B');
  EXPECT_EQ(m.lsn, 0x1600000A8ull);
  EXPECT_EQ(m.timestamp, 700000000);
  EXPECT_EQ(m.xid, 734u);

  m = decoded(commit(0x1600000A8ull, 0x1600000D8ull));
  EXPECT_EQ(m.kind, 'C');
  EXPECT_EQ(m.lsn, 0x1600000A8ull);
  EXPECT_EQ(m.endLsn, 0x1600000D8ull);
  EXPECT_EQ(m.timestamp, 700000001);

  m = decoded(relation(16384, "client", 'd', {{"id", 23, true}, {"name", 25, false}}));
  EXPECT_EQ(m.kind, 'R');
  EXPECT_EQ(m.relation.id, 16384u);
  EXPECT_EQ(m.relation.schema, "public");
  EXPECT_EQ(m.relation.name, "client");
  EXPECT_EQ(m.relation.identity, 'd');
  // Fatal, because the lines below index the columns.
  ASSERT_EQ(m.relation.columns.size(), 2u);
  EXPECT_EQ(m.relation.columns[0].name, "id");
  EXPECT_EQ(m.relation.columns[0].typeOid, 23u);
  EXPECT_TRUE(m.relation.columns[0].key);
  EXPECT_FALSE(m.relation.columns[1].key);

  // A text, a null and an empty text: the last must stay kind 't', or an empty string would be
  // taken for a null.
  m = decoded(insert(16384, {"7", "\x01", ""}));
  EXPECT_EQ(m.kind, 'I');
  EXPECT_EQ(m.relationId, 16384u);
  ASSERT_EQ(m.newTuple.size(), 3u);
  EXPECT_EQ(m.newTuple[0].kind, 't');
  EXPECT_EQ(m.newTuple[0].text, "7");
  EXPECT_EQ(m.newTuple[1].kind, 'n');
  EXPECT_EQ(m.newTuple[2].kind, 't');
  EXPECT_EQ(m.newTuple[2].text, "");

  // The old tuple carries key 7 and the new one key 8. The 'u' marks a value that the server left
  // out because it did not change.
  m = decoded(update(16384, {"7", "\x01"}, {"8", "\x02"}));
  EXPECT_EQ(m.kind, 'U');
  EXPECT_EQ(m.oldKind, 'K');
  ASSERT_EQ(m.oldTuple.size(), 2u);
  EXPECT_EQ(m.oldTuple[0].text, "7");
  ASSERT_EQ(m.newTuple.size(), 2u);
  EXPECT_EQ(m.newTuple[1].kind, 'u');

  // Without an old tuple `oldKind` is 0, which is how a reader of the message tells that no old
  // key was sent.
  m = decoded(update(16384, {}, {"8", "x"}));
  EXPECT_EQ(m.oldKind, 0);
  EXPECT_TRUE(m.oldTuple.empty());

  m = decoded(erase(16384, {"8", "\x01"}));
  EXPECT_EQ(m.kind, 'D');
  EXPECT_EQ(m.oldKind, 'K');
  EXPECT_EQ(m.oldTuple[0].text, "8");

  m = decoded(truncate({16384, 16390}));
  EXPECT_EQ(m.kind, 'T');
  EXPECT_EQ(m.truncated, (std::vector<std::uint32_t>{16384, 16390}));

  // These two kinds need only be accepted, so that a stream holding them is not taken for a broken
  // one.
  EXPECT_EQ(decoded(Bytes().c('O').u(5, 8).s("other")).kind, 'O');
  EXPECT_EQ(decoded(Bytes().c('Y').u(16400, 4).s("public").s("mood")).kind, 'Y');
}

TEST(PgoutputTest, EveryCutMessageIsAFault) {
  const std::vector<Bytes> whole = {
      begin(1, 2),
      commit(1, 2),
      relation(1, "t", 'd', {{"id", 23, true}, {"code", 1043, false}}),
      insert(1, {"1", "abc"}),
      update(1, {"1", "\x01"}, {"2", "abc"}),
      erase(1, {"1", "\x01"}),
      truncate({1, 2}),
  };
  for (const Bytes& bytes : whole) {
    // Each proper prefix, from nothing up to one byte short: for the 21 bytes of begin, the sizes
    // 0 to 20. The pointer stays on the whole message, so the size alone tells the decoder where
    // to stop.
    for (std::size_t size = 0; size < bytes.data.size(); ++size) {
      Message m;
      std::string fault;
      EXPECT_FALSE(qvrt::capture::decodeMessage(bytes.data.data(), size, &m, &fault))
          << "kind " << static_cast<char>(bytes.data[0]) << " cut to " << size;
      EXPECT_FALSE(fault.empty());
    }
  }
}

TEST(PgoutputTest, ForgedMessagesAreFaults) {
  // `fault` is a part of the expected text, not all of it.
  struct Case {
    const char* what;
    Bytes bytes;
    const char* fault;
  };
  // A count larger than the bytes left could hold has a fault of its own, "more columns" or "more
  // relations", rather than "ends early": it is refused as a count, not found out by reading to
  // the end. The text length 0xfffffff0 is close to the top of 32 bits, where adding it to a
  // position in 32 bits would wrap around.
  const std::vector<Case> cases = {
      {"unknown kind", Bytes().c('Z'), "unknown kind 'Z'"},
      {"bytes left over", begin(1, 2).c('x'), "bytes after"},
      {"insert without N", Bytes().c('I').u(1, 4).c('X').tuple({"1"}), "without its tuple"},
      {"value of unknown kind", Bytes().c('I').u(1, 4).c('N').u(1, 2).c('q'), "unknown kind 'q'"},
      {"text longer than the message",
       Bytes().c('I').u(1, 4).c('N').u(1, 2).c('t').u(0xfffffff0u, 4).c('a'), "ends early"},
      {"tuple counting 65535 columns", Bytes().c('I').u(1, 4).c('N').u(0xffff, 2).c('n'),
       "more columns"},
      {"relation counting 65535 columns", Bytes().c('R').u(1, 4).s("p").s("t").c('d').u(0xffff, 2),
       "more columns"},
      {"truncate counting 2^32-1 relations", Bytes().c('T').u(0xffffffffu, 4).u(0, 1).u(1, 4),
       "more relations"},
      {"delete without old key", Bytes().c('D').u(1, 4).c('N').tuple({"1"}), "without its old key"},
      {"update with a second old tuple",
       Bytes().c('U').u(1, 4).c('K').tuple({"1"}).c('O').tuple({"1"}), "without its new tuple"},
      {"name without NUL", Bytes().c('Y').u(1, 4).c('a'), "terminating NUL"},
  };
  for (const Case& c : cases) {
    Message m;
    std::string fault;
    EXPECT_FALSE(qvrt::capture::decodeMessage(c.bytes.data.data(), c.bytes.data.size(), &m, &fault))
        << c.what;
    EXPECT_NE(fault.find(c.fault), std::string::npos) << c.what << ": " << fault;
  }
}

TEST(PgoutputTest, StreamFramesAndTheStatusUpdate) {
  qvrt::capture::StreamFrame frame;
  std::string fault;
  // One byte of kind and three fields of eight make a header of 25 bytes; the two bytes after it
  // are the body.
  Bytes data = Bytes().c('w').u(0x10, 8).u(0x20, 8).u(99, 8).c('B').c('!');
  ASSERT_TRUE(qvrt::capture::readStreamFrame(data.data.data(), data.data.size(), &frame, &fault));
  EXPECT_EQ(frame.kind, 'w');
  EXPECT_EQ(frame.walStart, 0x10u);
  EXPECT_EQ(frame.walEnd, 0x20u);
  EXPECT_EQ(frame.sendTime, 99);
  ASSERT_EQ(frame.bodySize, 2u);
  // The body points into the caller's buffer and is no copy, so the buffer must outlive the frame.
  EXPECT_EQ(frame.body, data.data.data() + 25);

  // A keepalive has no start position: after the kind come the end, the time and the byte that
  // asks for a reply.
  Bytes keepalive = Bytes().c('k').u(0x30, 8).u(100, 8).u(1, 1);
  ASSERT_TRUE(
      qvrt::capture::readStreamFrame(keepalive.data.data(), keepalive.data.size(), &frame, &fault));
  EXPECT_EQ(frame.kind, 'k');
  EXPECT_EQ(frame.walEnd, 0x30u);
  EXPECT_TRUE(frame.replyRequested);

  // Two frames cut inside their headers, an unknown kind, an empty input and a keepalive with a
  // byte too many. The data pointer of the empty one may be null, so the size has to be looked at
  // first.
  for (const Bytes& bad : {Bytes().c('k').u(1, 8), Bytes().c('w').u(1, 8), Bytes().c('x'), Bytes(),
                           Bytes().c('k').u(1, 8).u(2, 8).u(0, 1).c('z')}) {
    EXPECT_FALSE(qvrt::capture::readStreamFrame(bad.data.data(), bad.data.size(), &frame, &fault));
  }

  // The first position has a different value in each byte, so a wrong byte order shows. The time
  // of -1 must come out as eight bytes of ones.
  const std::vector<std::uint8_t> status =
      qvrt::capture::standbyStatusUpdate(0x0102030405060708ull, 0x11, 0x22, -1, true);
  const std::vector<std::uint8_t> expected = Bytes()
                                                 .c('r')
                                                 .u(0x0102030405060708ull, 8)
                                                 .u(0x11, 8)
                                                 .u(0x22, 8)
                                                 .u(0xffffffffffffffffull, 8)
                                                 .u(1, 1)
                                                 .data;
  EXPECT_EQ(status, expected);
  // The upper and the lower 32 bits, each in upper-case hex without leading zeros, with a slash
  // between them.
  EXPECT_EQ(qvrt::capture::lsnText(0x16B3748ull | (0x2ull << 32)), "2/16B3748");
}

// Feeds the messages; the notices of the commit at the end.
std::vector<TableNotice> noticesOf(ChangeSet& changes, const std::vector<Bytes>& stream) {
  // The set is the caller's, so a second call can go on with the relations and key columns it
  // already knows.
  for (const Bytes& bytes : stream) {
    std::string fault;
    EXPECT_TRUE(changes.feed(decoded(bytes), &fault)) << fault;
  }
  // Has to come before the notices are taken, since taking them resets committed().
  EXPECT_TRUE(changes.committed());
  return changes.takeNotices();
}

// One line per notice, with "*" for an empty condition, which means the whole table. Comparing the
// text therefore checks the number and the order of the notices too, and no notices give an empty
// text.
std::string described(const std::vector<TableNotice>& notices) {
  std::string text;
  for (const TableNotice& notice : notices) {
    text += notice.schema + "." + notice.table + ": " +
            (notice.condition.empty() ? "*" : notice.condition) + "\n";
  }
  return text;
}

TEST(PgoutputTest, ATransactionBecomesOneNoticePerTable) {
  // The four relations differ in their keys: one column, two columns, none, and full identity with
  // both columns flagged. Their ids are what the changes below refer to.
  const Bytes client = relation(1, "client", 'd', {{"id", 23, true}, {"name", 25, false}});
  const Bytes account =
      relation(2, "account", 'i', {{"branch", 1043, true}, {"no", 20, true}, {"sum", 1700, false}});
  const Bytes journal = relation(3, "journal", 'n', {{"line", 25, false}});
  // The capital letter makes the column need quotes in a condition, while the table's name is
  // handed on as it is.
  const Bytes full = relation(4, "Tag", 'f', {{"Tag", 25, true}, {"n", 701, true}});
  struct Case {
    const char* what;
    std::vector<Bytes> stream;
    const char* notices;
  };
  // A key is named once, in the order first seen: inserts of 5 and 6, an update whose new row has
  // key 5 and a delete of 7 give "id in (5, 6, 7)". An update that moves a row from 5 to 50 names
  // both, since rows under either key are affected. Keys of several columns become groups joined
  // by "or". Where the key is missing or was not sent, the notice falls back to the whole table.
  const std::vector<Case> cases = {
      {"one insert",
       {client, begin(9, 1), insert(1, {"5", "a"}), commit(9, 10)},
       "public.client: id in (5)\n"},
      {"many rows, a key twice, an update and a delete",
       {client, begin(9, 1), insert(1, {"5", "a"}), insert(1, {"6", "b"}),
        update(1, {}, {"5", "c"}), erase(1, {"7", "\x01"}), commit(9, 10)},
       "public.client: id in (5, 6, 7)\n"},
      {"an update that changes the key names both",
       {client, begin(9, 1), update(1, {"5", "\x01"}, {"50", "a"}), commit(9, 10)},
       "public.client: id in (5, 50)\n"},
      {"two tables in the order first changed",
       {client, account, begin(9, 1), insert(2, {"B'1", "12", "1.5"}), insert(1, {"1", "x"}),
        insert(2, {"B2", "-3", "0"}), commit(9, 10)},
       "public.account: (branch = 'B''1' and no = 12) or (branch = 'B2' and no = -3)\n"
       "public.client: id in (1)\n"},
      {"a truncate is the whole table, whatever came before",
       {client, account, begin(9, 1), insert(1, {"1", "x"}), truncate({1}), insert(1, {"2", "y"}),
        insert(2, {"B", "1", "0"}), commit(9, 10)},
       "public.client: *\npublic.account: (branch = 'B' and no = 1)\n"},
      {"a table without a key",
       {journal, begin(9, 1), insert(3, {"x"}), commit(9, 10)},
       "public.journal: *\n"},
      {"a key value the server did not send",
       {full, begin(9, 1), update(4, {}, {"\x02", "1"}), commit(9, 10)},
       "public.Tag: *\n"},
      {"full identity: quoted names, null and text keys, a number kept as text",
       {full, begin(9, 1), erase(4, {"a", "\x01"}), insert(4, {"b", "NaN"}),
        insert(4, {"c", "2.5e-3"}), commit(9, 10)},
       "public.Tag: (\"Tag\" = 'a' and n is null) or (\"Tag\" = 'b' and n = 'NaN') or "
       "(\"Tag\" = 'c' and n = 2.5e-3)\n"},
      {"a null key of one column",
       {relation(5, "odd", 'f', {{"k", 23, true}}), begin(9, 1), insert(5, {"\x01"}),
        insert(5, {"3"}), commit(9, 10)},
       "public.odd: k in (3) or k is null\n"},
      {"a relation described inside the transaction",
       {begin(9, 1), client, insert(1, {"4", "a"}), commit(9, 10)},
       "public.client: id in (4)\n"},
      {"an empty transaction", {begin(9, 1), commit(9, 10)}, ""},
  };
  for (const Case& c : cases) {
    // A new set for each case, so that no relation described in one is known in the next.
    ChangeSet changes;
    EXPECT_EQ(described(noticesOf(changes, c.stream)), c.notices) << c.what;
    // The end position outlasts the taking of the notices. Each stream here ends with commit(9,
    // 10).
    EXPECT_EQ(changes.commitEnd(), 10u) << c.what;
    EXPECT_FALSE(changes.committed()) << c.what;
  }
}

// Commits fed before their notices are taken go out together: one notice
// per table, unless merging would misname rows or outgrow the condition.
TEST(PgoutputTest, CommitsHeldTogetherMergeTheirNotices) {
  const Bytes client = relation(1, "client", 'd', {{"id", 23, true}, {"name", 25, false}});
  const Bytes account =
      relation(2, "account", 'i', {{"branch", 1043, true}, {"no", 20, true}, {"sum", 1700, false}});
  // The same relation id and name as `client`, but the key has moved from "id" to "name".
  const Bytes rekeyed = relation(1, "client", 'i', {{"id", 23, false}, {"name", 25, true}});
  struct Case {
    const char* what;
    // The limit on a condition's length, given to the ChangeSet's constructor.
    std::size_t maxCondition;
    std::vector<Bytes> stream;
    // Counts empty commits too, unlike `xids`: in the last case two commits are held but only
    // transaction 2 is listed.
    std::size_t commits;
    std::vector<std::uint32_t> xids;  // of the commits that changed a table
    const char* notices;
  };
  // With a limit of 20, "id in (1000, 1001)" has 18 characters and one more key would make it 24,
  // so the second commit's keys start a new notice. After `rekeyed`, the keys of the two commits
  // belong to different columns and cannot share a condition, which again gives two notices for
  // one table.
  const std::vector<Case> cases = {
      {"two commits of one table, a key in both",
       64 * 1024,
       {client, begin(9, 1), insert(1, {"5", "a"}), commit(9, 10), begin(11, 2),
        insert(1, {"6", "b"}), update(1, {}, {"5", "c"}), commit(11, 12)},
       2,
       {1, 2},
       "public.client: id in (5, 6)\n"},
      {"a truncate among them is the whole table",
       64 * 1024,
       {client, begin(9, 1), insert(1, {"1", "x"}), commit(9, 10), begin(11, 2), truncate({1}),
        commit(11, 12), begin(13, 3), insert(1, {"2", "y"}), commit(13, 14)},
       3,
       {1, 2, 3},
       "public.client: *\n"},
      {"tables in the order first changed, over the commits",
       64 * 1024,
       {client, account, begin(9, 1), insert(1, {"1", "x"}), commit(9, 10), begin(11, 2),
        insert(2, {"B", "1", "0"}), commit(11, 12), begin(13, 3), insert(1, {"2", "y"}),
        commit(13, 14)},
       3,
       {1, 2, 3},
       "public.client: id in (1, 2)\npublic.account: (branch = 'B' and no = 1)\n"},
      {"keys past the size close a notice rather than reload the table",
       20,
       {client, begin(9, 1), insert(1, {"1000", "a"}), insert(1, {"1001", "b"}), commit(9, 10),
        begin(11, 2), insert(1, {"1002", "c"}), insert(1, {"1003", "d"}), commit(11, 12)},
       2,
       {1, 2},
       "public.client: id in (1000, 1001)\npublic.client: id in (1002, 1003)\n"},
      {"a key changed between the commits",
       64 * 1024,
       {client, begin(9, 1), insert(1, {"5", "a"}), commit(9, 10), rekeyed, begin(11, 2),
        insert(1, {"6", "b"}), commit(11, 12)},
       2,
       {1, 2},
       "public.client: id in (5)\npublic.client: name in ('b')\n"},
      {"an empty commit among them",
       64 * 1024,
       {begin(7, 1), commit(7, 8), client, begin(9, 2), insert(1, {"3", "z"}), commit(9, 10)},
       2,
       {2},
       "public.client: id in (3)\n"},
  };
  for (const Case& c : cases) {
    ChangeSet changes(c.maxCondition);
    // Fed here and not through noticesOf, because the held commits and ids must be read before the
    // notices are taken.
    for (const Bytes& bytes : c.stream) {
      std::string fault;
      ASSERT_TRUE(changes.feed(decoded(bytes), &fault)) << c.what << ": " << fault;
    }
    EXPECT_EQ(changes.heldCommits(), c.commits) << c.what;
    EXPECT_EQ(changes.heldXids(), c.xids) << c.what;
    EXPECT_EQ(described(changes.takeNotices()), c.notices) << c.what;
    EXPECT_FALSE(changes.committed()) << c.what;
    EXPECT_TRUE(changes.heldXids().empty()) << c.what;
    // Taking hands the notices over: a second call finds nothing.
    EXPECT_TRUE(changes.takeNotices().empty()) << c.what;
  }
}

TEST(PgoutputTest, KeysPastTheSizeOrConfiguredOnesAndStreamsThatDoNotFit) {
  // No column is flagged as a key, so only configured key columns can narrow its notices.
  const Bytes journal = relation(3, "journal", 'n', {{"line", 25, false}, {"no", 23, false}});
  ChangeSet small(20);
  std::vector<Bytes> burst = {journal, begin(9, 1)};
  // Set before the stream is fed, so the choice is in place when the relation is described. The
  // table is named with its schema.
  small.setKeyColumns("public.journal", {"no"});
  // Ten keys, 1000 to 1009, in a single transaction. Two of them already make a condition of 18
  // characters, so the limit of 20 is passed and the notice becomes the whole table, not a row of
  // smaller notices as between commits.
  for (int i = 0; i < 10; ++i) burst.push_back(insert(3, {"x", std::to_string(1000 + i)}));
  burst.push_back(commit(9, 10));
  EXPECT_EQ(described(noticesOf(small, burst)), "public.journal: *\n");
  // The same set again, without a new relation message: the description and the configured key are
  // kept, and the earlier overflow does not widen this notice.
  EXPECT_EQ(described(noticesOf(small, {begin(11, 2), insert(3, {"y", "1"}), commit(11, 12)})),
            "public.journal: no in (1)\n");

  // A configured column that the relation does not have is no fault; the notices just cover the
  // whole table.
  ChangeSet missing;
  missing.setKeyColumns("public.journal", {"none"});
  EXPECT_EQ(
      described(noticesOf(missing, {journal, begin(9, 1), insert(3, {"y", "1"}), commit(9, 10)})),
      "public.journal: *\n");

  struct Case {
    const char* what;
    std::vector<Bytes> stream;
    const char* fault;
  };
  // All of these messages decode well. The fault lies in their order or in how they fit the
  // relation, which only the ChangeSet can tell.
  const std::vector<Case> cases = {
      {"a change outside a transaction", {journal, insert(3, {"x", "1"})}, "outside a transaction"},
      {"a relation never described", {begin(9, 1), insert(8, {"x"})}, "never described"},
      {"a truncate of a relation never described", {begin(9, 1), truncate({8})}, "never described"},
      {"a tuple of another width",
       {journal, begin(9, 1), insert(3, {"x"})},
       "with 1 columns where it has 2"},
      {"a commit without a begin", {commit(9, 10)}, "outside a transaction"},
  };
  for (const Case& c : cases) {
    ChangeSet changes;
    std::string fault;
    bool fed = true;
    // Once a message is refused the rest are neither decoded nor fed, so `fault` keeps the text of
    // the first refusal.
    for (const Bytes& bytes : c.stream) fed = fed && changes.feed(decoded(bytes), &fault);
    EXPECT_FALSE(fed) << c.what;
    EXPECT_NE(fault.find(c.fault), std::string::npos) << c.what << ": " << fault;
  }
}

TEST(PgoutputTest, LiteralsAndIdentifiers) {
  struct Case {
    std::string value;
    std::uint32_t oid;
    const char* literal;
  };
  // A literal stays bare only if the type is numeric and the text is a plain number: "42" is bare
  // for oid 23 but quoted for 25. "1e" lacks the digits of its exponent and "." has no digits, so
  // both are quoted despite their numeric types, as is "1; drop", which would otherwise enter the
  // condition as SQL. A quote inside the text is doubled.
  const std::vector<Case> cases = {
      {"42", 23, "42"},
      {"-7", 20, "-7"},
      {"1.50", 1700, "1.50"},
      {"1e10", 701, "1e10"},
      {"Infinity", 701, "'Infinity'"},
      {"1e", 701, "'1e'"},
      {".", 1700, "'.'"},
      {"42", 25, "'42'"},
      {"it's", 1043, "'it''s'"},
      {"1; drop", 23, "'1; drop'"},
      {"", 25, "''"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qvrt::capture::sqlLiteral(c.value, c.oid), c.literal) << c.value;
  }
  // Only a name of lower-case letters, digits and underscores that does not start with a digit
  // goes unquoted here. PostgreSQL folds unquoted names to lower case, so a bare Name would look
  // for another column.
  EXPECT_EQ(qvrt::capture::sqlIdentifier("client_id2"), "client_id2");
  EXPECT_EQ(qvrt::capture::sqlIdentifier("Name"), "\"Name\"");
  EXPECT_EQ(qvrt::capture::sqlIdentifier("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(qvrt::capture::sqlIdentifier("2x"), "\"2x\"");
}

}  // namespace
