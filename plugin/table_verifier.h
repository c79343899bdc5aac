// TableVerifier: the plug-in's thread that compares, in the background, each
// whole table that has a key with the back-end, and repairs and counts what
// differs. Notices, retries and reloads should leave nothing for it to find:
// its count is the proof that they work, and should stay 0.
//
// One table at a time, spread evenly over the interval, so the back-end
// sees one table's read per interval / tables.
//
// Threads: Start, Stop and destruction on the plug-in's driving thread; Run
// on its own. The counters are read by any thread.
#ifndef QVMDB_PLUGIN_TABLE_VERIFIER_H_
#define QVMDB_PLUGIN_TABLE_VERIFIER_H_

#include <atomic>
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

  // Tables compared, and rows found different (each repaired).
  std::atomic<int32> m_iTablesCompared{0};
  std::atomic<int32> m_iDifferences{0};

  // Compares the rows of `where` ("" every row) of one table now: the keys
  // whose rows differ between the local copy and the back-end, into
  // *differing. False when the table cannot be
  // compared (no key, not local, a read failed). Any thread but one holding
  // the cache's lock.
  static bool compare(CMDBImpl& impl, TableInfo* table, const char* where,
                      std::vector<KeyValues>* differing);
  // compare, then the differing rows refreshed by key, logged and counted.
  // The number of rows repaired, or -1 when the table was not compared.
  int32 verify(TableInfo* table);

 protected:
  int Run() override;

 private:
  CMDBImpl& m_impl;
  const long m_intervalMs;
};

#endif  // QVMDB_PLUGIN_TABLE_VERIFIER_H_
