// Splits SQL text into tokens. Shared by the normaliser (over the caller's
// text, on every cli_statement) and the parser (over normalised keys), so it
// is table-driven and allocation-free. Pure; any thread.
#ifndef QVMDB_PLATFORM_MDB_SQL_LEXER_H_
#define QVMDB_PLATFORM_MDB_SQL_LEXER_H_

#include <cstdint>

namespace mdb {

enum class Tok : std::uint8_t {
  End,
  Ident,   // keyword or name
  Quoted,  // "name" (p/len include the quotes)
  Int,     // digits
  Number,  // digits with a point or an exponent
  String,  // 'text' (p/len include the quotes; '' inside)
  Param,   // ?i ?l ?d ?s in normalised keys
  Named,   // :name, a parameter whose value the caller gives at each fetch
  Op,      // = <> != < <= > >= + - * / % || ( ) , ; .
  Error,
};

struct Token {
  Tok kind;
  const char* p;
  std::uint32_t len;
};

// Reads the token at `cur` (skipping blanks and comments) and moves past it.
Token nextToken(const char*& cur);

bool isIdentStart(unsigned char c);

inline bool tokenIs(const Token& t, const char* lowerWord) {
  if (t.kind != Tok::Ident) return false;
  std::uint32_t i = 0;
  for (; i < t.len; ++i) {
    unsigned char c = static_cast<unsigned char>(t.p[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
    if (lowerWord[i] == '\0' || c != static_cast<unsigned char>(lowerWord[i])) return false;
  }
  return lowerWord[i] == '\0';
}

inline bool opIs(const Token& t, char a, char b = '\0') {
  return t.kind == Tok::Op && t.p[0] == a && (b == '\0' ? t.len == 1 : t.len == 2 && t.p[1] == b);
}

}  // namespace mdb

#endif
