/*
 * Skips blanks and comments, then chooses the token's kind from its first byte: a class table
 * settles names and numbers, a switch on the byte itself the rest. A token points into the
 * caller's text, which must end in NUL and outlive it. Scanning runs on a local pointer, and the
 * cursor moves only when a token is returned. At the NUL it stays put, so further calls give End
 * again.
 */
#include "platform/mdb/sql/lexer.h"

namespace mdb {

namespace {

enum CharClass : std::uint8_t { kOther, kBlank, kIdent, kDigit };

struct ClassTable {
  std::uint8_t c[256];
  constexpr ClassTable() : c() {
    for (int i = 0; i < 256; ++i) c[i] = kOther;
    c[int(' ')] = c[int('\t')] = c[int('\n')] = c[int('\r')] = c[int('\f')] = c[int('\v')] = kBlank;
    for (int i = 'a'; i <= 'z'; ++i) c[i] = kIdent;
    for (int i = 'A'; i <= 'Z'; ++i) c[i] = kIdent;
    c[int('_')] = kIdent;
    for (int i = 0x80; i < 256; ++i) c[i] = kIdent;  // names in GBK
    for (int i = '0'; i <= '9'; ++i) c[i] = kDigit;
  }
};
constexpr ClassTable kClass;

// The cast keeps bytes from 0x80 up from indexing below the table where char is signed. NUL is
// kOther, so loops over a class stop at the terminator.
inline std::uint8_t cls(char ch) { return kClass.c[static_cast<unsigned char>(ch)]; }

// digits [. digits] [e [+-] digits], or . digits
Token lexNumber(const char* start, const char*& cur) {
  const char* s = start;
  auto done = [&](Tok kind) {
    cur = s;
    return Token{kind, start, static_cast<std::uint32_t>(s - start)};
  };
  bool decimal = false;
  while (cls(*s) == kDigit) ++s;
  if (*s == '.') {
    decimal = true;
    ++s;
    while (cls(*s) == kDigit) ++s;
  }
  if (*s == 'e' || *s == 'E') {
    // Looks past the sign before accepting the exponent: "1e+" has no digit there and becomes one
    // Error token of three bytes.
    const char* e = s + 1;
    if (*e == '+' || *e == '-') ++e;
    if (cls(*e) != kDigit) {
      s = e;
      return done(Tok::Error);
    }
    while (cls(*e) == kDigit) ++e;
    s = e;
    decimal = true;
  }
  // "12abc" is neither a number nor a name.
  if (cls(*s) == kIdent || *s == '.') {
    // Takes just the offending byte: "12abc" gives the Error "12a", and a further call would start
    // at "bc".
    ++s;
    return done(Tok::Error);
  }
  return done(decimal ? Tok::Number : Tok::Int);
}

}  // namespace

bool isIdentStart(unsigned char c) { return kClass.c[c] == kIdent; }

Token nextToken(const char*& cur) {
  const char* s = cur;
  for (;;) {
    while (cls(*s) == kBlank) ++s;
    if (s[0] == '-' && s[1] == '-') {
      while (*s != '\0' && *s != '\n') ++s;
      continue;
    }
    if (s[0] == '/' && s[1] == '*') {
      s += 2;
      while (*s != '\0' && !(s[0] == '*' && s[1] == '/')) ++s;
      if (*s == '\0') {
        cur = s;
        return {Tok::Error, s, 0};
      }
      s += 2;
      continue;
    }
    break;
  }
  const char* start = s;
  auto done = [&](Tok kind) {
    cur = s;
    return Token{kind, start, static_cast<std::uint32_t>(s - start)};
  };
  const char ch = *s;
  if (ch == '\0') return done(Tok::End);
  switch (cls(ch)) {
    case kIdent:
      ++s;
      while (cls(*s) == kIdent || cls(*s) == kDigit || *s == '$') ++s;
      return done(Tok::Ident);
    case kDigit: return lexNumber(start, cur);
    default: break;
  }
  switch (ch) {
    case '.':
      // ".5" is a number, while the point in "t.c" is an operator.
      if (cls(s[1]) == kDigit) return lexNumber(start, cur);
      ++s;
      return done(Tok::Op);
    case '\'':
      ++s;
      for (;;) {
        if (*s == '\0') return done(Tok::Error);
        if (*s == '\'') {
          // A doubled quote stays in the token: 'it''s' is one String of length 7, still to be
          // unquoted.
          if (s[1] == '\'') {
            s += 2;
            continue;
          }
          ++s;
          return done(Tok::String);
        }
        ++s;
      }
    case '"':
      ++s;
      for (;;) {
        if (*s == '\0') return done(Tok::Error);
        if (*s == '"') {
          if (s[1] == '"') {
            s += 2;
            continue;
          }
          ++s;
          if (s - start == 2) return done(Tok::Error);  // "" names nothing
          return done(Tok::Quoted);
        }
        ++s;
      }
    case '?':
      // Exactly two bytes: "?id" gives the marker "?i" and then the name "d".
      if (s[1] == 'i' || s[1] == 'l' || s[1] == 'd' || s[1] == 's') {
        s += 2;
        return done(Tok::Param);
      }
      ++s;
      return done(Tok::Error);
    case ':':
      if (cls(s[1]) != kIdent) {
        ++s;
        return done(Tok::Error);
      }
      s += 2;
      while (cls(*s) == kIdent || cls(*s) == kDigit) ++s;
      return done(Tok::Named);
    case '<':
      ++s;
      if (*s == '=' || *s == '>') ++s;
      return done(Tok::Op);
    case '>':
      ++s;
      if (*s == '=') ++s;
      return done(Tok::Op);
    case '!':
      if (s[1] == '=') {
        s += 2;
        return done(Tok::Op);
      }
      ++s;
      return done(Tok::Error);
    case '|':
      if (s[1] == '|') {
        s += 2;
        return done(Tok::Op);
      }
      ++s;
      return done(Tok::Error);
    case '=':
      ++s;
      if (*s == '=') {  // SQLite's "==" is not PostgreSQL
        ++s;
        return done(Tok::Error);
      }
      return done(Tok::Op);
    case '+':
    case '-':
    case '*':
    case '/':
    case '%':
    case '(':
    case ')':
    case ',':
    case ';': ++s; return done(Tok::Op);
    // Consuming the unknown byte guarantees progress for a caller that reads on.
    default: ++s; return done(Tok::Error);
  }
}

}  // namespace mdb
