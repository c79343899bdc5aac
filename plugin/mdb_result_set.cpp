#include "plugin/mdb_result_set.h"

#include <cassert>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>

#include "cache/local_reads.h"
#include "common/fallible_new.h"
#include "store/spare_blocks.h"

namespace {

constexpr int32 kLocalMode = 0;
constexpr int32 kPassThroughMode = 1;

// The default of the character getters for a column that is not there.
constexpr char kNoChar = '0';

// Fifteen significant digits are what a double carries reliably in decimal,
// and "%.15g" needs at most 22 characters, so it always fits a buffer.
constexpr int kFallbackDigits = 15;

}  // namespace

CMdbResultSet::CMdbResultSet(int32 session, int32 statement, int32 rowCount, TableInfo* table,
                             QvValue* values, TULDA2::CReadWriteLock* lock, int* nulls,
                             LocalRead* lent)
    : m_iRemain(rowCount - 1),
      m_iStatement(statement),
      m_iSession(session),
      m_iColNum(0),
      m_iRowCount(rowCount),
      m_pColumns(nullptr),
      m_pValues(values),
      m_iMode(kLocalMode),
      m_lpSet(nullptr),
      m_lpConnection(nullptr),
      m_lpLock(lock),
      m_pExtraText(nullptr),
      m_pNulls(nulls),
      m_lpLent(lent),
      m_nullView(*this) {
  assert(table != nullptr && "lpTable");
  if (table != nullptr && table->pColumns != nullptr) {
    m_iColNum = table->iFieldNum;
    m_pColumns = table->pColumns;
  }
  // The buffers of the set's columns; the others are never handed out. A
  // set is made for every local read, and clearing all 255 (10 KiB, in the
  // initialiser or here) would cost more than the read.
  const int32 used = m_iColNum < 0 ? 0 : m_iColNum < kTextColumns ? m_iColNum : kTextColumns;
  std::memset(m_szText, 0, sizeof m_szText[0] * static_cast<std::size_t>(used));
  if (m_iColNum > kTextColumns) {
    // Made here once, so that reading never allocates. Without it the
    // columns past the inner buffers read as NULL text.
    m_pExtraText = qvalloc::makeArray<char[kFormatSize]>(m_iColNum - kTextColumns);
  }
}

CMdbResultSet::CMdbResultSet(IR4ResultSet* set, IQVDBConnection* connection)
    : m_iRemain(0),
      m_iStatement(-1),
      m_iSession(-1),
      m_iColNum(0),
      m_iRowCount(0),
      m_pColumns(nullptr),
      m_pValues(nullptr),
      m_iMode(kPassThroughMode),
      m_lpSet(set),
      m_lpConnection(connection),
      m_lpLock(nullptr),
      m_pExtraText(nullptr),
      m_pNulls(nullptr),
      m_lpLent(nullptr),
      m_nullView(*this) {
  assert(set != nullptr && "lpSet");
}

CMdbResultSet::~CMdbResultSet() {
  if (m_iMode == kPassThroughMode) {
    if (m_lpSet != nullptr) m_lpSet->Release();
    if (m_lpConnection != nullptr) m_lpConnection->closeConnection();
    return;
  }
  // The commit ends the transaction that the select opened on the caller's
  // session; only then may a writer have the lock.
  try {
    cli_commit(m_iSession);
  } catch (...) {
  }
  if (m_lpLent != nullptr) {
    // Rows left undelivered keep the statement's cursor, and with it the
    // session's transaction, open: such a read is freed, not kept.
    m_lpLent->giveBack(m_iRemain <= 0);
    if (m_lpLock != nullptr) m_lpLock->ReadRelease();
    m_lpLock = nullptr;
    delete[] m_pExtraText;
    return;
  }
  try {
    cli_free(m_iStatement);
  } catch (...) {
  }
  if (m_pValues != nullptr && m_pColumns != nullptr) {
    // C and S columns are the ones bindColumn gave a text buffer. Read
    // while the hold is kept: a refresh may replace the table's columns.
    for (int32 i = 0; i < m_iColNum; ++i) {
      const char type = m_pColumns[i].cType;
      if (type == qvtype::kChar || type == qvtype::kString) {
        CMdbTools::freeTextBuffer(m_pValues[i].szValue);
        m_pValues[i].szValue = nullptr;
      }
    }
  }
  if (m_lpLock != nullptr) {
    m_lpLock->ReadRelease();
    m_lpLock = nullptr;
  }
  delete[] m_pValues;
  delete[] m_pExtraText;
  delete[] m_pNulls;
}

void* CMdbResultSet::operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return takeSpareBlock(size);
}

void* CMdbResultSet::operator new(std::size_t size) {
  void* block = takeSpareBlock(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void CMdbResultSet::operator delete(void* block, std::size_t size) noexcept {
  giveSpareBlock(block, size);
}

void CMdbResultSet::operator delete(void* block, const std::nothrow_t&) noexcept {
  ::operator delete(block);
}

int32 CMdbResultSet::QueryInterface(const char* id, void** out) {
  if (id == nullptr || out == nullptr) return 0;
  // The back-end set's cells are read as they are: a load copies through
  // this set.
  if (m_iMode == kPassThroughMode && std::strcmp(id, kResultSetCellsId) == 0) {
    return m_lpSet->QueryInterface(id, out);
  }
  if (std::strcmp(id, kResultSetNullsId) != 0) return 0;
  if (m_iMode == kPassThroughMode) return m_lpSet->QueryInterface(id, out);
  if (m_pNulls == nullptr) return 0;
  *out = static_cast<IResultSetNulls*>(&m_nullView);
  return 1;
}

int32 CMdbResultSet::NullView::isNullByIndex(int32 index) {
  return m_set.inRange(index) && m_set.isEndOfSet() == 0 && m_set.isNullAt(index) ? 1 : 0;
}

int32 CMdbResultSet::NullView::isNullByName(const char* name) {
  return isNullByIndex(m_set.indexOf(name));
}

int32 CMdbResultSet::AddRef() { return 0; }

int32 CMdbResultSet::Release() {
  delete this;
  return 0;
}

int32 CMdbResultSet::getColCount() {
  if (m_iMode == kPassThroughMode) return m_lpSet->getColCount();
  return m_iColNum;
}

const char* CMdbResultSet::getColName(int32 index) {
  if (m_iMode == kPassThroughMode) return m_lpSet->getColName(index);
  return inRange(index) ? m_pColumns[index].szName : nullptr;
}

char CMdbResultSet::getColType(int32 index) {
  if (m_iMode == kPassThroughMode) return m_lpSet->getColType(index);
  return inRange(index) ? m_pColumns[index].cType : qvtype::kNoColumn;
}

int32 CMdbResultSet::getColScale(int32 index) {
  if (m_iMode == kPassThroughMode) return m_lpSet->getColScale(index);
  return inRange(index) ? m_pColumns[index].iScale : 0;
}

int32 CMdbResultSet::getColWidth(int32 index) {
  if (m_iMode == kPassThroughMode) return m_lpSet->getColWidth(index);
  return inRange(index) ? m_pColumns[index].iWidth : -1;
}

int32 CMdbResultSet::indexOf(const char* name) const {
  if (name == nullptr) return -1;
  for (int32 i = 0; i < m_iColNum; ++i) {
    if (std::strcmp(m_pColumns[i].szName, name) == 0) return i;
  }
  return -1;
}

int32 CMdbResultSet::findColIndex(const char* name) {
  if (m_iMode == kPassThroughMode) return m_lpSet->findColIndex(name);
  return indexOf(name);
}

char* CMdbResultSet::formatBuffer(int32 index) {
  if (index < kTextColumns) return m_szText[index];
  if (m_pExtraText != nullptr) return m_pExtraText[index - kTextColumns];
  return nullptr;
}

void CMdbResultSet::formatValue(int32 index, char type, char* target, std::size_t capacity) const {
  const QvValue& value = m_pValues[index];
  switch (type) {
    case qvtype::kInt: {
      const std::to_chars_result end = std::to_chars(target, target + capacity - 1, value.iValue);
      *end.ptr = '\0';  // an int32 takes at most 11 of the 40 characters
      break;
    }
    case qvtype::kDouble: {
      const int scale = m_pColumns[index].iScale > 0 ? m_pColumns[index].iScale : 0;
      const int length = std::snprintf(target, capacity, "%.*f", scale, value.dValue);
      // A value too long at its scale would be cut into a wrong number;
      // the shorter form keeps it right at lower precision.
      if (length < 0 || static_cast<std::size_t>(length) >= capacity)
        std::snprintf(target, capacity, "%.*g", kFallbackDigits, value.dValue);
      break;
    }
    case qvtype::kChar: {
      const char first = value.szValue != nullptr ? value.szValue[0] : '\0';
      target[0] = first;
      target[1] = '\0';
      break;
    }
    default: target[0] = '\0'; break;
  }
}

const char* CMdbResultSet::getStrByIndex(int32 index) {
  if (m_iMode == kPassThroughMode) return m_lpSet->getStrByIndex(index);
  if (!inRange(index)) return nullptr;
  const char type = getColType(index);
  if (type == qvtype::kString) return m_pValues[index].szValue;
  if (type != qvtype::kInt && type != qvtype::kDouble && type != qvtype::kChar) return nullptr;
  char* buffer = formatBuffer(index);
  if (buffer == nullptr) return nullptr;
  // A NULL reads as the empty text whatever its type, as back-end sets read it.
  if (isNullAt(index)) {
    buffer[0] = '\0';
  } else {
    formatValue(index, type, buffer, kFormatSize);
  }
  return buffer;
}

const char* CMdbResultSet::getStrByName(const char* name) {
  if (m_iMode == kPassThroughMode) return m_lpSet->getStrByName(name);
  // Through the table of operations, so that a derived set's lookup and
  // conversion apply here too.
  const int32 index = findColIndex(name);
  if (index == -1) return nullptr;
  return getStrByIndex(index);
}

char CMdbResultSet::charAt(int32 index) const {
  if (!inRange(index)) return kNoChar;
  const char type = m_pColumns[index].cType;
  if (type == qvtype::kChar || type == qvtype::kString) {
    const char* text = m_pValues[index].szValue;
    return text != nullptr ? text[0] : '\0';
  }
  if (type == qvtype::kInt || type == qvtype::kDouble) {
    // The first character of the value's text, formatted aside so that the
    // column's getStrByIndex text stays as it was.
    char text[kFormatSize];
    formatValue(index, type, text, sizeof text);
    return text[0];
  }
  return kNoChar;
}

double CMdbResultSet::doubleAt(int32 index) const {
  if (!inRange(index)) return 0.0;
  double value;
  std::memcpy(&value, m_pValues[index].raw, sizeof value);
  return value;
}

int32 CMdbResultSet::intAt(int32 index) const {
  if (!inRange(index)) return 0;
  int32 value;
  std::memcpy(&value, m_pValues[index].raw, sizeof value);
  return value;
}

char CMdbResultSet::getCharByIndex(int32 index) {
  if (m_iMode == kPassThroughMode) return m_lpSet->getCharByIndex(index);
  return charAt(index);
}

char CMdbResultSet::getCharByName(const char* name) {
  if (m_iMode == kPassThroughMode) return m_lpSet->getCharByName(name);
  return charAt(indexOf(name));
}

double CMdbResultSet::getDoubleByIndex(int32 index) {
  if (m_iMode == kPassThroughMode) return m_lpSet->getDoubleByIndex(index);
  return doubleAt(index);
}

double CMdbResultSet::getDoubleByName(const char* name) {
  if (m_iMode == kPassThroughMode) return m_lpSet->getDoubleByName(name);
  return doubleAt(indexOf(name));
}

int32 CMdbResultSet::getIntByIndex(int32 index) {
  if (m_iMode == kPassThroughMode) return m_lpSet->getIntByIndex(index);
  return intAt(index);
}

int32 CMdbResultSet::getIntByName(const char* name) {
  if (m_iMode == kPassThroughMode) return m_lpSet->getIntByName(name);
  return intAt(indexOf(name));
}

const void* CMdbResultSet::getDataByIndex(int32 index, int32* length) {
  if (m_iMode == kPassThroughMode) return m_lpSet->getDataByIndex(index, length);
  return nullptr;
}

const void* CMdbResultSet::getDataByName(const char* name, int32* length) {
  if (m_iMode == kPassThroughMode) return m_lpSet->getDataByName(name, length);
  return nullptr;
}

int32 CMdbResultSet::reservedOp() { return 0; }

int32 CMdbResultSet::nextRow() {
  if (m_iMode == kPassThroughMode) return m_lpSet->nextRow();
  // The end of the set is known from the row count, so the engine's answer
  // is not needed; an engine failure must not reach the reader.
  try {
    cli_get_next(m_iStatement);
  } catch (...) {
  }
  --m_iRemain;
  return 0;
}

int32 CMdbResultSet::isEndOfSet() {
  if (m_iMode == kPassThroughMode) return m_lpSet->isEndOfSet();
  return m_iRemain < 0 ? 1 : 0;
}

int32 CMdbResultSet::isEmptySet() {
  if (m_iMode == kPassThroughMode) return m_lpSet->isEmptySet();
  return m_iRowCount == 0 ? 1 : 0;
}

int32 CMdbResultSet::destroy() {
  Release();
  return 0;
}

int32 CMdbResultSet::isBackEndSet() { return m_iMode == kPassThroughMode ? 1 : 0; }

int32 CMdbResultSet::getErrorCode() { return 0; }
