// Test names built from case texts. CTest takes a parameterised test's name
// from the printed parameter, and the case texts of the engine and the store
// hold GBK bytes; the test log must stay valid UTF-8, so bytes outside
// printable ASCII are written as \xNN.
#ifndef QVMDB_TESTS_SUPPORT_PRINTABLE_NAME_H_
#define QVMDB_TESTS_SUPPORT_PRINTABLE_NAME_H_

#include <ostream>

namespace testsupport {

inline void printName(const char* text, std::ostream* os) {
  static const char kHex[] = "0123456789abcdef";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); p != nullptr && *p;
       ++p) {
    if (*p >= 0x20 && *p < 0x7f) {
      *os << static_cast<char>(*p);
    } else {
      *os << "\\x" << kHex[*p >> 4] << kHex[*p & 15];
    }
  }
}

}  // namespace testsupport

#endif  // QVMDB_TESTS_SUPPORT_PRINTABLE_NAME_H_
