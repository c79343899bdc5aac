// LocalReads: the prepared statements of each session's local reads, one per
// table and condition shape (store/read_shape.h), lent to one result set at a
// time. A read whose shape was read before costs no SQL text, normalising,
// shape look-up or column binding: its values go into the statement's
// parameters and it is fetched again.
//
// A statement is kept while its table's description and generation stay as
// they were when it was made, and given up when its set leaves rows
// undelivered (such a cursor would keep the session's transaction open), when
// its fetch fails (the text path then answers, and reports, as before), and
// when its session closes.
//
// Thread safety: a session's reads are used only by the thread that uses the
// session (as the engine requires), so they take no lock. The sessions are
// found by the slot the engine keeps in the low 16 bits of every handle: two
// live sessions never share an entry, and a session found in its entry under
// another handle has been closed without closeUpdateSession.
#ifndef QVMDB_CACHE_LOCAL_READS_H_
#define QVMDB_CACHE_LOCAL_READS_H_

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>

#include "cache/cache_context.h"
#include "config/mdb_records.h"
#include "host/z_os.h"
#include "store/mdb_tools.h"
#include "store/read_shape.h"

struct SessionReads;

// One prepared read: its statement with the value slots and NULL indicators
// bound to its columns, and the variables of its parameters.
class LocalRead {
 public:
  // Made and freed by LocalReads only.
  LocalRead() = default;
  ~LocalRead();
  LocalRead(const LocalRead&) = delete;
  LocalRead& operator=(const LocalRead&) = delete;

  // Back from the set it was lent to: kept for the next read of its shape
  // when `keep`, else its statement and buffers are freed. A read whose
  // session closed meanwhile is freed either way.
  void giveBack(bool keep);

 private:
  friend class LocalReads;
  friend struct SessionReads;
  // Sets the parameters to the values of `shape`, which has this read's
  // condition.
  void take(const ReadShape& shape);

  SessionReads* m_owner = nullptr;  // NULL once the session closed
  std::string m_key;
  int32 m_statement = -1;
  int32 m_columns = 0;
  QvValue* m_slots = nullptr;
  int* m_nulls = nullptr;
  int* m_types = nullptr;  // the column types the slots were bound for
  int32 m_numbers[ReadShape::kMaxValues] = {};
  char* m_texts[ReadShape::kMaxValues] = {};
  const TableInfo* m_table = nullptr;
  const FieldDescriptor* m_fields = nullptr;
  unsigned m_generation = 0;
  bool m_lent = false;
};

class LocalReads {
 public:
  explicit LocalReads(qvcache::CacheContext& context);
  ~LocalReads();
  LocalReads(const LocalReads&) = delete;
  LocalReads& operator=(const LocalReads&) = delete;

  // A local set of the rows `where` selects on `table`, positioned on its
  // first row, that holds `lock` for reading from now on (the caller holds it
  // already, so the table's description stays) and borrows the statement;
  // *rows the rows it selected. NULL when the condition is no shape, its statement is lent already,
  // or it could not be made or fetched: the caller reads by text, with the hold still its own.
  IR4ResultSet* read(int32 session, TableInfo& table, const char* where, CMdbTools& tools,
                     TULDA2::CReadWriteLock* lock, int32* rows);

  // Before `session` closes: frees its statements (those lent, once their
  // sets give them back).
  void closing(int32 session);

  // Reads of `session` answered by a statement prepared before (for tests);
  // the session's thread only.
  long long reusedReads(int32 session);

 private:
  // The prepared read of the shape in `reads` for `table`, parameters set
  // and lent; NULL as for read().
  LocalRead* lend(SessionReads& reads, TableInfo& table, CMdbTools& tools);
  LocalRead* prepare(SessionReads& reads, TableInfo& table, CMdbTools& tools);
  SessionReads* sessionReads(int32 session);

  qvcache::CacheContext& m_context;
  std::unique_ptr<std::atomic<SessionReads*>[]> m_sessions;
};

#endif  // QVMDB_CACHE_LOCAL_READS_H_
