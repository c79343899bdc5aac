/*
 * Computes a range's digest from local rows, and builds and reads back the query that has
 * PostgreSQL compute the same one. localDigest takes each row through localRowText, md5Hex and
 * rowHash into a wrapping sum; postgresDigestQuery spells out those steps in SQL, and serverDigest
 * parses the reply. The two paths must change together: a different tag, separator, rounding or
 * hash width on one side makes equal rows disagree.
 */
#include "plugin/range_digest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// RFC 1321.
class Md5 {
 public:
  // Bytes gather in m_block across calls and are mixed in at each 64th, so m_used is below 64
  // between calls and the way input is split over calls does not change the digest.
  void update(const unsigned char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      m_block[m_used++] = data[i];
      if (m_used == 64) {
        transform();
        m_used = 0;
      }
    }
    m_bits += static_cast<std::uint64_t>(size) * 8;
  }
  // Pads through update and so alters the state: call it once per object, with no update after it.
  std::string hex() {
    // Taken before the padding, whose bytes update counts too.
    const std::uint64_t bits = m_bits;
    const unsigned char one = 0x80;
    const unsigned char zero = 0;
    // One 0x80 byte, then zeros until 8 bytes of a block remain for the length. With 60 bytes
    // pending, the zeros fill that block and run on to 56 in the next.
    update(&one, 1);
    while (m_used != 56) update(&zero, 1);
    unsigned char length[8];
    for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(bits >> (8 * i));
    update(length, 8);
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    // Each word goes out low byte first: 0x67452301 would print as "01234567".
    for (std::uint32_t word : m_state) {
      for (int i = 0; i < 4; ++i) {
        const unsigned byte = (word >> (8 * i)) & 0xff;
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 15]);
      }
    }
    return out;
  }

 private:
  static std::uint32_t rotate(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
  void transform() {
    static const std::uint32_t kSines[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
        0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
        0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
        0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
        0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
        0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
        0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
        0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
        0xeb86d391};
    static const int kShifts[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
    std::uint32_t words[16];
    for (int i = 0; i < 16; ++i) {
      const std::size_t at = static_cast<std::size_t>(i) * 4;
      // Built by shifts, so the host's byte order does not matter.
      words[i] = static_cast<std::uint32_t>(m_block[at]) |
                 static_cast<std::uint32_t>(m_block[at + 1]) << 8 |
                 static_cast<std::uint32_t>(m_block[at + 2]) << 16 |
                 static_cast<std::uint32_t>(m_block[at + 3]) << 24;
    }
    std::uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
    for (int i = 0; i < 64; ++i) {
      std::uint32_t f = 0;
      int g = 0;
      if (i < 16) {
        f = (b & c) | (~b & d);
        g = i;
      } else if (i < 32) {
        f = (d & b) | (~d & c);
        g = (5 * i + 1) % 16;
      } else if (i < 48) {
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
      } else {
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
      }
      const std::uint32_t next = d;
      d = c;
      c = b;
      b = b + rotate(a + f + kSines[i] + words[g], kShifts[i]);
      a = next;
    }
    m_state[0] += a;
    m_state[1] += b;
    m_state[2] += c;
    m_state[3] += d;
  }

  std::uint32_t m_state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  unsigned char m_block[64] = {};
  std::size_t m_used = 0;
  std::uint64_t m_bits = 0;
};

// The first 60 bits of the text's md5, as the server's
// ('x' || substr(md5(..), 1, 15))::bit(60)::bigint reads them.
std::uint64_t rowHash(const std::string& text) {
  const std::string hex = md5Hex(text);
  // Fifteen hex digits stay below 2^60, so the server's signed bigint holds the same value without
  // turning negative.
  return std::strtoull(hex.substr(0, 15).c_str(), nullptr, 16);
}

// A "D" value fixed at its scale, as round(value::numeric, scale)::text
// writes it: no minus sign on a zero.
std::string fixedText(double value, int32 scale) {
  char text[400];
  std::snprintf(text, sizeof text, "%.*f", static_cast<int>(scale), value);
  // At scale 2, -0.004 prints as "-0.00" and is returned as "0.00"; "-0.01" has a digit other than
  // zero and keeps its sign.
  if (text[0] == '-' && std::strspn(text + 1, "0.") == std::strlen(text + 1)) return text + 1;
  return text;
}

std::string quotedName(const char* name) {
  std::string quoted = "\"";
  for (const char* p = name; *p != '\0'; ++p) {
    // An embedded quote is doubled, as SQL identifiers need: a"b becomes "a""b".
    if (*p == '"') quoted.push_back('"');
    quoted.push_back(*p);
  }
  return quoted + "\"";
}

}  // namespace

std::string md5Hex(const std::string& bytes) {
  Md5 md5;
  md5.update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return md5.hex();
}

// An int 7 followed by a NULL gives "v7", 0x1f, "n". The tags keep a NULL ("n") apart from an
// empty string ("v").
std::string localRowText(IR4ResultSet* set, IResultSetNulls* nulls, const ColumnInfo* columns,
                         int32 count) {
  std::string text;
  for (int32 c = 0; c < count; ++c) {
    if (c != 0) text.push_back('\x1f');
    // Without the nulls interface every column is read as a value, so no "n" is written.
    if (nulls != nullptr && nulls->isNullByIndex(c) != 0) {
      text.push_back('n');
      continue;
    }
    text.push_back('v');
    if (columns[c].cType == qvtype::kDouble) {
      text += fixedText(set->getDoubleByIndex(c), columns[c].iScale);
    } else if (columns[c].cType == qvtype::kInt) {
      text += std::to_string(set->getIntByIndex(c));
    } else {
      const char* value = set->getStrByIndex(c);
      text += value != nullptr ? value : "";
    }
  }
  return text;
}

bool localDigest(IR4ResultSet* set, const ColumnInfo* columns, int32 count, RangeDigest* out) {
  *out = RangeDigest();
  if (set == nullptr) return false;
  bool read = true;
  try {
    void* found = nullptr;
    IResultSetNulls* nulls = set->QueryInterface(kResultSetNullsId, &found) != 0
                                 ? static_cast<IResultSetNulls*>(found)
                                 : nullptr;
    for (; set->isEndOfSet() == 0; set->nextRow()) {
      ++out->rows;
      // Unsigned overflow wraps modulo 2^64, which the server's query matches with an explicit
      // modulo.
      out->sum += rowHash(localRowText(set, nulls, columns, count));
    }
  } catch (...) {
    // *out may hold a partial count and sum here; only a true return makes it usable.
    read = false;
  }
  set->Release();
  return read;
}

std::string postgresDigestQuery(const std::string& selectSql, const ColumnInfo* columns,
                                int32 count) {
  std::string row;
  for (int32 c = 0; c < count; ++c) {
    const std::string name = "r." + quotedName(columns[c].szName);
    if (c != 0) row += " || chr(31) || ";
    // format('%s') keeps the padding of a char(n), which a cast to text would strip.
    const std::string value =
        columns[c].cType == qvtype::kDouble
            ? "round(" + name + "::numeric, " + std::to_string(columns[c].iScale) + ")::text"
            : "format('%s', " + name + ")";
    // In SQL, joining a NULL with || makes the whole text NULL, so each column is replaced by its
    // tag first.
    row += "(case when ";
    row += name;
    row += " is null then 'n' else 'v' || ";
    row += value;
    row += " end)";
  }
  // With no columns localRowText gives an empty text too, so both sides hash the same thing.
  if (count == 0) row = "''";
  // sum over bigint yields numeric, so it cannot wrap by itself; the modulo brings it into 64
  // bits. Over no rows sum is NULL, and coalesce makes it the 0 a fresh RangeDigest holds.
  return "select count(*)::text, (coalesce(sum(('x' || substr(md5(convert_to(" + row +
         ", pg_client_encoding())), 1, 15))::bit(60)::bigint), 0) % 18446744073709551616)::text"
         " from (" +
         selectSql + ") as r";
}

bool serverDigest(IR4ResultSet* set, RangeDigest* out, long long* bytes) {
  *out = RangeDigest();
  if (set == nullptr) return false;
  bool read = false;
  try {
    if (set->isEndOfSet() == 0 && set->getColCount() == 2) {
      const char* rows = set->getStrByIndex(0);
      const char* sum = set->getStrByIndex(1);
      if (rows != nullptr && sum != nullptr && *rows != '\0' && *sum != '\0') {
        char* end = nullptr;
        out->rows = std::strtoll(rows, &end, 10);
        // Both texts must be used up to their last character: "12x" stops at the x and is refused.
        read = *end == '\0';
        out->sum = std::strtoull(sum, &end, 10);
        // Added to, not set, so a caller can total several queries; it must start from an
        // initialised value.
        read = read && *end == '\0';
        *bytes += static_cast<long long>(std::strlen(rows) + std::strlen(sum));
      }
    }
  } catch (...) {
    read = false;
  }
  set->Release();
  return read;
}
