#include "manage/reply_fields.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "host/result_set.h"

namespace {

// The length of the longest prefix of `text` of at most `limit` bytes that
// does not end inside a two-byte character of code page 936 (a lead byte is
// 0x81 to 0xFE and takes the next byte with it).
std::size_t characterBoundary(const char* text, std::size_t length, std::size_t limit) {
  std::size_t at = 0;
  while (at < length) {
    const auto byte = static_cast<unsigned char>(text[at]);
    const std::size_t size = byte >= 0x81 && byte <= 0xFE && at + 1 < length ? 2 : 1;
    if (at + size > limit) break;
    at += size;
  }
  return at;
}

bool isTextType(char type) { return type == qvtype::kChar || type == qvtype::kString; }

}  // namespace

int32 widthToHold(int32 declared, std::size_t longest) {
  if (declared == 0) return 0;
  constexpr auto kWidest = static_cast<std::size_t>(INT32_MAX);
  const std::size_t wanted = std::min(longest, kWidest);
  return declared > 0 && static_cast<std::size_t>(declared) >= wanted ? declared
                                                                      : static_cast<int32>(wanted);
}

bool putFittingText(IPacker* response, const char* text) {
  if (text == nullptr) text = "";
  if (response->PutString(text) == 0) return true;
  // A refused value leaves the field unfilled, so shorter prefixes may be
  // tried; each is shorter by a sixteenth at least, so that a long value
  // takes few tries.
  const std::size_t length = std::strlen(text);
  std::size_t limit = length;
  while (limit > 0) {
    limit = limit - 1 - limit / 16;
    const std::size_t cut = characterBoundary(text, length, limit);
    if (response->PutString(std::string(text, cut).c_str()) == 0) return false;
    limit = cut;
  }
  return false;
}

void WholeReply::addColumn(const char* name, char type, int32 width, int32 scale) {
  m_columns.push_back(Column{name != nullptr ? name : "", type, width, scale, 0});
}

void WholeReply::putText(const char* value) {
  if (m_columns.empty()) return;
  if (value == nullptr) value = "";
  const std::size_t length = std::strlen(value);
  Column& column = m_columns[m_next];
  column.longest = std::max(column.longest, length);
  m_values.append(value, length + 1);
  m_next = (m_next + 1) % m_columns.size();
}

void WholeReply::putInteger(int32 value) { putText(std::to_string(value).c_str()); }

bool WholeReply::writeTo(IPacker* response) const {
  if (response == nullptr) return false;
  for (const Column& column : m_columns) {
    const int32 width =
        isTextType(column.type) ? widthToHold(column.width, column.longest) : column.width;
    response->AddColumn(column.name.c_str(), column.type, width, column.scale);
  }
  bool whole = true;
  for (std::size_t at = 0; at < m_values.size(); at += std::strlen(&m_values[at]) + 1) {
    whole = putFittingText(response, &m_values[at]) && whole;
  }
  return whole;
}

void putStatusReply(IPacker* response, int32 number, const char* text) {
  WholeReply reply;
  reply.addColumn("error_no", 'S', kReplyFieldWidth, 4);
  reply.addColumn("error_info", 'S', kReplyFieldWidth, 4);
  reply.putInteger(number);
  reply.putText(text);
  reply.writeTo(response);
}
