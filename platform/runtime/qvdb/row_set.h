// A base for the runtime's forward-only result sets (back-end drivers and
// unpacked record sets) and the text/number conversions they share, so that
// every set reads its values the same way whatever its source.
#ifndef QVMDB_PLATFORM_RUNTIME_QVDB_ROW_SET_H_
#define QVMDB_PLATFORM_RUNTIME_QVDB_ROW_SET_H_

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "host/result_set.h"

namespace qvrt {

// Declaration of one column as a set reports it.
struct ColumnInfo {
  std::string name;
  char type = qvtype::kString;
  int32 width = 0;  // 0: no declared limit
  int32 scale = 0;
};

// Most decimals a D column reports; more would only print noise digits of a
// double and make "%.*f" texts needlessly long.
constexpr int32 kMaxScale = 30;

// Leading integer of a text, as a lenient reader wants it: blanks skipped,
// optional sign, digits; a fraction is cut off; anything unreadable is 0 and
// values beyond int32 are clamped.
inline int32 textToInt(const char* text) {
  if (text == nullptr) return 0;
  while (*text == ' ' || *text == '\t') ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = (*text++ == '-');
  long long value = 0;
  while (*text >= '0' && *text <= '9') {
    if (value <= 2147483648LL) value = value * 10 + (*text - '0');
    ++text;
  }
  if (negative) value = -value;
  if (value > 2147483647LL) return 2147483647;
  if (value < -2147483648LL) return -2147483647 - 1;
  // A text like "1e3" or "12.9" is read by its leading integer only: the
  // callers who need decimals ask for a double.
  return static_cast<int32>(value);
}

// A double read the same way in every locale; unreadable text is 0.0.
inline double textToDouble(const char* text) {
  if (text == nullptr) return 0.0;
  while (*text == ' ' || *text == '\t') ++text;
  if (*text == '+') ++text;
  double value = 0.0;
  const char* end = text + std::strlen(text);
  auto result = std::from_chars(text, end, value, std::chars_format::general);
  if (result.ec != std::errc()) return 0.0;
  return value;
}

// A double converted for an int32 getter: truncated toward zero, clamped.
inline int32 doubleToInt(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return 2147483647;
  if (value <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int32>(value);
}

// The "%.*f" text of a double of moderate size and scale (|value| x
// 10^scale below 10^18, scale at most 17), by integer arithmetic: the value
// is exactly mantissa x 2^exponent, so mantissa x 10^scale (below 2^110)
// shifted right and rounded half to even, as printf rounds the exact value,
// gives its digits. The length written, or 0 when the value is out of its
// reach. `buffer` holds at least 40 characters.
__extension__ typedef unsigned __int128 FixedWide;  // GCC and clang, MinGW too

inline size_t fixedByIntegers(double value, int32 scale, char* buffer) {
  static constexpr double kPowers[] = {1e0, 1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,
                                       1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17};
  if (scale > 17 || !(std::fabs(value) * kPowers[scale] < 1e18)) return 0;
  int exponent = 0;
  const double fraction = std::frexp(std::fabs(value), &exponent);  // [0.5, 1)
  unsigned long long mantissa = static_cast<unsigned long long>(std::ldexp(fraction, 53));
  exponent -= 53;  // |value| = mantissa x 2^exponent
  FixedWide scaled = mantissa;
  for (int32 i = 0; i < scale; ++i) scaled *= 10u;
  unsigned long long digits = 0;
  if (exponent >= 0) {
    digits = static_cast<unsigned long long>(scaled << exponent);
  } else if (-exponent < 120) {
    const int shift = -exponent;
    const FixedWide whole = scaled >> shift;
    const FixedWide rest = scaled - (whole << shift);
    const FixedWide half = static_cast<FixedWide>(1) << (shift - 1);
    digits = static_cast<unsigned long long>(whole);
    if (rest > half || (rest == half && (digits & 1u) != 0)) ++digits;
  }
  char reversed[24];
  int n = 0;
  do {
    reversed[n++] = static_cast<char>('0' + digits % 10);
    digits /= 10;
  } while (digits != 0);
  while (n <= scale) reversed[n++] = '0';  // at least one digit before the point
  size_t length = 0;
  if (std::signbit(value)) buffer[length++] = '-';  // printf shows -0.00 too
  for (int i = n - 1; i >= 0; --i) {
    buffer[length++] = reversed[i];
    if (i == scale && scale > 0) buffer[length++] = '.';
  }
  return length;
}

// Fixed-point text of a double with `scale` decimals ("%.*f"), written into
// `out`, exactly as printf prints it but without printf: copies read the
// text of every "D" value to check it.
inline const char* formatFixed(double value, int32 scale, std::string& out) {
  if (scale < 0) scale = 0;
  if (scale > kMaxScale) scale = kMaxScale;
  char buffer[400];  // the largest double has 309 digits, and 30 decimals
  size_t length = std::isfinite(value) ? fixedByIntegers(value, scale, buffer) : 0;
  if (length == 0) {
    const std::to_chars_result r =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, scale);
    length = r.ec == std::errc() ? static_cast<size_t>(r.ptr - buffer) : 0;
  }
  out.assign(buffer, length);
  return out.c_str();
}

inline const char* formatInt(long long value, std::string& out) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.assign(buffer, result.ptr);
  return out.c_str();
}

// Implements the column catalogue, the by-name getters and disposal; a
// derived set supplies the by-index getters and row movement. Sets count no
// references: Release and destroy delete the set. A set that can tell a NULL
// from a value overrides isNullAt and calls offerNulls() once: QueryInterface
// then hands out its IResultSetNulls.
class RowSetBase : public IR4ResultSet {
 public:
  RowSetBase() : nulls_(*this) {}
  RowSetBase(const RowSetBase&) = delete;
  RowSetBase& operator=(const RowSetBase&) = delete;

  int32 QueryInterface(const char* id, void** out) override;
  int32 AddRef() override { return 1; }
  int32 Release() override {
    delete this;
    return 0;
  }

  int32 getColCount() override { return static_cast<int32>(columns_.size()); }
  const char* getColName(int32 index) override {
    return valid(index) ? columns_[index].name.c_str() : nullptr;
  }
  char getColType(int32 index) override {
    return valid(index) ? columns_[index].type : qvtype::kNoColumn;
  }
  int32 getColScale(int32 index) override { return valid(index) ? columns_[index].scale : 0; }
  int32 getColWidth(int32 index) override { return valid(index) ? columns_[index].width : -1; }
  int32 findColIndex(const char* name) override;

  const char* getStrByName(const char* name) override { return getStrByIndex(findColIndex(name)); }
  char getCharByName(const char* name) override { return getCharByIndex(findColIndex(name)); }
  double getDoubleByName(const char* name) override { return getDoubleByIndex(findColIndex(name)); }
  int32 getIntByName(const char* name) override { return getIntByIndex(findColIndex(name)); }

  // First character of the value's text; '0' for a missing column and for
  // an empty value (SQL NULL included), the same default as for numbers.
  char getCharByIndex(int32 index) override {
    const char* text = getStrByIndex(index);
    if (text == nullptr || *text == '\0') return '0';
    return *text;
  }

  const void* getDataByIndex(int32, int32*) override { return nullptr; }
  const void* getDataByName(const char*, int32*) override { return nullptr; }
  int32 reservedOp() override { return 0; }
  int32 destroy() override { return Release(); }

  const std::vector<ColumnInfo>& columns() const { return columns_; }

 protected:
  virtual ~RowSetBase() = default;
  bool valid(int32 index) const {
    return index >= 0 && static_cast<size_t>(index) < columns_.size();
  }
  void offerNulls() { offersNulls_ = true; }
  // True when the current row's value in a valid column is NULL; false past
  // the last row.
  virtual bool isNullAt(int32) { return false; }
  // The set's IResultSetCells, or NULL when it offers none.
  virtual IResultSetCells* cells() { return nullptr; }

  std::vector<ColumnInfo> columns_;

 private:
  // The extension, a part of the set: releasing it must not end the set.
  class NullView final : public IResultSetNulls {
   public:
    explicit NullView(RowSetBase& set) : set_(set) {}
    int32 QueryInterface(const char*, void**) override { return 0; }
    int32 AddRef() override { return 1; }
    int32 Release() override { return 1; }
    int32 isNullByIndex(int32 index) override {
      return set_.valid(index) && set_.isNullAt(index) ? 1 : 0;
    }
    int32 isNullByName(const char* name) override { return isNullByIndex(set_.findColIndex(name)); }

   private:
    RowSetBase& set_;
  };

  NullView nulls_;
  bool offersNulls_ = false;
};

inline int32 RowSetBase::QueryInterface(const char* id, void** out) {
  if (id == nullptr || out == nullptr) return 0;
  if (std::strcmp(id, kResultSetCellsId) == 0) {
    IResultSetCells* cells = this->cells();
    if (cells == nullptr) return 0;
    *out = cells;
    return 1;
  }
  if (!offersNulls_ || std::strcmp(id, kResultSetNullsId) != 0) return 0;
  *out = static_cast<IResultSetNulls*>(&nulls_);
  return 1;
}

inline int32 RowSetBase::findColIndex(const char* name) {
  if (name == nullptr) return -1;
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i].name == name) return static_cast<int32>(i);
  }
  return -1;
}

}  // namespace qvrt

#endif  // QVMDB_PLATFORM_RUNTIME_QVDB_ROW_SET_H_
