/*
 * Lays out rows of UTF-8 text in columns that line up on a terminal. Widths are counted in display
 * cells rather than bytes: codePoint() reads a character, cells() gives its width, and
 * displayWidth() adds these up. formatTable() works in two passes, because a column's width is
 * known only after every row has been cut and measured; only then are the lines padded and joined.
 */
#include "apps/qvmdb-host/text/text_table.h"

#include <algorithm>
#include <cstdint>

namespace {

// One code point of UTF-8 at `at` and its length; invalid bytes count as
// one cell each.
std::uint32_t codePoint(const std::string& s, std::size_t at, std::size_t& length) {
  // The lead byte tells how many bytes follow. `at` must lie inside the text. The returned
  // `length` is at least 1, so the loops that step by it come to an end.
  const auto c = static_cast<unsigned char>(s[at]);
  const std::size_t extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  // A continuation byte without a lead, or a sequence that runs past the end, is taken as a single
  // byte.
  if ((c & 0xC0) == 0x80 || at + extra >= s.size()) {
    length = 1;
    return c;
  }
  // The mask keeps the lead's payload: 5, 4 or 3 bits for 1, 2 or 3 further bytes, each of which
  // adds 6 bits. E4 B8 AD gives 4, then 0x138, then 0x4E2D.
  std::uint32_t value = extra == 0 ? c : c & (0x3Fu >> extra);
  for (std::size_t i = 1; i <= extra; ++i) {
    value = (value << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3Fu);
  }
  length = extra + 1;
  return value;
}

// Ranges not listed count as one cell, including "…" (U+2026), and cut() depends on that. U+4E2D
// lies in 2E80 to A4CF and takes two.
int cells(std::uint32_t cp) {
  if (cp >= 0x0300 && cp <= 0x036F) return 0;  // combining marks
  if ((cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
      (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
      (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x20000 && cp <= 0x3FFFD)) {
    return 2;
  }
  return 1;
}

// `text` cut to at most `limit` cells, with "…" when it was cut.
std::string cut(const std::string& text, std::size_t limit) {
  if (displayWidth(text) <= limit) return text;
  std::string out;
  std::size_t used = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 1;
    const int width = cells(codePoint(text, at, length));
    // Holds one cell back for the "…". With a limit of 5, four Chinese characters (8 cells) become
    // two and the mark: 2 + 2 + 1 = 5. With a limit of 6 the result is the same, since a third
    // character would need 7, so a cut text may be a cell short of the limit.
    if (used + static_cast<std::size_t>(width) + 1 > limit) break;
    out.append(text, at, length);
    used += static_cast<std::size_t>(width);
    at += length;
  }
  return out + "…";
}

}  // namespace

std::size_t displayWidth(const std::string& text) {
  std::size_t width = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 1;
    width += static_cast<std::size_t>(cells(codePoint(text, at, length)));
    at += length;
  }
  return width;
}

std::string formatTable(const std::vector<std::string>& headers,
                        const std::vector<std::vector<std::string>>& rows,
                        const std::vector<bool>& rightAligned, std::size_t maxCellWidth) {
  // The headers set the number of columns: missing values in a short row become empty, and values
  // beyond the last header are dropped.
  const std::size_t columns = headers.size();
  std::vector<std::vector<std::string>> cellsText;
  std::vector<std::size_t> widths(columns, 0);
  // Headers are not cut, so a long one can make its column wider than `maxCellWidth`.
  for (std::size_t i = 0; i < columns; ++i) widths[i] = displayWidth(headers[i]);
  for (const auto& row : rows) {
    std::vector<std::string> line;
    for (std::size_t i = 0; i < columns; ++i) {
      // Cut before measuring, so the column fits what is printed and not the full value.
      line.push_back(cut(i < row.size() ? row[i] : "", maxCellWidth));
      widths[i] = std::max(widths[i], displayWidth(line.back()));
    }
    cellsText.push_back(std::move(line));
  }
  auto pad = [&](const std::string& text, std::size_t i, bool last) {
    // Cannot go below zero, since widths[i] is the largest width of the header and all cut values
    // of the column. A column with the header "name" and a value of three Chinese characters is 6
    // wide, so the header gets 2 blanks.
    const std::size_t fill = widths[i] - displayWidth(text);
    // Columns beyond the end of `rightAligned` are left-aligned; the default empty list therefore
    // aligns all to the left.
    const bool right = i < rightAligned.size() && rightAligned[i];
    if (right) return std::string(fill, ' ') + text;
    // A left-aligned last column gets no fill, so its lines do not end in padding.
    return last ? text : text + std::string(fill, ' ');
  };
  std::string out;
  for (std::size_t i = 0; i < columns; ++i) {
    out += pad(headers[i], i, i + 1 == columns);
    if (i + 1 < columns) out += "  ";
  }
  out += "\n";
  for (std::size_t i = 0; i < columns; ++i) {
    out += std::string(widths[i], '-');
    if (i + 1 < columns) out += "  ";
  }
  out += "\n";
  for (const auto& line : cellsText) {
    for (std::size_t i = 0; i < columns; ++i) {
      out += pad(line[i], i, i + 1 == columns);
      if (i + 1 < columns) out += "  ";
    }
    out += "\n";
  }
  return out;
}
