/*
 * Copies result sets into m_rows and plays them back through the result set interface. append()
 * runs readRows(), which adds each row or, by way of m_rowOfKey, puts it in place of the row with
 * the same key. The getters all go through cell(), which looks at row m_current; nextRow() moves
 * that on, and append() and rewind() set it back to the first row. Key positions are checked
 * against the columns before a row is read, and keyOf() relies on that.
 */
#include "store/row_snapshot.h"

#include <cstring>

#include "common/fallible_new.h"

RowSnapshot::RowSnapshot(const int32* keyColumns, int32 keyCount) {
  for (int32 k = 0; k < keyCount; ++k) m_key.push_back(keyColumns[k]);
}

RowSnapshot* RowSnapshot::makeOwned(const int32* keyColumns, int32 keyCount) {
  RowSnapshot* rows = qvalloc::make<RowSnapshot>(keyColumns, keyCount);
  if (rows != nullptr) rows->m_owned = true;
  return rows;
}

// AddRef keeps no count, so the first Release of an owned snapshot destroys it, however many
// AddRef calls came before. No member may be touched after the delete.
int32 RowSnapshot::Release() {
  if (m_owned) delete this;
  return 1;
}

bool RowSnapshot::append(IR4ResultSet* set) {
  bool read = false;
  try {
    read = set != nullptr && readRows(set);
  } catch (...) {
    // A set that throws, or memory running short: the caller fails the
    // refresh as a failed read.
    read = false;
  }
  m_current = 0;
  return read;
}

bool RowSnapshot::readRows(IR4ResultSet* set) {
  const int32 count = set->getColCount();
  // The first set fixes names, types, scales and widths; a later one is compared by column count
  // alone, and its values are read by the first set's types.
  if (m_columns.empty() && m_rows.empty()) {
    for (int32 i = 0; i < count; ++i) {
      const char* name = set->getColName(i);
      m_columns.push_back(Column{name != nullptr ? name : "", set->getColType(i),
                                 set->getColScale(i), set->getColWidth(i)});
    }
  } else if (count != getColCount()) {
    return false;
  }
  // Checked before any row is read, because keyOf() indexes the row with these positions
  // unchecked.
  for (int32 k : m_key) {
    if (k < 0 || k >= count) return false;
  }
  IResultSetNulls* nulls = nullsOf(set);
  // One set that cannot tell NULLs is enough: the flag is not set again, and QueryInterface then
  // refuses IResultSetNulls for the whole snapshot.
  if (nulls == nullptr) m_tellsNulls = false;
  for (bool more = set->isEndOfSet() == 0; more;) {
    Row row(m_columns.size());
    for (int32 i = 0; i < count; ++i) {
      Cell& value = row[i];
      const char* text = set->getStrByIndex(i);
      value.text = text != nullptr ? text : "";
      const char type = m_columns[i].type;
      // Numbers are read as every getter gives them: the copy checks that
      // they agree (a value beyond 32 bits, a decimal a double cannot hold).
      const bool number = type == qvtype::kInt || type == qvtype::kDouble;
      value.integer = number ? set->getIntByIndex(i) : 0;
      value.number = number ? set->getDoubleByIndex(i) : 0.0;
      value.null = nulls != nullptr && nulls->isNullByIndex(i) != 0;
    }
    const std::string key = keyText(row);
    // An empty key text means no key columns or a NULL in one; such a row is added and replaces
    // nothing.
    auto held = key.empty() ? m_rowOfKey.end() : m_rowOfKey.find(key);
    if (held != m_rowOfKey.end()) {
      // Replaced in place, so the indexes in m_rowOfKey stay right: keys 7, 8, 7 leave two rows,
      // the third read standing first.
      m_rows[held->second] = std::move(row);
    } else {
      // The size before push_back is the index the new row is about to take.
      if (!key.empty()) m_rowOfKey.emplace(key, m_rows.size());
      m_rows.push_back(std::move(row));
    }
    // A statement that fails mid-stream ends the set early: the rest of its
    // rows would be missing from the copy.
    if (set->nextRow() < 0) return false;
    more = set->isEndOfSet() == 0;
  }
  return true;
}

KeyValues RowSnapshot::keyOf(const Row& row) const {
  KeyValues key;
  for (int32 k : m_key) {
    const Cell& value = row[k];
    // A NULL equals nothing: no condition can select the row by it.
    if (value.null) return KeyValues();
    key.push_back(literalOfText(m_columns[k].type, value.text.c_str()));
  }
  return key;
}

// The byte after each literal keeps the parts apart: without it, 1 and 23 would join to the same
// text as 12 and 3.
std::string RowSnapshot::keyText(const Row& row) const {
  std::string text;
  for (const std::string& literal : keyOf(row)) {
    // A literal never holds a byte 1 outside its quotes, nor, as the
    // back-end's text, inside them.
    text += literal;
    text += '\1';
  }
  return text;
}

std::vector<KeyValues> RowSnapshot::keys() const {
  std::vector<KeyValues> held;
  if (m_key.empty()) return held;
  for (const Row& row : m_rows) {
    KeyValues key = keyOf(row);
    if (!key.empty()) held.push_back(std::move(key));
  }
  return held;
}

// With `out` NULL this only answers whether the interface is offered. The cast matters:
// IResultSetNulls is a second base, so its address may differ from `this`, and being private it
// can be reached only from inside the class.
int32 RowSnapshot::QueryInterface(const char* id, void** out) {
  if (id != nullptr && m_tellsNulls && std::strcmp(id, kResultSetNullsId) == 0) {
    if (out != nullptr) *out = static_cast<IResultSetNulls*>(this);
    return 1;
  }
  if (out != nullptr) *out = nullptr;
  return 0;
}

const char* RowSnapshot::getColName(int32 index) {
  if (index < 0 || index >= getColCount()) return nullptr;
  return m_columns[index].name.c_str();
}

char RowSnapshot::getColType(int32 index) {
  if (index < 0 || index >= getColCount()) return qvtype::kNoColumn;
  return m_columns[index].type;
}

int32 RowSnapshot::getColScale(int32 index) {
  if (index < 0 || index >= getColCount()) return 0;
  return m_columns[index].scale;
}

int32 RowSnapshot::getColWidth(int32 index) {
  if (index < 0 || index >= getColCount()) return -1;
  return m_columns[index].width;
}

// Compares names exactly, case included, and takes the first match. The -1 for no match goes
// straight into the index getters, which treat it as out of range.
int32 RowSnapshot::findColIndex(const char* name) {
  if (name == nullptr) return -1;
  for (std::size_t i = 0; i < m_columns.size(); ++i) {
    if (m_columns[i].name == name) return static_cast<int32>(i);
  }
  return -1;
}

// NULL past the last row or for a bad index; the getters turn that into "", 0.0, 0 or not NULL.
const RowSnapshot::Cell* RowSnapshot::cell(int32 index) const {
  if (m_current >= m_rows.size() || index < 0 || index >= static_cast<int32>(m_columns.size()))
    return nullptr;
  return &m_rows[m_current][index];
}

const char* RowSnapshot::getStrByIndex(int32 index) {
  const Cell* value = cell(index);
  // Must not be NULL, since getCharByIndex reads its first byte. The pointer leads into the held
  // row, so it outlives nextRow and rewind.
  return value != nullptr ? value->text.c_str() : "";
}

double RowSnapshot::getDoubleByIndex(int32 index) {
  const Cell* value = cell(index);
  return value != nullptr ? value->number : 0.0;
}

int32 RowSnapshot::getIntByIndex(int32 index) {
  const Cell* value = cell(index);
  return value != nullptr ? value->integer : 0;
}

// Stays put at the end and never reports a failure: a set that broke off was already refused in
// append().
int32 RowSnapshot::nextRow() {
  if (m_current < m_rows.size()) ++m_current;
  return 0;
}

int32 RowSnapshot::isNullByIndex(int32 index) {
  const Cell* value = cell(index);
  return value != nullptr && value->null ? 1 : 0;
}
