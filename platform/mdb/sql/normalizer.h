// Turns a statement text into its cache key: names and keywords in lower
// case (the table's name kept as written, since table names are exact), one
// blank between tokens, and every literal outside ORDER BY replaced by a
// typed marker (?i int32, ?l int64, ?d decimal, ?s text) whose value is
// collected in order. Texts that differ only in their literals share a key,
// so they share one parsed and planned shape. ORDER BY keeps its literals,
// because there a number names a column. A named parameter (:name) becomes
// the marker of a text literal, since like one it takes the type its
// context gives it; it has no place in ORDER BY. One pass, no allocation once the
// caller's buffers have grown. Pure; any thread.
#ifndef QVMDB_PLATFORM_MDB_SQL_NORMALIZER_H_
#define QVMDB_PLATFORM_MDB_SQL_NORMALIZER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mdb/prepared/value.h"
#include "platform/mdb/sql/lexer.h"

namespace mdb {

// Where a literal that became a marker sits in the caller's text.
struct LiteralSpan {
  std::uint32_t start;
  Tok kind;
  char first;   // its first byte
  char marker;  // i, l, d or s
};

// A named parameter (:name) of the text: the literal slot its value takes,
// and its name in lower case.
struct NamedSlot {
  std::uint32_t literal;
  std::string name;
};

struct NormalizedText {
  std::string_view key() const { return {buf.data(), keyLen}; }
  std::vector<char> buf;  // holds the key; only grows, so it is not refilled
  std::size_t keyLen = 0;
  std::uint64_t hash = 0;
  std::vector<Value> literals;     // texts point into `texts`
  std::string texts;               // unescaped text literals
  std::vector<LiteralSpan> spans;  // filled by normalizeSql, for TextMemo
  // Named parameters hold a NULL in `literals` until a fetch gives them
  // their values.
  std::vector<NamedSlot> named;
};

// The last text a session normalised. Callers mostly send the same
// statement again with other literals; such a text matches the remembered
// one byte for byte outside its literals, so its key and hash are known
// without lexing the whole text or hashing the key again. Used by one
// session's thread.
class TextMemo {
 public:
  // Remembers a text that normalizeSql accepted into `text`.
  void remember(const char* sql, const NormalizedText& text);
  // Fills `out` as normalizeSql would and returns true when `sql` differs
  // from the remembered text only in literals of the same kinds and
  // markers; false otherwise (then `out` is to be filled by normalizeSql).
  bool match(const char* sql, NormalizedText& out);

 private:
  // Longer texts are rare and cost their lexing anyway.
  static constexpr std::size_t kMaxText = 4096;
  bool valid_ = false;
  std::string sql_;
  std::vector<LiteralSpan> spans_;
  std::string key_;
  std::uint64_t hash_ = 0;
};

// 0, or kMdbSyntaxError for text the lexer cannot split.
int normalizeSql(const char* sql, NormalizedText& out);

// Copies literals so their texts point into `texts` of the destination.
void copyLiterals(const NormalizedText& from, std::vector<Value>& literals, std::string& texts);

// Unescapes a quoted literal token ('it''s' -> it's) onto `out`.
void appendUnquoted(const char* p, std::uint32_t len, std::string& out);

}  // namespace mdb

#endif
