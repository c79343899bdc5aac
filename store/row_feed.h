// RowFeed: the rows of a back-end result set, one at a time, copied into the
// value slots (and NULL indicators) of a bound insert statement.
//
// A value the local table cannot hold as the back-end holds it ends the
// feed as a failure with a ValueMisfit: a number beyond 32 bits or with a
// fraction for an "I" column (store/value_fit.h), a number of a "D" column
// that does not show at its scale as the back-end's text
// (store/exact_decimal.h), a text longer than kMdbMaxText. A NULL, told by
// the set's IResultSetNulls, is fed as a NULL. A set that offers
// IResultSetCells is read one call per cell, and a value it holds exactly
// (an integer, a double the set shows at the local column's scale) needs no
// second reading to be checked.
//
// The first rows are read on the caller's thread. A set that goes on past
// them is a bulk copy (a whole table at start-up, a whole-table refresh): the
// rest is read ahead by a second thread in batches, so that reading the
// back-end and storing into the engine overlap. The set is then used by that
// thread alone until the feed is destroyed. A read split into parts (more
// sets of the same columns, IQVDBParts) is read ahead by a thread per part,
// each part by one thread at a time; their rows come in no order among the
// set's. A set or part whose nextRow fails (its statement failed or timed
// out before its end) fails the feed: the rest of its rows would be missing.
//
// Thread safety: one feed is used by one thread; the reading threads are its
// own business.
#ifndef QVMDB_STORE_ROW_FEED_H_
#define QVMDB_STORE_ROW_FEED_H_

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "host/mdb_cli.h"
#include "host/result_set.h"
#include "store/mdb_tools.h"
#include "store/value_fit.h"

class RowFeed {
 public:
  // `fields` describes the `columns` slots; the set's columns correspond to
  // them in order. `infos` (may be NULL: the set's own) gives the scales the
  // local columns show. All must outlive the feed.
  // `moreParts` (may be NULL): further parts of the same read, which must
  // outlive the feed too.
  RowFeed(IR4ResultSet* set, int32 columns, const FieldDescriptor* fields,
          const ColumnInfo* infos = nullptr, const std::vector<IR4ResultSet*>* moreParts = nullptr);
  RowFeed(const RowFeed&) = delete;
  RowFeed& operator=(const RowFeed&) = delete;
  // Stops and joins the reading threads.
  ~RowFeed();

  // Copies the next row into `slots` (texts into their bound buffers, a NULL
  // as 0, 0.0 or "") and, when `nulls` is given, its NULL indicators there;
  // false at the end of the set or after a failure.
  bool next(QvValue* slots, int* nulls = nullptr);
  // True when reading the set failed (it threw, or a value did not fit its
  // slot exactly); the rows fed so far are good.
  bool failed() const { return m_failed; }
  // The value that stopped the feed, if one did (column -1 otherwise). Read
  // once next() has given false.
  const ValueMisfit& misfit() const { return m_misfit; }

 private:
  struct Batch {
    std::vector<QvValue> fixed;            // rows x columns; texts unused
    std::vector<std::uint32_t> textStart;  // rows x columns, into `text`
    std::vector<unsigned char> null;       // rows x columns
    std::vector<char> text;                // the texts, each NUL-terminated
    int32 rows = 0;
  };
  // One set with its extensions.
  struct Source {
    IR4ResultSet* set = nullptr;
    IResultSetNulls* nulls = nullptr;  // NULL when it tells none
    IResultSetCells* cells = nullptr;  // NULL when it offers none
  };

  // Reads column i of the source's current row: the number into `fixed`, a
  // text's place and length, whether it is NULL. False (with `misfit` set)
  // for a value the local table cannot hold, described in `misfit`.
  bool readCell(const Source& source, int32 i, QvValue& fixed, const char*& text,
                std::size_t& length, bool& null, ValueMisfit& misfit) const;
  bool copyFromSet(const Source& source, QvValue* slots, int* nulls);
  // The sources left, each read to its end by the first thread free.
  void readAhead();
  // One source into batches; false when it failed (misfit set when a value
  // did not fit).
  bool readSource(const Source& source, ValueMisfit& misfit);
  void startReading();
  Batch* takeFull();

  std::vector<Source> m_sources;   // the set, then the other parts
  std::size_t m_inlineSource = 0;  // read on the caller's thread now
  int32 m_columns;
  const FieldDescriptor* m_fields;
  std::vector<int32> m_scales;     // per column, for "D" values
  std::vector<int32> m_setScales;  // the scales the set shows them with
  int32 m_inlineRows = 0;
  bool m_failed = false;
  bool m_triedThreads = false;
  ValueMisfit m_misfit;

  // Read-ahead state, used only once a reading thread runs.
  bool m_pipelined = false;
  std::vector<std::thread> m_readers;
  std::vector<Batch> m_batches;
  // The consumer's place, written for every row: on a line of its own, away
  // from what the reading threads read.
  alignas(64) Batch* m_current = nullptr;
  int32 m_position = 0;
  // State below is protected by m_mutex.
  alignas(64) std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<Batch*> m_full;
  std::deque<Batch*> m_free;
  std::deque<Source> m_pending;  // sources no thread has taken yet
  int m_readersLeft = 0;         // threads still reading
  bool m_stop = false;
  bool m_readerFailed = false;
  ValueMisfit m_readerMisfit;
};

#endif  // QVMDB_STORE_ROW_FEED_H_
