/*
 * Moves rows from one or more result sets into insert slots, first directly on the caller's
 * thread, then through batches filled by reading threads. next() copies straight from the set
 * until startReading() hands the unread sets over, and from then on takes its rows from m_full. A
 * batch goes round from m_free to readSource(), m_full, next() and back to m_free. The queues and
 * the stop, failure and reader-count state are shared under m_mutex, and m_changed wakes both
 * sides. The sets must still be alive when the destructor runs, since it joins threads that may be
 * reading them.
 */
#include "store/row_feed.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "store/exact_decimal.h"

namespace {

// Rows read on the caller's thread before a set counts as a bulk copy: the
// on-demand caching of a key and small refreshes never start a thread.
constexpr int32 kInlineRows = 1001;
constexpr int32 kBatchRows = 1024;
// Per reading thread: one batch can be filled and one queued while the consumer empties a third.
// All threads draw on one pool, so two threads share six.
constexpr int kBatches = 3;

// Texts are copied through the slot's szValue pointer into its buffer; overwriting the slot
// itself, as is done for numbers, would lose that pointer.
bool isText(int type) { return type == kMdbText || type == kMdbTextPtr; }

}  // namespace

RowFeed::RowFeed(IR4ResultSet* set, int32 columns, const FieldDescriptor* fields,
                 const ColumnInfo* infos, const std::vector<IR4ResultSet*>* moreParts)
    : m_columns(columns), m_fields(fields) {
  m_sources.push_back(Source{set, nullsOf(set), cellsOf(set)});
  if (moreParts != nullptr) {
    for (IR4ResultSet* part : *moreParts)
      m_sources.push_back(Source{part, nullsOf(part), cellsOf(part)});
  }
  // A negative count is taken as 0, since converted to size_t it would ask for a huge vector.
  m_scales.resize(static_cast<std::size_t>(columns > 0 ? columns : 0));
  m_setScales.resize(m_scales.size());
  for (int32 i = 0; i < columns; ++i) {
    m_setScales[i] = set->getColScale(i);
    m_scales[i] = infos != nullptr ? infos[i].iScale : m_setScales[i];
  }
}

RowFeed::~RowFeed() {
  // m_pipelined is set only when a thread was started, so without it there is nothing to join.
  if (!m_pipelined) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Set under the lock, so a reader that has just tested its wait condition cannot go to sleep
    // and miss the notification.
    m_stop = true;
  }
  m_changed.notify_all();
  for (std::thread& reader : m_readers) reader.join();
}

// Tries the one-call cell interface first and falls back to the getters, which alone report a
// misfit. It changes no member, so the caller's thread and several readers can run it at once. The
// text is not copied here: callers copy it before they move the set on.
bool RowFeed::readCell(const Source& source, int32 i, QvValue& fixed, const char*& text,
                       std::size_t& length, bool& null, ValueMisfit& misfit) const {
  IR4ResultSet* const set = source.set;
  if (source.cells != nullptr) {
    // One call for the NULL and the value; a cell held otherwise is read
    // through the getters below.
    null = false;
    int32 found = kCellOther;
    switch (m_fields[i].type) {
      case kMdbText:
      case kMdbTextPtr: {
        int32 bytes = 0;
        found = source.cells->cellText(i, &text, &bytes);
        if (found == kCellValue) {
          // The set's length saves a pass over the text. A NUL inside it
          // ends the text wherever it is copied to, as it would have here.
          length = bytes >= 0 && bytes <= kMdbMaxText
                       ? static_cast<std::size_t>(bytes)
                       : strnlen(text, static_cast<std::size_t>(kMdbMaxText) + 1);
          if (length <= static_cast<std::size_t>(kMdbMaxText)) return true;
          // Too long for the local table: the getter path below measures it again and fills in the
          // misfit.
          found = kCellOther;
        }
        break;
      }
      case kMdbInt32: {
        long long whole = 0;
        found = source.cells->cellInteger(i, &whole);
        // A whole number such as 3000000000 is above INT32_MAX (2147483647), so it is left to the
        // getters and intFits, which decide on the misfit.
        if (found == kCellValue && whole >= INT32_MIN && whole <= INT32_MAX) {
          fixed.iValue = static_cast<int32>(whole);
          return true;
        }
        if (found == kCellValue) found = kCellOther;
        break;
      }
      case kMdbDouble: {
        double value = 0.0;
        found = source.cells->cellDouble(i, &value);
        // Shown by the set at its scale: the same at the local one.
        if (found == kCellValue && m_scales[i] == m_setScales[i]) {
          fixed.dValue = value;
          return true;
        }
        if (found == kCellValue) found = kCellOther;
        break;
      }
      default: break;
    }
    if (found == kCellNull) {
      null = true;
      text = "";
      length = 0;
      fixed = QvValue{};
      return true;
    }
  }
  null = source.nulls != nullptr && source.nulls->isNullByIndex(i) != 0;
  switch (m_fields[i].type) {
    case kMdbText:
    case kMdbTextPtr: {
      text = null ? nullptr : set->getStrByIndex(i);
      if (text == nullptr) text = "";
      // Stops one byte past the limit, enough to tell that a text is too long; the full length is
      // counted only for the misfit, which carries it in place of the text.
      length = strnlen(text, static_cast<std::size_t>(kMdbMaxText) + 1);
      if (length > static_cast<std::size_t>(kMdbMaxText)) {
        misfit.column = i;
        misfit.value = std::to_string(std::strlen(text));
        misfit.tooLong = true;
        return false;
      }
      return true;
    }
    case kMdbInt32:
      fixed.iValue = null ? 0 : set->getIntByIndex(i);
      if (!null && !intFits(set, i, fixed.iValue)) {
        noteMisfit(set, i, &misfit);
        return false;
      }
      return true;
    case kMdbDouble: {
      if (null) {
        fixed.dValue = 0.0;
        return true;
      }
      const double value = set->getDoubleByIndex(i);
      const char* shown = set->getStrByIndex(i);
      // Without IResultSetNulls a NULL can get this far looking like a value, so the last argument
      // tells the check that NULLs are not known.
      if (!keepsDecimal(shown, value, m_scales[i], source.nulls == nullptr)) {
        misfit.column = i;
        misfit.value = shown != nullptr ? shown : "";
        return false;
      }
      fixed.dValue = value;
      return true;
    }
    default: return true;
  }
}

// Fills the slots column by column, so a misfit in a later column leaves the earlier slots already
// overwritten; next() then returns false and the row does not count.
bool RowFeed::copyFromSet(const Source& source, QvValue* slots, int* nulls) {
  for (int32 i = 0; i < m_columns; ++i) {
    const char* text = nullptr;
    std::size_t length = 0;
    bool null = false;
    QvValue fixed{};
    if (!readCell(source, i, fixed, text, length, null, m_misfit)) return false;
    if (nulls != nullptr) nulls[i] = null ? kMdbNullValue : 0;
    if (isText(m_fields[i].type)) {
      if (slots[i].szValue != nullptr) {
        std::memcpy(slots[i].szValue, text, length);
        // The copy goes by length and brings no NUL with it, so one is added; the buffer needs
        // length + 1 bytes.
        slots[i].szValue[length] = '\0';
      }
    } else if (m_fields[i].type == kMdbInt32 || m_fields[i].type == kMdbDouble) {
      slots[i] = fixed;
    }
  }
  return true;
}

bool RowFeed::next(QvValue* slots, int* nulls) {
  if (!m_pipelined) {
    if (m_failed) return false;
    // A set that throws fails the copy here as it does on a reading thread,
    // so the caller commits what it has and frees what it made.
    try {
      while (m_sources[m_inlineSource].set->isEndOfSet() != 0) {
        if (++m_inlineSource == m_sources.size()) return false;
        // The first set was short: the other parts are read ahead.
        if (!m_triedThreads) startReading();
        // The threads now own the remaining sets, so this row has to come from a batch; the call
        // goes to the part below and recurses no further.
        if (m_pipelined) return next(slots, nulls);
      }
      const Source& source = m_sources[m_inlineSource];
      // The row counts only once the set has stepped past it: if nextRow fails, the row already in
      // the slots is withheld too.
      if (!copyFromSet(source, slots, nulls) || source.set->nextRow() < 0) {
        m_failed = true;
        return false;
      }
      // The set already stands on the row after this one, so a reader continues without repeating
      // or skipping any. A single set of 1001 rows gets here but is at its end, so no thread
      // starts.
      if (++m_inlineRows == kInlineRows && !m_triedThreads) startReading();
    } catch (...) {
      m_failed = true;
      return false;
    }
    return true;
  }
  // The batch in hand belongs to the consumer alone and is read without the lock. Once used up it
  // goes back to m_free, where a reader may be waiting for it.
  while (m_current == nullptr || m_position == m_current->rows) {
    if (m_current != nullptr) {
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_free.push_back(m_current);
      }
      m_changed.notify_all();
      m_current = nullptr;
    }
    m_current = takeFull();
    m_position = 0;
    if (m_current == nullptr) return false;
  }
  // Cells lie row after row: with 5 columns, position 2 covers cells 10 to 14.
  const std::size_t row = static_cast<std::size_t>(m_position) * m_columns;
  if (nulls != nullptr) {
    const unsigned char* null = m_current->null.data() + row;
    for (int32 i = 0; i < m_columns; ++i) nulls[i] = null[i] != 0 ? kMdbNullValue : 0;
  }
  for (int32 i = 0; i < m_columns; ++i) {
    if (isText(m_fields[i].type)) {
      if (slots[i].szValue != nullptr) {
        const char* text = m_current->text.data() + m_current->textStart[row + i];
        std::memcpy(slots[i].szValue, text, std::strlen(text) + 1);
      }
    } else if (m_fields[i].type == kMdbInt32 || m_fields[i].type == kMdbDouble) {
      slots[i] = m_current->fixed[row + i];
    }
  }
  ++m_position;
  return true;
}

// Runs at most once, before any thread exists, so the queues are filled without the lock.
// m_batches must not be resized afterwards: the queues hold pointers into it.
void RowFeed::startReading() {
  m_triedThreads = true;
  for (std::size_t i = m_inlineSource; i < m_sources.size(); ++i) {
    if (m_sources[i].set->isEndOfSet() == 0) m_pending.push_back(m_sources[i]);
  }
  if (m_pending.empty()) return;
  const std::size_t threads = m_pending.size();
  m_batches.resize(kBatches * threads);
  for (Batch& batch : m_batches) {
    batch.fixed.resize(static_cast<std::size_t>(kBatchRows) * m_columns);
    batch.textStart.resize(static_cast<std::size_t>(kBatchRows) * m_columns);
    batch.null.resize(static_cast<std::size_t>(kBatchRows) * m_columns);
    m_free.push_back(&batch);
  }
  for (std::size_t i = 0; i < threads; ++i) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Counted before the thread starts, so that one that finishes at once cannot take the count
      // below zero; a failed start takes it back.
      ++m_readersLeft;
    }
    try {
      m_readers.emplace_back(&RowFeed::readAhead, this);
    } catch (...) {
      // Fewer threads: those running take the parts left in turn.
      std::lock_guard<std::mutex> lock(m_mutex);
      --m_readersLeft;
      break;
    }
  }
  if (!m_readers.empty()) {
    m_pipelined = true;
    return;
  }
  // No thread at all: the rest is read on this thread as before.
  m_pending.clear();
  m_free.clear();
}

// Waits for a full batch, a failure or the last reader's end. Failure is tested first, so batches
// still queued are then dropped; without one, the queue is drained before NULL reports the end.
RowFeed::Batch* RowFeed::takeFull() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_changed.wait(lock, [this] { return !m_full.empty() || m_readerFailed || m_readersLeft == 0; });
  if (m_readerFailed) {
    m_failed = true;
    m_misfit = m_readerMisfit;
    return nullptr;
  }
  if (m_full.empty()) return nullptr;
  Batch* batch = m_full.front();
  m_full.pop_front();
  return batch;
}

void RowFeed::readAhead() {
  ValueMisfit misfit;
  for (;;) {
    Source source;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_pending.empty() || m_stop || m_readerFailed) {
        // The consumer may be waiting with no batch to come; the lower count and the notification
        // let it see the end.
        --m_readersLeft;
        m_changed.notify_all();
        return;
      }
      source = m_pending.front();
      m_pending.pop_front();
    }
    if (!readSource(source, misfit)) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_readerFailed = true;
      m_readerMisfit = misfit;
      --m_readersLeft;
      m_changed.notify_all();
      return;
    }
  }
}

// Returns true when told to stop as well: readAhead() then finds the flag set and ends without
// recording a failure of its own.
bool RowFeed::readSource(const Source& source, ValueMisfit& misfit) {
  for (;;) {
    Batch* batch = nullptr;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_changed.wait(lock, [this] { return m_stop || m_readerFailed || !m_free.empty(); });
      if (m_stop || m_readerFailed) return true;
      batch = m_free.front();
      m_free.pop_front();
    }
    bool good = true;
    bool end = false;
    try {
      // Locals, not members: the consumer writes its members of this
      // object for every row, and reading ours through the same object
      // would fetch their line back for every value.
      IR4ResultSet* const set = source.set;
      const int32 columns = m_columns;
      const FieldDescriptor* const fields = m_fields;
      int32 rows = 0;
      std::size_t used = 0;
      while (good && rows < kBatchRows && set->isEndOfSet() == 0) {
        const std::size_t row = static_cast<std::size_t>(rows) * columns;
        for (int32 i = 0; good && i < columns; ++i) {
          const char* text = nullptr;
          std::size_t length = 0;
          bool null = false;
          good = readCell(source, i, batch->fixed[row + i], text, length, null, misfit);
          batch->null[row + i] = null ? 1 : 0;
          if (good && isText(fields[i].type)) {
            // Grown by doubling and kept for the next batch, so the copy is
            // one memcpy almost always.
            if (batch->text.size() < used + length + 1) batch->text.resize(2 * (used + length + 1));
            // An offset, not a pointer, because a later resize may move the buffer.
            batch->textStart[row + i] = static_cast<std::uint32_t>(used);
            std::memcpy(batch->text.data() + used, text, length);
            batch->text[used + length] = '\0';
            used += length + 1;
          }
        }
        if (!good) break;
        ++rows;
        good = set->nextRow() >= 0;
      }
      batch->rows = rows;
      // Asked after the last step, so a source of exactly 1024 rows ends with its first batch and
      // needs no empty one.
      end = set->isEndOfSet() != 0;
    } catch (...) {
      good = false;
    }
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // A failed batch is not queued, so the good rows before the bad one in it are not fed
      // either.
      if (good && batch->rows > 0) {
        m_full.push_back(batch);
      } else {
        m_free.push_back(batch);
      }
    }
    // Consumer and readers wait on the same condition variable for different things; waking just
    // one could wake the wrong side.
    m_changed.notify_all();
    if (!good) return false;
    if (end) return true;
  }
}
