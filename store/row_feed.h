// RowFeed: the rows of a back-end result set, one at a time, copied into the
// value slots of a bound insert statement.
//
// The first rows are read on the caller's thread. A set that goes on past
// them is a bulk copy (a whole table at start-up, a whole-table refresh): the
// rest is read ahead by a second thread in batches, so that reading the
// back-end and storing into the engine overlap. The set is then used by that
// thread alone until the feed is destroyed.
//
// Thread safety: one feed is used by one thread; the reading thread is its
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
  // them in order. Both must outlive the feed.
  RowFeed(IR4ResultSet* set, int32 columns, const FieldDescriptor* fields);
  RowFeed(const RowFeed&) = delete;
  RowFeed& operator=(const RowFeed&) = delete;
  // Stops and joins the reading thread.
  ~RowFeed();

  // Copies the next row into `slots` (texts into their bound buffers, cut to
  // 2000 bytes, NULL as ""); false at the end of the set or after a failure.
  bool next(QvValue* slots);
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
    std::vector<char> text;                // the texts, each NUL-terminated
    int32 rows = 0;
    bool last = false;
  };

  // False, with m_misfit noted, at a value that does not fit its slot.
  bool copyFromSet(QvValue* slots);
  void readAhead();
  void startReading();
  Batch* takeFull();

  IR4ResultSet* m_set;
  int32 m_columns;
  const FieldDescriptor* m_fields;
  int32 m_inlineRows = 0;
  bool m_failed = false;
  // Written by the reading thread before it reports its failure under
  // m_mutex, read by the caller after it saw that failure.
  ValueMisfit m_misfit;

  // Read-ahead state, used only once the second thread runs.
  bool m_pipelined = false;
  std::thread m_reader;
  std::vector<Batch> m_batches;
  // The consumer's place, written for every row: on a line of its own, away
  // from what the reading thread reads.
  alignas(64) Batch* m_current = nullptr;
  int32 m_position = 0;
  // State below is protected by m_mutex.
  alignas(64) std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<Batch*> m_full;
  std::deque<Batch*> m_free;
  bool m_stop = false;
  bool m_readerFailed = false;
};

#endif  // QVMDB_STORE_ROW_FEED_H_
