// TableVerifier: the plug-in's thread that compares, in the background, each
// whole table that has a key with the back-end, and repairs and counts what
// differs. Notices, retries and reloads should leave nothing for it to find:
// its count is the proof that they work, and should stay 0.
//
// A pass takes each table in turn, range by range of its first key column
// (kRowsPerStep local rows a range; the whole table at once when that column
// is no number), one range a step, the steps spread evenly over the
// interval: the back-end sees one range's work at a time. Where the back-end
// is PostgreSQL, it computes a digest of each range (plugin/range_digest.h)
// which is set against the same digest of the local rows, and only a range
// whose digests differ is read in full; other back-ends' ranges are read and
// compared row by row.
//
// Threads: Start, Stop and destruction on the plug-in's driving thread; Run
// on its own. The counters are read by any thread.
#ifndef QVMDB_PLUGIN_TABLE_VERIFIER_H_
#define QVMDB_PLUGIN_TABLE_VERIFIER_H_

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/qv_base.h"
#include "host/z_os.h"
#include "store/table_key.h"

class CMDBImpl;
struct TableInfo;

class TableVerifier final : public TULDA2::CThread {
 public:
  // `impl` outlives the thread; `intervalMs` > 0 is one pass over every
  // table.
  TableVerifier(CMDBImpl& impl, long intervalMs);
  ~TableVerifier() override;

  // Local rows of one step at most.
  static constexpr int32 kRowsPerStep = 10000;

  // Tables compared whole (every range of a pass), and rows found
  // different (each repaired). Ranges whose digests agreed, ranges read in
  // full, and the bytes of the texts the back-end gave for both. Any thread.
  int32 tablesCompared() const { return m_iTablesCompared.load(); }
  int32 differences() const { return m_iDifferences.load(); }
  int32 rangesAgreed() const { return m_iRangesAgreed.load(); }
  int32 rangesRead() const { return m_iRangesRead.load(); }
  long long backEndBytes() const { return m_llBackEndBytes.load(); }

  // Compares the rows of `where` ("" every row) of one table now: the keys
  // whose rows differ between the local copy and the back-end, into
  // *differing; the bytes of the back-end's texts read added to *bytes
  // (may be NULL). False when the table cannot be compared (no key, not
  // local, a read failed). Any thread but one holding the cache's lock.
  static bool compare(CMDBImpl& impl, TableInfo* table, const char* where,
                      std::vector<KeyValues>* differing, long long* bytes = nullptr);
  // The conditions of a pass over the table: ranges of its first key column
  // of about `rowsPerRange` local rows each, the first and the last open
  // ended; {""} for a table of fewer rows or whose first key column is no
  // number. Reads the local copy's keys. Any thread but one holding the
  // cache's lock.
  static std::vector<std::string> keyRanges(CMDBImpl& impl, TableInfo* table, int32 rowsPerRange);
  // Whether the back-end and the local copy agree on the rows of `range`
  // by their digests: 1 they do, 0 they do not, -1 not known (the table
  // cannot be compared, the back-end gives no digest, a read failed).
  int32 digestsAgree(TableInfo* table, const std::string& range);
  // One range: its digests, then, unless they agree, its rows compared, and
  // the differing rows refreshed by key, logged and counted. The number of
  // rows repaired, or -1 when the table was not compared.
  int32 verifyRange(TableInfo* table, const std::string& range);
  // Every range of the table at once. As verifyRange, for the whole table.
  int32 verify(TableInfo* table);

 protected:
  int Run() override;

 private:
  std::atomic<int32> m_iTablesCompared{0};
  std::atomic<int32> m_iDifferences{0};
  std::atomic<int32> m_iRangesAgreed{0};
  std::atomic<int32> m_iRangesRead{0};
  std::atomic<long long> m_llBackEndBytes{0};
  // The rows of `range` compared, and the differing ones repaired.
  int32 repair(TableInfo* table, const std::string& range);
  // True when the table's data source computes digests (PostgreSQL), asked
  // once per data source.
  bool serverDigests(TableInfo* table);

  CMDBImpl& m_impl;
  const long m_intervalMs;
  std::mutex m_mutex;
  // Data sources by name: whether each computes digests.
  std::map<std::string, bool> m_digests;  // under m_mutex
};

#endif  // QVMDB_PLUGIN_TABLE_VERIFIER_H_
