#include "store/row_feed.h"

#include <cstring>

namespace {

// Rows read on the caller's thread before a set counts as a bulk copy: the
// on-demand caching of a key and small refreshes never start a thread.
constexpr int32 kInlineRows = 1001;
constexpr int32 kBatchRows = 1024;
constexpr int kBatches = 3;

std::size_t cutLength(const char* text) { return strnlen(text, kMdbMaxText); }

bool isText(int type) { return type == kMdbText || type == kMdbTextPtr; }

}  // namespace

RowFeed::RowFeed(IR4ResultSet* set, int32 columns, const FieldDescriptor* fields)
    : m_set(set), m_columns(columns), m_fields(fields) {}

RowFeed::~RowFeed() {
  if (!m_pipelined) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  m_changed.notify_all();
  m_reader.join();
}

bool RowFeed::copyFromSet(QvValue* slots) {
  for (int32 i = 0; i < m_columns; ++i) {
    switch (m_fields[i].type) {
      case kMdbText:
      case kMdbTextPtr:
        if (slots[i].szValue != nullptr) {
          const char* text = m_set->getStrByIndex(i);
          if (text == nullptr) text = "";
          std::size_t length = cutLength(text);
          std::memcpy(slots[i].szValue, text, length);
          slots[i].szValue[length] = '\0';
        }
        break;
      case kMdbInt32:
        slots[i].iValue = m_set->getIntByIndex(i);
        if (!intFits(m_set, i, slots[i].iValue)) {
          noteMisfit(m_set, i, &m_misfit);
          return false;
        }
        break;
      case kMdbDouble:
        slots[i].dValue = m_set->getDoubleByIndex(i);
        if (!doubleFits(m_set, i, slots[i].dValue)) {
          noteMisfit(m_set, i, &m_misfit);
          return false;
        }
        break;
      default:
        break;
    }
  }
  return true;
}

bool RowFeed::next(QvValue* slots) {
  if (!m_pipelined) {
    if (m_failed) return false;
    // A set that throws fails the copy here as it does on the reading
    // thread, so the caller commits what it has and frees what it made.
    try {
      if (m_set->isEndOfSet() != 0) return false;
      if (!copyFromSet(slots)) {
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
    return nullptr;
  }
  Batch* batch = m_full.front();
  m_full.pop_front();
  return batch;
}

void RowFeed::readAhead() {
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
    bool misfit = false;
    bool thrown = false;
    try {
      // Locals, not members: the consumer writes its members of this
      // object for every row, and reading ours through the same object
      // would fetch their line back for every value.
      IR4ResultSet* const set = m_set;
      const int32 columns = m_columns;
      const FieldDescriptor* const fields = m_fields;
      int32 rows = 0;
      std::size_t used = 0;
      while (rows < kBatchRows && set->isEndOfSet() == 0) {
        const std::size_t row = static_cast<std::size_t>(rows) * columns;
        for (int32 i = 0; i < columns; ++i) {
          const int type = fields[i].type;
          if (isText(type)) {
            const char* text = set->getStrByIndex(i);
            if (text == nullptr) text = "";
            const std::size_t length = cutLength(text);
            // Grown by doubling and kept for the next batch, so the copy is
            // one memcpy almost always.
            if (batch->text.size() < used + length + 1) batch->text.resize(2 * (used + length + 1));
            batch->textStart[row + i] = static_cast<std::uint32_t>(used);
            std::memcpy(batch->text.data() + used, text, length);
            batch->text[used + length] = '\0';
            used += length + 1;
          } else if (type == kMdbInt32) {
            batch->fixed[row + i].iValue = set->getIntByIndex(i);
            misfit = !intFits(set, i, batch->fixed[row + i].iValue);
          } else if (type == kMdbDouble) {
            batch->fixed[row + i].dValue = set->getDoubleByIndex(i);
            misfit = !doubleFits(set, i, batch->fixed[row + i].dValue);
          }
          if (misfit) {
            noteMisfit(set, i, &m_misfit);
            break;
          }
        }
        if (misfit) break;
        ++rows;
        set->nextRow();
      }
      batch->rows = rows;
      end = m_set->isEndOfSet() != 0;
    } catch (...) {
      thrown = true;
    }
    if (thrown || misfit) {
      // The rows of this batch are not handed over: the copy fails either
      // way, and the caller commits what it stored before.
      std::lock_guard<std::mutex> lock(m_mutex);
      m_readerFailed = true;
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
