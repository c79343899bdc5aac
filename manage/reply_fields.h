// Writing the management functions' replies.
//
// The host's packer refuses a text longer than its field's declared width,
// and a value that is refused leaves its field empty, so that every later
// value of the reply would land one field early and the reply could not be
// finished. A reply whose values are known only as they come (a table's
// rows, the list of failed tables) is therefore gathered first and its text
// fields declared as wide as their widest value: the operator sees every
// value whole, as Query gives it.
#ifndef QVMDB_MANAGE_REPLY_FIELDS_H_
#define QVMDB_MANAGE_REPLY_FIELDS_H_

#include <cstddef>
#include <string>
#include <vector>

#include "host/packer.h"

// The width the management functions declare their text fields with when
// every value fits it; a wider value widens its field.
constexpr int32 kReplyFieldWidth = 255;

// The width to declare a text field with so that a value of `longest` bytes
// fits: `declared` itself when it is 0 (no limit) or wide enough, else
// `longest` (at most the packer's int32 width).
int32 widthToHold(int32 declared, std::size_t longest);

// Puts `text` (NULL counts as "") as the next value. A packer that refuses
// it although the field was declared wide enough (a limit of its own) is
// given shorter and shorter prefixes, each ending on a whole two-byte
// character of code page 936, down to the empty text, so that the field is
// filled and the later values stay in their fields. Returns true when the
// text went in whole.
bool putFittingText(IPacker* response, const char* text);

// A reply gathered whole before it is written: fields declared with the
// width they usually have, then values row by row in declared order. Used
// by one thread.
class WholeReply {
 public:
  void addColumn(const char* name, char type, int32 width, int32 scale);
  // The next value; NULL counts as "". A value's bytes end at its first NUL.
  void putText(const char* value);
  // The next value, as its decimal text (which is what the packer stores of
  // an integer put into a text field, and parses back in a number field).
  void putInteger(int32 value);
  // Declares the fields, each text field wide enough for its longest value,
  // then puts every value. False when a value did not go in whole.
  bool writeTo(IPacker* response) const;

 private:
  struct Column {
    std::string name;
    char type;
    int32 width;
    int32 scale;
    std::size_t longest;
  };
  std::vector<Column> m_columns;
  std::string m_values;    // every value in order, each ending in a NUL
  std::size_t m_next = 0;  // the field of the next value
};

// The status reply: the fields "error_no" and "error_info" and one row,
// the text whole however long it is.
void putStatusReply(IPacker* response, int32 number, const char* text);

#endif  // QVMDB_MANAGE_REPLY_FIELDS_H_
