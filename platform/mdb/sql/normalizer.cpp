#include "platform/mdb/sql/normalizer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/mdb_cli.h"
#include "platform/mdb/sql/lexer.h"
#include "platform/mdb/util/hash.h"

namespace mdb {

void appendUnquoted(const char* p, std::uint32_t len, std::string& out) {
  const char quote = p[0];
  for (std::uint32_t i = 1; i + 1 < len; ++i) {
    out.push_back(p[i]);
    if (p[i] == quote) ++i;  // the doubled quote
  }
}

namespace {

// Parses an integer literal; false when it does not fit int64.
bool parseInt(const char* p, std::uint32_t len, std::int64_t& v) {
  std::uint64_t acc = 0;
  for (std::uint32_t i = 0; i < len; ++i) {
    const std::uint64_t d = std::uint64_t(p[i] - '0');
    if (acc > (std::uint64_t(INT64_MAX) - d) / 10) return false;
    acc = acc * 10 + d;
  }
  v = static_cast<std::int64_t>(acc);
  return true;
}

double parseDouble(const char* p, std::uint32_t len) {
  char buf[64];
  if (len < sizeof buf) {
    std::memcpy(buf, p, len);
    buf[len] = '\0';
    return std::strtod(buf, nullptr);
  }
  return std::strtod(std::string(p, len).c_str(), nullptr);
}

// Collects a literal's value onto `out` and gives the marker its type takes
// in the key.
char appendLiteral(const Token& t, NormalizedText& out) {
  Value v;
  char marker;
  if (t.kind == Tok::Int) {
    std::int64_t i;
    if (parseInt(t.p, t.len, i)) {
      v = Value::integer(i);
      marker = i <= INT32_MAX ? 'i' : 'l';
    } else {
      v = Value::real(parseDouble(t.p, t.len));  // past int64: a decimal
      marker = 'd';
    }
  } else if (t.kind == Tok::Number) {
    v = Value::real(parseDouble(t.p, t.len));
    marker = 'd';
  } else {
    // Stored by offset for now: `texts` may move while it grows.
    const std::size_t at = out.texts.size();
    appendUnquoted(t.p, t.len, out.texts);
    v.type = VT::Text;
    v.len = static_cast<std::uint32_t>(out.texts.size() - at);
    v.u.i = static_cast<std::int64_t>(at);
    marker = 's';
  }
  out.literals.push_back(v);
  return marker;
}

void pointTexts(NormalizedText& out) {
  for (Value& v : out.literals) {
    if (v.type == VT::Text) v.u.s = out.texts.data() + v.u.i;
  }
}

// What the byte before a literal's token may see of it: a digit, a point,
// a quote.
int classOf(char c) {
  if (c >= '0' && c <= '9') return 0;
  if (c == '.') return 1;
  if (c == '\'') return 2;
  return 3;
}

}  // namespace

int normalizeSql(const char* sql, NormalizedText& out) {
  out.literals.clear();
  out.texts.clear();
  out.spans.clear();
  out.named.clear();
  // The key is never longer than twice the text plus a little (a one-byte
  // literal becomes a two-byte marker, a blank goes between tokens), so it is
  // written through a raw pointer into a buffer sized once.
  const std::size_t sqlLen = std::strlen(sql);
  if (out.buf.size() < sqlLen * 2 + 8) out.buf.resize(sqlLen * 2 + 8);
  char* const base = out.buf.data();
  char* w = base;
  const char* cur = sql;
  int depth = 0;
  bool inOrderBy = false;
  bool afterDot = false;
  bool tableNext = false;
  for (;;) {
    const Token t = nextToken(cur);
    if (t.kind == Tok::End) break;
    if (w != base) *w++ = ' ';
    // After a table name and its dot comes a column, whatever it is called:
    // t.offset names a key and does not end the ORDER BY list.
    const bool columnName = afterDot;
    afterDot = t.kind == Tok::Op && t.p[0] == '.';
    // Table names are exact: "pair" and "PAIR" are two tables, so the name
    // after FROM or INTO keeps its case in the key.
    const bool tableName = tableNext;
    tableNext = depth == 0 && t.kind == Tok::Ident && (tokenIs(t, "from") || tokenIs(t, "into"));
    if (tableName && (t.kind == Tok::Ident || t.kind == Tok::Quoted)) {
      std::memcpy(w, t.p, t.len);
      w += t.len;
      continue;
    }
    switch (t.kind) {
      case Tok::Ident:
        if (depth == 0 && !columnName && (t.len == 5 || t.len == 6)) {
          if (tokenIs(t, "order")) inOrderBy = true;
          else if (tokenIs(t, "limit") || tokenIs(t, "offset")) inOrderBy = false;
        }
        [[fallthrough]];
      case Tok::Quoted:
        for (std::uint32_t i = 0; i < t.len; ++i) {
          const char c = t.p[i];
          *w++ = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        }
        break;
      case Tok::Int:
      case Tok::Number:
      case Tok::String: {
        if (inOrderBy) {
          std::memcpy(w, t.p, t.len);
          w += t.len;
          break;
        }
        const char marker = appendLiteral(t, out);
        *w++ = '?';
        *w++ = marker;
        out.spans.push_back({static_cast<std::uint32_t>(t.p - sql), t.kind, t.p[0], marker});
        break;
      }
      case Tok::Named: {
        if (inOrderBy) {
          out.keyLen = 0;
          return kMdbSyntaxError;
        }
        NamedSlot slot{static_cast<std::uint32_t>(out.literals.size()), std::string()};
        for (std::uint32_t i = 1; i < t.len; ++i) {
          const char c = t.p[i];
          slot.name.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
        }
        out.named.push_back(std::move(slot));
        out.literals.push_back(Value::null());
        *w++ = '?';
        *w++ = 's';
        break;
      }
      case Tok::Op:
        if (t.p[0] == '(') ++depth;
        if (t.p[0] == ')') --depth;
        if (t.p[0] == '!') {
          *w++ = '<';
          *w++ = '>';
        } else {
          std::memcpy(w, t.p, t.len);
          w += t.len;
        }
        break;
      default:  // Error, or a marker in the caller's text
        out.keyLen = 0;
        return kMdbSyntaxError;
    }
  }
  out.keyLen = static_cast<std::size_t>(w - base);
  pointTexts(out);
  out.hash = hashBytes(base, out.keyLen);
  return kMdbOk;
}

void TextMemo::remember(const char* sql, const NormalizedText& text) {
  const std::size_t len = std::strlen(sql);
  // A text with named parameters is prepared once and fetched again, not
  // sent again: the text remembered before it is the likelier to come back.
  if (!text.named.empty()) return;
  valid_ = false;
  if (len > kMaxText) return;
  sql_.assign(sql, len);
  spans_.assign(text.spans.begin(), text.spans.end());
  key_.assign(text.key());
  hash_ = text.hash;
  valid_ = true;
}

bool TextMemo::match(const char* sql, NormalizedText& out) {
  if (!valid_) return false;
  out.literals.clear();
  out.texts.clear();
  out.spans.clear();
  out.named.clear();
  const char* const old = sql_.data();
  std::size_t at = 0;  // in the remembered text
  const char* cur = sql;
  for (const LiteralSpan& span : spans_) {
    const std::size_t seg = span.start - at;
    // strncmp stops at the caller's terminator, so a shorter text is safe.
    if (std::strncmp(cur, old + at, seg) != 0) return false;
    cur += seg;
    // The tokens before the literal look ahead at most one byte into it,
    // and only its class matters to them; the same first byte class keeps
    // them the same tokens.
    if (classOf(*cur) != classOf(span.first)) return false;
    const char* tokStart = cur;
    const Token t = nextToken(cur);
    if (t.p != tokStart || t.kind != span.kind) return false;
    if (appendLiteral(t, out) != span.marker) return false;
    // Skips the remembered literal: lex it again, it is known to be valid.
    const char* oldCur = old + span.start;
    nextToken(oldCur);
    at = static_cast<std::size_t>(oldCur - old);
  }
  if (std::strcmp(cur, old + at) != 0) return false;
  pointTexts(out);
  if (out.buf.size() < key_.size()) out.buf.resize(key_.size());
  if (!key_.empty()) std::memcpy(out.buf.data(), key_.data(), key_.size());
  out.keyLen = key_.size();
  out.hash = hash_;
  return true;
}

void copyLiterals(const NormalizedText& from, std::vector<Value>& literals, std::string& texts) {
  texts.assign(from.texts);
  literals.assign(from.literals.begin(), from.literals.end());
  for (Value& v : literals) {
    if (v.type == VT::Text) v.u.s = texts.data() + (v.u.s - from.texts.data());
  }
}

}  // namespace mdb
