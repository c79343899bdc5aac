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
constexpr int kBatches = 3;

bool isText(int type) { return type == kMdbText || type == kMdbTextPtr; }

}  // namespace

RowFeed::RowFeed(IR4ResultSet* set, int32 columns, const FieldDescriptor* fields,
                 const ColumnInfo* infos)
    : m_set(set),
      m_nulls(nullsOf(set)),
      m_cells(cellsOf(set)),
      m_columns(columns),
      m_fields(fields) {
  m_scales.resize(static_cast<std::size_t>(columns > 0 ? columns : 0));
  m_setScales.resize(m_scales.size());
  for (int32 i = 0; i < columns; ++i) {
    m_setScales[i] = set->getColScale(i);
    m_scales[i] = infos != nullptr ? infos[i].iScale : m_setScales[i];
  }
}

RowFeed::~RowFeed() {
  if (!m_pipelined) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  m_changed.notify_all();
  m_reader.join();
}

bool RowFeed::readCell(int32 i, QvValue& fixed, const char*& text, std::size_t& length, bool& null,
                       ValueMisfit& misfit) {
  if (m_cells != nullptr) {
    // One call for the NULL and the value; a cell held otherwise is read
    // through the getters below.
    null = false;
    int32 found = kCellOther;
    switch (m_fields[i].type) {
      case kMdbText:
      case kMdbTextPtr: {
        int32 bytes = 0;
        found = m_cells->cellText(i, &text, &bytes);
        if (found == kCellValue) {
          length = strnlen(text, static_cast<std::size_t>(kMdbMaxText) + 1);
          if (length <= static_cast<std::size_t>(kMdbMaxText)) return true;
          found = kCellOther;
        }
        break;
      }
      case kMdbInt32: {
        long long whole = 0;
        found = m_cells->cellInteger(i, &whole);
        if (found == kCellValue && whole >= INT32_MIN && whole <= INT32_MAX) {
          fixed.iValue = static_cast<int32>(whole);
          return true;
        }
        if (found == kCellValue) found = kCellOther;
        break;
      }
      case kMdbDouble: {
        double value = 0.0;
        found = m_cells->cellDouble(i, &value);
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
  null = m_nulls != nullptr && m_nulls->isNullByIndex(i) != 0;
  switch (m_fields[i].type) {
    case kMdbText:
    case kMdbTextPtr: {
      text = null ? nullptr : m_set->getStrByIndex(i);
      if (text == nullptr) text = "";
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
      fixed.iValue = null ? 0 : m_set->getIntByIndex(i);
      if (!null && !intFits(m_set, i, fixed.iValue)) {
        noteMisfit(m_set, i, &misfit);
        return false;
      }
      return true;
    case kMdbDouble: {
      if (null) {
        fixed.dValue = 0.0;
        return true;
      }
      const double value = m_set->getDoubleByIndex(i);
      const char* shown = m_set->getStrByIndex(i);
      if (!keepsDecimal(shown, value, m_scales[i], m_nulls == nullptr)) {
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

bool RowFeed::copyFromSet(QvValue* slots, int* nulls) {
  for (int32 i = 0; i < m_columns; ++i) {
    const char* text = nullptr;
    std::size_t length = 0;
    bool null = false;
    QvValue fixed{};
    if (!readCell(i, fixed, text, length, null, m_misfit)) return false;
    if (nulls != nullptr) nulls[i] = null ? kMdbNullValue : 0;
    if (isText(m_fields[i].type)) {
      if (slots[i].szValue != nullptr) {
        std::memcpy(slots[i].szValue, text, length);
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
    // A set that throws fails the copy here as it does on the reading
    // thread, so the caller commits what it has and frees what it made.
    try {
      if (m_set->isEndOfSet() != 0) return false;
      if (!copyFromSet(slots, nulls)) {
        m_failed = true;
        return false;
      }
      m_set->nextRow();
      if (++m_inlineRows == kInlineRows && m_set->isEndOfSet() == 0) startReading();
    } catch (...) {
      m_failed = true;
      return false;
    }
    return true;
  }
  while (m_current == nullptr || m_position == m_current->rows) {
    if (m_current != nullptr) {
      bool last = m_current->last;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_free.push_back(m_current);
      }
      m_changed.notify_all();
      m_current = nullptr;
      if (last) return false;
    }
    m_current = takeFull();
    m_position = 0;
    if (m_current == nullptr) return false;
  }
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

void RowFeed::startReading() {
  m_batches.resize(kBatches);
  for (Batch& batch : m_batches) {
    batch.fixed.resize(static_cast<std::size_t>(kBatchRows) * m_columns);
    batch.textStart.resize(static_cast<std::size_t>(kBatchRows) * m_columns);
    batch.null.resize(static_cast<std::size_t>(kBatchRows) * m_columns);
    m_free.push_back(&batch);
  }
  try {
    m_reader = std::thread(&RowFeed::readAhead, this);
    m_pipelined = true;
  } catch (...) {
    // No thread: the rest is read on this thread as before.
    m_free.clear();
  }
}

RowFeed::Batch* RowFeed::takeFull() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_changed.wait(lock, [this] { return !m_full.empty() || m_readerFailed; });
  if (m_full.empty()) {
    m_failed = true;
    m_misfit = m_readerMisfit;
    return nullptr;
  }
  Batch* batch = m_full.front();
  m_full.pop_front();
  return batch;
}

void RowFeed::readAhead() {
  ValueMisfit misfit;
  for (;;) {
    Batch* batch = nullptr;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_changed.wait(lock, [this] { return m_stop || !m_free.empty(); });
      if (m_stop) return;
      batch = m_free.front();
      m_free.pop_front();
    }
    bool end = false;
    bool good = true;
    try {
      // Locals, not members: the consumer writes its members of this
      // object for every row, and reading ours through the same object
      // would fetch their line back for every value.
      IR4ResultSet* const set = m_set;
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
          good = readCell(i, batch->fixed[row + i], text, length, null, misfit);
          batch->null[row + i] = null ? 1 : 0;
          if (good && isText(fields[i].type)) {
            // Grown by doubling and kept for the next batch, so the copy is
            // one memcpy almost always.
            if (batch->text.size() < used + length + 1) batch->text.resize(2 * (used + length + 1));
            batch->textStart[row + i] = static_cast<std::uint32_t>(used);
            std::memcpy(batch->text.data() + used, text, length);
            batch->text[used + length] = '\0';
            used += length + 1;
          }
        }
        if (!good) break;
        ++rows;
        set->nextRow();
      }
      batch->rows = rows;
      end = m_set->isEndOfSet() != 0;
    } catch (...) {
      good = false;
    }
    if (!good) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_readerFailed = true;
      m_readerMisfit = misfit;
      m_changed.notify_all();
      return;
    }
    batch->last = end;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_full.push_back(batch);
    }
    m_changed.notify_all();
    if (end) return;
  }
}
