// The engine against its peers on the cache's workloads, in one binary so the
// figures come from one machine state: SQLite in memory, and a plain
// unordered_map as the physical floor of a point lookup.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/mdb_cli.h"

namespace {

constexpr int kLookupRows = 1000000;
constexpr int kBigRows = 1000000;
// Random keys, many more than the caches hold, so lookups are not all hits.
constexpr std::size_t kKeyCount = std::size_t(1) << 20;

// Row i of every table: id, grp, score, name (short: stored in the row),
// note (longer: stored out of line).
struct RowValues {
  int id;
  int grp;
  double score;
  char name[kMdbMaxText + 1];
  char note[kMdbMaxText + 1];
};

// The texts of every row, made once before anything is timed, so that a
// load measures the engine rather than snprintf.
struct RowTexts {
  std::vector<char> bytes;
  std::vector<std::uint32_t> nameAt, noteAt;
  std::vector<std::uint16_t> nameLength, noteLength;

  explicit RowTexts(int rows) {
    char text[64];
    for (int i = 0; i < rows; ++i) {
      nameAt.push_back(static_cast<std::uint32_t>(bytes.size()));
      const int name = std::snprintf(text, sizeof text, "name%07d", i);
      nameLength.push_back(static_cast<std::uint16_t>(name));
      bytes.insert(bytes.end(), text, text + name + 1);
      noteAt.push_back(static_cast<std::uint32_t>(bytes.size()));
      const int note = std::snprintf(text, sizeof text, "note for row %d of the set", i);
      noteLength.push_back(static_cast<std::uint16_t>(note));
      bytes.insert(bytes.end(), text, text + note + 1);
    }
  }
  const char* name(int i) const { return bytes.data() + nameAt[std::size_t(i)]; }
  const char* note(int i) const { return bytes.data() + noteAt[std::size_t(i)]; }
};

// Whether the curve goes on to 10,000,000 rows: unless
// QVMDB_BENCH_CURVE_10M=0 (each engine then takes most of a GiB, and the
// two loads about ten seconds).
bool curveTo10M() {
  const char* big = std::getenv("QVMDB_BENCH_CURVE_10M");
  return big == nullptr || std::strcmp(big, "0") != 0;
}

// The most rows a table of these benchmarks holds.
int mostRows() {
  const int most = kBigRows > kLookupRows ? kBigRows : kLookupRows;
  return curveTo10M() && most < 10000000 ? 10000000 : most;
}

const RowTexts& rowTexts() {
  static const RowTexts* texts = new RowTexts(mostRows());
  return *texts;
}

void makeNumbers(int i, RowValues& r) {
  r.id = i;
  r.grp = static_cast<int>((static_cast<unsigned>(i) * 2654435761u) % 100u);
  r.score = i * 0.5;
}

// Row i into the caller's buffers, as the engine's bound variables take it.
void makeRow(int i, RowValues& r) {
  makeNumbers(i, r);
  const RowTexts& texts = rowTexts();
  std::memcpy(r.name, texts.name(i), texts.nameLength[std::size_t(i)] + 1u);
  std::memcpy(r.note, texts.note(i), texts.noteLength[std::size_t(i)] + 1u);
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark set-up failed: %s\n", what);
    std::abort();
  }
}

// What the process holds now. Memory that earlier benchmarks freed stays
// resident in the C heap until trimmed, and a later one reusing it would
// look free of cost, so the heap is trimmed first.
long residentBytes() {
  malloc_trim(0);
  long pages = 0, resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * 4096;
}

// ---- mdb

struct MdbDb {
  int session = -1;
  explicit MdbDb(const char* name, int rows, int scoreFlags = 0) {
    session = cli_create(name, nullptr, 0, 0, 0, 0, 0, 0);
    check(session >= 0, "cli_create");
    createTable(scoreFlags);
    load(rows);
  }
  ~MdbDb() { cli_close(session); }
  void createTable(int scoreFlags) {
    FieldDescriptor f[] = {{kMdbInt32, kMdbHashIndex, "id", nullptr, nullptr},
                           {kMdbInt32, 0, "grp", nullptr, nullptr},
                           {kMdbDouble, scoreFlags, "score", nullptr, nullptr},
                           {kMdbText, 0, "name", nullptr, nullptr},
                           {kMdbText, 0, "note", nullptr, nullptr}};
    check(cli_create_table(session, "t", 5, f) == kMdbOk, "cli_create_table");
  }
  void load(int rows) {
    RowValues r{};
    const int st = cli_statement(session, "insert into t");
    check(st >= 0, "insert statement");
    cli_column(st, "id", kMdbInt32, nullptr, &r.id);
    cli_column(st, "grp", kMdbInt32, nullptr, &r.grp);
    cli_column(st, "score", kMdbDouble, nullptr, &r.score);
    cli_column(st, "name", kMdbText, nullptr, r.name);
    cli_column(st, "note", kMdbText, nullptr, r.note);
    for (int i = 0; i < rows; ++i) {
      makeRow(i, r);
      check(cli_insert(st, nullptr) == kMdbOk, "cli_insert");
    }
    cli_free(st);
    check(cli_commit(session) == kMdbOk, "commit");
  }
};

void bindAll(int st, RowValues& r) {
  cli_column(st, "id", kMdbInt32, nullptr, &r.id);
  cli_column(st, "grp", kMdbInt32, nullptr, &r.grp);
  cli_column(st, "score", kMdbDouble, nullptr, &r.score);
  cli_column(st, "name", kMdbText, nullptr, r.name);
  cli_column(st, "note", kMdbText, nullptr, r.note);
}

// ---- SQLite

// The key is either the table's INTEGER PRIMARY KEY (SQLite's fastest form:
// the table itself is the key's B-tree) or a column with a secondary index,
// as a table keyed by something other than a row number would have it.
enum class SqliteKey { Secondary = 0, IntegerPrimaryKey = 1 };

struct SqliteDb {
  sqlite3* db = nullptr;
  SqliteDb(int rows, bool scoreIndex, SqliteKey key) {
    check(sqlite3_open(":memory:", &db) == SQLITE_OK, "sqlite3_open");
    if (key == SqliteKey::IntegerPrimaryKey) {
      exec("create table t(id integer primary key, grp integer, score real, name text, note text)");
    } else {
      exec("create table t(id integer, grp integer, score real, name text, note text)");
      exec("create index t_id on t(id)");
    }
    if (scoreIndex) exec("create index t_score on t(score)");
    load(rows);
  }
  ~SqliteDb() { sqlite3_close(db); }
  void exec(const char* sql) {
    check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql);
  }
  void load(int rows) {
    exec("begin");
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, "insert into t values(?,?,?,?,?)", -1, &st, nullptr) == SQLITE_OK,
          "prepare insert");
    RowValues r{};
    const RowTexts& texts = rowTexts();
    for (int i = 0; i < rows; ++i) {
      // SQLite takes the texts where they are, with their lengths.
      makeNumbers(i, r);
      sqlite3_bind_int(st, 1, r.id);
      sqlite3_bind_int(st, 2, r.grp);
      sqlite3_bind_double(st, 3, r.score);
      sqlite3_bind_text(st, 4, texts.name(i), texts.nameLength[std::size_t(i)], SQLITE_STATIC);
      sqlite3_bind_text(st, 5, texts.note(i), texts.noteLength[std::size_t(i)], SQLITE_STATIC);
      check(sqlite3_step(st) == SQLITE_DONE, "insert step");
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    exec("commit");
  }
};

// Copies a text column into a caller's buffer, as the engine's bound
// variables get it: length known, one memcpy.
void copyText(sqlite3_stmt* st, int column, char* out) {
  const unsigned char* text = sqlite3_column_text(st, column);
  std::size_t length = static_cast<std::size_t>(sqlite3_column_bytes(st, column));
  if (length > kMdbMaxText) length = kMdbMaxText;
  if (text != nullptr) std::memcpy(out, text, length);
  out[text != nullptr ? length : 0] = '\0';
}

// Copies the current row the way the cache's callers need it.
void readRow(sqlite3_stmt* st, RowValues& r) {
  r.id = sqlite3_column_int(st, 0);
  r.grp = sqlite3_column_int(st, 1);
  r.score = sqlite3_column_double(st, 2);
  copyText(st, 3, r.name);
  copyText(st, 4, r.note);
}

// Random keys over the whole table. With `hot`, only 4096 distinct keys
// recur, so rows stay in the caches and the figures show processing cost
// rather than memory latency.
std::vector<int> lookupKeys(bool hot = false) {
  std::vector<int> keys(kKeyCount);
  std::mt19937 rng(42);
  for (int& k : keys) k = static_cast<int>(rng() % kLookupRows);
  if (hot) {
    for (std::size_t i = 4096; i < keys.size(); ++i) keys[i] = keys[i % 4096];
  }
  return keys;
}

// ---- (1) point lookup by hash-indexed key, the cache's hot path

// Every key is in the table: a lookup that finds no row failed, and ends the
// benchmark with an error rather than counting as a read.
bool lookedUp(benchmark::State& state, bool found) {
  if (found) return true;
  state.SkipWithError("a lookup found no row");
  return false;
}

// With commit:1 each lookup ends with a commit, as the cache's result set
// ends its read: the hold is then taken again by every fetch.
void BM_PointLookup_Mdb(benchmark::State& state) {
  MdbDb db("bench_lookup", kLookupRows);
  const std::vector<int> keys = lookupKeys(state.range(0) != 0);
  const bool commitEach = state.range(1) != 0;
  RowValues r{};
  char sql[128];
  std::size_t k = 0;
  for (auto _ : state) {
    std::snprintf(sql, sizeof sql, "select * from t where id=%d", keys[k++ & (kKeyCount - 1)]);
    const int st = cli_statement(db.session, sql);
    bindAll(st, r);
    cli_fetch(st, 0);
    const int found = cli_get_next(st);
    cli_free(st);
    if (commitEach) cli_commit(db.session);
    benchmark::DoNotOptimize(r);
    if (!lookedUp(state, found == kMdbOk)) break;
  }
  check(r.id >= 0 && r.id < kLookupRows, "looked-up row");
}
BENCHMARK(BM_PointLookup_Mdb)
    ->ArgNames({"hot", "commit"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->UseRealTime();

// The same lookups through one statement prepared with a parameter, its
// columns bound once: each read sets the key and fetches.
void BM_PointLookup_MdbReused(benchmark::State& state) {
  MdbDb db("bench_lookup_reused", kLookupRows);
  const std::vector<int> keys = lookupKeys(state.range(0) != 0);
  const bool commitEach = state.range(1) != 0;
  RowValues r{};
  int key = 0;
  const int st = cli_statement(db.session, "select * from t where id = :id");
  check(st >= 0, "parameter statement");
  bindAll(st, r);
  check(cli_parameter(st, "id", kMdbInt32, nullptr, &key) == kMdbOk, "cli_parameter");
  std::size_t k = 0;
  for (auto _ : state) {
    key = keys[k++ & (kKeyCount - 1)];
    cli_fetch(st, 0);
    const int found = cli_get_next(st);
    if (commitEach) cli_commit(db.session);
    benchmark::DoNotOptimize(r);
    if (!lookedUp(state, found == kMdbOk)) break;
  }
  cli_free(st);
  check(r.id >= 0 && r.id < kLookupRows, "looked-up row");
}
BENCHMARK(BM_PointLookup_MdbReused)
    ->ArgNames({"hot", "commit"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->UseRealTime();

void BM_PointLookup_SqlitePrepareEach(benchmark::State& state) {
  SqliteDb db(kLookupRows, false, static_cast<SqliteKey>(state.range(0)));
  const std::vector<int> keys = lookupKeys();
  RowValues r{};
  char sql[128];
  std::size_t k = 0;
  for (auto _ : state) {
    std::snprintf(sql, sizeof sql, "select * from t where id=%d", keys[k++ & (kKeyCount - 1)]);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db.db, sql, -1, &st, nullptr);
    const bool found = sqlite3_step(st) == SQLITE_ROW;
    if (found) readRow(st, r);
    sqlite3_finalize(st);
    benchmark::DoNotOptimize(r);
    if (!lookedUp(state, found)) break;
  }
}
BENCHMARK(BM_PointLookup_SqlitePrepareEach)->ArgName("ipk")->Arg(0)->Arg(1)->UseRealTime();

void BM_PointLookup_SqliteReusePrepared(benchmark::State& state) {
  SqliteDb db(kLookupRows, false, static_cast<SqliteKey>(state.range(0)));
  const std::vector<int> keys = lookupKeys(state.range(1) != 0);
  RowValues r{};
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db.db, "select * from t where id=?", -1, &st, nullptr);
  std::size_t k = 0;
  for (auto _ : state) {
    sqlite3_bind_int(st, 1, keys[k++ & (kKeyCount - 1)]);
    const bool found = sqlite3_step(st) == SQLITE_ROW;
    if (found) readRow(st, r);
    sqlite3_reset(st);
    benchmark::DoNotOptimize(r);
    if (!lookedUp(state, found)) break;
  }
  sqlite3_finalize(st);
}
BENCHMARK(BM_PointLookup_SqliteReusePrepared)
    ->ArgNames({"ipk", "hot"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->UseRealTime();

// ---- (6) the floor: a hash map find and copying the fields out

struct FloorRow {
  int id;
  int grp;
  double score;
  std::string name;
  std::string note;
};

void BM_PointLookup_UnorderedMapFloor(benchmark::State& state) {
  std::unordered_map<int, FloorRow> map;
  RowValues r{};
  for (int i = 0; i < kLookupRows; ++i) {
    makeRow(i, r);
    map.emplace(i, FloorRow{r.id, r.grp, r.score, r.name, r.note});
  }
  const std::vector<int> keys = lookupKeys(state.range(0) != 0);
  std::size_t k = 0;
  for (auto _ : state) {
    auto it = map.find(keys[k++ & (kKeyCount - 1)]);
    if (!lookedUp(state, it != map.end())) break;
    {
      const FloorRow& f = it->second;
      r.id = f.id;
      r.grp = f.grp;
      r.score = f.score;
      std::memcpy(r.name, f.name.c_str(), f.name.size() + 1);
      std::memcpy(r.note, f.note.c_str(), f.note.size() + 1);
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PointLookup_UnorderedMapFloor)->ArgName("hot")->Arg(0)->Arg(1)->UseRealTime();

// ---- (2) 100 rows through the ordered index

void BM_Range100_Mdb(benchmark::State& state) {
  MdbDb db("bench_range", kLookupRows, kMdbOrderedIndex);
  const std::vector<int> keys = lookupKeys();
  RowValues r{};
  char sql[160];
  std::size_t k = 0;
  long rows = 0;
  for (auto _ : state) {
    const int from = keys[k++ & (kKeyCount - 1)] % (kLookupRows - 100);
    std::snprintf(sql, sizeof sql, "select * from t where score between %.1f and %.1f", from * 0.5,
                  (from + 99) * 0.5);
    const int st = cli_statement(db.session, sql);
    bindAll(st, r);
    cli_fetch(st, 0);
    while (cli_get_next(st) == kMdbOk) ++rows;
    cli_free(st);
  }
  state.counters["rows/query"] =
      static_cast<double>(rows) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Range100_Mdb)->UseRealTime();

void BM_Range100_SqliteReusePrepared(benchmark::State& state) {
  SqliteDb db(kLookupRows, true, SqliteKey::IntegerPrimaryKey);
  const std::vector<int> keys = lookupKeys();
  RowValues r{};
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db.db, "select * from t where score between ? and ?", -1, &st, nullptr);
  std::size_t k = 0;
  long rows = 0;
  for (auto _ : state) {
    const int from = keys[k++ & (kKeyCount - 1)] % (kLookupRows - 100);
    sqlite3_bind_double(st, 1, from * 0.5);
    sqlite3_bind_double(st, 2, (from + 99) * 0.5);
    while (sqlite3_step(st) == SQLITE_ROW) {
      readRow(st, r);
      ++rows;
    }
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  state.counters["rows/query"] =
      static_cast<double>(rows) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Range100_SqliteReusePrepared)->UseRealTime();

// ---- (3) a condition no index answers, over 1,000,000 rows

const char* const kScanSql = "select * from t where grp = 17 and score >= 1000.0";

void BM_Scan1M_Mdb(benchmark::State& state) {
  static MdbDb* db = new MdbDb("bench_scan", kBigRows);
  RowValues r{};
  long rows = 0;
  for (auto _ : state) {
    const int st = cli_statement(db->session, kScanSql);
    bindAll(st, r);
    cli_fetch(st, 0);
    while (cli_get_next(st) == kMdbOk) ++rows;
    cli_free(st);
  }
  state.counters["rows/query"] =
      static_cast<double>(rows) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Scan1M_Mdb)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Scan1M_Sqlite(benchmark::State& state) {
  static SqliteDb* secondary = new SqliteDb(kBigRows, false, SqliteKey::Secondary);
  static SqliteDb* rowid = new SqliteDb(kBigRows, false, SqliteKey::IntegerPrimaryKey);
  SqliteDb* db = state.range(0) != 0 ? rowid : secondary;
  RowValues r{};
  long rows = 0;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db->db, kScanSql, -1, &st, nullptr);
  for (auto _ : state) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      readRow(st, r);
      ++rows;
    }
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  state.counters["rows/query"] =
      static_cast<double>(rows) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Scan1M_Sqlite)
    ->ArgName("ipk")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- (4) 1,000,000 inserts in one transaction, key index present

void BM_BulkInsert1M_Mdb(benchmark::State& state) {
  rowTexts();
  int n = 0;
  for (auto _ : state) {
    const std::string name = "bench_bulk" + std::to_string(n++);
    MdbDb db(name.c_str(), kBigRows);
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(kBigRows) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BulkInsert1M_Mdb)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_BulkInsert1M_Sqlite(benchmark::State& state) {
  rowTexts();
  for (auto _ : state) {
    SqliteDb db(kBigRows, false, static_cast<SqliteKey>(state.range(0)));
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(kBigRows) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BulkInsert1M_Sqlite)
    ->ArgName("ipk")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// ---- (5) memory for 1,000,000 rows of five columns, key index present.
// "bytes" is what the engine says it holds (cli_table_memory, or
// sqlite3_memory_used's growth); "rss" is the process's resident growth.

void BM_Memory1M_Mdb(benchmark::State& state) {
  rowTexts();  // made before, so not counted
  for (auto _ : state) {
    const long before = residentBytes();
    MdbDb db("bench_memory", kBigRows);
    const long after = residentBytes();
    state.counters["bytes"] = static_cast<double>(cli_table_memory(db.session, "t"));
    state.counters["rss"] = static_cast<double>(after - before);
  }
}
BENCHMARK(BM_Memory1M_Mdb)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_Memory1M_Sqlite(benchmark::State& state) {
  rowTexts();  // made before, so not counted
  for (auto _ : state) {
    const long before = residentBytes();
    const sqlite3_int64 heapBefore = sqlite3_memory_used();
    SqliteDb db(kBigRows, false, static_cast<SqliteKey>(state.range(0)));
    const long after = residentBytes();
    state.counters["bytes"] = static_cast<double>(sqlite3_memory_used() - heapBefore);
    state.counters["rss"] = static_cast<double>(after - before);
  }
}
BENCHMARK(BM_Memory1M_Sqlite)
    ->ArgName("ipk")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// ---- (6) the curve: memory and speed by table size

std::vector<int> curveSizes() {
  std::vector<int> sizes{10000, 100000, 1000000};
  if (curveTo10M()) sizes.push_back(10000000);
  return sizes;
}

// Reads of the curve's lookups, and the least time its scans take together.
constexpr int kCurveLookups = 1 << 18;
constexpr double kCurveScanSeconds = 0.3;

// Random keys over `rows` rows.
std::vector<int> curveKeys(int rows) {
  std::vector<int> keys(kCurveLookups);
  std::mt19937 rng(7);
  for (int& k : keys) k = static_cast<int>(rng() % static_cast<unsigned>(rows));
  return keys;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One engine at one size: "rss" the bytes the load left resident,
// "lookup_ns" a point lookup (one statement with a parameter, a commit per
// read, as the cache reads), "scan_ms" the scan of (3). Timed by hand, so
// the benchmark's own time is the load's.
void BM_Curve_Mdb(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  rowTexts();  // made before, so not counted
  for (auto _ : state) {
    const long before = residentBytes();
    MdbDb db(("bench_curve" + std::to_string(rows)).c_str(), rows);
    state.counters["rss"] = static_cast<double>(residentBytes() - before);
    RowValues r{};
    int key = 0;
    const int st = cli_statement(db.session, "select * from t where id = :id");
    check(st >= 0 && cli_parameter(st, "id", kMdbInt32, nullptr, &key) == kMdbOk, "curve lookup");
    bindAll(st, r);
    const std::vector<int> keys = curveKeys(rows);
    auto start = std::chrono::steady_clock::now();
    for (int k : keys) {
      key = k;
      cli_fetch(st, 0);
      const int found = cli_get_next(st);
      cli_commit(db.session);
      if (!lookedUp(state, found == kMdbOk)) break;
    }
    state.counters["lookup_ns"] = secondsSince(start) * 1e9 / kCurveLookups;
    cli_free(st);
    int scans = 0;
    start = std::chrono::steady_clock::now();
    do {
      const int scan = cli_statement(db.session, kScanSql);
      bindAll(scan, r);
      cli_fetch(scan, 0);
      while (cli_get_next(scan) == kMdbOk) {
      }
      cli_free(scan);
      cli_commit(db.session);
      ++scans;
    } while (secondsSince(start) < kCurveScanSeconds);
    state.counters["scan_ms"] = secondsSince(start) * 1e3 / scans;
  }
}

// The same for SQLite keyed by INTEGER PRIMARY KEY, its statements prepared
// once.
void BM_Curve_Sqlite(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  rowTexts();  // made before, so not counted
  for (auto _ : state) {
    const long before = residentBytes();
    SqliteDb db(rows, false, SqliteKey::IntegerPrimaryKey);
    state.counters["rss"] = static_cast<double>(residentBytes() - before);
    RowValues r{};
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db.db, "select * from t where id=?", -1, &st, nullptr);
    const std::vector<int> keys = curveKeys(rows);
    auto start = std::chrono::steady_clock::now();
    for (int k : keys) {
      sqlite3_bind_int(st, 1, k);
      const bool found = sqlite3_step(st) == SQLITE_ROW;
      if (found) readRow(st, r);
      sqlite3_reset(st);
      if (!lookedUp(state, found)) break;
    }
    state.counters["lookup_ns"] = secondsSince(start) * 1e9 / kCurveLookups;
    sqlite3_finalize(st);
    sqlite3_prepare_v2(db.db, kScanSql, -1, &st, nullptr);
    int scans = 0;
    start = std::chrono::steady_clock::now();
    do {
      while (sqlite3_step(st) == SQLITE_ROW) readRow(st, r);
      sqlite3_reset(st);
      ++scans;
    } while (secondsSince(start) < kCurveScanSeconds);
    sqlite3_finalize(st);
    state.counters["scan_ms"] = secondsSince(start) * 1e3 / scans;
    benchmark::DoNotOptimize(r);
  }
}

void curveArgs(benchmark::internal::Benchmark* bench) {
  bench->ArgName("rows");
  for (int rows : curveSizes()) bench->Arg(rows);
}
BENCHMARK(BM_Curve_Mdb)->Apply(curveArgs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Curve_Sqlite)->Apply(curveArgs)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
