// ReadShape: a local read's condition with its literals taken out, so that
// reads that differ only in their values share one prepared statement whose
// parameters take the values.
//
// Only conditions whose every part means the same with a parameter in place
// of the literal are read: top-level AND terms of the forms
//   column op literal          (op: = <> != < <= > >=)
//   column IN (literal, ...)
// where column is one of the table's columns by plain name, a literal is a
// quoted text (a text parameter, converted at each fetch as the quoted
// literal would be, whatever the column) or a decimal integer on an int32
// column that fits an int32 (an int32 parameter). Anything else (OR, NOT,
// functions, NULL, decimals, comments, quoted names, ORDER BY, LIMIT) is not
// a shape: the caller sends the text itself. An absent or empty condition is
// the shape of the whole table.
//
// Thread safety: an object is used by one thread at a time.
#ifndef QVMDB_STORE_READ_SHAPE_H_
#define QVMDB_STORE_READ_SHAPE_H_

#include <string>

#include "host/mdb_cli.h"
#include "host/qv_base.h"

class ReadShape {
 public:
  // More values than this in one condition are not a shape: a long IN list
  // is as cheap as text, and the statement would hold a buffer per text.
  static constexpr int kMaxValues = 16;

  // Kinds of parameter.
  static constexpr char kInt = 'i';
  static constexpr char kText = 's';

  // Reads `where` against the table's `count` columns. False when it is not
  // a shape; the object then holds nothing of it.
  bool read(const char* where, const FieldDescriptor* fields, int32 count);

  // The condition with a parameter in place of each literal (":i0", ":s1",
  // named by kind and place, so that the text alone tells the shape); empty
  // for the whole table.
  const std::string& condition() const { return m_condition; }
  int values() const { return m_count; }
  char kind(int value) const { return m_values[value].kind; }
  int32 number(int value) const { return m_values[value].number; }
  // Copies text value `value` without its quotes, a doubled quote made one,
  // with its NUL into `target` of kMdbMaxText + 1 bytes.
  void copyText(int value, char* target) const;

 private:
  struct Value {
    char kind = kInt;
    int32 number = 0;
    const char* text = nullptr;  // the literal's first byte after its quote
    int length = 0;              // its bytes up to the closing quote
  };
  // Each returns false when the text is not a shape.
  bool term(const char*& at, const FieldDescriptor* fields, int32 count);
  bool literal(const char*& at, int columnType);

  std::string m_condition;
  Value m_values[kMaxValues];
  int m_count = 0;
};

#endif  // QVMDB_STORE_READ_SHAPE_H_
