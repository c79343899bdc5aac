// The engine against SQLite on random tables and random conditions drawn
// from the SQL both understand and agree on with PostgreSQL: both must
// select the same rows with the same values, NULLs included (in the same
// order under a total ORDER BY). Every column but id holds NULLs now and
// then; SQLite is told to place them where PostgreSQL and the engine do.
// MDB_DIFF_SEED reproduces a run; MDB_DIFF_CASES sets its size.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "host/mdb_cli.h"

namespace {

// An unset or empty variable gives the fallback. Text that doesn't start with a number gives 0, so
// MDB_DIFF_CASES=abc builds the tables but runs no selects.
unsigned envNumber(const char* name, unsigned fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? static_cast<unsigned>(std::strtoul(v, nullptr, 10))
                                    : fallback;
}

// Characters for texts: ASCII, LIKE's wildcards as data, and two-byte UTF-8
// characters (each is also one character under the engine's GBK rule).
const char* const kPieces[] = {"a", "b", "c", "A", "B",        "z",        "0",        "7",
                               " ", "%", "_", "-", "\xC3\xA9", "\xD0\xB6", "\xC3\x9F", "\xCE\xA9"};

// Every random choice of a run comes from this one generator, so the sequence of draws is part of
// what a seed means. Adding, dropping or reordering a draw changes what follows it, and an old
// seed no longer reproduces its failure.
struct Gen {
  std::mt19937 rng;
  explicit Gen(unsigned seed) : rng(seed) {}
  // Gives 0 to n - 1; n must not be 0, since it is the divisor.
  unsigned pick(unsigned n) { return static_cast<unsigned>(rng() % n); }
  bool chance(unsigned percent) { return pick(100) < percent; }
  // Both ends are included: between(-20, 20) takes pick(41), which gives 0 to 40, and adds it to
  // -20.
  int between(int lo, int hi) {
    return lo + static_cast<int>(pick(static_cast<unsigned>(hi - lo + 1)));
  }

  // `maxLen` counts bytes, not characters. A wide text can run one byte over it: with a target of
  // 10 and 9 bytes so far, a two-byte piece makes 11. About one text in ten is made empty on
  // purpose.
  std::string text(bool wide, unsigned maxLen) {
    std::string s;
    // The first twelve pieces are single ASCII bytes and the last four take two bytes, so a narrow
    // text draws only from the first twelve. A new piece has to go into the right group, and the
    // 12 and 16 here and in the patterns have to follow.
    const unsigned len = chance(10) ? 0 : pick(maxLen + 1);
    const unsigned pieces = wide ? 16 : 12;
    while (s.size() < len) s += kPieces[pick(pieces)];
    return s;
  }
  // Doubles with short binary fractions: sums and products stay exact.
  double real() { return between(-400, 400) / 4.0; }
};

// A table as both engines hold it.
struct Column {
  const char* name;
  int type;
};
// The order matters beyond this table: insert() binds SQLite's parameters by position, and
// theirs() reads columns 1 and 2 as integers, 3 and 4 as doubles, 5 and 6 as text.
const Column kColumns[] = {{"id", kMdbInt32}, {"a", kMdbInt32}, {"b", kMdbInt32}, {"x", kMdbDouble},
                           {"y", kMdbDouble}, {"s", kMdbText},  {"u", kMdbText}};
constexpr int kColumnCount = 7;

// A column whose flag is set still carries a value. The flag decides, through an indicator for the
// engine and through a NULL binding for SQLite.
struct Row {
  int id, a, b;
  double x, y;
  std::string s, u;
  // NULL flags of a, b, x, y, s, u.
  bool null[6] = {false, false, false, false, false, false};
};

class Differential : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_ = envNumber(
        "MDB_DIFF_SEED",
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    cases_ = envNumber("MDB_DIFF_CASES", 4000);
    std::printf("differential seed %u (MDB_DIFF_SEED=%u reproduces), %u cases\n", seed_, seed_,
                cases_);
    session_ = cli_create(("diff" + std::to_string(seed_)).c_str(), nullptr, 0, 0, 0, 0, 0, 0);
    ASSERT_GE(session_, 0);
    ASSERT_EQ(sqlite3_open(":memory:", &lite_), SQLITE_OK);
    exec("pragma case_sensitive_like = on");  // PostgreSQL's LIKE
  }
  // Runs even when an assertion in SetUp failed. SQLite accepts a null handle here, and a handle
  // from a failed open must be closed as well.
  void TearDown() override {
    cli_close(session_);
    sqlite3_close(lite_);
  }
  // A failed ASSERT leaves only the function it stands in, so the caller carries on after the
  // failure is recorded. The same holds for createTable(), insert() and removeWhere(), which must
  // return void for ASSERT to compile.
  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(lite_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << sql << ": " << (err ? err : "");
  }

  void createTable(Gen& g, const std::string& name) {
    FieldDescriptor f[kColumnCount];
    std::string ddl = "create table " + name + "(";
    for (int i = 0; i < kColumnCount; ++i) {
      // The second field is drawn from 0 to 3 for each column and has no counterpart in SQLite's
      // DDL, so whatever it selects must not change which rows a query returns.
      f[i] = {kColumns[i].type, static_cast<int>(g.pick(4)), kColumns[i].name, nullptr, nullptr};
      ddl += std::string(i ? "," : "") + kColumns[i].name +
             (kColumns[i].type == kMdbText     ? " text"
              : kColumns[i].type == kMdbDouble ? " real"
                                               : " integer");
    }
    ASSERT_EQ(cli_create_table(session_, name.c_str(), kColumnCount, f), kMdbOk);
    exec(ddl + ")");
  }

  Row randomRow(Gen& g) {
    Row r;
    // Ids run on through all tables of a test and are never reused, even after removals. The ORDER
    // BY built in tail() is total only because of this.
    r.id = nextId_++;
    r.a = g.between(-20, 20);
    r.b = g.between(-1000, 1000);
    r.x = g.real();
    // Extra zeros give y many equal values, which real() alone would rarely produce with its 801
    // possible results.
    r.y = g.chance(20) ? 0.0 : g.real();
    // About three rows in a hundred get a long s. The longest is 1986 + 14 = 2000 bytes, while the
    // others stay within 14.
    r.s =
        g.chance(3) ? std::string(g.between(13, 1986), 'L') + g.text(false, 14) : g.text(false, 14);
    r.u = g.text(true, 10);
    for (bool& n : r.null) n = g.chance(12);
    return r;
  }

  void insert(const std::string& table, const Row& r) {
    const int st = cli_statement(session_, ("insert into " + table).c_str());
    ASSERT_GE(st, 0);
    // The engine is given addresses, so the values are copied out of the const row into locals
    // that live until cli_insert() has run.
    int id = r.id, a = r.a, b = r.b;
    double x = r.x, y = r.y;
    std::vector<char> s(r.s.begin(), r.s.end()), u(r.u.begin(), r.u.end());
    // No length is passed with a text, so the terminator has to be part of the buffer.
    s.push_back('\0');
    u.push_back('\0');
    int ind[6];
    for (int i = 0; i < 6; ++i) ind[i] = r.null[i] ? kMdbNullValue : 0;
    // id gets no indicator because it is never NULL; ind[0] to ind[5] belong to the six columns
    // after it.
    cli_column(st, "id", kMdbInt32, nullptr, &id);
    cli_column(st, "a", kMdbInt32, &ind[0], &a);
    cli_column(st, "b", kMdbInt32, &ind[1], &b);
    cli_column(st, "x", kMdbDouble, &ind[2], &x);
    cli_column(st, "y", kMdbDouble, &ind[3], &y);
    cli_column(st, "s", kMdbText, &ind[4], s.data());
    cli_column(st, "u", kMdbText, &ind[5], u.data());
    ASSERT_EQ(cli_insert(st, nullptr), kMdbOk);
    cli_free(st);
    sqlite3_stmt* ls = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(lite_, ("insert into " + table + " values(?,?,?,?,?,?,?)").c_str(),
                                 -1, &ls, nullptr),
              SQLITE_OK);
    sqlite3_bind_int(ls, 1, r.id);
    sqlite3_bind_int(ls, 2, r.a);
    sqlite3_bind_int(ls, 3, r.b);
    sqlite3_bind_double(ls, 4, r.x);
    sqlite3_bind_double(ls, 5, r.y);
    // SQLITE_TRANSIENT makes SQLite take its own copy, and -1 makes it read up to the terminator.
    sqlite3_bind_text(ls, 6, r.s.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ls, 7, r.u.c_str(), -1, SQLITE_TRANSIENT);
    // Binding again replaces the value bound above. Parameters count from 1 and the first is id,
    // so null[0], the flag of a, belongs to parameter 2.
    for (int i = 0; i < 6; ++i) {
      if (r.null[i]) sqlite3_bind_null(ls, i + 2);
    }
    ASSERT_EQ(sqlite3_step(ls), SQLITE_DONE);
    sqlite3_finalize(ls);
  }

  // ---- the condition grammar. Every compound operand is parenthesised, so
  // the engines' differing precedence rules (|| above all in SQLite) never
  // matter here; precedence has its own unit tests.
  std::string intLit(Gen& g) { return std::to_string(g.between(-30, 30)); }
  std::string realLit(Gen& g) {
    char buf[32];
    // Two decimals lose nothing because real() yields quarters: -13 / 4.0 is written as -3.25 and
    // reads back as the same double.
    std::snprintf(buf, sizeof buf, "%.2f", g.real());
    return buf;
  }
  std::string textLit(Gen& g) {
    std::string t = g.text(g.chance(50), 4);
    std::string q = "'";
    for (char c : t) q += c == '\'' ? std::string("''") : std::string(1, c);
    return q + "'";
  }

  // A numeric expression whose value stays within `bound` in magnitude, so
  // int32 arithmetic never overflows (PostgreSQL would fail where SQLite
  // widens). `integer` tells whether it is an integer.
  std::string num(Gen& g, int depth, std::int64_t& bound, bool& integer) {
    // At depth 0 or below only the four leaf forms are drawn, which is what ends the recursion.
    // Callers may pass a negative depth, as cond() does when it hands on depth - 1.
    const unsigned k = depth <= 0 ? g.pick(4) : g.pick(11);
    switch (k) {
      case 0:
        bound = 20;
        integer = true;
        return "a";
      case 1:
        bound = 1000;
        integer = true;
        return g.chance(50) ? "b" : "id";
      case 2:
        bound = 100;
        integer = false;
        return g.chance(50) ? "x" : "y";
      case 3:
        if (g.chance(60)) {
          bound = 30;
          integer = true;
          return intLit(g);
        }
        bound = 100;
        integer = false;
        return realLit(g);
      case 4:
      case 5: {  // + or -
        std::int64_t b1, b2;
        bool i1, i2;
        const std::string l = num(g, depth - 1, b1, i1), r = num(g, depth - 1, b2, i2);
        // The bounds are added for a difference too, since l - r is largest when the two have
        // opposite signs.
        bound = b1 + b2;
        integer = i1 && i2;
        // The spaces around the operator are needed: with a negative literal on the right,
        // \"a--5\" would start an SQL comment, while \"a - -5\" subtracts.
        return "(" + l + (g.chance(50) ? " + " : " - ") + r + ")";
      }
      case 6: {  // *
        std::int64_t b1, b2;
        bool i1, i2;
        const std::string l = num(g, depth - 1, b1, i1), r = num(g, depth - 1, b2, i2);
        // A product that could grow too large is dropped and its left operand stands alone. Bounds
        // of 1000 and 1000 give 1000000 and pass; multiplying that by another 1000 would exceed
        // the cap. The right operand's draws are spent either way.
        if (b1 * b2 > 40000000) {
          bound = b1;
          integer = i1;
          return l;
        }
        bound = b1 * b2;
        integer = i1 && i2;
        return "(" + l + " * " + r + ")";
      }
      case 7: {  // / or % by a non-zero literal
        std::int64_t b1;
        bool i1;
        const std::string l = num(g, depth - 1, b1, i1);
        // The divisor lies in 1 to 7 with either sign, so it is never 0 and its magnitude is at
        // least 1. Neither the quotient nor the remainder can then exceed the left operand's
        // bound.
        int d = g.between(1, 7) * (g.chance(30) ? -1 : 1);
        bound = b1;
        integer = i1;
        // Only integers get %, because PostgreSQL has no such operator for doubles and SQLite
        // would convert them to integers first.
        if (i1 && g.chance(40)) return "(" + l + " % " + std::to_string(d) + ")";
        return "(" + l + " / " + std::to_string(d) + ")";
      }
      case 8: {
        std::int64_t b1;
        bool i1;
        const std::string e = num(g, depth - 1, b1, i1);
        bound = b1;
        integer = i1;
        // The inner parentheses keep the minus apart from a negative literal: -(-5) is a number,
        // but --5 would be a comment.
        return g.chance(50) ? "(-(" + e + "))" : "abs(" + e + ")";
      }
      case 9:
        if (g.chance(30)) {
          bound = 20;
          integer = true;
          return "coalesce(a, " + intLit(g) + ")";
        }
        bound = 2000;
        integer = true;
        return "length(" + text(g, depth - 1) + ")";
      default: {
        std::int64_t b1;
        bool i1;
        const std::string e = num(g, depth - 1, b1, i1);
        bound = b1;
        integer = i1;
        return "coalesce(null, " + e + ")";
      }
    }
  }
  std::string num(Gen& g, int depth) {
    std::int64_t b;
    bool i;
    return num(g, depth, b, i);
  }

  std::string text(Gen& g, int depth) {
    const unsigned k = depth <= 0 ? g.pick(3) : g.pick(9);
    switch (k) {
      case 0: return "s";
      case 1: return "u";
      case 2: return textLit(g);
      // SQLite's built-in upper and lower change ASCII letters only. u also holds two-byte
      // letters, so the engines agree only if ours leaves those alone.
      case 3: return (g.chance(50) ? "upper(" : "lower(") + text(g, depth - 1) + ")";
      // Start 0 lies before the first character and uses up one of the length, so substr('abc', 0,
      // 2) is 'a'. Negative starts are not drawn: SQLite counts them from the end of the text,
      // PostgreSQL does not.
      case 4:
        return "substr(" + text(g, depth - 1) + ", " + std::to_string(g.between(0, 5)) + ", " +
               std::to_string(g.between(0, 6)) + ")";
      case 5: return "substr(" + text(g, depth - 1) + ", " + std::to_string(g.between(1, 4)) + ")";
      case 6: return "trim(" + text(g, depth - 1) + ")";
      case 7: return "(" + text(g, depth - 1) + " || " + text(g, depth - 1) + ")";
      default: return "coalesce(null, " + text(g, depth - 1) + ")";
    }
  }

  // No piece is a backslash, and none should be added without care: PostgreSQL's LIKE takes it as
  // the escape character by default, while SQLite's has none unless ESCAPE names one.
  std::string pattern(Gen& g) {
    std::string p;
    const unsigned n = g.pick(5);
    for (unsigned i = 0; i < n; ++i) {
      const unsigned k = g.pick(6);
      if (k == 0) p += "%";
      else if (k == 1) p += "_";
      else p += kPieces[g.pick(16)];
    }
    if (g.chance(50)) p = "%" + p;
    if (g.chance(50)) p += "%";
    std::string q = "'";
    for (char c : p) q += c == '\'' ? std::string("''") : std::string(1, c);
    return q + "'";
  }

  const char* cmp(Gen& g) {
    static const char* const ops[] = {"=", "<>", "<", "<=", ">", ">=", "!="};
    return ops[g.pick(7)];
  }

  std::string cond(Gen& g, int depth) {
    // The first six forms hold no condition inside them, so depth 0 ends the recursion here as it
    // does in num() and text().
    const unsigned k = depth <= 0 ? g.pick(6) : g.pick(13);
    switch (k) {
      case 0:
      case 1: return "(" + num(g, depth - 1) + ") " + cmp(g) + " (" + num(g, depth - 1) + ")";
      case 2: return "(" + text(g, depth - 1) + ") " + cmp(g) + " (" + text(g, depth - 1) + ")";
      case 3: {  // a column against a literal: the indexes' favourite
        static const char* const cols[] = {"id", "a", "b", "x", "y"};
        const char* c = cols[g.pick(5)];
        return std::string(c) + " " + cmp(g) + " " + (g.chance(70) ? intLit(g) : realLit(g));
      }
      case 4: {
        std::string list;
        const unsigned n = 1 + g.pick(4);
        const bool textual = g.chance(30);
        for (unsigned i = 0; i < n; ++i) {
          if (i) list += ", ";
          // A NULL item turns a miss into NULL instead of false, so \"a not in (1, null)\" selects
          // no row at all. List and left side are kept both textual or both numeric.
          if (g.chance(10)) list += "null";
          else list += textual ? textLit(g) : (g.chance(70) ? intLit(g) : num(g, depth - 1));
        }
        const std::string left =
            textual ? (g.chance(50) ? "s" : "u") : (g.chance(50) ? "a" : num(g, depth - 1));
        return "(" + left + (g.chance(25) ? ") not in (" : ") in (") + list + ")";
      }
      case 5:
        return std::string(g.chance(50) ? "s" : "u") + (g.chance(25) ? " not like " : " like ") +
               pattern(g);
      case 6:
        // The two limits are drawn independently, so the lower one may exceed the upper. Such a
        // range is empty, and its negation holds for all non-NULL operands.
        return "(" + num(g, depth - 1) + (g.chance(25) ? ") not between (" : ") between (") +
               num(g, depth - 1) + ") and (" + num(g, depth - 1) + ")";
      case 7:
      case 8: return "(" + cond(g, depth - 1) + ") and (" + cond(g, depth - 1) + ")";
      case 9: return "(" + cond(g, depth - 1) + ") or (" + cond(g, depth - 1) + ")";
      case 10: return "not (" + cond(g, depth - 1) + ")";
      case 11: {
        static const char* const cols[] = {"a", "b", "x", "y", "s", "u"};
        const unsigned k2 = g.pick(4);
        const std::string e = k2 == 0   ? "coalesce(null, " + num(g, depth - 1) + ")"
                              : k2 == 1 ? "null"
                              : k2 == 2 ? std::string(cols[g.pick(6)])
                                        : "(" + text(g, depth - 1) + ")";
        return "(" + e + (g.chance(50) ? ") is null" : ") is not null");
      }
      default:
        // A comparison with null yields NULL, which selects nothing and still selects nothing
        // under the NOT that an outer condition may add.
        return "(" + num(g, depth - 1) + ") " + cmp(g) + " " + (g.chance(50) ? "null" : intLit(g));
    }
  }

  // One column against constants, in the forms a scan tests without the
  // expression tree: comparisons either way round, IN lists (NULL items
  // too), BETWEEN, LIKE with a literal prefix, IS [NOT] NULL.
  std::string simple(Gen& g) {
    static const char* const numbers[] = {"id", "a", "b", "x", "y"};
    const char* num = numbers[g.pick(5)];
    const char* txt = g.chance(50) ? "s" : "u";
    const auto numLit = [&] { return g.chance(60) ? intLit(g) : realLit(g); };
    switch (g.pick(8)) {
      case 0: return std::string(num) + " " + cmp(g) + " " + numLit();
      // With the constant on the left the operator has to be mirrored, not negated: 5 < a means a
      // > 5.
      case 1: return numLit() + " " + cmp(g) + " " + num;
      case 2: return std::string(txt) + " " + cmp(g) + " " + textLit(g);
      case 3: {
        const bool textual = g.chance(30);
        std::string list;
        for (unsigned i = 0, n = 1 + g.pick(10); i < n; ++i) {
          if (i) list += ", ";
          list += g.chance(8) ? "null" : (textual ? textLit(g) : numLit());
        }
        return std::string(textual ? txt : num) + (g.chance(30) ? " not in (" : " in (") + list +
               ")";
      }
      case 4:
        // With a null lower limit the result is false above the upper limit and NULL elsewhere, so
        // no row may be selected.
        return std::string(num) + " between " + (g.chance(5) ? "null" : numLit()) + " and " +
               numLit();
      case 5: {
        std::string p;
        for (unsigned i = 0, n = g.pick(4); i < n; ++i) p += kPieces[g.pick(16)];
        // A doubled % must match just as a single one does. Without either, the pattern may be a
        // plain text, or an empty one that matches only the empty text.
        if (g.chance(80)) p += g.chance(30) ? "%%" : "%";
        std::string q = "'";
        for (char c : p) q += c == '\'' ? std::string("''") : std::string(1, c);
        return std::string(txt) + (g.chance(25) ? " not like " : " like ") + q + "'";
      }
      case 6: {
        static const char* const cols[] = {"id", "a", "b", "x", "y", "s", "u"};
        // id is among the columns although it is never NULL, so the test then selects either no
        // rows or all of them.
        return std::string(cols[g.pick(7)]) + (g.chance(50) ? " is null" : " is not null");
      }
      default: return std::string(num) + " " + cmp(g) + " null";
    }
  }
  // A conjunction of those, now and then with a condition of any form
  // after them, which the evaluator then tests on the rows they keep.
  std::string conjunction(Gen& g) {
    std::string c = "(" + simple(g) + ")";
    for (unsigned i = 0, n = g.pick(4); i < n; ++i) c += " and (" + simple(g) + ")";
    if (g.chance(20)) c += " and (" + cond(g, 1) + ")";
    return c;
  }

  // Ends each ORDER BY with id, which is unique, so the order is total.
  // `sqliteTail` gets the same keys with NULLs placed as PostgreSQL places
  // them (last ascending, first descending), which SQLite must be told.
  std::string tail(Gen& g, bool& ordered, std::string& sqliteTail) {
    std::string t;
    sqliteTail.clear();
    ordered = g.chance(40);
    if (ordered) {
      static const char* const keys[] = {"a", "b", "x", "y", "s", "u", "id"};
      t = " order by ";
      sqliteTail = t;
      const unsigned n = g.pick(3);
      for (unsigned i = 0; i < n; ++i) {
        const std::string key = keys[g.pick(7)];
        const bool desc = g.chance(50);
        t += key + (desc ? " desc, " : ", ");
        // SQLite treats NULL as smaller than any value, which would put it first ascending and
        // last descending, the reverse of what is wanted here. The final id key needs no such
        // clause.
        sqliteTail += key + (desc ? " desc nulls first, " : " nulls last, ");
      }
      const std::string last = g.chance(50) ? "id desc" : "id";
      t += last;
      sqliteTail += last;
    }
    if (ordered && g.chance(50)) {  // without a total order the rows kept are arbitrary
      std::string limit = " limit " + std::to_string(g.pick(20));
      if (g.chance(40)) limit += " offset " + std::to_string(g.pick(10));
      t += limit;
      sqliteTail += limit;
    }
    return t;
  }

  // Rows as "id|a|b|x|y|s|u" with NULL as "~", read back through
  // indicators.
  static std::string number(double d) {
    char buf[40];
    // Seventeen significant digits tell any two different doubles apart, so comparing the strings
    // amounts to comparing the values exactly.
    std::snprintf(buf, sizeof buf, "%.17g", d);
    return buf;
  }
  std::vector<std::string> ours(const std::string& sql, int& code) {
    std::vector<std::string> rows;
    const int st = cli_statement(session_, sql.c_str());
    if (st < 0) {
      code = st;
      return rows;
    }
    int id = 0, a = 0, b = 0, ind[6];
    double x = 0, y = 0;
    char s[kMdbMaxText + 1], u[kMdbMaxText + 1];
    cli_column(st, "id", kMdbInt32, nullptr, &id);
    cli_column(st, "a", kMdbInt32, &ind[0], &a);
    cli_column(st, "b", kMdbInt32, &ind[1], &b);
    cli_column(st, "x", kMdbDouble, &ind[2], &x);
    cli_column(st, "y", kMdbDouble, &ind[3], &y);
    cli_column(st, "s", kMdbText, &ind[4], s);
    cli_column(st, "u", kMdbText, &ind[5], u);
    code = cli_fetch(st, 0);
    if (code >= 0) {
      while (cli_get_next(st) == kMdbOk) {
        const std::string values[6] = {
            std::to_string(a), std::to_string(b), number(x), number(y), s, u};
        // Neither \"|\" nor \"~\" occurs in kPieces, so a text can't be mistaken for a separator
        // or for NULL. A new piece must not break this.
        std::string row = std::to_string(id);
        for (int i = 0; i < 6; ++i)
          row += "|" + (ind[i] == kMdbNullValue ? std::string("~") : values[i]);
        rows.push_back(row);
      }
    }
    cli_free(st);
    return rows;
  }
  std::vector<std::string> theirs(const std::string& sql, int& code) {
    std::vector<std::string> rows;
    sqlite3_stmt* st = nullptr;
    code = sqlite3_prepare_v2(lite_, sql.c_str(), -1, &st, nullptr);
    if (code != SQLITE_OK) return rows;
    // `code` keeps the status that ended the loop. SQLITE_DONE becomes SQLITE_OK below, and an
    // error in the middle of the rows reaches the caller unchanged.
    while ((code = sqlite3_step(st)) == SQLITE_ROW) {
      std::string row = std::to_string(sqlite3_column_int(st, 0));
      for (int i = 1; i <= 6; ++i) {
        row += "|";
        if (sqlite3_column_type(st, i) == SQLITE_NULL) {
          row += "~";
        } else if (i <= 2) {
          row += std::to_string(sqlite3_column_int(st, i));
        } else if (i <= 4) {
          row += number(sqlite3_column_double(st, i));
        } else {
          row += reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        }
      }
      rows.push_back(row);
    }
    if (code == SQLITE_DONE) code = SQLITE_OK;
    sqlite3_finalize(st);
    return rows;
  }

  // Runs one select in both engines; false (with the failure added) when
  // the engine refuses it or the rows differ.
  bool sameRows(Gen& g, const std::string& name, const std::string& where) {
    bool ordered = false;
    std::string sqliteRest;
    const std::string rest = tail(g, ordered, sqliteRest);
    const std::string sql = "select * from " + name + " where " + where + rest;
    int ourCode = 0, theirCode = 0;
    std::vector<std::string> a = ours(sql, ourCode);
    std::vector<std::string> b = theirs(
        "select id, a, b, x, y, s, u from " + name + " where " + where + sqliteRest, theirCode);
    // An error from SQLite is a failure too: it means the generator drew something outside the
    // common SQL, so nothing can be said about the engine.
    EXPECT_EQ(theirCode, SQLITE_OK) << sql << ": " << sqlite3_errmsg(lite_);
    if (theirCode != SQLITE_OK) return false;
    if (ourCode < 0) {
      ADD_FAILURE() << "engine refused (" << ourCode << "): " << sql;
      return false;
    }
    // Without ORDER BY either engine may return rows in any order, so both lists are sorted as
    // strings. Duplicates still count, since whole lists are compared.
    if (!ordered) {
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
    }
    if (a == b) return true;
    std::size_t first = 0;
    while (first < a.size() && first < b.size() && a[first] == b[first]) ++first;
    ADD_FAILURE() << "rows differ (" << a.size() << " vs SQLite " << b.size() << "): " << sql
                  << "\n  first difference: " << (first < a.size() ? a[first] : "(none)")
                  << "\n  SQLite:           " << (first < b.size() ? b[first] : "(none)");
    return false;
  }

  // Random tables of `minRows` and up, each asked `cases_ / tables` selects
  // whose conditions `where` draws, changed between them now and then.
  template <class Where>
  void compareTables(Gen& g, int tables, int minRows, int moreRows, Where where) {
    // Ten failed selects end both loops, which keeps one fault from flooding the log.
    unsigned done = 0, failures = 0;
    for (int t = 0; t < tables && failures < 10; ++t) {
      const std::string name = "t" + std::to_string(t);
      createTable(g, name);
      const int rows = minRows + static_cast<int>(g.pick(static_cast<unsigned>(moreRows)));
      for (int i = 0; i < rows; ++i) insert(name, randomRow(g));
      // SQLite commits each insert by itself, but the engine's rows stay in an open transaction.
      // Without this commit, the rollback in removeWhere() would also undo the inserts, and the
      // tables would part.
      ASSERT_EQ(cli_commit(session_), kMdbOk);
      // The division drops the remainder: 4000 cases over 3 tables make 1333 each, 3999 in all.
      const unsigned perTable = cases_ / static_cast<unsigned>(tables);
      for (unsigned q = 0; q < perTable && failures < 10; ++q, ++done) {
        // First true at q = 99, then every hundred selects, so a table asked 1000 selects is
        // changed ten times.
        if (q % 100 == 99) {  // change the table between queries
          removeWhere(name, cond(g, 1), !g.chance(25));
          for (int i = g.pick(30); i > 0; --i) insert(name, randomRow(g));
          ASSERT_EQ(cli_commit(session_), kMdbOk);
        }
        if (!sameRows(g, name, where(g))) ++failures;
      }
    }
    std::printf("%u cases compared\n", done);
  }

  // Removes the rows a condition selects from both, or (rolled back) only
  // pretends to.
  void removeWhere(const std::string& table, const std::string& c, bool keep) {
    const int st = cli_statement(session_, ("select * from " + table + " where " + c).c_str());
    ASSERT_GE(st, 0) << c;
    ASSERT_GE(cli_fetch(st, 1), 0) << c;
    ASSERT_EQ(cli_remove(st), kMdbOk);
    cli_free(st);
    if (keep) {
      exec("delete from " + table + " where " + c);
      ASSERT_EQ(cli_commit(session_), kMdbOk);
    } else {
      // SQLite is not touched in this branch. The selects that follow check that the rollback
      // brought back every removed row.
      ASSERT_EQ(cli_abort(session_), kMdbOk);
    }
  }

  unsigned seed_ = 0, cases_ = 0;
  int session_ = -1;
  sqlite3* lite_ = nullptr;
  int nextId_ = 0;
};

TEST_F(Differential, BothEnginesSelectTheSameRows) {
  // Depths 0 to 3 mix single tests with nested ones, on tables that start with 100 to 399 rows.
  Gen g(seed_);
  compareTables(g, 4, 100, 300,
                [this](Gen& gen) { return cond(gen, static_cast<int>(gen.pick(4))); });
}

// Conditions that scans test in blocks of rows, on tables of a few thousand
// rows, so that blocks are full, part full and holed by removals.
TEST_F(Differential, ConjunctionsOfColumnTestsSelectTheSameRows) {
  // The shifted seed gives this test a different sequence from the one above when MDB_DIFF_SEED
  // fixes both.
  Gen g(seed_ + 1);
  compareTables(g, 3, 1500, 2500, [this](Gen& gen) { return conjunction(gen); });
}

}  // namespace
