// The cache against its back-end, for each back-end: a table of every mapped
// column type with NULLs in every column but the key, random conditions
// answered locally and by the back-end compared row for row, and random
// writes through the cache (many of them selecting NULLs, or writing them)
// after each of which the local table must equal the back-end's.
// QVMDB_NODE_DIFF_SEED reproduces a run; QVMDB_NODE_DIFF_CASES sets the
// number of conditions per back-end (writes are a fifth of it).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/mdb_config.h"
#include "store/sys_table.h"
#include "tests/support/node_fixture.h"

namespace {

using qvtest::Rows;
using qvtest::sorted;

unsigned envNumber(const char* name, unsigned fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? static_cast<unsigned>(std::strtoul(v, nullptr, 10))
                                    : fallback;
}

// What a column holds, which decides the values, literals and operators the
// generator uses with it: only forms both back-ends and the engine read
// alike (no division of what is a double locally, texts without trailing
// blanks where char(n) would pad, lower-case letters for SQLite's LIKE).
enum class Kind { kSmall, kInt, kBig, kDecimal, kFloat, kChar, kBool, kText, kFixed, kDate };

struct Column {
  const char* name;
  Kind kind;
};

const Column kColumns[] = {
    {"id", Kind::kInt},     {"i2", Kind::kSmall},   {"i4", Kind::kInt},   {"i8", Kind::kBig},
    {"n2", Kind::kDecimal}, {"nn", Kind::kDecimal}, {"r4", Kind::kFloat}, {"f8", Kind::kFloat},
    {"c1", Kind::kChar},    {"b", Kind::kBool},     {"vc", Kind::kText},  {"tx", Kind::kText},
    {"cn", Kind::kFixed},   {"dt", Kind::kDate},
};
constexpr int kColumnCount = sizeof kColumns / sizeof kColumns[0];

// id INTEGER is the key; every type maps as the runtime documents (BOOLEAN is
// I over SQLite, C over PostgreSQL).
const char* kCreate =
    "CREATE TABLE dt (id INTEGER, i2 SMALLINT, i4 INTEGER, i8 BIGINT, n2 NUMERIC(12,2),"
    " nn NUMERIC, r4 REAL, f8 DOUBLE PRECISION, c1 CHAR(1), b BOOLEAN, vc VARCHAR(20),"
    " tx TEXT, cn CHAR(6), dt DATE)";

const char* kTable =
    "<t name=\"D\" logic_name=\"main\" type=\"1\"><statement><select>*</select><from>dt</from>"
    "</statement><indexs><index name=\"id\" type=\"1\"/><index name=\"i4\" type=\"1\"/>"
    "<index name=\"n2\" type=\"2\"/><index name=\"vc\" type=\"1\"/><index name=\"dt\" type=\"2\"/>"
    "</indexs></t>";

bool numeric(Kind k) { return k <= Kind::kFloat; }
bool integral(Kind k) { return k == Kind::kSmall || k == Kind::kInt; }
bool textual(Kind k) { return k == Kind::kText || k == Kind::kFixed; }

class Generator {
 public:
  Generator(unsigned seed, bool postgres) : m_rng(seed), m_postgres(postgres) {}

  unsigned pick(unsigned n) { return static_cast<unsigned>(m_rng() % n); }
  bool chance(unsigned percent) { return pick(100) < percent; }
  int between(int lo, int hi) {
    return lo + static_cast<int>(pick(static_cast<unsigned>(hi - lo + 1)));
  }

  std::string quarter() {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", between(-400, 400) / 4.0);
    return text;
  }
  std::string word(unsigned most, const char* letters) {
    std::string w;
    const unsigned n = pick(most + 1);
    for (unsigned i = 0; i < n; ++i)
      w += letters[pick(static_cast<unsigned>(std::strlen(letters)))];
    return w;
  }
  std::string date() {
    const int day = between(0, 59);  // 2024: January 31 days, February 29
    const int month = day < 31 ? 1 : 2;
    char text[16];
    std::snprintf(text, sizeof text, "'2024-%02d-%02d'", month, month == 1 ? day + 1 : day - 30);
    return text;
  }
  // A literal of a column's kind, never NULL.
  std::string literal(Kind k) {
    switch (k) {
      case Kind::kSmall: return std::to_string(between(-50, 50));
      case Kind::kInt: return std::to_string(between(-1000, 1000));
      case Kind::kBig:
        return std::to_string((chance(30) ? 5000000000LL : 0LL) + between(-1000, 1000) * 1000003LL);
      case Kind::kDecimal:
      case Kind::kFloat: return quarter();
      case Kind::kChar: return std::string("'") + "abcZ"[pick(4)] + "'";
      case Kind::kBool: return m_postgres ? (chance(50) ? "'t'" : "'f'") : (chance(50) ? "1" : "0");
      case Kind::kText: {
        // No trailing blank: compared with a char(n) column PostgreSQL would
        // drop it.
        std::string w = word(8, "abcxyz0%_ ");
        while (!w.empty() && w.back() == ' ') w.pop_back();
        return "'" + w + "'";
      }
      case Kind::kFixed: return "'" + sixLetters() + "'";
      case Kind::kDate: return date();
    }
    return "NULL";
  }
  std::string sixLetters() {
    std::string w;
    for (int i = 0; i < 6; ++i) w += "abcxyz0"[pick(7)];
    return w;
  }
  // A value to store: NULL in about one cell in six.
  std::string value(Kind k) {
    if (chance(16)) return "NULL";
    if (k == Kind::kBool)
      return m_postgres ? (chance(50) ? "true" : "false") : (chance(50) ? "1" : "0");
    return literal(k);
  }

  // A column allowed by `mask` (bits by column number) of a kind `want`
  // accepts; -1 when there is none.
  template <class Want>
  int column(unsigned mask, Want want) {
    int found[kColumnCount];
    int n = 0;
    for (int i = 0; i < kColumnCount; ++i) {
      if ((mask >> i & 1u) != 0 && want(kColumns[i].kind)) found[n++] = i;
    }
    return n == 0 ? -1 : found[pick(static_cast<unsigned>(n))];
  }

  // A numeric expression over the columns in `mask` and the kind family it
  // keeps (ints only with ints for / and %).
  std::string number(unsigned mask, Kind& kind) {
    const int c = column(mask, numeric);
    if (c < 0) {
      kind = Kind::kInt;
      return std::to_string(between(-5, 5));
    }
    kind = kColumns[c].kind;
    const std::string col = kColumns[c].name;
    switch (pick(8)) {
      case 0:
        return "(" + col + " + " + literal(integral(kind) ? Kind::kSmall : Kind::kDecimal) + ")";
      case 1: return "(" + col + " * " + std::to_string(between(-3, 5)) + ")";
      case 2:
        if (integral(kind)) {
          return "(" + col + (chance(50) ? " / " : " % ") +
                 std::to_string(between(1, 7) * (chance(30) ? -1 : 1)) + ")";
        }
        return col;
      case 3: {
        // A second column of a family that mixes with the first.
        const Kind first = kind;
        const int d = column(mask, [first](Kind k) {
          if (integral(first)) return integral(k);
          if (first == Kind::kFloat) return k == Kind::kFloat || integral(k);
          return k == first || integral(k);
        });
        if (d < 0) return col;
        return "(" + col + (chance(50) ? " + " : " - ") + kColumns[d].name + ")";
      }
      case 4:
        return "coalesce(" + col + ", " + literal(integral(kind) ? Kind::kSmall : Kind::kDecimal) +
               ")";
      case 5: return "abs(" + col + ")";
      default: return col;
    }
  }

  const char* comparison() {
    static const char* const ops[] = {"=", "<>", "<", "<=", ">", ">=", "!="};
    return ops[pick(7)];
  }

  std::string pattern() {
    std::string p = word(3, "abcxyz0_");
    if (chance(60)) p = "%" + p;
    if (chance(60)) p += "%";
    return "'" + p + "'";
  }

  std::string list(Kind k) {
    std::string items;
    const unsigned n = 1 + pick(4);
    for (unsigned i = 0; i < n; ++i) {
      if (i > 0) items += ", ";
      items += chance(12) ? "NULL" : literal(k);
    }
    return "(" + items + ")";
  }

  // A condition over the columns in `mask`; `depth` bounds its nesting.
  std::string condition(unsigned mask, int depth) {
    const unsigned k = depth <= 0 ? pick(9) : pick(13);
    switch (k) {
      case 0:
      case 1: {  // NULL tests, the heart of the matter
        const int c = column(mask, [](Kind) { return true; });
        if (c < 0) return "1 = 1";
        return std::string(kColumns[c].name) + (chance(50) ? " IS NULL" : " IS NOT NULL");
      }
      case 2: {
        Kind kind;
        const std::string left = number(mask, kind);
        if (chance(60))
          return left + " " + comparison() + " " +
                 literal(integral(kind) ? Kind::kInt : Kind::kDecimal);
        Kind other;
        return left + " " + comparison() + " " + number(mask, other);
      }
      case 3: {
        const int c =
            column(mask, [](Kind x) { return textual(x) || x == Kind::kChar || x == Kind::kDate; });
        if (c < 0) return "1 = 1";
        const Kind kind = kColumns[c].kind;
        if (kind == Kind::kText && chance(30)) {
          const int d = column(mask, [](Kind x) { return x == Kind::kText; });
          return std::string(kColumns[c].name) + " " + comparison() + " " + kColumns[d].name;
        }
        return std::string(kColumns[c].name) + " " + comparison() + " " + literal(kind);
      }
      case 4: {
        const int c = column(mask, textual);
        if (c < 0) return "1 = 1";
        return std::string(kColumns[c].name) + (chance(30) ? " NOT LIKE " : " LIKE ") + pattern();
      }
      case 5: {
        const int c = column(mask, [](Kind x) { return x != Kind::kBool; });
        if (c < 0) return "1 = 1";
        return std::string(kColumns[c].name) + (chance(30) ? " NOT IN " : " IN ") +
               list(kColumns[c].kind);
      }
      case 6: {
        const int c = column(mask, [](Kind x) { return numeric(x) || x == Kind::kDate; });
        if (c < 0) return "1 = 1";
        const Kind kind = kColumns[c].kind;
        std::string lo = literal(kind), hi = literal(kind);
        if (lo > hi && chance(70)) std::swap(lo, hi);
        return std::string(kColumns[c].name) + (chance(30) ? " NOT BETWEEN " : " BETWEEN ") + lo +
               " AND " + hi;
      }
      case 7: {
        const int c = column(mask, [](Kind x) { return x == Kind::kBool || x == Kind::kChar; });
        if (c < 0) return "1 = 1";
        return std::string(kColumns[c].name) + (chance(50) ? " = " : " <> ") +
               literal(kColumns[c].kind);
      }
      case 8: {
        const int c = column(mask, textual);
        if (c < 0) return "1 = 1";
        const std::string col = kColumns[c].name;
        switch (pick(3)) {
          case 0: return "coalesce(" + col + ", 'zz') = " + literal(Kind::kText);
          case 1:
            return "length(" + col + ") " + comparison() + " " + std::to_string(between(0, 8));
          default: return "(" + col + " || 'q') " + comparison() + " " + literal(Kind::kText);
        }
      }
      case 9:
      case 10:
        return "(" + condition(mask, depth - 1) + ") AND (" + condition(mask, depth - 1) + ")";
      case 11:
        return "(" + condition(mask, depth - 1) + ") OR (" + condition(mask, depth - 1) + ")";
      default: return "NOT (" + condition(mask, depth - 1) + ")";
    }
  }

 private:
  std::mt19937 m_rng;
  bool m_postgres;
};

// Each row of a set as its values joined by "|", NULL as "<NULL>"; numbers
// of "D" columns as numbers, since a local set shows them at the column's
// scale and the back-end as it prints them ("2.25" against "2.250000").
Rows rowsOf(IR4ResultSet* set) {
  Rows rows;
  if (set == nullptr) return rows;
  IResultSetNulls* nulls = nullsOf(set);
  EXPECT_NE(nulls, nullptr);
  const int32 columns = set->getColCount();
  for (; set->isEndOfSet() == 0; set->nextRow()) {
    std::string row;
    for (int32 i = 0; i < columns; ++i) {
      if (i > 0) row += "|";
      if (nulls != nullptr && nulls->isNullByIndex(i) != 0) {
        row += "<NULL>";
      } else if (set->getColType(i) == qvtype::kDouble) {
        char number[40];
        std::snprintf(number, sizeof number, "%.17g", std::strtod(set->getStrByIndex(i), nullptr));
        row += number;
      } else {
        const char* text = set->getStrByIndex(i);
        row += text != nullptr ? text : "(null)";
      }
    }
    rows.push_back(row);
  }
  set->Release();
  return rows;
}

// The last entries of a node's log, for a failure's message.
std::string recentLog(NodeFixture& node) {
  const auto entries = node.log.entries();
  std::string text;
  for (std::size_t i = entries.size() > 6 ? entries.size() - 6 : 0; i < entries.size(); ++i) {
    text += "  " + entries[i].where + " " + std::to_string(entries[i].number);
    for (const std::string& v : entries[i].values) text += " | " + v.substr(0, 200);
    text += "\n";
  }
  return text;
}

std::string firstDifference(const Rows& ours, const Rows& theirs) {
  std::size_t i = 0;
  while (i < ours.size() && i < theirs.size() && ours[i] == theirs[i]) ++i;
  return "\n  local:    " + (i < ours.size() ? ours[i] : "(none)") +
         "\n  back-end: " + (i < theirs.size() ? theirs[i] : "(none)");
}

class Differential : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (!node.available()) GTEST_SKIP() << "no PostgreSQL server for the tests";
    postgres = GetParam() == Backend::kPostgres;
    seed = envNumber(
        "QVMDB_NODE_DIFF_SEED",
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    cases = envNumber("QVMDB_NODE_DIFF_CASES", 400);
    std::printf(
        "node differential over %s: seed %u (QVMDB_NODE_DIFF_SEED reproduces), %u conditions\n",
        postgres ? "PostgreSQL" : "SQLite", seed, cases);
  }

  std::string insertValues(Generator& g, int id) {
    std::string values = std::to_string(id);
    for (int i = 1; i < kColumnCount; ++i) values += ", " + g.value(kColumns[i].kind);
    return values;
  }
  std::string columnList() {
    std::string list;
    for (int i = 0; i < kColumnCount; ++i)
      list += std::string(i > 0 ? ", " : "") + kColumns[i].name;
    return list;
  }

  Rows localTable() {
    return sorted(rowsOf(node.impl->getSetFromMDB(session, table(), "*", nullptr)));
  }
  Rows backEndTable() {
    IQVDBConnection* connection = node.qvdb->getConnection("main");
    Rows rows = sorted(rowsOf(connection->executeQuery("select * from dt")));
    connection->closeConnection();
    return rows;
  }
  TableInfo* table() { return node.table("D"); }

  // One condition, locally through the cache and on the back-end; false when
  // they differ (reported).
  bool compare(Generator& g) {
    const std::string where = g.condition(~0u, static_cast<int>(g.pick(4)));
    std::string tail;
    const bool ordered = postgres && g.chance(30);
    if (ordered) {
      const int c = g.column(~0u, [](Kind) { return true; });
      tail = std::string(" order by ") + kColumns[c].name + (g.chance(50) ? " desc" : "") + ", id";
      if (g.chance(50)) tail += " limit " + std::to_string(g.pick(30));
    }
    IR4ResultSet* set = node.impl->Query(session, "D", "*", (where + tail).c_str());
    if (set == nullptr) {
      ADD_FAILURE() << "no local answer: " << where << tail << "\n" << recentLog(node);
      return false;
    }
    if (static_cast<IResultSetEx*>(set)->isBackEndSet() != 0) {
      ADD_FAILURE() << "answered by the back-end: " << where;
      set->Release();
      return false;
    }
    Rows ours = rowsOf(set);
    IQVDBConnection* connection = node.qvdb->getConnection("main");
    IR4ResultSet* backEnd =
        connection->executeQuery(("select * from dt where " + where + tail).c_str());
    if (backEnd == nullptr) {
      connection->closeConnection();
      ADD_FAILURE() << "the back-end refused: " << where << tail << "\n" << recentLog(node);
      return false;
    }
    Rows theirs = rowsOf(backEnd);
    connection->closeConnection();
    if (!ordered) {
      ours = sorted(ours);
      theirs = sorted(theirs);
    }
    ++compared;
    selected += theirs.size();
    if (ours != theirs) {
      ADD_FAILURE() << "rows differ (" << ours.size() << " local, " << theirs.size()
                    << " back-end): " << where << tail << firstDifference(ours, theirs);
      return false;
    }
    return true;
  }

  // One random write through the cache; the local table must then be the
  // back-end's. Updates set only columns their condition does not test, so
  // that the refresh (which selects by the condition after the write) finds
  // the rows it changed.
  bool write(Generator& g, int& nextId) {
    std::string what;
    int32 result = 0;
    // A refresh that reads no row prints the cache's empty-table warning.
    ::testing::internal::CaptureStdout();
    const unsigned kind = g.pick(10);
    if (kind < 5) {
      unsigned setMask = 0;
      std::string assignments;
      const unsigned n = 1 + g.pick(3);
      for (unsigned i = 0; i < n; ++i) {
        const int c = 1 + static_cast<int>(g.pick(kColumnCount - 1));
        if ((setMask >> c & 1u) != 0) continue;
        setMask |= 1u << c;
        const Kind k = kColumns[c].kind;
        std::string v = g.value(k);
        if (integral(k) && g.chance(30))
          v = std::string("coalesce(") + kColumns[c].name + ", 0) + 1";
        assignments += std::string(assignments.empty() ? "" : ", ") + kColumns[c].name + " = " + v;
      }
      const unsigned allowed = ((1u << kColumnCount) - 1) & ~setMask;
      const std::string where =
          g.chance(40) ? std::string(kColumns[g.column(allowed, [](Kind) { return true; })].name) +
                             " IS NULL"
                       : g.condition(allowed, static_cast<int>(g.pick(3)));
      what = "update " + assignments + " where " + where;
      result = node.impl->Update("D", assignments.c_str(), where.c_str());
    } else if (kind < 7) {
      // A tenth of the table at most, so that it does not empty.
      const std::string some =
          g.chance(50)
              ? std::string(kColumns[g.column(~0u, [](Kind) { return true; })].name) + " IS NULL"
              : g.condition(~0u, static_cast<int>(g.pick(3)));
      const std::string where = "(" + some + ") AND id % 10 = " + std::to_string(g.pick(10));
      what = "delete where " + where;
      result = node.impl->DeleteFrom("D", where.c_str());
    } else {
      const int id = nextId++;
      const std::string refresh = "id = " + std::to_string(id);
      const bool whole = g.chance(20);
      what = "insert " + insertValues(g, id);
      const std::string values = what.substr(7);
      result = node.impl->Insert("D", columnList().c_str(), values.c_str(),
                                 whole ? nullptr : refresh.c_str());
    }
    ::testing::internal::GetCapturedStdout();
    ++writes;
    if (result != 0) {
      ADD_FAILURE() << "write failed (" << result << "): " << what << "\n" << recentLog(node);
      return false;
    }
    const Rows ours = localTable(), theirs = backEndTable();
    if (ours != theirs) {
      ADD_FAILURE() << "local table differs after " << what << " (" << ours.size() << " local, "
                    << theirs.size() << " back-end)" << firstDifference(ours, theirs);
      return false;
    }
    return true;
  }

  NodeFixture node{GetParam()};
  bool postgres = false;
  unsigned seed = 0, cases = 0;
  int32 session = -1;
  unsigned compared = 0, writes = 0;
  std::size_t selected = 0;
};

TEST_P(Differential, LocalAnswersAndWritesMatchTheBackEnd) {
  Generator g(seed, postgres);
  std::vector<std::string> setup = {kCreate};
  int nextId = 1;
  for (; nextId <= 300; ++nextId) {
    setup.push_back("INSERT INTO dt (" + columnList() + ") VALUES (" + insertValues(g, nextId) +
                    ")");
  }
  node.backend(setup);
  ASSERT_EQ(node.start(kTable), 0) << recentLog(node);
  ASSERT_EQ(node.status("D"), 0) << recentLog(node);
  session = node.impl->getUpdateSession();
  ASSERT_GE(session, 0);
  ASSERT_EQ(localTable(), backEndTable());

  unsigned failures = 0;
  for (unsigned q = 0; q < cases && failures < 10; ++q) {
    if (!compare(g)) ++failures;
    if (q % 5 == 4 && !write(g, nextId)) ++failures;
  }
  node.impl->closeUpdateSession(session);
  session = -1;
  std::fprintf(
      stderr,
      "%u conditions compared (%zu back-end rows), %u writes checked, %zu rows at the end\n",
      compared, selected, writes, backEndTable().size());
}

INSTANTIATE_TEST_SUITE_P(Backends, Differential,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         [](const ::testing::TestParamInfo<Backend>& param) {
                           return param.param == Backend::kSqlite ? "Sqlite" : "Postgres";
                         });

}  // namespace
