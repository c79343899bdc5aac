// The result-set interface of the whole system.
#ifndef QVMDB_HOST_RESULT_SET_H_
#define QVMDB_HOST_RESULT_SET_H_

#include "host/qv_base.h"

// Type letters of columns, shared by back-end result sets, local tables and
// packed record sets. A column that does not exist reports kNoColumn.
namespace qvtype {
constexpr char kChar = 'C';    // one character, held as text
constexpr char kString = 'S';  // text
constexpr char kDouble = 'D';  // 64-bit floating point
constexpr char kInt = 'I';     // 32-bit signed integer
constexpr char kNoColumn = static_cast<char>(-1);
}  // namespace qvtype

// A forward-only set of rows, positioned on its first row when handed out.
// Readers loop while isEndOfSet() is 0, read the current row, then nextRow().
//
// Texts returned by the getters belong to the set and stay valid until the
// next read of the same column, the next row, or the set's destruction.
// Indexes count from 0; names are compared exactly. Out-of-range indexes and
// unknown names give the documented default of each getter, never a crash.
// The owner releases the set exactly once, with Release or destroy.
// Thread safety: a set is used by one thread at a time.
class IR4ResultSet : public IKnown {
 public:
  virtual int32 getColCount() = 0;                         // 3
  virtual const char* getColName(int32 index) = 0;         // 4: NULL out of range
  virtual char getColType(int32 index) = 0;                // 5: letter, kNoColumn
  virtual int32 getColScale(int32 index) = 0;              // 6: decimals shown
  virtual int32 getColWidth(int32 index) = 0;              // 7: -1 out of range
  virtual int32 findColIndex(const char* name) = 0;        // 8: -1 when unknown
  virtual const char* getStrByIndex(int32 index) = 0;      // 9: value as text
  virtual const char* getStrByName(const char* name) = 0;  // 10
  virtual char getCharByIndex(int32 index) = 0;            // 11: first character
  virtual char getCharByName(const char* name) = 0;        // 12
  virtual double getDoubleByIndex(int32 index) = 0;        // 13
  virtual double getDoubleByName(const char* name) = 0;    // 14
  virtual int32 getIntByIndex(int32 index) = 0;            // 15
  virtual int32 getIntByName(const char* name) = 0;        // 16
  // 17, 18: raw bytes of a column, with their length in *length; sets that
  // hold no raw data return NULL and leave *length untouched.
  virtual const void* getDataByIndex(int32 index, int32* length) = 0;
  virtual const void* getDataByName(const char* name, int32* length) = 0;
  virtual int32 reservedOp() = 0;  // 19: reserved, returns 0
  // 20: moves to the next row; past the last row isEndOfSet() becomes 1.
  virtual int32 nextRow() = 0;
  virtual int32 isEndOfSet() = 0;  // 21: 1 once past the last row
  virtual int32 isEmptySet() = 0;  // 22: 1 when the set selected no row
  virtual int32 destroy() = 0;     // 23: same as Release; returns 0

 protected:
  ~IR4ResultSet() = default;
};

// Extension offered by the cache's own result sets.
class IResultSetEx : public IR4ResultSet {
 public:
  // Slot 24. 1 when the rows come from the back-end database, 0 when they
  // come from the local copy.
  virtual int32 isBackEndSet() = 0;
  // Slot 25. 0 when the set is usable.
  virtual int32 getErrorCode() = 0;

 protected:
  ~IResultSetEx() = default;
};

// Identifier of IResultSetNulls, for QueryInterface on a result set.
constexpr const char* kResultSetNullsId = "IResultSetNulls";

// Extension of a result set that tells SQL NULL from a value, reached with
// QueryInterface(kResultSetNullsId, &out) on the set (IKnown slot 0). A set
// that cannot tell returns 0 there; its getters read a NULL as they read it
// anyway (the empty text, 0, 0.0), which they do whether or not the set offers
// this extension. The extension belongs to the set: it stays valid as long
// as the set, is used by the set's thread, and is never released on its own
// (its Release does nothing; its QueryInterface finds nothing).
class IResultSetNulls : public IKnown {
 public:
  // Slot 3. 1 when the current row's value in column `index` is NULL; 0 for
  // a value, an index out of range, and past the last row.
  virtual int32 isNullByIndex(int32 index) = 0;
  // Slot 4. The same for the first column with that exact name; 0 for a NULL
  // name or one that matches no column.
  virtual int32 isNullByName(const char* name) = 0;

 protected:
  ~IResultSetNulls() = default;
};

// Identifier of IResultSetCells, for QueryInterface on a result set.
constexpr const char* kResultSetCellsId = "IResultSetCells";

// Extension of a result set for bulk copies: each cell of the current row
// read by its kind in one call, with its NULL, where the getters take one
// call for the NULL and others for the value (and a copy that checks a value
// reads it twice). Reached and owned like IResultSetNulls. Each read gives
// kCellValue with the value, kCellNull for a NULL (the value untouched), or
// kCellOther when the cell is not held in that form (another storage class,
// an index out of range, past the last row): the caller then reads it
// through the getters, which stay the set's word on every value.
constexpr int32 kCellValue = 1;
constexpr int32 kCellNull = 0;
constexpr int32 kCellOther = -1;

class IResultSetCells : public IKnown {
 public:
  // Slot 3. The cell held as an integer: exactly *value.
  virtual int32 cellInteger(int32 index, long long* value) = 0;
  // Slot 4. The cell as the double *value, where the set's text of it
  // (getStrByIndex) is *value shown with the column's scale (getColScale):
  // a copy that shows it at that scale shows what the set shows.
  virtual int32 cellDouble(int32 index, double* value) = 0;
  // Slot 5. The cell's text, as getStrByIndex gives it, and its length in
  // bytes; valid until the next row.
  virtual int32 cellText(int32 index, const char** text, int32* length) = 0;

 protected:
  ~IResultSetCells() = default;
};

// The cell extension of `set`, or NULL when it offers none.
inline IResultSetCells* cellsOf(IR4ResultSet* set) {
  void* found = nullptr;
  if (set == nullptr || set->QueryInterface(kResultSetCellsId, &found) == 0) return nullptr;
  return static_cast<IResultSetCells*>(found);
}

// The NULL extension of `set`, or NULL when it offers none.
inline IResultSetNulls* nullsOf(IR4ResultSet* set) {
  void* found = nullptr;
  if (set == nullptr || set->QueryInterface(kResultSetNullsId, &found) == 0) return nullptr;
  return static_cast<IResultSetNulls*>(found);
}

#endif  // QVMDB_HOST_RESULT_SET_H_
